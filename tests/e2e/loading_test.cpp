// Loading the real DLL through require: version checks, the single-instance guard,
// the callbacks it stores, the log's opening and closing at load and unload, and the
// launcher that a trader installs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>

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
    // The opening line and the build's, then exactly the message and the error.
    std::vector<std::string> log = agent.log();
    ASSERT_EQ(log.size(), 4u) << c.version;
    EXPECT_EQ(log[1], buildLogLine());
    EXPECT_EQ(log[2], std::string("Message: ") + c.refusal + " (3)");
    EXPECT_EQ(log[3], std::string("Initialize error: ") + c.refusal);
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
  EXPECT_EQ(agent.log().at(1), buildLogLine());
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
// An integer of Lua 5.3 and 5.4 is its digits, which Lua 5.1 writes with an exponent
// from 15 digits on.
TEST(Loading, ANumberAsTheNameIsItsText) {
  const std::pair<sim::Value, std::string> cases[] = {
      {sim::Value(12), "12"},
      {sim::Value(12.0), "12"},
      {sim::Value(12.5), "12.5"},
      {sim::Value(1e15), "1e+15"},
      {sim::Value(12345678901234LL), "12345678901234"},
      {sim::Value(1000000000000000LL), sim::lua::kIntegerSubtype ? "1000000000000000" : "1e+15"}};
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
  ASSERT_GE(log.size(), 6u);
  const size_t n = log.size();
  EXPECT_EQ(log[n - 5], "Lua state closed before main");
  EXPECT_EQ(log[n - 4].rfind("DealsChannel deleted: ", 0), 0u) << log[n - 4];
  EXPECT_EQ(log[n - 3].rfind("TraderChannel deleted: ", 0), 0u) << log[n - 3];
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

// ---- the launcher ----

const char* const kBuilds[] = {"x86-lua51", "x64-lua51", "x64-lua53", "x64-lua54"};

// A terminal version of this build's machine (QUIK 8.0 and later is 64-bit).
std::string versionOfThisMachine() { return sizeof(void*) == 8 ? "8.11.0.66" : "7.27.2.1"; }

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

// The file of the loaded TovaskAgent.dll, or empty.
std::string loadedAgentFile() {
  HMODULE module = GetModuleHandleA("TovaskAgent.dll");
  if (!module) return {};
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(module, path, sizeof path);
  return std::string(path, n);
}

// An install as a trader makes it: the launcher that the build puts beside the DLL and,
// with `perBuild`, a folder per build holding its TovaskAgent.dll; this build's is the
// real one, the others' are files that no loader takes. Without `perBuild`, the DLL is
// right beside the launcher. The install is in `folder`, which outlives the agents that
// load from it.
std::string makeInstall(const test::TempFolder& folder, bool perBuild) {
  const std::string& install = folder.path();
  const std::string bin = test::programFolder();
  EXPECT_TRUE(CopyFileA((bin + "\\TovaskLauncher.lua").c_str(), (install + "\\TovaskLauncher.lua").c_str(), TRUE));
  if (!perBuild) {
    EXPECT_TRUE(CopyFileA((bin + "\\TovaskAgent.dll").c_str(), (install + "\\TovaskAgent.dll").c_str(), TRUE));
    return install;
  }
  for (const char* build : kBuilds) {
    const std::string folder = install + "\\" + build;
    EXPECT_TRUE(CreateDirectoryA(folder.c_str(), nullptr)) << folder;
    if (build == thisBuild()) {
      EXPECT_TRUE(CopyFileA((bin + "\\TovaskAgent.dll").c_str(), (folder + "\\TovaskAgent.dll").c_str(), TRUE));
    } else {
      std::ofstream((folder + "\\TovaskAgent.dll").c_str(), std::ios::binary) << "the " << build << " build's DLL\n";
    }
  }
  return install;
}

AgentOptions launcherOptions(const std::string& install, const std::string& version) {
  AgentOptions options;
  options.name = "Tovask";  // the launcher's own settings
  options.version = version;
  options.scriptFolder = install;
  options.launcherFile = install + "\\TovaskLauncher.lua";
  return options;
}

// The real launcher, from an install with a folder per build: it takes the folder of
// the terminal's machine and Lua version, and the agent serves under the launcher's
// settings.
TEST(Launcher, LoadsTheDllOfTheTerminalsBuild) {
  const test::TempFolder folder;
  const std::string install = makeInstall(folder, true);
  HostedAgent agent(launcherOptions(install, versionOfThisMachine()));
  agent.start();
  EXPECT_EQ(lower(loadedAgentFile()), lower(install + "\\" + thisBuild() + "\\TovaskAgent.dll"));
  client::AgentConnection frontEnd = agent.connect();
  frontEnd.ping();
  EXPECT_EQ(frontEnd.rendezvous().commandSize, 4096);
  client::DealsReader deals(frontEnd);
  EXPECT_EQ(deals.stream().depth(), 1024);
  // The message window names the build that the launcher chose.
  ASSERT_GE(agent.messages().size(), 2u);
  EXPECT_EQ(agent.messages()[0].text, "Tovask запущен.");
  EXPECT_EQ(agent.messages()[1].text, buildMessage("Tovask"));
  EXPECT_TRUE(agent.stop());
}

// The launcher's choice for each kind of terminal: its machine by the terminal's
// version, its Lua by _VERSION (set here as each Lua would). Every choice but this
// build's own takes a folder whose file is no DLL: require fails naming it, and nothing
// of the agent loaded.
TEST(Launcher, ChoosesTheFolderOfEachTerminal) {
  struct Case {
    const char* version;
    const char* lua;
    const char* folder;
  };
  const Case cases[] = {
      {"7.27.2.1", "Lua 5.1", "x86-lua51"},
      {"6.6.0.0", "Lua 5.1", "x86-lua51"},
      {"8.4.1.2", "Lua 5.1", "x64-lua51"},
      {"8.11.0.66", "Lua 5.3", "x64-lua53"},
      {"12.0.1.5", "Lua 5.4", "x64-lua54"},
  };
  const test::TempFolder folder;
  const std::string install = makeInstall(folder, true);
  for (const Case& c : cases) {
    if (c.folder == thisBuild()) continue;  // loads: LoadsTheDllOfTheTerminalsBuild
    SCOPED_TRACE(std::string(c.version) + " " + c.lua);
    HostedAgent agent(launcherOptions(install, c.version));
    ASSERT_TRUE(agent.script->run(std::string("_VERSION = '") + c.lua + "'"));
    std::string error;
    EXPECT_FALSE(agent.script->runFile(install + "\\TovaskLauncher.lua", &error));
    EXPECT_NE(lower(error).find(lower(std::string(c.folder) + "\\TovaskAgent.dll")), std::string::npos) << error;
    EXPECT_FALSE(agent.script->hasMain());
    EXPECT_EQ(loadedAgentFile(), "");
  }
}

// Without a folder of the terminal's build, the DLL right beside the launcher.
TEST(Launcher, FallsBackToTheDllBesideIt) {
  const test::TempFolder folder;
  const std::string install = makeInstall(folder, false);
  HostedAgent agent(launcherOptions(install, versionOfThisMachine()));
  agent.start();
  EXPECT_EQ(lower(loadedAgentFile()), lower(install + "\\TovaskAgent.dll"));
  agent.connect().ping();
  EXPECT_TRUE(agent.stop());
}

}  // namespace
}  // namespace tovask::e2e
