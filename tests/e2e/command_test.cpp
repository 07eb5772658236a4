// The command channel and the dispatcher as the front-end sees them: the rendezvous
// block, requests and replies, malformed requests, and the script's start and stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "tests/e2e/agent_fixture.h"

namespace tovask::e2e {
namespace {

using client::ClientError;
using client::Request;
using test::ChildProcess;

std::vector<uint8_t> bytesOf(std::initializer_list<int32_t> words, const std::string& tail = "") {
  std::vector<uint8_t> out;
  for (int32_t w : words) {
    uint8_t b[4];
    std::memcpy(b, &w, 4);
    out.insert(out.end(), b, b + 4);
  }
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

int32_t int32At(const std::vector<uint8_t>& bytes, size_t offset) {
  int32_t value;
  std::memcpy(&value, bytes.data() + offset, 4);
  return value;
}

std::string stringAt(const std::vector<uint8_t>& bytes, size_t offset) {
  return std::string(reinterpret_cast<const char*>(bytes.data() + offset + 4), size_t(int32At(bytes, offset)));
}

TEST(CommandChannel, RendezvousBlockByteByByte) {
  AgentOptions options;
  options.version = "8.11.0.66";
  HostedAgent agent(options);
  agent.start();
  std::string base = agent.name() + "$" + agent.folder();
  for (char& c : base)
    if (c == '\\') c = ':';
  client::MappedBlock block(base + "$mem");
  std::vector<uint8_t> bytes(block.data(), block.data() + 200);
  EXPECT_EQ(int32At(bytes, 0), 7);
  for (size_t offset : {4, 44, 88, 128}) EXPECT_EQ(int32At(bytes, offset), 36) << offset;
  EXPECT_EQ(int32At(bytes, 84), 4096);
  EXPECT_EQ(uint32_t(int32At(bytes, 168)), 0x080B0042u);
  for (size_t i = 172; i < bytes.size(); ++i) EXPECT_EQ(bytes[i], 0) << "byte " << i;  // 172 bytes in all

  // The names lead to the command channel's objects.
  client::AgentConnection frontEnd = agent.connect();
  EXPECT_EQ(frontEnd.rendezvous().commandMutex, stringAt(bytes, 4));
  EXPECT_EQ(frontEnd.rendezvous().commandMapping, stringAt(bytes, 44));
  EXPECT_EQ(frontEnd.rendezvous().requestEvent, stringAt(bytes, 88));
  EXPECT_EQ(frontEnd.rendezvous().replyEvent, stringAt(bytes, 128));
  EXPECT_EQ(int32At(frontEnd.commandBlock(), 0), 0);  // before the first request
}

TEST(CommandChannel, EmptyUnknownAndNormalRequests) {
  HostedAgent agent;
  agent.start();
  client::AgentConnection frontEnd = agent.connect();

  frontEnd.ping();  // answered by the reply event alone; the block still holds the request
  EXPECT_EQ(int32At(frontEnd.commandBlock(), 0), 0);
  EXPECT_TRUE(agent.waitForLogLine("Empty request"));

  client::Reply unknown = frontEnd.request(0x0011, {});
  EXPECT_EQ(unknown.status, client::kStatusError);
  EXPECT_EQ(unknown.fields().string(), "Неизвестный запрос");
  EXPECT_TRUE(agent.waitForLogLine("ReplyError: Неизвестный запрос"));

  client::ListenerObjects listener;
  client::Reply deals = frontEnd.request(Request::Deals, {listener.mutexName(), listener.eventName()});
  EXPECT_TRUE(deals.ok());
  frontEnd.ping();
}

// Requests whose strings run past the command block, or whose lengths are absurd, get
// an error reply and no work; the agent serves on. The block is one page long, so an
// overrun would fault.
TEST(CommandChannel, MalformedRequestsNeverLeaveTheBlock) {
  HostedAgent agent;
  agent.start();
  client::AgentConnection frontEnd = agent.connect();
  const std::string name(36, 'n');
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  auto concat = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {"length_past_the_end", bytesOf({0x20, 5000})},
      {"huge_length", bytesOf({0x20, 0x7FFFFFF0})},
      {"second_length_past_the_end", concat(bytesOf({0x20, 36}, name), bytesOf({4049}))},
      {"second_huge_length", concat(bytesOf({0x20, 36}, name), bytesOf({0x40000000}))},
      {"no_room_for_the_second_length", bytesOf({0x20, 4088}, std::string(4088, 'x'))},
  };
  for (const Case& c : cases) {
    client::Reply reply = frontEnd.requestRaw(c.bytes);
    EXPECT_EQ(reply.status, client::kStatusError) << c.name;
    EXPECT_EQ(reply.fields().string(), "Неверный формат запроса") << c.name;
    frontEnd.ping();
  }
  std::vector<std::string> log = agent.log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "ReplyError: Неверный формат запроса"), 5);
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.rfind("Deals request", 0) == 0; }),
            0);
  client::ListenerObjects listener;
  EXPECT_TRUE(frontEnd.request(Request::Deals, {listener.mutexName(), listener.eventName()}).ok());
}

