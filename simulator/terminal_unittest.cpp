// The simulated terminal as a script sees it: host functions, the message window, main on
// its own thread, callbacks on the terminal thread, stopping and closing scripts.
#include <windows.h>

#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "simulator/terminal.h"

namespace tovask::sim {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Upper limit, in milliseconds, for waits that should succeed; they return as soon as their
// condition holds. Waits meant to run out pass a short time of their own, 50 or 100.
constexpr DWORD kWaitMs = 10000;

// Keeps the order of the messages and drops icon and thread, so a test can compare the whole
// window with ElementsAre.
std::vector<std::string> texts(const Terminal& terminal) {
  std::vector<std::string> out;
  for (const Message& m : terminal.messages()) out.push_back(m.text);
  return out;
}

// Matches the whole text, not a part of it. A message recorded before the call counts too, so a
// script may show it before the test starts to wait.
bool waitText(const Terminal& terminal, const std::string& text) {
  return terminal.waitForMessage([&](const Message& m) { return m.text == text; }, kWaitMs);
}

// ASSERT_TRUE needs a function that returns void, and on failure it leaves only this helper: the
// calling test is marked failed but goes on with its next line.
void run(Script& script, const std::string& body) {
  std::string error;
  ASSERT_TRUE(script.run(body, &error)) << error;
}

// Loads sim_testmodule.dll from the script folder, with the script folder as the only
// place package.cpath names.
const char* const kRequireTestModule = R"(
  package.cpath = getScriptPath() .. "\\?.dll"
  require "sim_testmodule"
)";

// A manual-reset event with a name of this process; scripts reach it by name through
// sim_wait and sim_signal.
class NamedEvent {
 public:
  // The process id keeps test processes that run at the same time apart, and the counter keeps the
  // events of one process apart.
  NamedEvent() {
    static int counter = 0;
    name_ = "sim-unittest-" + std::to_string(GetCurrentProcessId()) + "-" +
            std::to_string(++counter);
    // Manual reset and not yet set: once signalled it stays set, so a signal that comes before the
    // wait is not lost. sim_wait and sim_signal each open the name and close it again, and Windows
    // drops a named event with its last handle, so this handle is what carries the set state from
    // one to the other.
    handle_ = CreateEventA(nullptr, TRUE, FALSE, name_.c_str());
  }
  ~NamedEvent() { CloseHandle(handle_); }
  // A copy would close the same handle a second time.
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  HANDLE handle_;
};

// GetModuleHandleA adds no reference to the DLL, so asking does not itself keep the module loaded.
bool moduleLoaded() { return GetModuleHandleA("sim_testmodule.dll") != nullptr; }

