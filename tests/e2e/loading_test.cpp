// Loading the real DLL through require: version checks, the single-instance guard,
// the callbacks it stores, and the log's opening and closing at load and unload.
#include <gtest/gtest.h>

#include "simulator/lua_api.h"
#include "tests/e2e/agent_fixture.h"

namespace tovask::e2e {
namespace {

using test::ChildProcess;

TEST(Loading, TerminalVersions) {
  struct Case {
    const char* version;
    bool loads;
    const char* refusal;  // the terminal message after the agent's name, when refused
  };
  const Case cases[] = {
      {"6.6.0.0", true, nullptr},
      {"6.6", true, nullptr},
      {"6.5.99.0", false, "требуется QUIK версии 6.6 или более поздней"},
      {"6.15.0.122", false, "проблемная версия QUIK, корректная работа невозможна"},
      {"6.15.0.121", true, nullptr},
      {"6.15.0.123", true, nullptr},
      {"6.15.1.0", true, nullptr},
      {"7.0.0.0", true, nullptr},
  };
  for (const Case& c : cases) {
    AgentOptions options;
    options.version = c.version;
    HostedAgent agent(options);
    EXPECT_EQ(agent.load(), c.loads) << c.version;
    std::vector<sim::Message> messages = agent.messages();
    if (c.loads) {
      EXPECT_TRUE(messages.empty()) << c.version;
      continue;
    }
    ASSERT_EQ(messages.size(), 1u) << c.version;
    EXPECT_EQ(messages[0].text, agent.name() + ": " + c.refusal + ".");
    EXPECT_EQ(messages[0].icon, 3);
    // The opening line, then exactly the message and the error.
    std::vector<std::string> log = agent.log();
    ASSERT_EQ(log.size(), 3u) << c.version;
    EXPECT_EQ(log[1], std::string("Message: ") + c.refusal + " (3)");
    EXPECT_EQ(log[2], std::string("Initialize error: ") + c.refusal);
    for (const char* callback : {"main", "OnStop", "OnClose", "OnAllTrade", "OnParam"})
      EXPECT_FALSE(agent.script->call(callback).called) << callback;
  }
}

TEST(Loading, RefusalTextsAreWindows1251Bytes) {
  AgentOptions options;
  options.name = "A";
  options.version = "6.5.0.0";
  HostedAgent agent(options);
  agent.load();
  ASSERT_EQ(agent.messages().size(), 1u);
  // "A: требуется QUIK версии 6.6 или более поздней."
  EXPECT_EQ(agent.messages()[0].text,
            "A: \xf2\xf0\xe5\xe1\xf3\xe5\xf2\xf1\xff QUIK \xe2\xe5\xf0\xf1\xe8\xe8 6.6 \xe8\xeb\xe8 "
            "\xe1\xee\xeb\xe5\xe5 \xef\xee\xe7\xe4\xed\xe5\xe9.");
}

TEST(Loading, OpeningLineAndCallbacks) {
  AgentOptions options;
  options.version = "6.15.1.17";
  HostedAgent agent(options);
  ASSERT_TRUE(agent.script->run("main = 'set by the script'"));
  ASSERT_TRUE(agent.load());
  std::string folder = agent.folder();
  for (char& c : folder)
    if (c == '\\') c = ':';
  EXPECT_EQ(agent.log().at(0), "*** Log opened: QUIK 6.15.1.17, " + agent.name() + "$" + folder);
  // Every callback is a function now, the script's own main replaced.
  lua_State* L = agent.script->state();
  for (const char* callback : {"OnAllTrade", "OnParam", "OnStop", "OnClose", "main"}) {
    lua_getglobal(L, callback);
    EXPECT_EQ(lua_type(L, -1), LUA_TFUNCTION) << callback;
    lua_pop(L, 1);
  }
}

// A number as AgentName names the agent by its text as Lua 5.1 writes it, in every
// build: the integer 12 and the float 12.0 (Lua 5.3 and 5.4 would write "12.0") are the
// agent "12", in its messages, its log's name and the name the front-end finds it by.
TEST(Loading, ANumberAsTheNameIsItsText) {
  const std::pair<sim::Value, std::string> cases[] = {
      {sim::Value(12), "12"}, {sim::Value(12.0), "12"}, {sim::Value(12.5), "12.5"}, {sim::Value(1e15), "1e+15"}};
  for (const auto& [value, name] : cases) {
    SCOPED_TRACE(name);
    AgentOptions options;
    options.name = name;
    options.nameAs = value;
    HostedAgent agent(options);
    agent.start();
    agent.connect().ping();
    ASSERT_FALSE(agent.messages().empty());
    EXPECT_EQ(agent.messages()[0].text, name + " запущен.");
    ASSERT_FALSE(agent.log().empty());
    EXPECT_NE(agent.log()[0].find(", " + name + "$"), std::string::npos) << agent.log()[0];
    EXPECT_TRUE(agent.stop());
  }
}

// A script that loaded the agent and closes without running main takes the agent
// down: nothing of the loading stays, and a new loading in the process is served.
TEST(Loading, StateClosedWithoutMainTakesTheAgentDown) {
  HostedAgent agent;
  ASSERT_TRUE(agent.load());
  agent.script->closeState();  // the terminal drops the script
  // The agent's finalizer ran before the state's C libraries were freed (Lua 5.1 calls
  // the finalizers newest first, 5.3 and 5.4 in the reverse order of their marking, and
  // package marks its libraries' table when it opens): it wrote its lines, then the
  // DLL was unloaded.
  EXPECT_EQ(GetModuleHandleA("TovaskAgent.dll"), nullptr);
  std::vector<std::string> log = agent.log();
  ASSERT_GE(log.size(), 5u);
  const size_t n = log.size();
  EXPECT_EQ(log[n - 4], "Lua state closed before main");
  EXPECT_EQ(log[n - 3].rfind("DealsChannel deleted: ", 0), 0u) << log[n - 3];
  EXPECT_EQ(log[n - 2], "Forced log closing...");
  EXPECT_EQ(log[n - 1], "*** Log closed");

  sim::Script& again = agent.startAnother({{"CommandBuffer", sim::Value(512)}});
  EXPECT_TRUE(again.stop());
}

TEST(Loading, UnloadingWithoutMainClosesTheLog) {
  // A refused loading leaves the log open: the unload closes it.
  AgentOptions options;
  options.version = "6.5.0.0";
  HostedAgent agent(options);
  EXPECT_FALSE(agent.load());
  agent.script->closeState();  // the DLL unloads
  std::vector<std::string> log = agent.log();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[log.size() - 2], "Forced log closing...");
  EXPECT_EQ(log.back(), "*** Log closed");
}

TEST(Loading, SecondAgentInTheSameProcessIsRefusedAndTheFirstServesOn) {
  HostedAgent first;
  first.start();
  for (bool sameName : {true, false}) {
    sim::Script& second = first.terminal.newScript();
    std::string name = sameName ? first.name() : uniqueAgentName("Other");
    ASSERT_TRUE(second.run(sim::launcherScript(
        {{"AgentName", sim::Value(name)}, {"CommandBuffer", sim::Value(1024)}, {"DealsQueueDepth", sim::Value(1)}})));
    EXPECT_FALSE(second.hasMain()) << name;
    std::vector<sim::Message> messages = first.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().text, name + ": агент уже запущен.");
    EXPECT_EQ(messages.back().icon, 3);
    second.closeState();
  }
  // The first agent's settings, log and channels are as they were.
  client::AgentConnection frontEnd = first.connect();
  EXPECT_EQ(frontEnd.rendezvous().commandSize, 4096);
  frontEnd.ping();
  client::DealsReader deals(frontEnd);
  EXPECT_EQ(deals.stream().depth(), 64);
  ASSERT_TRUE(first.stop());
  std::vector<std::string> log = first.log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "Message: агент уже запущен (3)"), 2);
  EXPECT_EQ(log.back(), "*** Log closed");
}

// A terminal in another process runs an agent of the same name from the same folder.
TEST(Loading, SecondAgentInAnotherProcessIsRefused) {
  HostedAgent first;
  first.start();
  ChildProcess other("tovask_terminal.exe",
                     {"--folder", first.folder(), "--set", "AgentName=" + first.name(), "--set", "CommandBuffer=1024",
                      "--seconds", "0", "--quiet"});
  EXPECT_EQ(other.wait(), 0) << other.output();
  EXPECT_TRUE(other.waitForLine(sim::toUtf8(first.name() + ": агент уже запущен."), 1000)) << other.output();
  first.connect().ping();
}

}  // namespace
}  // namespace tovask::e2e