// A reply that would not fit the command block is replaced by an error reply, itself
// cut to the block.
TEST(CommandChannel, ReplyThatDoesNotFitBecomesAnErrorReply) {
  AgentOptions options;
  // The request takes 84 bytes, its reply 88.
  options.settings = {{"CommandBuffer", sim::Value(86)}, {"DealsQueueDepth", sim::Value(4)}};
  HostedAgent agent(options);
  agent.start();
  client::AgentConnection frontEnd = agent.connect();
  client::ListenerObjects listener;
  client::Reply reply = frontEnd.request(Request::Deals, {listener.mutexName(), listener.eventName()}, 5000, true);
  EXPECT_EQ(reply.status, client::kStatusError);
  EXPECT_EQ(reply.fields().string(), "недостаточный размер буфера");
  // The listener was made before the reply and dropped with it: nothing joined.
  EXPECT_TRUE(inOrder(agent.log(), {"Listener created: " + listener.mutexName() + " / " + listener.eventName(),
                                    "Listener deleted: " + listener.mutexName(),
                                    "ReplyError: недостаточный размер буфера"}));
  frontEnd.ping();
  ASSERT_TRUE(agent.stop());

  options.name = uniqueAgentName();
  options.settings = {{"CommandBuffer", sim::Value(12)}};
  HostedAgent tiny(options);
  tiny.start();
  client::AgentConnection tinyFrontEnd = tiny.connect();
  client::Reply cut = tinyFrontEnd.request(0x0055, {}, 5000, true);
  EXPECT_EQ(cut.status, client::kStatusError);
  EXPECT_EQ(cut.fields().string(), "Неиз");  // 12 bytes: status, length, 4 bytes of text
  tinyFrontEnd.ping();
}

TEST(CommandChannel, RequestsFromAFrontEndInAnotherProcess) {
  HostedAgent agent;
  agent.start();
  ChildProcess ping("tovask_front.exe", {"ping", agent.name(), agent.folder()});
  EXPECT_EQ(ping.wait(), 0) << ping.output();
  EXPECT_TRUE(ping.waitForLine("ok", 0));
  ChildProcess unknown("tovask_front.exe", {"request", agent.name(), agent.folder(), "0x11"});
  EXPECT_EQ(unknown.wait(), 0) << unknown.output();
  EXPECT_TRUE(unknown.waitForLine("status 0x00010101", 0)) << unknown.output();
  EXPECT_TRUE(unknown.waitForLine(sim::toUtf8("Неизвестный запрос"), 0)) << unknown.output();
  EXPECT_TRUE(agent.waitForLogLine("Empty request"));
}

TEST(CommandChannel, NoAgentGivesAClearError) {
  try {
    client::AgentConnection::connect(uniqueAgentName(), "C:\\nowhere");
    FAIL() << "connected";
  } catch (const ClientError& e) {
    EXPECT_EQ(e.kind(), ClientError::Kind::NotFound);
  }
}

TEST(ScriptMain, NormalStopInOrder) {
  HostedAgent agent;
  agent.start();
  client::AgentConnection frontEnd = agent.connect();
  frontEnd.ping();
  ASSERT_TRUE(agent.stop());
  std::vector<std::string> log = agent.log();
  EXPECT_TRUE(inOrder(log, {"main started", "OnStop", "Exit request", "main stopped", "*** Log closed"}))
      << ::testing::PrintToString(log);
  EXPECT_EQ(log.back(), "*** Log closed");
  // The build that was loaded, once, at the start of the log and after the start message.
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[1], buildLogLine());
  EXPECT_EQ(std::count(log.begin(), log.end(), buildLogLine()), 1);
  std::vector<sim::Message> messages = agent.messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].text, agent.name() + " запущен.");
  EXPECT_EQ(messages[0].icon, 1);
  EXPECT_EQ(messages[1].text, buildMessage(agent.name()));
  EXPECT_EQ(messages[1].icon, 1);
  EXPECT_EQ(messages[2].text, agent.name() + " остановлен.");
  EXPECT_EQ(messages[2].icon, 1);
  // A front-end still holding the old channel gets a clear error, not a hang...
  try {
    frontEnd.ping(500);
    FAIL() << "answered after the stop";
  } catch (const ClientError& e) {
    // Its handles keep the old objects alive, but nobody serves them any more.
    EXPECT_TRUE(e.kind() == ClientError::Kind::Busy || e.kind() == ClientError::Kind::NoReply);
  }
}