// The comparison has to come first: INVALID_FILE_ATTRIBUTES has all bits set, the directory bit
// among them, so a missing path would otherwise pass for a folder.
bool isFolder(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

TEST(TerminalHost, AnswersWhatTheAgentAsks) {
  TerminalConfig config;
  config.version = "6.15.1.0";
  // Given with a trailing backslash on purpose: both getWorkingFolder() and workingFolder() are
  // expected to answer without it.
  config.workingFolder = "C:\\QUIK\\";
  config.scriptFolder = "C:\\QUIK\\Scripts";
  Terminal terminal(config);
  Script& script = terminal.newScript();
  // Each expression is evaluated in Lua and shown through message(tostring(...)). The brackets
  // around SERVERTIME make an empty answer visible as "[]", and select('#', f()) counts the values
  // f returns, so "0" means that sleep and message return nothing at all, not even nil.
  const std::pair<const char*, std::string> cases[] = {
      {"getInfoParam('VERSION')", "6.15.1.0"},
      {"'[' .. getInfoParam('SERVERTIME') .. ']'", "[]"},
      {"getWorkingFolder()", "C:\\QUIK"},
      {"getScriptPath()", "C:\\QUIK\\Scripts"},
      {"type(isConnected()) .. ' ' .. isConnected()", "number 1"},
      {"select('#', sleep(1))", "0"},
      {"select('#', message('shown'))", "0"},
  };
  for (const auto& [expression, answer] : cases) {
    terminal.clearMessages();
    run(script, std::string("message(tostring(") + expression + "))");
    ASSERT_FALSE(terminal.messages().empty()) << expression;
    // The last message is the answer. In the message('shown') case the expression shows a message
    // of its own first, so the window then holds "shown" and "0".
    EXPECT_EQ(terminal.messages().back().text, answer) << expression;
  }
  EXPECT_EQ(terminal.workingFolder(), "C:\\QUIK");

  // The version may be changed from a thread other than the terminal's. The join comes before the
  // script asks, so the new value must be seen by a script that already exists.
  std::thread([&] { terminal.setVersion("7.0.0.0"); }).join();
  terminal.clearMessages();
  run(script, "message(getInfoParam('VERSION'))");
  EXPECT_THAT(texts(terminal), ElementsAre("7.0.0.0"));
  EXPECT_EQ(terminal.version(), "7.0.0.0");
}

TEST(TerminalHost, DefaultsToAFreshWorkingFolderAndTheProgramFolder) {
  Terminal first;
  Terminal second;
  for (const Terminal* t : {&first, &second}) {
    EXPECT_TRUE(isFolder(t->workingFolder())) << t->workingFolder();
    EXPECT_NE(t->workingFolder().back(), '\\');
    // The default script folder is checked by the Lua DLL lying in it. TOVASK_LUA_DLL must expand
    // to a string literal, because it is joined to the backslash at compile time.
    EXPECT_NE(GetFileAttributesA((t->scriptFolder() + "\\" TOVASK_LUA_DLL).c_str()),
              INVALID_FILE_ATTRIBUTES)
        << t->scriptFolder();
  }
  // Two terminals alive at once must not share a working folder, while the script folder is the
  // same for both.
  EXPECT_NE(first.workingFolder(), second.workingFolder());
  EXPECT_EQ(first.scriptFolder(), second.scriptFolder());

  Script& script = first.newScript();
  run(script, "message(getWorkingFolder() .. '|' .. getScriptPath())");
  EXPECT_THAT(texts(first), ElementsAre(first.workingFolder() + "|" + first.scriptFolder()));
}

TEST(MessageWindow, RecordsRawBytesIconAndThread) {
  // Declared before the terminal, so that it outlives the callback that writes to it.
  // clearMessages does not empty it, which is why the checks below look at its last entry only.
  std::vector<Message> reported;
  TerminalConfig config;
  config.onMessage = [&reported](const Message& m) { reported.push_back(m); };
  Terminal terminal(config);
  Script& script = terminal.newScript();
  struct Case {
    const char* call;
    std::string text;
    int icon;
  };
  // A missing or nil icon becomes 1, and a number is taken as its text, 12 as "12". In the third
  // case Lua, not C++, turns \0 into a zero byte; the expected string needs its explicit length 3,
  // or it would end after "a".
  const Case cases[] = {
      {"message('plain')", "plain", 1},
      {"message('Агент запущен.', 1)", "Агент запущен.", 1},
      {"message('a\\0b', 2)", std::string("a\0b", 3), 2},
      {"message(12, 3)", "12", 3},
      {"message('no icon', nil)", "no icon", 1},
  };
  for (const Case& c : cases) {
    terminal.clearMessages();
    run(script, c.call);
    const std::vector<Message> messages = terminal.messages();
    ASSERT_EQ(messages.size(), 1u) << c.call;
    EXPECT_EQ(messages[0].text, c.text) << c.call;
    EXPECT_EQ(messages[0].icon, c.icon) << c.call;
    EXPECT_TRUE(messages[0].onTerminalThread) << c.call;
    ASSERT_FALSE(reported.empty());
    EXPECT_EQ(reported.back().text, c.text) << c.call;
  }

  terminal.clearMessages();
  run(script, "function main() message('from main', 2) end");
  script.startMain();
  ASSERT_TRUE(script.waitMain(kWaitMs));
  const std::vector<Message> fromMain = terminal.messages();
  ASSERT_EQ(fromMain.size(), 1u);
  EXPECT_EQ(fromMain[0].text, "from main");
  EXPECT_EQ(fromMain[0].icon, 2);
  EXPECT_FALSE(fromMain[0].onTerminalThread);
  EXPECT_FALSE(reported.back().onTerminalThread);

  // A text that is neither a string nor a number is the script's mistake.
  terminal.clearMessages();
  std::string error;
  // The call fails on its argument before anything is recorded, so the window stays empty.
  EXPECT_FALSE(script.run("message(nil, 1)", &error));
  EXPECT_THAT(error, HasSubstr("string expected"));
  EXPECT_THAT(texts(terminal), IsEmpty());
}

TEST(MessageWindow, WaitsForAMessageThatIsThereOrArrives) {
  Terminal terminal;
  Script& script = terminal.newScript();
  run(script, R"(
    message('first')
    function main() sleep(100) message('later') end
  )");
  EXPECT_TRUE(waitText(terminal, "first"));
  // "first" is in the window but does not match, so the wait runs its full 50 ms and reports
  // false. "later" cannot be there yet, since main is started only afterwards.
  EXPECT_FALSE(terminal.waitForMessage([](const Message& m) { return m.text == "never"; }, 50));
  script.startMain();
  EXPECT_TRUE(waitText(terminal, "later"));
  EXPECT_TRUE(script.waitMain(kWaitMs));
  terminal.clearMessages();
  EXPECT_THAT(texts(terminal), IsEmpty());
}

TEST(ScriptMain, RunsOnItsOwnThreadWhileTheTerminalThreadDeliversCallbacks) {
  Terminal terminal;
  NamedEvent event;
  Script& script = terminal.newScript();
  run(script, kRequireTestModule);
  // This second run sees sim_wait and sim_signal because both runs share one Lua state, where the
  // module left them as globals. The event's name is passed in as the global Event.
  run(script, "Event = '" + event.name() + "'" + R"(
    function main()
      message('main waits')
      if sim_wait(Event, 10000) then message('main woke') else message('main timed out') end
    end
    function OnSignal(how)
      message('signalling ' .. how)
      sim_signal(Event)
      return 1, 2
    end
  )");
  ASSERT_TRUE(script.hasMain());
  script.startMain();
  // Fixes the order of the first two messages. main may not have entered sim_wait yet when this
  // returns, which does no harm because the event stays set once signalled.
  ASSERT_TRUE(waitText(terminal, "main waits"));
  EXPECT_TRUE(script.mainRunning());

  // main blocks inside a C function, which holds no interpreter lock.
  const std::vector<CallResult> results = terminal.deliver("OnSignal", {"now"});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].ok) << results[0].error;
  // Counts the values the callback returned, whatever they are: return 1, 2 gives 2.
  EXPECT_EQ(results[0].results, 2);

  ASSERT_TRUE(script.waitMain(kWaitMs));
  EXPECT_FALSE(script.mainRunning());
  EXPECT_EQ(script.mainError(), "");
  const std::vector<Message> messages = terminal.messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].text, "main waits");
  EXPECT_FALSE(messages[0].onTerminalThread);
  EXPECT_EQ(messages[1].text, "signalling now");
  EXPECT_TRUE(messages[1].onTerminalThread);
  EXPECT_EQ(messages[2].text, "main woke");
  EXPECT_FALSE(messages[2].onTerminalThread);
}

