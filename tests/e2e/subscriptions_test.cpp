// Deal subscriptions as the front-end makes them: Subscribe and Unsubscribe with their
// replies and the data sources they open and close in the terminal, the version gate,
// the end of a deals listener ending its subscriptions (in this process and in another),
// and the stop closing what is left.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/params.h"
#include "tests/e2e/agent_fixture.h"

namespace tovask::e2e {
namespace {

using client::Request;
using test::ChildProcess;
using Answer = sim::DataSourcesArea::Answer;

size_t countLines(const std::vector<std::string>& lines, const std::string& prefix) {
  return size_t(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The reference of a data source from its "Listen to" line, the last one for the security.
std::string referenceOf(const std::vector<std::string>& log, const std::string& sec) {
  std::string ref;
  const std::string prefix = "Listen to " + sec + " TQBR (deals) {";
  for (const std::string& line : log)
    if (line.rfind(prefix, 0) == 0) ref = line.substr(prefix.size() - 1, line.find('}') - prefix.size() + 2);
  return ref;  // "{n}"
}

class Subscriptions : public ::testing::Test {
 protected:
  explicit Subscriptions(AgentOptions options = {}) : agent(std::move(options)) {}
  void SetUp() override {
    agent.start();
    frontEnd.emplace(agent.connect());
  }
  void TearDown() override { agent.stop(); }
  client::Reply request(Request code, const std::string& sec, const std::string& id) {
    return frontEnd->request(code, {sec, "TQBR", id}, 5000, true);
  }
  void ok(Request code, const std::string& sec, const std::string& id) {
    client::Reply reply = request(code, sec, id);
    EXPECT_EQ(reply.status, client::kStatusOk) << sec << " " << id;
  }
  void refused(Request code, const std::string& sec, const std::string& id, const char* text) {
    client::Reply reply = request(code, sec, id);
    ASSERT_EQ(reply.status, client::kStatusError) << sec << " " << id;
    EXPECT_EQ(reply.fields().string(), text);
  }
  size_t open(const std::string& sec) {
    size_t n = 0;
    for (const auto& s : agent.sources.openDataSources()) n += s.secCode == sec;
    return n;
  }

  HostedAgent agent;
  std::optional<client::AgentConnection> frontEnd;
};

// One data source per security, held while a name is subscribed to it; a name may
// stand twice; an unknown name or security is refused and changes nothing.
TEST_F(Subscriptions, NamesAndTheirDataSource) {
  ok(Request::Subscribe, "SBER", "a");
  ok(Request::Subscribe, "SBER", "a");
  ok(Request::Subscribe, "SBER", "b");
  std::vector<sim::DataSourcesArea::DataSource> sources = agent.sources.dataSources();
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].classCode, "TQBR");
  EXPECT_EQ(sources[0].secCode, "SBER");
  EXPECT_FALSE(sources[0].hasParam);  // CreateDataSource(class, security, 0): three arguments
  EXPECT_EQ(sources[0].interval, 0);
  EXPECT_TRUE(sources[0].emptyCallback);

  ok(Request::Unsubscribe, "SBER", "a");
  refused(Request::Unsubscribe, "SBER", "c", "Нет подписки");
  refused(Request::Unsubscribe, "GAZP", "a", "Нет подписки");
  ok(Request::Unsubscribe, "SBER", "b");
  EXPECT_EQ(open("SBER"), 1u);  // "a" is left once
  ok(Request::Unsubscribe, "SBER", "a");
  EXPECT_EQ(open("SBER"), 0u);
  refused(Request::Unsubscribe, "SBER", "a", "Нет подписки");

  std::vector<std::string> log = agent.log();
  const std::string ref = referenceOf(log, "SBER");
  EXPECT_TRUE(inOrder(log, {"Subscribe request: SBER TQBR, a", "Listen to SBER TQBR (deals) " + ref + ": Ok",
                            "Subscribe 1 SBER TQBR a", "Subscribe 2 SBER TQBR a", "Subscribe 3 SBER TQBR b",
                            "Unsubscribe request: SBER TQBR, a", "Unsubscribe deals 2 SBER TQBR a",
                            "Unsubscribe deals SBER TQBR c: id not found", "ReplyError: Нет подписки",
                            "Unsubscribe deals GAZP TQBR a: data source not found", "Unsubscribe deals 1 SBER TQBR b",
                            "Unsubscribe deals 0 SBER TQBR a", "Stopping " + ref + ": Ok",
                            "Unsubscribe deals SBER TQBR a: data source not found"}));
  EXPECT_EQ(countLines(log, "Listen to "), 1u);
}

// A subscriber id is only a key: any text is taken, and never opened.
TEST_F(Subscriptions, AnyTextIsAnId) {
  const std::string ids[] = {"", std::string(300, 'x'), "line\nbreak", frontEnd->rendezvous().commandMutex};
  for (const std::string& id : ids) ok(Request::Subscribe, "SBER", id);
  EXPECT_EQ(agent.sources.dataSources().size(), 1u);
  for (const std::string& id : ids) ok(Request::Unsubscribe, "SBER", id);
  EXPECT_EQ(open("SBER"), 0u);
  EXPECT_TRUE(has(agent.log(), "Subscribe 3 SBER TQBR line\\nbreak"));
}

// What subscriptions under names of no listener can make the agent hold is bounded: at
// most 1024 data sources open at once and 4096 subscriptions in all. Past either bound a
// Subscribe is refused with its text and a log line and changes nothing; the agent
// serves on, and an unsubscription makes room again.
TEST_F(Subscriptions, BoundedDataSourcesAndNames) {
  auto security = [](int i) { return "S" + std::to_string(i); };
  for (int i = 0; i < 1024; ++i) ok(Request::Subscribe, security(i), "desk");
  refused(Request::Subscribe, "S1024", "desk", "слишком много источников данных сделок: не более 1024");
  EXPECT_EQ(agent.sources.openDataSources().size(), 1024u);
  EXPECT_EQ(open("S1024"), 0u);
  ok(Request::Subscribe, "S5", "other");  // a security that has its data source takes a name
  ok(Request::Unsubscribe, "S7", "desk");
  ok(Request::Subscribe, "S1024", "desk");  // room for one again
  EXPECT_EQ(open("S1024"), 1u);

  // 1025 names now; more of them on securities that are open, up to 4096 in all.
  for (int i = 1025; i < 4096; ++i) ok(Request::Subscribe, security(8 + i % 1000), "n" + std::to_string(i));
  refused(Request::Subscribe, "S0", "last", "слишком много подписок на сделки: не более 4096");
  EXPECT_EQ(agent.sources.openDataSources().size(), 1024u);
  ok(Request::Unsubscribe, "S5", "other");
  ok(Request::Subscribe, "S0", "last");

  std::vector<std::string> log = agent.log();
  EXPECT_TRUE(has(log, "Subscribe S1024 TQBR desk refused: 1024 deal data sources, the most there may be"));
  EXPECT_TRUE(has(log, "Subscribe S0 TQBR last refused: 4096 subscriptions, the most there may be"));
  EXPECT_EQ(countLines(log, "ReplyError: "), 2u);
  frontEnd->ping();
}

// Data sources that cannot be opened refuse the subscription, and no entry is made.
TEST_F(Subscriptions, DataSourceFailures) {
  agent.sources.failCreate("TQBR", "SBER", "", "нет такого инструмента");
  refused(Request::Subscribe, "SBER", "a", "Ошибка заказа данных");
  agent.sources.failCreate("TQBR", "SBER", "", "");  // a Lua error
  refused(Request::Subscribe, "SBER", "a", "Ошибка заказа данных");
  agent.sources.clearCreateFailures();
  agent.sources.answerMethod("SetEmptyCallback", Answer::Nil);
  refused(Request::Subscribe, "SBER", "a", "Ошибка заказа данных");
  std::vector<sim::DataSourcesArea::DataSource> sources = agent.sources.dataSources();
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].closeCalls, 1);  // the object made is closed
  refused(Request::Unsubscribe, "SBER", "a", "Нет подписки");
  std::vector<std::string> log = agent.log();
  EXPECT_TRUE(has(log, "Listen to SBER TQBR (deals) {0}: нет такого инструмента"));
  EXPECT_TRUE(has(log, "Listen to SBER TQBR (deals) {0}: CreateDataSource: TQBR SBER refused"));
  EXPECT_TRUE(has(log, "Unsubscribe deals SBER TQBR a: data source not found"));
  EXPECT_EQ(countLines(log, "Subscribe 1"), 0u);

