#include "ipc/stm_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "entry/lifecycle.h"
#include "ipc/front_end_testing.h"

namespace tovask::ipc {
namespace {

using testing::FrontEndListener;

constexpr uint32_t kRecord = 16;

// Fills a record with the row's `n` (the row is at 1 in the protected body).
void fillNumber(lua_State* S, ByteSpan slot) {
  lua_getfield(S, 1, "n");
  slot.store<int32_t>(0, int32_t(lua_tointeger(S, -1)));
  lua_pop(S, 1);
}

// A front-end's thread that holds a stream's mutex until told to let it go.
class StreamLockHolder {
 public:
  explicit StreamLockHolder(const StmChannel& channel)
      : thread_([this, name = std::string(channel.mutexName().c_str())] {
          HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, name.c_str());
          WaitForSingleObject(mutex, INFINITE);
          held_ = true;
          while (!done_) Sleep(10);
          ReleaseMutex(mutex);
          CloseHandle(mutex);
        }) {
    while (!held_) Sleep(1);
  }
  ~StreamLockHolder() { release(); }
  void release() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> held_{false}, done_{false};
  std::thread thread_;
};

class QueueChannelTest : public ::testing::Test {
 protected:
  QueueChannelTest() : L(luaL_newstate()) {
    AgentSettings s;
    s.agentName = "Agent1";
    installSettings(std::move(s));
  }
  ~QueueChannelTest() override {
    RetiredItems::purge();
    lua_close(L);
    releaseSettings();
  }

  // Appends a record with n; returns the Lua error text, empty on success.
  std::string append(QueueChannel& channel, int n) {
    lua_newtable(L);
    lua_pushinteger(L, n);
    lua_setfield(L, -2, "n");
    auto fill = fillNumber;
    int status = channel.append(L, lua_gettop(L), fill);
    std::string error;
    if (status != 0) {
      error = lua_tostring(L, -1);
      lua_pop(L, 1);
    }
    lua_pop(L, 1);
    return error;
  }

  static std::vector<int32_t> slots(const QueueChannel& channel) {
    std::vector<int32_t> out;
    for (int32_t i = 0; i < channel.depth(); ++i) out.push_back(channel.bytes().load<int32_t>(8 + i * kRecord));
    return out;
  }

  lua_State* L;
};

TEST_F(QueueChannelTest, RingWrapsAndCountsOn) {
  struct Case {
    int32_t depth;
    int records;
    int32_t next;
    std::vector<int32_t> slots;
  };
  const Case cases[] = {
      {3, 0, 0, {0, 0, 0}},
      {3, 1, 1, {1, 0, 0}},
      {3, 5, 2, {4, 5, 3}},
      {1, 4, 0, {4}},
  };
  for (const Case& c : cases) {
    QueueChannel channel("Test", kRecord, c.depth);
    EXPECT_EQ(channel.bytes().size, 8 + kRecord * c.depth);
    for (int i = 1; i <= c.records; ++i) ASSERT_EQ(append(channel, i), "");
    EXPECT_EQ(channel.bytes().load<uint32_t>(0), uint32_t(c.records)) << c.depth << "/" << c.records;
    EXPECT_EQ(channel.bytes().load<int32_t>(4), c.next) << c.depth << "/" << c.records;
    EXPECT_EQ(slots(channel), c.slots) << c.depth << "/" << c.records;
    EXPECT_EQ(lua_gettop(L), 0);
  }
}

TEST_F(QueueChannelTest, NextSlotScribbledByTheFrontEndStaysInsideTheBlock) {
  QueueChannel channel("Test", kRecord, 2);
  for (int32_t bad : {2, -1, 1000000}) {
    channel.bytes().store<int32_t>(4, bad);
    ASSERT_EQ(append(channel, 7), "");
    EXPECT_EQ(channel.bytes().load<int32_t>(8), 7);  // written to slot 0
    EXPECT_EQ(channel.bytes().load<int32_t>(4), 1);
  }
}

// A ring of depth 0 is its header alone: a record is neither written nor counted, and
// no listener is woken (the trader stream of a TraderQueueDepth below 1).
TEST_F(QueueChannelTest, RingOfDepthZeroKeepsNoRecords) {
  QueueChannel channel("Test", kRecord, 0);
  EXPECT_EQ(channel.bytes().size, 8u);
  FrontEndListener frontEnd;
  channel.listeners.add(new Listener(frontEnd.mutexName.c_str(), frontEnd.eventName.c_str()));
  ASSERT_EQ(append(channel, 7), "");
  EXPECT_EQ(channel.write(L, [](ByteSpan slot) { slot.store<int32_t>(0, 9); }), 0);
  EXPECT_EQ(channel.bytes().load<uint32_t>(0), 0u);
  EXPECT_EQ(channel.bytes().load<int32_t>(4), 0);
  EXPECT_EQ(WaitForSingleObject(frontEnd.event(), 0), DWORD(WAIT_TIMEOUT));
  channel.listeners.retireAll();
}

TEST_F(QueueChannelTest, DepthBelowZeroMakesNoBlock) {
  for (int32_t depth : {-5, 0x7FFFFFFF}) {
    try {
      QueueChannel channel("Test", kRecord, depth);
      ADD_FAILURE() << depth;
    } catch (const AgentError& e) {
      EXPECT_STREQ(e.text, "CreateFileMapping error");
    }
  }
}

// A front-end that holds the stream's mutex for more than 4 seconds makes the write
// fail with the time-out text; the next write, once it is free, succeeds.
TEST_F(QueueChannelTest, LockTimeoutIsALuaErrorAndTheNextWriteSucceeds) {
  QueueChannel channel("Test", kRecord, 2);
  StreamLockHolder frontEnd(channel);
  EXPECT_EQ(append(channel, 1), "Agent1: превышено время ожидания доступа");
  EXPECT_EQ(channel.bytes().load<uint32_t>(0), 0u);  // nothing written
  frontEnd.release();
  EXPECT_EQ(append(channel, 2), "");
  EXPECT_EQ(channel.bytes().load<uint32_t>(0), 1u);
}

// A record read before the lock is copied in under it; a lock that times out comes back
// as the error's status and text, raised by no one (this call is outside any protection,
// where a raised error would end the process).
TEST_F(QueueChannelTest, WriteCopiesTheRecordAndReturnsTheLockError) {
  QueueChannel channel("Test", kRecord, 2);
  auto seven = [](ByteSpan slot) { slot.store<int32_t>(0, 7); };
  EXPECT_EQ(channel.write(L, seven), 0);
  EXPECT_EQ(slots(channel), (std::vector<int32_t>{7, 0}));

  StreamLockHolder frontEnd(channel);
  EXPECT_EQ(channel.write(L, seven), LUA_ERRRUN);
  EXPECT_STREQ(lua_tostring(L, -1), "Agent1: превышено время ожидания доступа");
  lua_pop(L, 1);
  EXPECT_EQ(channel.bytes().load<uint32_t>(0), 1u);  // nothing written
  frontEnd.release();
  EXPECT_EQ(lua_gettop(L), 0);
}

TEST_F(QueueChannelTest, FrontEndThatDiedHoldingTheMutexDoesNotBlockWriters) {
  QueueChannel channel("Test", kRecord, 2);
  std::thread frontEnd([&] {
    HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, channel.mutexName().c_str());
    WaitForSingleObject(mutex, INFINITE);
    CloseHandle(mutex);  // the thread ends still owning it: abandoned
  });
  frontEnd.join();
  EXPECT_EQ(append(channel, 1), "");
  EXPECT_EQ(append(channel, 2), "");
  EXPECT_EQ(slots(channel), (std::vector<int32_t>{1, 2}));
}