TEST(ScriptMain, StopAndCloseCallTheirCallbackThenWaitForMain) {
  struct Case {
    const char* callback;
    // stop and close share this signature, so one loop body can test both through a member
    // pointer.
    bool (Script::*end)(DWORD);
  };
  for (const Case& c : {Case{"OnStop", &Script::stop}, Case{"OnClose", &Script::close}}) {
    Terminal terminal;
    Script& script = terminal.newScript();
    run(script, R"(
      function main()
        message('main started')
        while not Ended do sleep(10) end
        message('main ends')
      end
      function OnStop() message('OnStop') Ended = true end
      function OnClose() message('OnClose') Ended = true end
    )");
    script.startMain();
    ASSERT_TRUE(waitText(terminal, "main started")) << c.callback;
    EXPECT_TRUE((script.*c.end)(kWaitMs)) << c.callback;
    EXPECT_FALSE(script.mainRunning()) << c.callback;
    // The script defines both callbacks, so the exact list also shows that stop does not call
    // OnClose and close does not call OnStop. main ends because the callback sets the global
    // Ended, which its loop reads about every 10 ms.
    EXPECT_THAT(texts(terminal), ElementsAre("main started", c.callback, "main ends"));
    EXPECT_TRUE(terminal.messages()[1].onTerminalThread) << c.callback;
  }
}

