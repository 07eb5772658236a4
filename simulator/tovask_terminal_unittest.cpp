// tovask_terminal as another process sees it: its output lines and exit code, with a
// launcher of a stand-in agent written in Lua (a log file, main, OnStop, a last line
// written when the state closes).
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "simulator/processes.h"
#include "simulator/terminal.h"

namespace tovask::sim {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string utf8(const char8_t* text) { return reinterpret_cast<const char*>(text); }

struct Outcome {
  DWORD exitCode = ~0u;
  std::vector<std::string> lines;
};

// Runs tovask_terminal from the program folder with `arguments`; its stdout and stderr.
Outcome runTerminal(const std::vector<std::string>& arguments) {
  ChildProcess program("tovask_terminal.exe", arguments);
  Outcome outcome;
  outcome.exitCode = DWORD(program.wait(60000));
  outcome.lines = program.lines();
  return outcome;
}

void writeFile(const std::string& path, const std::string& text) {
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr) << path;
  std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);
}

std::vector<std::string> linesStartingWith(const Outcome& outcome, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& line : outcome.lines)
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  return out;
}

// The log and terminal lines in the order printed (messages come from another thread).
std::vector<std::string> logAndTerminalLines(const Outcome& outcome) {
  std::vector<std::string> out;
  for (const std::string& line : outcome.lines)
    if (line.rfind("[log] ", 0) == 0 || line.rfind("[terminal] ", 0) == 0) out.push_back(line);
  return out;
}

// A stand-in agent: its log <folder>\<AgentName>.log, main until OnStop, and a last line
// when its state is closed (as the agent's DLL writes one when it is unloaded).
const char* const kStandInAgent = R"(
AgentName = AgentName or "StandIn"
local log = assert(io.open(getWorkingFolder() .. "\\" .. AgentName .. ".log", "w"))
local function line(text) log:write(text, "\n") log:flush() end
line("settings " .. type(Count) .. " " .. tostring(Count) .. ", " .. type(Note) .. " " .. tostring(Note))
-- An object whose __gc runs when the state closes: a proxy in Lua 5.1, a table after it.
local function atClose(f)
  if newproxy then local p = newproxy(true) getmetatable(p).__gc = f return p end
  return setmetatable({}, {__gc = f})
end
Unload = atClose(function() line("unloaded") log:close() end)
function main()
  message("Агент запущен.", 1)
  line("main started")
  Began = true
  while not Stopped do sleep(20) end
  line("main stopped")
end
-- Not before main has begun, however late its thread starts; and the line before the
-- flag, on which main may write its last line at once.
function OnStop()
  while not Began do sleep(10) end
  line("OnStop")
  Stopped = true
end
)";

class TovaskTerminalProgram : public ::testing::Test {
 protected:
  // A terminal of this process gives the folders: a fresh working folder for the program
  // and the program folder.
  Terminal here_;
  std::string launcher_ = here_.workingFolder() + "\\launcher.lua";
  // The arguments of a run, after the working folder.
  std::vector<std::string> with(std::vector<std::string> more) const {
    more.insert(more.begin(), {"--folder", here_.workingFolder()});
    return more;
  }
};

TEST_F(TovaskTerminalProgram, PrintsMessagesAndTheLogAndStopsTheScript) {
  writeFile(launcher_, kStandInAgent);
  const Outcome outcome = runTerminal(
      with({"--set", "Count=5", "--set", "Note=5x", "--launcher", launcher_, "--seconds", "0.5"}));
  EXPECT_EQ(outcome.exitCode, 0u);
  EXPECT_THAT(outcome.lines, Contains(utf8(u8"[message icon 1] Агент запущен.")));
  EXPECT_THAT(logAndTerminalLines(outcome),
              ElementsAre("[terminal] working folder " + here_.workingFolder(),
                          "[log] settings number 5, string 5x", "[log] main started",
                          "[log] OnStop", "[log] main stopped", "[terminal] script stopped",
                          "[log] unloaded"));
}