TEST(ScriptMain, NothingOfTheChannelIsLeftAfterTheStop) {
  HostedAgent agent;
  agent.start();
  ASSERT_TRUE(agent.stop());
  try {
    agent.connect();
    FAIL() << "found after the stop";
  } catch (const ClientError& e) {
    EXPECT_EQ(e.kind(), ClientError::Kind::NotFound);
  }
  // The same name and folder can serve again.
  sim::Script& again = agent.startAnother({{"CommandBuffer", sim::Value(512)}});
  EXPECT_EQ(agent.connect().rendezvous().commandSize, 512);
  EXPECT_TRUE(again.stop());
}

// The later requests may come while main stops: a list that the terminal holds keeps
// main's stop waiting for its worker, and so the log open, until all three have come.
TEST(ScriptMain, OnlyTheFirstStopRequestActs) {
  AgentOptions options;
  options.settings.push_back({"SecListBuffer", sim::Value(4096)});
  HostedAgent agent(options);
  agent.tables.holdTable("securities");
  agent.start();
  ASSERT_TRUE(agent.connect().request(client::Request::Securities, {}).ok());
  ASSERT_TRUE(agent.tables.waitForHeldCalls("securities", 1, test::kPatienceMs));
  agent.script->call("OnStop");
  agent.script->call("OnClose");
  agent.script->call("OnStop");
  agent.tables.releaseTables();
  ASSERT_TRUE(agent.script->waitMain(test::kPatienceMs));
  std::vector<std::string> log = agent.log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "Exit request"), 1);
  EXPECT_TRUE(inOrder(log, {"OnStop", "OnClose", "OnStop", "*** Log closed"})) << ::testing::PrintToString(log);
  EXPECT_EQ(std::count(log.begin(), log.end(), "OnClose"), 1);
  EXPECT_EQ(log.back(), "*** Log closed");
  EXPECT_TRUE(agent.script->call("OnClose").ok);  // after the stop: nothing happens
  EXPECT_EQ(agent.log(), log);
}

TEST(ScriptMain, ExitRequestFromTheFrontEnd) {
  HostedAgent agent;
  agent.start();
  try {
    agent.connect().requestRaw(bytesOf({0x8003}), 1000);  // no reply event follows an exit
    FAIL() << "a reply to the exit request";
  } catch (const ClientError& e) {
    EXPECT_EQ(e.kind(), ClientError::Kind::NoReply);
  }
  ASSERT_TRUE(agent.script->waitMain(test::kPatienceMs));
  EXPECT_TRUE(inOrder(agent.log(), {"Exit request", "main stopped", "*** Log closed"}));
}

// A stop asked for before main serves is kept: main ends as soon as it has started.
TEST(ScriptMain, StopBeforeMainServes) {
  HostedAgent agent;
  ASSERT_TRUE(agent.load());
  EXPECT_TRUE(agent.script->call("OnStop").ok);
  agent.script->startMain();
  ASSERT_TRUE(agent.script->waitMain(test::kPatienceMs));
  EXPECT_TRUE(inOrder(agent.log(), {"OnStop", "main started", "Exit request", "main stopped", "*** Log closed"}));
  ASSERT_EQ(agent.messages().size(), 3u);  // started, the build, stopped
  EXPECT_EQ(agent.messages()[2].text, agent.name() + " остановлен.");
}

TEST(ScriptMain, StartMessagesByTerminalVersion) {
  for (const char* version : {"6.14.0.0", "6.15.1.0"}) {
    AgentOptions options;
    options.version = version;
    HostedAgent agent(options);
    agent.start();
    std::vector<sim::Message> messages = agent.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0].text, agent.name() + " запущен.");
    bool old = std::string(version) == "6.14.0.0";
    ASSERT_EQ(messages.size(), old ? 3u : 2u) << version;
    EXPECT_EQ(messages[1].text, buildMessage(agent.name()));
    if (old) {
      EXPECT_EQ(messages[2].text, agent.name() + ": рекомендуется использовать QUIK версии 6.15.1 или более поздей.");
      EXPECT_EQ(messages[2].icon, 2);
    }
    agent.stop();
  }
}