TEST(ScriptMain, StopReportsAMainThatKeepsRunning) {
  Terminal terminal;
  Script& script = terminal.newScript();
  // OnStop leaves Released unset, so main loops on past the stop. OnClose is the same function as
  // Release, so closing the terminal ends main as well, even when an assertion leaves the test
  // early.
  run(script, R"(
    function main()
      message('main started')
      while not Released do sleep(10) end
    end
    function OnStop() message('OnStop ignored') end
    function Release() Released = true end
    OnClose = Release
  )");
  script.startMain();
  ASSERT_TRUE(waitText(terminal, "main started"));
  // False means that main was still running after 100 ms; the script stays usable, and the direct
  // call of Release below then lets main finish.
  EXPECT_FALSE(script.stop(100));
  EXPECT_TRUE(script.mainRunning());
  EXPECT_THAT(texts(terminal), ElementsAre("main started", "OnStop ignored"));
  EXPECT_TRUE(script.call("Release").ok);
  EXPECT_TRUE(script.waitMain(kWaitMs));
  EXPECT_FALSE(script.mainRunning());
}

TEST(ScriptMain, RecordsTheErrorThatEndedMain) {
  // Compared as substrings, since Lua puts the chunk name and line before the message of a string
  // error. An error value that is a table has no text, so a fixed description of its type stands
  // in for it.
  const std::pair<const char*, const char*> cases[] = {
      {"error('main failed')", "main failed"},
      {"local t = nil; return t.x", "attempt to index"},
      {"error({})", "(error object is a table value)"},
  };
  Terminal terminal;
  for (const auto& [body, error] : cases) {
    Script& script = terminal.newScript();
    run(script, std::string("function main() ") + body + " end");
    script.startMain();
    ASSERT_TRUE(script.waitMain(kWaitMs)) << body;
    EXPECT_THAT(script.mainError(), HasSubstr(error)) << body;
  }

  // Started again, main begins with no error.
  Script& script = terminal.newScript();
  // Runs is a global and so survives the first main: it is 1 in the first run, which raises the
  // error, and 2 in the second, which returns normally.
  run(script, "Runs = 0 function main() Runs = Runs + 1 if Runs == 1 then error('first run') end end");
  script.startMain();
  ASSERT_TRUE(script.waitMain(kWaitMs));
  EXPECT_THAT(script.mainError(), HasSubstr("first run"));
  script.startMain();
  ASSERT_TRUE(script.waitMain(kWaitMs));
  EXPECT_EQ(script.mainError(), "");
}

TEST(ScriptRun, ReportsTheLuaError) {
  Terminal terminal;
  Script& script = terminal.newScript();
  const std::pair<const char*, const char*> cases[] = {
      {"x = ", "unexpected symbol near"},
      {"error('launcher failed')", "launcher failed"},
      {"require 'NoSuchModule'", "module 'NoSuchModule' not found"},
  };
  // One script takes all the failures in turn, a syntax error, a raised error and a failed
  // require, so each must leave its state fit for the next run.
  for (const auto& [body, expected] : cases) {
    std::string error;
    EXPECT_FALSE(script.run(body, &error)) << body;
    EXPECT_THAT(error, HasSubstr(expected)) << body;
  }
  std::string error;
  EXPECT_FALSE(script.runFile(terminal.workingFolder() + "\\missing.lua", &error));
  EXPECT_THAT(error, HasSubstr("cannot open"));
  EXPECT_FALSE(script.hasMain());
}