  agent.sources.answerMethod("SetEmptyCallback", Answer::Table);
  ok(Request::Subscribe, "SBER", "a");
  EXPECT_EQ(open("SBER"), 1u);
}

// The end of a deals listener removes its name from every security and closes the data
// sources left without names; others stay, in their order.
TEST_F(Subscriptions, ListenerEndEndsItsSubscriptions) {
  std::optional<client::DealsReader> reader(std::in_place, *frontEnd);
  const std::string name = reader->listener().mutexName();
  for (const char* sec : {"SBER", "GAZP", "LKOH"}) ok(Request::Subscribe, sec, name);
  ok(Request::Subscribe, "GAZP", "other");
  ok(Request::Subscribe, "SBER", name);
  reader->leave();
  ASSERT_TRUE(agent.waitForLogLine("Listener deleted: " + name));
  EXPECT_EQ(open("SBER"), 0u);
  EXPECT_EQ(open("GAZP"), 1u);
  EXPECT_EQ(open("LKOH"), 0u);
  EXPECT_TRUE(inOrder(agent.log(), {"Unsubscribe deals 1 SBER TQBR " + name, "Unsubscribe deals 0 SBER TQBR " + name,
                                    "Unsubscribe deals 1 GAZP TQBR " + name, "Unsubscribe deals 0 LKOH TQBR " + name,
                                    "Listener deleted: " + name}));
  ok(Request::Unsubscribe, "GAZP", "other");
  EXPECT_EQ(open("GAZP"), 0u);
}

