#include "ipc/stm_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "lifecycle/lifecycle.h"
#include "ipc/front_end_testing.h"
#include "ipc/kernel_api_fake.h"
#include "tests/support/test_support.h"

namespace tovask::ipc {
namespace {

using testing::FrontEndListener;
using testing::KernelSpy;

constexpr uint32_t kRecord = 16;

// A record of `n` as the callbacks hand theirs over: read before the lock.
struct NumberRecord {
  explicit NumberRecord(int32_t n) { std::memcpy(bytes, &n, sizeof n); }
  QueueChannel::Record record() const { return {bytes, kRecord}; }
  uint8_t bytes[kRecord] = {};
};

// A front-end's thread that holds a stream's mutex until told to let it go, and then
// releases it, or ends holding it (`abandon`).
class StreamLockHolder {
 public:
  explicit StreamLockHolder(const StmChannel& channel, bool abandon = false)
      : thread_([this, abandon, name = std::string(channel.mutexName().c_str())] {
          HANDLE mutex = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name.c_str());
          WaitForSingleObject(mutex, INFINITE);
          held_ = true;
          while (!done_) Sleep(10);
          if (!abandon) ReleaseMutex(mutex);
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

  // Appends a record with n as the callbacks do; returns the Lua error text, empty on
  // success.
  std::string append(QueueChannel& channel, int n) {
    int status = channel.write(L, NumberRecord(n).record());
    std::string error;
    if (status != 0) {
      error = lua_tostring(L, -1);
      lua_pop(L, 1);
    }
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
  const uint8_t bytes[kRecord] = {9};
  EXPECT_EQ(channel.write(L, QueueChannel::Record{bytes, kRecord}), 0);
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
// fail with the time-out text; the next write, once it is free, succeeds, and the
// record that timed out is in the ring before it (kept, and written by whichever came
// first: the late writer or this write).
TEST_F(QueueChannelTest, LockTimeoutIsALuaErrorAndTheNextWriteSucceeds) {
  QueueChannel channel("Test", kRecord, 2);
  StreamLockHolder frontEnd(channel);
  EXPECT_EQ(append(channel, 1), "Agent1: превышено время ожидания доступа");
  EXPECT_EQ(channel.bytes().load<uint32_t>(0), 0u);  // nothing written
  frontEnd.release();
  EXPECT_EQ(append(channel, 2), "");
  EXPECT_EQ(channel.bytes().load<uint32_t>(0), 2u);
  EXPECT_EQ(slots(channel), (std::vector<int32_t>{1, 2}));
}

// A record read before the lock is copied in under it; a lock that times out comes back
// as the error's status and text, raised by no one (this call is outside any protection,
// where a raised error would end the process), and the record is kept.
TEST_F(QueueChannelTest, WriteCopiesTheRecordAndReturnsTheLockError) {
  QueueChannel channel("Test", kRecord, 2);
  EXPECT_EQ(channel.write(L, NumberRecord(7).record()), 0);
  EXPECT_EQ(slots(channel), (std::vector<int32_t>{7, 0}));

  StreamLockHolder frontEnd(channel);
  bool kept = false;
  EXPECT_EQ(channel.write(L, NumberRecord(8).record(), &kept), LUA_ERRRUN);
  EXPECT_STREQ(lua_tostring(L, -1), "Agent1: превышено время ожидания доступа");
  lua_pop(L, 1);
  EXPECT_TRUE(kept);
  EXPECT_EQ(channel.bytes().load<uint32_t>(0), 1u);  // not written while the front-end holds it
  EXPECT_EQ(channel.waitingRecords(), 1u);
  frontEnd.release();
  EXPECT_EQ(lua_gettop(L), 0);
}

// A record whose lock timed out is written by the late writer as soon as the front-end
// lets the mutex go, with no later record to carry it, and its listeners are woken;
// one that ended holding the mutex (abandoned) hands it over the same way.
TEST_F(QueueChannelTest, KeptRecordIsWrittenOnceTheMutexIsFree) {
  for (bool abandon : {false, true}) {
    KernelSpy spy;  // first: it outlives the late writer's calls through it
    QueueChannel channel("Test", kRecord, 4);
    FrontEndListener reader;
    channel.listeners.add(new Listener(reader.mutexName.c_str(), reader.eventName.c_str()));
    StreamLockHolder frontEnd(channel, abandon);
    spy.timeOutWaitsOn(channel.mutex().get());  // the writer's 4 seconds, at once
    EXPECT_EQ(channel.write(L, NumberRecord(5).record()), LUA_ERRRUN) << abandon;
    lua_pop(L, 1);
    EXPECT_EQ(WaitForSingleObject(reader.event(), 0), DWORD(WAIT_TIMEOUT)) << "not written yet";
    frontEnd.release();
    ASSERT_EQ(WaitForSingleObject(reader.event(), 10000), DWORD(WAIT_OBJECT_0)) << abandon;
    EXPECT_EQ(channel.bytes().load<uint32_t>(0), 1u) << abandon;
    EXPECT_EQ(channel.bytes().load<int32_t>(4), 1) << abandon;
    EXPECT_EQ(slots(channel), (std::vector<int32_t>{5, 0, 0, 0})) << abandon;
    EXPECT_EQ(channel.waitingRecords(), 0u) << abandon;
    EXPECT_EQ(WaitForSingleObject(reader.event(), 0), DWORD(WAIT_TIMEOUT)) << "woken once";
  }
}

// Records kept while a front-end held the mutex are written in their order before the
// next one, and the ring ends as it would have had each been written in its turn: when
// more were kept than the ring holds, the oldest are counted and not copied, so that a
// reader tells their loss from the counter, as it tells any other.
TEST_F(QueueChannelTest, KeptRecordsLeaveTheRingAsWritingEachWould) {
  struct Case {
    int32_t depth;
    int kept, after;  // records kept during the hold, then written after it
    uint32_t written;
    int32_t next;
    std::vector<int32_t> slots;
  };
  const Case cases[] = {
      {4, 2, 1, 3, 3, {1, 2, 3, 0}},
      {3, 5, 0, 5, 2, {4, 5, 3}},
      {3, 3, 2, 5, 2, {4, 5, 3}},
      {1, 3, 0, 3, 0, {3}},
      {2, 7, 1, 8, 0, {7, 8}},
  };
  for (const Case& c : cases) {
    const std::string name = std::to_string(c.depth) + "/" + std::to_string(c.kept) + "/" + std::to_string(c.after);
    KernelSpy spy;  // first: it outlives the late writer's calls through it
    QueueChannel channel("Test", kRecord, c.depth);
    FrontEndListener reader;
    channel.listeners.add(new Listener(reader.mutexName.c_str(), reader.eventName.c_str()));
    {
      StreamLockHolder frontEnd(channel);
      spy.timeOutWaitsOn(channel.mutex().get());
      for (int i = 1; i <= c.kept; ++i) {
        ASSERT_EQ(channel.write(L, NumberRecord(i).record()), LUA_ERRRUN) << name;
        lua_pop(L, 1);
      }
      EXPECT_EQ(channel.waitingRecords(), uint32_t(c.kept)) << name;
      spy.timeOutWaitsOn(nullptr);
    }
    for (int i = c.kept + 1; i <= c.kept + c.after; ++i) ASSERT_EQ(channel.write(L, NumberRecord(i).record()), 0);
    ASSERT_EQ(WaitForSingleObject(reader.event(), 10000), DWORD(WAIT_OBJECT_0)) << name;
    ASSERT_TRUE(::tovask::test::eventually([&] { return channel.waitingRecords() == 0; })) << name;
    StreamLockHolder settled(channel);  // the late writer's write is over
    EXPECT_EQ(channel.bytes().load<uint32_t>(0), c.written) << name;
    EXPECT_EQ(channel.bytes().load<int32_t>(4), c.next) << name;
    EXPECT_EQ(slots(channel), c.slots) << name;
  }
}

// A record whose lock failed (not timed out) is not kept: nothing stays to be written.
TEST_F(QueueChannelTest, FailedLockKeepsNothing) {
  QueueChannel channel("Test", kRecord, 2);
  KernelSpy spy;
  spy.failCall(KernelSpy::Call::WaitForSingleObject);
  bool kept = false;
  EXPECT_EQ(channel.write(L, NumberRecord(1).record(), &kept), LUA_ERRRUN);
  EXPECT_STREQ(lua_tostring(L, -1), "Agent1: ошибка получения доступа");
  lua_pop(L, 1);
  EXPECT_FALSE(kept);
  EXPECT_EQ(channel.waitingRecords(), 0u);
  EXPECT_EQ(channel.write(L, NumberRecord(2).record()), 0);
  EXPECT_EQ(slots(channel), (std::vector<int32_t>{2, 0}));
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
  lifecycle::Lifecycle gate;
  gate.loaded();
  std::atomic<bool> stop{false};
  std::thread terminal([&] {
    lua_State* T = lua_newthread(L);  // the terminal thread's own Lua stack
    for (int32_t n = 1; !stop; ++n) {
      lifecycle::Lifecycle::CallbackPass pass(gate);
      if (pass && channel.write(T, NumberRecord(n).record()) != 0) lua_pop(T, 1);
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
