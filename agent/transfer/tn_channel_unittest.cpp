// The transfer channel on its own: the live count and the finished event, failures of
// construction, the stop, and a finished event that cannot be set. Channels are built
// here as the dispatcher builds them, over a table of the terminal simulator, and read
// by the front-end's client library.
#include "transfer/tn_channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "client/lists.h"
#include "report/agent_log.h"
#include "config/settings.h"
#include "ipc/kernel_api_fake.h"
#include "qlua/qlua_calls.h"
#include "simulator/tables.h"
#include "simulator/terminal.h"
#include "tests/support/test_support.h"

namespace tovask::transfer {
namespace {

using ipc::testing::KernelSpy;

// Each row's field `text` as one shared-string record.
class TextChannel : public TnChannel {
 public:
  TextChannel(lua_State* L, ipc::BlockCursor& reply, int32_t size) : TnChannel(L, reply, "Tst", size) {}

 private:
  const char* tableName() const override { return "texts"; }
  int32_t writeItem(lua_State* S) override { return qlua::putFieldString(S, -1, "text", cursor()) ? 1 : kNoRoom; }
};

bool signalled(HANDLE event) { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

// A SetEvent that fails for one event.
HANDLE unsettable = nullptr;
decltype(&::SetEvent) realSetEvent = nullptr;
BOOL WINAPI setEventExceptOne(HANDLE event) {
  if (event == unsettable) return SetLastError(ERROR_INVALID_HANDLE), FALSE;
  return realSetEvent(event);
}

class Transfer : public ::testing::Test {
 protected:
  Transfer()
      : folder(temp.path()),
        tables(terminal.addArea<sim::TablesArea>()),
        script(terminal.newScript()),
        L(script.state()) {
    AgentSettings s;
    s.agentName = "Tn1";
    s.logPath = folder + "\\Tn1.log";
    s.baseName = "Tn1$test";
    installSettings(std::move(s));
    openLog();
    std::vector<sim::Value> rows;
    for (int i = 0; i < 5; ++i) rows.push_back(sim::Value::table({{"text", sim::Value("row" + std::to_string(i))}}));
    tables.setRows("texts", rows);
  }
  ~Transfer() override {
    EXPECT_TRUE(test::eventually([] { return transfers().live() == 0; }));
    transfers().stopAll(L);  // as main's stop: the parked threads end too
    EXPECT_TRUE(test::eventually([] { return workers::running() == 0; }));
    workers::luaThreadPool().clear(L);
    closeLog();
    releaseSettings();
  }

  // Builds and starts a channel as the dispatcher does; the names of its reply.
  client::TransferNames open(int32_t size = 4096) {
    uint8_t command[256] = {};
    ipc::BlockCursor reply({command, sizeof command});
    TnChannel::start(std::make_unique<TextChannel>(L, reply, size));
    ipc::BlockCursor read({command, sizeof command});
    client::TransferNames names;
    names.block = read.getString();
    names.requestEvent = read.getString();
    names.replyEvent = read.getString();
    return names;
  }
  // The texts of the records in a batch.
  static std::vector<std::string> texts(const client::ListTransfer::Batch& batch) {
    client::Reader reader(batch.data, batch.size);
    std::vector<std::string> out;
    for (int32_t i = 0; i < batch.count; ++i) out.push_back(reader.string());
    return out;
  }
  std::vector<std::string> log() const { return test::logLines(folder + "\\Tn1.log"); }
  bool logHas(const std::string& line, DWORD timeoutMs = test::kPatienceMs) const {
    return test::eventually(
        [&] {
          std::vector<std::string> lines = log();
          return std::find(lines.begin(), lines.end(), line) != lines.end();
        },
        timeoutMs);
  }

  test::TempFolder temp;  // removed after the log is closed
  std::string folder;
  sim::Terminal terminal;
  sim::TablesArea& tables;
  sim::Script& script;
  lua_State* L;
};

TEST_F(Transfer, FinishedEventIsSetExactlyWhenTheLastChannelIsGone) {
  HANDLE finished = transfers().finishedEvent();
  ASSERT_NE(finished, nullptr);
  EXPECT_TRUE(signalled(finished));

  client::ListTransfer first(open());
  client::ListTransfer second(open());
  EXPECT_EQ(transfers().live(), 2);
  EXPECT_FALSE(signalled(finished));
  EXPECT_EQ(workers::luaThreadPool().size(), 2u);  // two workers, two Lua threads

  client::ListTransfer::Batch batch;
  ASSERT_TRUE(first.next(batch));
  EXPECT_EQ(texts(batch), (std::vector<std::string>{"row0", "row1", "row2", "row3", "row4"}));
  EXPECT_FALSE(first.next(batch));
  ASSERT_TRUE(test::eventually([] { return transfers().live() == 1; }));
  EXPECT_FALSE(signalled(finished));

  while (second.next(batch)) {
  }
  ASSERT_TRUE(test::eventually([] { return transfers().live() == 0; }));
  EXPECT_TRUE(signalled(finished));
}

// The front-end asks for nothing after the first batch: the channel gives up after 9
// seconds, without a last message, and is gone.
TEST_F(Transfer, FrontEndThatStopsAskingIsGivenUpAndTheCountIsBack) {
  client::TransferNames names = open(4 + 8);  // one record a batch
  client::ListTransfer frontEnd(names);
  client::ListTransfer::Batch batch;
  ASSERT_TRUE(frontEnd.next(batch));
  EXPECT_EQ(texts(batch), std::vector<std::string>{"row0"});
  EXPECT_EQ(transfers().live(), 1);
  EXPECT_TRUE(logHas("TstChannel wait for request timeout"));
  ASSERT_TRUE(test::eventually([] { return transfers().live() == 0; }));
  EXPECT_TRUE(signalled(transfers().finishedEvent()));
  EXPECT_TRUE(logHas("TstChannel deleted: " + names.block));
}

// A construction that fails gives back all it had taken: the kernel objects, the
// count and the Lua thread; the command block holds what the dispatcher turns into an
// error reply.
TEST_F(Transfer, FailedConstructionGivesEverythingBack) {
  transfers();  // the process-wide events exist before the spy counts
  client::ListTransfer made(open());  // the pool's first entry
  client::ListTransfer::Batch batch;
  while (made.next(batch)) {
  }
  ASSERT_TRUE(test::eventually([] { return transfers().live() == 0; }));
  // As at main's stop: no parked thread and no objects made ahead, so that every case
  // makes all it needs.
  transfers().stopAll(L);
  ASSERT_TRUE(test::eventually([] { return workers::running() == 0; }));
  EXPECT_EQ(transfers().prepared(), 0u);

  struct Case {
    KernelSpy::Call call;
    int nth;
    int32_t size;
    uint32_t replyRoom;
    const char* text;
  };
  const Case cases[] = {
      {KernelSpy::Call::UuidCreate, 1, 4096, 256, "UUID generate error"},
      {KernelSpy::Call::CreateEvent, 1, 4096, 256, "CreateEvent (request) error"},
      {KernelSpy::Call::CreateEvent, 2, 4096, 256, "CreateEvent (reply) error"},
      {KernelSpy::Call::UuidCreate, 3, 4096, 256, "UUID generate error"},
      {KernelSpy::Call::CreateFileMapping, 1, 4096, 256, "CreateFileMapping error"},
      {KernelSpy::Call::MapViewOfFile, 1, 4096, 256, "MapViewOfFile error"},
      // The worker that cannot start: its stop event, its hold of the library, its thread.
      {KernelSpy::Call::CreateEvent, 3, 4096, 256, "CreateEvent (stop) error"},
      {KernelSpy::Call::GetModuleHandleEx, 1, 4096, 256, "_beginthreadex error"},
      {KernelSpy::Call::BeginThread, 1, 4096, 256, "_beginthreadex error"},
      {KernelSpy::Call::UuidCreate, 99, 3, 256, "недостаточный размер буфера"},   // no room for the header
      {KernelSpy::Call::UuidCreate, 99, 4096, 60, "недостаточный размер буфера"},  // the reply does not fit
  };
  for (const Case& c : cases) {
    KernelSpy spy;
    spy.failCall(c.call, c.nth);
    uint8_t command[256] = {};
    ipc::BlockCursor reply({command, c.replyRoom});
    try {
      TnChannel::start(std::make_unique<TextChannel>(L, reply, c.size));
      ADD_FAILURE() << "built: " << c.text;
    } catch (const AgentError& e) {
      EXPECT_STREQ(e.text, c.text);
    }
    EXPECT_EQ(spy.openObjects(), 0u) << c.text;
    EXPECT_EQ(spy.libraryHolds(), 0) << c.text;
    EXPECT_EQ(transfers().live(), 0) << c.text;
    EXPECT_EQ(workers::live(workers::Kind::Transfer), 0) << c.text;
    EXPECT_TRUE(signalled(transfers().finishedEvent())) << c.text;
  }
  EXPECT_EQ(workers::luaThreadPool().size(), 1u);  // the entry went back each time
  for (const std::string& line : log()) {
    if (line.rfind("Thread ", 0) == 0) {
      EXPECT_EQ(line.substr(line.size() - 17), " released, stck 0") << line;
    }
  }
}

// At the stop a worker that waits for the front-end's request ends within the grace
// (its wait ended by the stop), not after its 9 seconds.
TEST_F(Transfer, StopEndsAWorkerWaitingForARequest) {
  client::TransferNames names = open(4 + 8);
  client::ListTransfer frontEnd(names);  // the first message read, then nothing asked
  EXPECT_EQ(transfers().live(), 1);
  transfers().stopAll(L);
  EXPECT_EQ(transfers().live(), 0);
  EXPECT_TRUE(logHas("TstChannel wait for request stopped", 0));
  EXPECT_TRUE(logHas("Waiting for 1 transfers", 0));
  // The stop is lowered again for a later loading: a new transfer runs whole.
  client::ListTransfer later(open());
  client::ListTransfer::Batch batch;
  ASSERT_TRUE(later.next(batch));
  EXPECT_EQ(batch.count, 5);
}

// A front-end that is reading when the stop comes, and asks at once, gets the last
// message: its list ends properly.
TEST_F(Transfer, FrontEndAskingAtTheStopGetsTheLastMessage) {
  client::ListTransfer frontEnd(open(4 + 8));
  std::thread stop([this] { transfers().stopAll(L); });
  ASSERT_TRUE(logHas("Waiting for 1 transfers"));  // the stop has begun
  client::ListTransfer::Batch batch;
  EXPECT_FALSE(frontEnd.next(batch));  // the last message, not a time-out
  stop.join();
  EXPECT_EQ(transfers().live(), 0);
}

// The finished event cannot be set: the worker logs it, main's stop does not wait for
// the event (the count decides) and shows the failure in the terminal.
TEST_F(Transfer, FinishedEventThatCannotBeSetDoesNotHoldTheStop) {
  HANDLE finished = unsettable = transfers().finishedEvent();
  realSetEvent = ipc::kernel().setEvent;
  ipc::kernel().setEvent = &setEventExceptOne;
  client::ListTransfer frontEnd(open());
  client::ListTransfer::Batch batch;
  while (frontEnd.next(batch)) {
  }
  ASSERT_TRUE(test::eventually([] { return transfers().live() == 0; }));
  EXPECT_TRUE(logHas("TnChannel SetEvent error (SetEvent 0x6, finished event)"));
  EXPECT_FALSE(signalled(finished));

  transfers().stopAll(L);  // it returns: the count decides, not the event that was never set
  EXPECT_EQ(test::countStarting(log(), "Waiting for"), 0u);  // nothing was live to wait for
  std::vector<sim::Message> messages = terminal.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, "Tn1: TnChannel SetEvent error.");
  EXPECT_EQ(messages[0].icon, 3);

  ipc::kernel().setEvent = realSetEvent;
  SetEvent(finished);  // the event tells the truth again for the tests after this one
}

}  // namespace
}  // namespace tovask::transfer