TEST_F(TovaskTerminalProgram, QuietKeepsTheLogOutButFollowsTheNameSet) {
  writeFile(launcher_, kStandInAgent);
  const Outcome outcome =
      runTerminal(with({"--set", "AgentName=Other", "--launcher", launcher_, "--seconds", "0.2", "--quiet"}));
  EXPECT_EQ(outcome.exitCode, 0u);
  EXPECT_THAT(linesStartingWith(outcome, "[log]"), ElementsAre());
  EXPECT_THAT(outcome.lines, Contains("[terminal] script stopped"));
  EXPECT_NE(GetFileAttributesA((here_.workingFolder() + "\\Other.log").c_str()),
            INVALID_FILE_ATTRIBUTES);
}

TEST_F(TovaskTerminalProgram, ALauncherErrorEndsWithExitCode1) {
  writeFile(launcher_, "AgentName = 'Broken'\nerror('no agent here')\n");
  const Outcome outcome =
      runTerminal(with({"--launcher", launcher_}));
  EXPECT_EQ(outcome.exitCode, 1u);
  const std::vector<std::string> errors = linesStartingWith(outcome, "[terminal] script error: ");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], HasSubstr("no agent here"));
  EXPECT_THAT(outcome.lines, Not(Contains(StartsWith("[terminal] script stopped"))));
}

// As when the agent refuses to load: no main, the state is closed at once.
TEST_F(TovaskTerminalProgram, AScriptWithoutMainIsClosedAtOnce) {
  writeFile(launcher_, std::string(kStandInAgent) + "main = nil\n");
  const Outcome outcome =
      runTerminal(with({"--launcher", launcher_}));
  EXPECT_EQ(outcome.exitCode, 0u);
  EXPECT_THAT(logAndTerminalLines(outcome),
              ElementsAre("[terminal] working folder " + here_.workingFolder(),
                          "[log] settings nil nil, nil nil", "[terminal] script has no main",
                          "[log] unloaded"));
}

