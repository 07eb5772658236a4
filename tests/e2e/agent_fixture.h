// An agent hosted for real: the built TovaskAgent.dll loaded by a launcher script in
// the terminal simulator, with main on its script thread, driven by the front-end
// client library. The test's own thread is the terminal thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "client/tovask_client.h"
#include "simulator/data_sources.h"
#include "simulator/market.h"
#include "simulator/order_books.h"
#include "simulator/tables.h"
#include "simulator/terminal.h"
#include "simulator/trading.h"
#include "tests/support/test_support.h"

namespace tovask::e2e {

using Settings = std::vector<std::pair<std::string, sim::Value>>;

// The 32-bit Lua 5.1 of the x86 build rounds a number with a fraction to the nearest
// integer where the agent reads an integer (2.7 gives 3, 2.5 gives 2); every other build
// cuts it toward zero (2.7 gives 2): the 64-bit Lua 5.1 itself, and the agent in the Lua
// 5.3 and 5.4 builds, where the interpreter would give 0.
inline constexpr bool kRoundsFractions = sizeof(void*) == 4;
// What the build reads as an integer from a number that the other builds cut to `cut`
// and the 32-bit Lua 5.1 rounds to `rounded`.
constexpr int64_t integerRead(int64_t cut, int64_t rounded) { return kRoundsFractions ? rounded : cut; }

// This program's build, as the build folders are named: its machine and its Lua
// ("x86-lua51", "x64-lua54"), and the release of that Lua ("Lua 5.1.5").
std::string thisBuild();
std::string luaRelease();
// What every start shows of the build that was loaded: the log's line after its first
// one, and the message after the start message.
std::string buildLogLine();
std::string buildMessage(const std::string& agentName);
// The messages that every start shows: "<name> запущен." and the build's.
inline constexpr size_t kStartMessages = 2;

// A name of the agent that no other test uses at the same time.
std::string uniqueAgentName(const char* base = "Agent");

struct AgentOptions {
  std::string name = uniqueAgentName();  // empty: no AgentName global
  // When not nil: the AgentName global, whose text the agent takes as its name `name`.
  sim::Value nameAs;
  Settings settings = {{"CommandBuffer", sim::Value(4096)}, {"DealsQueueDepth", sim::Value(64)}};
  std::string version = "8.11.0.66";
  std::string folder;  // empty: a fresh folder
  // getScriptPath(), where the launcher finds the DLL; empty: the program folder.
  std::string scriptFolder;
  // When set: load() runs this launcher file as it stands (its own settings and name)
  // instead of a launcher made from the settings above.
  std::string launcherFile;
};

class HostedAgent {
 public:
  // A terminal and one script that has not run yet.
  explicit HostedAgent(AgentOptions options = {});
  ~HostedAgent();

  // Runs the launcher (settings, then require). True when the agent stored its main.
  bool load();
  // load(), start main and wait until the front-end can find the agent.
  void start();
  // Starts main and waits until it serves (the rendezvous block exists).
  void startMain();
  // OnStop, then waits for main. True when main returned.
  bool stop();

  client::AgentConnection connect() const;
  // Another script in the same terminal, with this agent's name and `settings`: loaded,
  // main started, and serving once this returns (the caller checks with ASSERT).
  sim::Script& startAnother(const Settings& settings);
  // The log's lines without time stamps.
  std::vector<std::string> log() const;
  std::string logPath() const;
  // Waits until a log line equal to `line` is present.
  bool waitForLogLine(const std::string& line, DWORD timeoutMs = test::kPatienceMs) const;
  // Waits until every one of `lines` is present (in any order: the caller checks the
  // order it asserts). The log's lines come from several threads: a test waits for each
  // line it asserts, never for a neighbour of it.
  bool waitForLogLines(const std::vector<std::string>& lines, DWORD timeoutMs = test::kPatienceMs) const;
  // Waits until at least `count` log lines begin with `prefix`.
  bool waitForLogLinesStarting(const std::string& prefix, size_t count = 1,
                               DWORD timeoutMs = test::kPatienceMs) const;
  std::vector<sim::Message> messages() const { return terminal.messages(); }
  // Waits until the message window shows `text` (the whole text, as the script passed it).
  bool waitForMessage(const std::string& text, DWORD timeoutMs = test::kPatienceMs) const;

  const std::string& name() const { return name_; }
  const std::string& folder() const { return terminal.workingFolder(); }

  sim::Terminal terminal;
  sim::TablesArea& tables;  // the terminal's tables, which the test fills
  // The exchange behind the terminal: a market of any security, whose books and
  // parameters are the terminal's once an order or the test changes them.
  sim::Market& market;
  sim::TradingArea& trading;  // sendTransaction in front of the market
  sim::DataSourcesArea& sources;  // getTradeDate, CreateDataSource and its objects
  sim::OrderBooks& books;  // the terminal's order books and level II subscriptions
  sim::Script* script;

 private:
  AgentOptions options_;
  std::string name_;
};

// A row of the terminal's all-trades table.
sim::Value allTradeRow(const char* secCode, double tradeNum, double price, int qty, int flags = 1);

// Whether `lines` holds `wanted` in this order (other lines may stand between).
bool inOrder(const std::vector<std::string>& lines, const std::vector<std::string>& wanted);

}  // namespace tovask::e2e