// tovask_front in another process: a front-end that leaves, and one that dies while it
// listens, both lose their subscriptions; --id and unsubscribe from the command line.
TEST_F(Subscriptions, FrontEndsInOtherProcesses) {
  ChildProcess leaves("tovask_front.exe", {"subscribe", agent.name(), agent.folder(), "SBER", "TQBR", "--seconds", "1"});
  ChildProcess dies("tovask_front.exe", {"subscribe", agent.name(), agent.folder(), "GAZP", "TQBR", "--die"});
  EXPECT_EQ(leaves.wait(), 0) << leaves.output();
  EXPECT_EQ(dies.wait(), 3) << dies.output();
  EXPECT_TRUE(leaves.waitForLine("received 0 lost 0", 0)) << leaves.output();
  ASSERT_EQ(agent.sources.dataSources().size(), 2u);  // one each; gone once the agent sees them go
  for (ChildProcess* p : {&leaves, &dies}) {
    const std::string line = p->lines().at(0);
    ASSERT_EQ(line.rfind("subscribed ", 0), 0u) << line;
    EXPECT_TRUE(has(agent.log(), "Subscribe 1 " + std::string(p == &leaves ? "SBER" : "GAZP") + " TQBR " +
                                     line.substr(11)));
  }
  EXPECT_TRUE(test::eventually([&] { return open("SBER") + open("GAZP") == 0; }));

  ChildProcess byId("tovask_front.exe", {"subscribe", agent.name(), agent.folder(), "LKOH", "TQBR", "--id", "desk"});
  EXPECT_EQ(byId.wait(), 0) << byId.output();
  EXPECT_TRUE(byId.waitForLine("subscribed desk", 0));
  EXPECT_EQ(open("LKOH"), 1u);
  ChildProcess wrong("tovask_front.exe", {"unsubscribe", agent.name(), agent.folder(), "LKOH", "TQBR", "nobody"});
  EXPECT_EQ(wrong.wait(), 2);
  EXPECT_TRUE(wrong.waitForLine("error ErrorReply: " + sim::toUtf8("Нет подписки"), 0)) << wrong.output();
  ChildProcess right("tovask_front.exe", {"unsubscribe", agent.name(), agent.folder(), "LKOH", "TQBR", "desk"});
  EXPECT_EQ(right.wait(), 0) << right.output();
  EXPECT_TRUE(right.waitForLine("unsubscribed desk", 0));
  EXPECT_EQ(open("LKOH"), 0u);
}