TEST_F(QueueChannelTest, ErrorWhileReadingTheRowReleasesTheMutex) {
  QueueChannel channel("Test", kRecord, 2);
  auto failing = [](lua_State* S, ByteSpan) { luaL_error(S, "row error"); };
  lua_newtable(L);
  EXPECT_NE(channel.append(L, 1, failing), 0);
  EXPECT_STREQ(lua_tostring(L, -1), "row error");
  lua_settop(L, 0);
  DWORD result = 0;
  std::thread other([&] {
    HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, channel.mutexName().c_str());
    result = WaitForSingleObject(mutex, 0);
    ReleaseMutex(mutex);
    CloseHandle(mutex);
  });
  other.join();
  EXPECT_EQ(result, DWORD(WAIT_OBJECT_0));
  EXPECT_EQ(channel.bytes().load<uint32_t>(0), 0u);
}

TEST_F(QueueChannelTest, ListenersAreWokenAndSweptWhenTheirFrontEndGoes) {
  QueueChannel channel("Test", kRecord, 4);
  FrontEndListener stays, leaves, dies;
  for (FrontEndListener* f : {&stays, &leaves, &dies})
    channel.listeners.add(new Listener(f->mutexName.c_str(), f->eventName.c_str()));
  ASSERT_EQ(append(channel, 1), "");
  for (FrontEndListener* f : {&stays, &leaves, &dies}) EXPECT_EQ(WaitForSingleObject(f->event(), 0), WAIT_OBJECT_0);

  channel.listeners.collect();
  EXPECT_EQ(channel.listeners.count(), 3);  // all three hold their mutex
  leaves.end(false);
  dies.end(true);
  channel.listeners.collect();
  EXPECT_EQ(channel.listeners.count(), 1);
  EXPECT_EQ(RetiredItems::size(), 2u);
}

// The dispatcher adds, sweeps and deletes listeners while the terminal thread writes
// records and walks the same list, each write under a pass of the callback gate as the
// terminal's callbacks take it.
TEST_F(QueueChannelTest, ListChangesWhileRecordsAreWritten) {
  QueueChannel channel("Test", kRecord, 8);
  entry::Lifecycle gate;
  gate.loaded();
  std::atomic<bool> stop{false};
  std::thread terminal([&] {
    lua_State* T = lua_newthread(L);  // the terminal thread's own Lua stack
    lua_newtable(T);
    auto fill = fillNumber;
    while (!stop) {
      entry::Lifecycle::Pass pass(gate);
      if (pass) channel.append(T, 1, fill);
    }
  });
  for (int round = 0; round < 30; ++round) {
    std::vector<std::unique_ptr<FrontEndListener>> frontEnds;
    for (int i = 0; i < 4; ++i) {
      frontEnds.push_back(std::make_unique<FrontEndListener>());
      channel.listeners.add(new Listener(frontEnds.back()->mutexName.c_str(), frontEnds.back()->eventName.c_str()));
    }
    gate.synchronize();
    RetiredItems::purge();
    frontEnds[round % 4]->end(false);
    frontEnds[(round + 1) % 4]->end(true);
    channel.listeners.collect();
    frontEnds.clear();
    channel.listeners.collect();
  }
  stop = true;
  terminal.join();
  gate.beginStop();
  EXPECT_EQ(channel.listeners.count(), 0);
  EXPECT_GT(channel.bytes().load<uint32_t>(0), 0u);
}

}  // namespace
}  // namespace tovask::ipc