// --help tells every option on stdout and ends with 0; a command line that is wrong says
// why on stderr with the usage, and ends with 2, running nothing.
TEST_F(TovaskTerminalProgram, HelpAndWrongCommandLines) {
  const Outcome help = runTerminal({"--help"});
  EXPECT_EQ(help.exitCode, 0u);
  ASSERT_FALSE(help.lines.empty());
  EXPECT_THAT(help.lines[0], StartsWith("usage: tovask_terminal [--folder DIR]"));
  for (const char* option : {"--folder DIR", "--version V", "--set Name=Value", "--launcher FILE", "--seconds N",
                             "--forever", "--trades R", "--books R", "--params R", "--lists N", "--trading ",
                             "--trading-session", "--frontend", "--quiet", "--slow MS", "--transactions A",
                             "--odd-types", "--help"})
    EXPECT_THAT(help.lines, Contains(StartsWith(std::string("  ") + option))) << option;
  EXPECT_THAT(help.lines, Contains(StartsWith("Ctrl-C stops the script in order")));
  EXPECT_THAT(help.lines, Not(Contains(StartsWith("[terminal]"))));

  struct Case {
    std::vector<std::string> arguments;
    std::string error;
  };
  const Case cases[] = {
      {{"--nope"}, "tovask_terminal: unknown option --nope"},
      {{"--seconds"}, "tovask_terminal: --seconds needs a value"},
      {{"--trades", "fast"}, "tovask_terminal: --trades needs a number, not fast"},
      {{"--slow", "-1"}, "tovask_terminal: --slow needs a number, not -1"},
      {{"--transactions", "maybe"},
       "tovask_terminal: --transactions takes accept, refuse, reject, raise or quiet, not maybe"},
      {{"--set", "=5"}, "tovask_terminal: --set needs Name=Value, not =5"},
      {{"--forever", "--frontend"}, "tovask_terminal: --forever is for a run by hand: the front-ends of --frontend "
                                    "and --trading-session leave after --seconds"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = runTerminal(c.arguments);
    EXPECT_EQ(outcome.exitCode, 2u) << c.error;
    ASSERT_GE(outcome.lines.size(), 2u) << c.error;
    EXPECT_EQ(outcome.lines[0], c.error);
    EXPECT_THAT(outcome.lines[1], StartsWith("usage: tovask_terminal"));
  }
}

// The working folder is made, with the folders above it, when it does not exist: the
// agent's log opens there.
TEST_F(TovaskTerminalProgram, MakesTheFolderItServesFrom) {
  writeFile(launcher_, kStandInAgent);
  const std::string folder = here_.workingFolder() + "\\not yet\\QUIK";
  const Outcome outcome = runTerminal({"--folder", folder, "--launcher", launcher_, "--seconds", "0.2"});
  EXPECT_EQ(outcome.exitCode, 0u);
  EXPECT_THAT(logAndTerminalLines(outcome),
              ElementsAre("[terminal] working folder " + folder, "[log] settings nil nil, nil nil", "[log] main started",
                          "[log] OnStop", "[log] main stopped", "[terminal] script stopped", "[log] unloaded"));
  EXPECT_NE(GetFileAttributesA((folder + "\\StandIn.log").c_str()), INVALID_FILE_ATTRIBUTES);
}

// A launcher's own settings give way to those of --set; the others it sets stay.
TEST_F(TovaskTerminalProgram, SetWinsOverTheLaunchersSettings) {
  writeFile(launcher_, std::string("AgentName = 'Launcher'\nCount = 1\nNote = 'launcher'\n") + kStandInAgent);
  const Outcome outcome = runTerminal(with({"--set", "Count=5", "--set", "AgentName=Other", "--launcher", launcher_,
                                           "--seconds", "0.2"}));
  EXPECT_EQ(outcome.exitCode, 0u);
  EXPECT_THAT(outcome.lines, Contains("[log] settings number 5, string launcher"));
  EXPECT_NE(GetFileAttributesA((here_.workingFolder() + "\\Other.log").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetFileAttributesA((here_.workingFolder() + "\\Launcher.log").c_str()), INVALID_FILE_ATTRIBUTES);
}

// What the terminal answers when the command line tells it to misbehave, as a script
// sees it: sendTransaction's answer or Lua error, the kinds of getParamEx's and
// getNumberOf's answers.
TEST_F(TovaskTerminalProgram, MisbehavesAsTheCommandLineTells) {
  writeFile(launcher_, R"(
local log = assert(io.open(getWorkingFolder() .. "\\Probe.log", "w"))
local ok, answer = pcall(sendTransaction, {TRANS_ID = "1", ACTION = "NEW_ORDER", CLASSCODE = "TQBR",
  SECCODE = "SBER", ACCOUNT = "L01-00000F00", CLIENT_CODE = "10001", OPERATION = "B", PRICE = "250.10",
  QUANTITY = "1", TYPE = "L"})
log:write("sendTransaction ", tostring(ok), " [", tostring(answer), "]\n")
log:write("getParamEx ", type(getParamEx("TQBR", "SBER", "LAST")), ", getNumberOf ", type(getNumberOf("securities")), "\n")
log:close()
function main() end
)");
  const std::string refused = utf8(u8"Транзакции запрещены");
  struct Case {
    std::vector<std::string> arguments;
    std::string transaction, kinds;
  };
  const Case cases[] = {
      {{}, "sendTransaction true []", "getParamEx table, getNumberOf number"},
      {{"--transactions", "refuse"}, "sendTransaction true [" + refused + "]", "getParamEx table, getNumberOf number"},
      {{"--transactions", "reject"}, "sendTransaction true []", "getParamEx table, getNumberOf number"},
      {{"--transactions", "quiet", "--slow", "50"}, "sendTransaction true []", "getParamEx table, getNumberOf number"},
      {{"--transactions", "raise"}, "sendTransaction false [" + refused + "]", "getParamEx table, getNumberOf number"},
      {{"--odd-types"}, "sendTransaction true []", "getParamEx string, getNumberOf string"},
  };
  int run = 0;
  for (const Case& c : cases) {
    // A folder of its own, whose log no run before has written.
    std::vector<std::string> arguments = {"--folder", here_.workingFolder() + "\\run" + std::to_string(++run),
                                          "--launcher", launcher_, "--set", "AgentName=Probe", "--trading",
                                          "--seconds", "0.2"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const Outcome outcome = runTerminal(arguments);
    EXPECT_EQ(outcome.exitCode, 0u) << ::testing::PrintToString(outcome.lines);
    EXPECT_THAT(outcome.lines, Contains("[log] " + c.transaction)) << ::testing::PrintToString(outcome.lines);
    EXPECT_THAT(outcome.lines, Contains("[log] " + c.kinds)) << ::testing::PrintToString(outcome.lines);
  }
}

}  // namespace
}  // namespace tovask::sim