// A deals join that fails after its listener was made takes no subscription away.
TEST(SubscriptionsJoin, FailedDealsJoinKeepsTheSubscriptions) {
  AgentOptions options;
  options.settings = {{"CommandBuffer", sim::Value(86)}, {"DealsQueueDepth", sim::Value(64)}};  // the request fits
  HostedAgent agent(options);
  agent.start();
  client::AgentConnection frontEnd = agent.connect();
  client::ListenerObjects listener;
  EXPECT_TRUE(frontEnd.request(Request::Subscribe, {"SBER", "TQBR", listener.mutexName()}).ok());
  client::Reply join = frontEnd.request(Request::Deals, {listener.mutexName(), listener.eventName()}, 5000, true);
  ASSERT_EQ(join.status, client::kStatusError);  // the 88 bytes of the reply do not fit
  EXPECT_EQ(join.fields().string(), "недостаточный размер буфера");
  EXPECT_EQ(agent.sources.openDataSources().size(), 1u);
  EXPECT_TRUE(frontEnd.request(Request::Unsubscribe, {"SBER", "TQBR", listener.mutexName()}).ok());
  EXPECT_TRUE(agent.sources.openDataSources().empty());
  EXPECT_TRUE(agent.stop());
}

// Below 6.15.1.17 the requests succeed and change nothing.
TEST(SubscriptionsGate, OldTerminalsChangeNothing) {
  for (const char* version : {"6.15.1.16", "6.6.0.0"}) {
    SCOPED_TRACE(version);
    AgentOptions options;
    options.version = version;
    HostedAgent agent(options);
    agent.start();
    client::AgentConnection frontEnd = agent.connect();
    EXPECT_TRUE(frontEnd.request(Request::Subscribe, {"SBER", "TQBR", "a"}).ok());
    EXPECT_TRUE(frontEnd.request(Request::Unsubscribe, {"SBER", "TQBR", "a"}).ok());
    EXPECT_TRUE(frontEnd.request(Request::Unsubscribe, {"GAZP", "TQBR", "never"}).ok());
    EXPECT_EQ(agent.sources.createCalls(), 0);
    std::vector<std::string> log = agent.log();
    EXPECT_TRUE(has(log, "Subscribe request: SBER TQBR, a"));
    EXPECT_EQ(countLines(log, "Subscribe 1"), 0u);
    EXPECT_EQ(countLines(log, "Unsubscribe deals"), 0u);
    EXPECT_EQ(countLines(log, "ReplyError"), 0u);
    EXPECT_TRUE(agent.stop());
  }
}

// The stop ends the listeners' subscriptions and closes those of names that belong to
// no listener, while main's state still lives: a later loading finds none of them.
TEST(SubscriptionsStop, EverythingIsClosedAtTheStop) {
  HostedAgent agent;
  agent.start();
  client::AgentConnection frontEnd = agent.connect();
  client::DealsReader reader(frontEnd);
  const std::string name = reader.listener().mutexName();
  EXPECT_TRUE(frontEnd.request(Request::Subscribe, {"SBER", "TQBR", name}).ok());
  EXPECT_TRUE(frontEnd.request(Request::Subscribe, {"GAZP", "TQBR", "orphan"}).ok());
  EXPECT_TRUE(frontEnd.request(Request::Subscribe, {"GAZP", "TQBR", "orphan"}).ok());
  EXPECT_TRUE(agent.stop());
  EXPECT_TRUE(agent.sources.openDataSources().empty());
  std::vector<std::string> log = agent.log();
  const std::string sber = referenceOf(log, "SBER"), gazp = referenceOf(log, "GAZP");
  EXPECT_TRUE(inOrder(log, {"main stopped", "Unsubscribe deals 0 SBER TQBR " + name, "Stopping " + sber + ": Ok",
                            "Listener deleted: " + name, "Deal data source closed at the stop: GAZP TQBR, 2 names left",
                            "Stopping " + gazp + ": Ok", "*** Log closed"}));

  // The library stays loaded by the first state; the table is empty for a new agent.
  HostedAgent next;
  next.start();
  client::AgentConnection again = next.connect();
  client::Reply reply = again.request(Request::Unsubscribe, {"GAZP", "TQBR", "orphan"}, 5000, true);
  ASSERT_EQ(reply.status, client::kStatusError);
  EXPECT_EQ(reply.fields().string(), "Нет подписки");
  EXPECT_TRUE(next.stop());
}

}  // namespace
}  // namespace tovask::e2e