TEST(TerminalDeliver, CallsEveryScriptWhoseGlobalIsAFunction) {
  Terminal terminal;
  // Four scripts: the first answers, the second raises an error, the third has a number under the
  // callback's name and the fourth has nothing. Only the first two count as having the callback.
  const char* const bodies[] = {
      R"(function OnQuote(class, sec) message('A ' .. class .. ' ' .. sec) return true end
         function OnAllTrade(t) message(t.sec_code .. ' ' .. t.price .. ' ' .. #t.list) end)",
      "function OnQuote() error('B failed') end",
      "OnQuote = 5",
      "",
  };
  std::vector<Script*> scripts;
  for (const char* body : bodies) {
    // The pointers are kept while further scripts are added, so newScript must not move the ones
    // it made before.
    scripts.push_back(&terminal.newScript());
    run(*scripts.back(), body);
  }

  std::vector<CallResult> results = terminal.deliver("OnQuote", {"TQBR", "SBER"});
  // One result for each script called, in the order the scripts were made. The second script's
  // error stays in its own result and leaves the first one's intact.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0].ok);
  EXPECT_EQ(results[0].results, 1);
  EXPECT_FALSE(results[1].ok);
  EXPECT_THAT(results[1].error, HasSubstr("B failed"));
  EXPECT_THAT(texts(terminal), ElementsAre("A TQBR SBER"));

  terminal.clearMessages();
  // The nested Value must arrive as a real Lua table: sec_code and price are read by key, and
  // #t.list gives 2 for the array of two. Only the first script defines OnAllTrade, hence one
  // result.
  results = terminal.deliver(
      "OnAllTrade",
      {Value::table({{"sec_code", "SBER"}, {"price", 250.5}, {"list", Value::array({1, 2})}})});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].ok) << results[0].error;
  EXPECT_THAT(texts(terminal), ElementsAre("SBER 250.5 2"));

  EXPECT_THAT(terminal.deliver("OnNothing", {}), IsEmpty());

  // Off the terminal thread nothing is called.
  terminal.clearMessages();
  std::vector<CallResult> offThread;
  CallResult directCall;
  std::thread([&] {
    offThread = terminal.deliver("OnQuote", {"TQBR", "SBER"});
    directCall = scripts[0]->call("OnQuote", {"TQBR", "SBER"});
  }).join();
  // Two scripts have OnQuote, yet there is a single result: it stands for the refusal of the whole
  // delivery and carries its error text.
  ASSERT_EQ(offThread.size(), 1u);
  EXPECT_FALSE(offThread[0].ok);
  EXPECT_FALSE(offThread[0].error.empty());
  EXPECT_FALSE(directCall.called);
  EXPECT_FALSE(directCall.error.empty());
  EXPECT_THAT(texts(terminal), IsEmpty());

  // A closed script gets no more events.
  scripts[0]->closeState();
  EXPECT_EQ(scripts[0]->state(), nullptr);
  results = terminal.deliver("OnQuote", {"TQBR", "SBER"});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_THAT(results[0].error, HasSubstr("B failed"));
}

TEST(ScriptState, ClosingTheLastStateThatRequiredAModuleUnloadsIt) {
  // The tests share one process, so this holds only if the earlier ones have closed every state
  // that required the module.
  ASSERT_FALSE(moduleLoaded());
  Terminal terminal;
  Script& first = terminal.newScript();
  Script& second = terminal.newScript();
  run(first, kRequireTestModule);
  run(second, kRequireTestModule);
  EXPECT_TRUE(moduleLoaded());
  // Windows counts the loads of a DLL in a process. Each state holds one of its own, so the count
  // goes from 2 to 1 here and the module stays until the second state closes.
  first.closeState();
  EXPECT_TRUE(moduleLoaded());
  second.closeState();
  EXPECT_FALSE(moduleLoaded());
}

TEST(ScriptState, TheTerminalClosesItsScriptsWithOnClose) {
  // Lives outside the block because the messages of interest arrive while the terminal is being
  // destroyed, when its own window can no longer be read.
  std::vector<std::string> shown;
  {
    TerminalConfig config;
    config.onMessage = [&shown](const Message& m) { shown.push_back(m.text); };
    Terminal terminal(config);
    Script& running = terminal.newScript();
    run(running, kRequireTestModule);
    run(running, R"(
      function main()
        message('main started')
        while not Closed do sleep(10) end
        message('main ends')
      end
      function OnClose() Closed = true message('OnClose') end
    )");
    // This script's main is never started. Its OnClose text is missing from the expected list
    // below: closing the terminal calls OnClose only for the script whose main is running.
    Script& idle = terminal.newScript();
    run(idle, "function OnClose() message('idle OnClose') end");
    running.startMain();
    ASSERT_TRUE(waitText(terminal, "main started"));
  }
  EXPECT_THAT(shown, ElementsAre("main started", "OnClose", "main ends"));
  // The running script required the module, so its being gone shows that the terminal closed that
  // Lua state too.
  EXPECT_FALSE(moduleLoaded());
}

}  // namespace
}  // namespace tovask::sim