TEST(ScriptMain, LogThatCannotBeOpenedIsReportedAndMainServes) {
  AgentOptions options;
  options.folder = "C:\\no such folder " + uniqueAgentName();
  HostedAgent agent(options);
  agent.start();
  std::vector<sim::Message> messages = agent.messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[2].text, agent.name() + ": ошибка открытия протокола работы.");
  EXPECT_EQ(messages[2].icon, 2);
  agent.connect().ping();
  EXPECT_TRUE(agent.stop());
}

TEST(ScriptMain, FailureToBuildTheCommandChannelStopsMain) {
  struct Case {
    int commandBuffer;
    const char* reason;
  };
  for (const Case& c : {Case{0, "CreateFileMapping error"}, Case{6, "недостаточный размер буфера"}}) {
    AgentOptions options;
    options.settings = {{"CommandBuffer", sim::Value(c.commandBuffer)}, {"DealsQueueDepth", sim::Value(4)}};
    HostedAgent agent(options);
    ASSERT_TRUE(agent.load());
    agent.script->startMain();
    ASSERT_TRUE(agent.script->waitMain(test::kPatienceMs));
    std::vector<sim::Message> messages = agent.messages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[2].text, agent.name() + " остановлен: " + c.reason + ".");
    EXPECT_EQ(messages[2].icon, 3);
    EXPECT_TRUE(inOrder(agent.log(), {"main started", std::string("main stopped by error: ") + c.reason,
                                      "*** Log closed"}));
  }
}

// The stop never touches the command block: a front-end in another process that holds
// the command mutex with its request written finds the request as it wrote it, and
// main ends all the same.
TEST(ScriptMain, StopIsNotLostToAFrontEndHoldingTheCommandChannel) {
  HostedAgent agent;
  agent.start();
  ChildProcess slow("tovask_front.exe", {"hold-request", agent.name(), agent.folder(), "6", "0"});
  ASSERT_TRUE(slow.waitForLine("holding"));
  EXPECT_TRUE(agent.script->call("OnStop").ok);
  EXPECT_TRUE(agent.script->waitMain(test::kPatienceMs));
  EXPECT_EQ(slow.wait(), 0) << slow.output();
  EXPECT_TRUE(slow.waitForLine("request intact", 0)) << slow.output();
  EXPECT_TRUE(inOrder(agent.log(), {"OnStop", "Exit request", "main stopped", "*** Log closed"}));
}

// Requests that come more often than every 5 seconds do not hold the housekeeping
// back: a listener whose front-end died is swept all the same.
TEST(ScriptMain, HousekeepingRunsUnderSteadyRequests) {
  HostedAgent agent;
  agent.start();
  ChildProcess dies("tovask_front.exe", {"deals", agent.name(), agent.folder(), "--die"});
  EXPECT_EQ(dies.wait(), 3);
  std::string name;
  for (const std::string& line : agent.log())
    if (line.rfind("Listener created: ", 0) == 0) name = line.substr(18, 36);
  ASSERT_EQ(name.size(), 36u);
  client::AgentConnection frontEnd = agent.connect();
  bool swept = false;
  // A request a second, each a wake of the dispatcher before its 5-second time-out.
  for (const ULONGLONG end = GetTickCount64() + test::kPatienceMs; !swept && GetTickCount64() < end;) {
    frontEnd.ping();
    swept = agent.waitForLogLine("Listener deleted: " + name, 1000);
  }
  EXPECT_TRUE(swept);
}

// Texts from the front-end reach the log with their control bytes escaped: they can
// neither forge lines nor end the file.
TEST(ScriptMain, FrontEndTextsCannotForgeLogLines) {
  HostedAgent agent;
  agent.start();
  agent.connect().request(Request::Deals, {"x\r\nmain stopped\r\n*** Log closed", "e\x1a"}, 5000, true);
  std::vector<std::string> log = agent.log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "main stopped"), 0);
  EXPECT_EQ(std::count(log.begin(), log.end(), "*** Log closed"), 0);
  EXPECT_EQ(std::count(log.begin(), log.end(), "Deals request: x\\r\\nmain stopped\\r\\n*** Log closed / e\\x1a"), 1)
      << ::testing::PrintToString(log);
  EXPECT_EQ(test::readFile(agent.logPath()).find('\x1a'), std::string::npos);
  agent.stop();
}

TEST(ScriptMain, HousekeepingTickEveryFiveSecondsWithoutRequests) {
  HostedAgent agent;
  agent.start();
  ASSERT_TRUE(agent.waitForLogLinesStarting("stck ", 2));
  agent.stop();
}

}  // namespace
}  // namespace tovask::e2e
