/*
 * Hosts an agent in a simulated terminal and gives tests the means to start it, reach it and wait
 * for what it writes. The constructor builds the terminal with its areas and one script; loading
 * then runs a launcher in that script, and only after that can main be started. Connections and
 * the log path both derive from the agent's name and the terminal's working folder. The log waits
 * poll, reading the log file afresh on each try.
 */
#include "tests/e2e/agent_fixture.h"

#include <algorithm>
#include <atomic>

#include "simulator/lua_api.h"

namespace tovask::e2e {

// The process id separates test programs running at the same time, and the atomic counter
// separates calls within one: in process 1234 the first two names are Agent1234_0 and Agent1234_1.
std::string uniqueAgentName(const char* base) {
  static std::atomic<int> counter{0};
  return std::string(base) + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(counter++);
}

// LUA_VERSION_NUM holds the major version times 100 plus the minor: 503 gives 503 / 100 * 10 + 503
// % 10 = 53, hence "x64-lua53" in a 64-bit build.
std::string thisBuild() {
  return std::string(sizeof(void*) == 8 ? "x64" : "x86") + "-lua" +
         std::to_string(LUA_VERSION_NUM / 100 * 10 + LUA_VERSION_NUM % 10);
}

std::string luaRelease() {
  switch (LUA_VERSION_NUM) {
    case 501: return "Lua 5.1.5";
    case 503: return "Lua 5.3.6";
    default: return "Lua 5.4.4";
  }
}

std::string buildLogLine() { return "Agent build " + thisBuild() + ", " + luaRelease(); }

std::string buildMessage(const std::string& agentName) {
  return agentName + ": сборка " + thisBuild() + ", " + luaRelease() + ".";
}

namespace {

sim::TerminalConfig configFor(const AgentOptions& options) {
  sim::TerminalConfig config;
  config.version = options.version;
  config.workingFolder = options.folder;
  config.scriptFolder = options.scriptFolder;
  return config;
}

}  // namespace

// Members are initialized in the order the class declares them, and the order matters: the areas
// need the terminal, and `trading` takes the address of `market`. `options` is read for the
// terminal before it is moved into options_, so name_ must read options_ and not the parameter. An
// empty name becomes {NonameAgent}, the name under which connections and the log are then looked
// up.
HostedAgent::HostedAgent(AgentOptions options)
    : terminal(configFor(options)),
      tables(terminal.addArea<sim::TablesArea>()),
      market(terminal.addArea<sim::Market>()),
      trading(terminal.addArea<sim::TradingArea>(&market)),
      sources(terminal.addArea<sim::DataSourcesArea>()),
      books(terminal.addArea<sim::OrderBooks>()),
      script(&terminal.newScript()),
      options_(std::move(options)),
      name_(options_.name.empty() ? "{NonameAgent}" : options_.name) {
  market.publishTo(&books, &tables);
}

HostedAgent::~HostedAgent() {
  // A test that failed while it held the terminal's tables or transactions must not keep
  // main's stop waiting for a worker.
  tables.releaseTables();
  trading.releaseTransactions();
  // Runs while all members still exist, as they are destroyed only after this body. A main that
  // has already ended needs no second stop.
  if (script->mainRunning()) script->stop();
}

// A launcher file takes precedence, and the settings, `name` and `nameAs` are then not turned into
// globals. A script error is recorded as a test failure without leaving the function, so the
// caller still learns whether a main was stored.
bool HostedAgent::load() {
  std::string error;
  if (!options_.launcherFile.empty()) {
    EXPECT_TRUE(script->runFile(options_.launcherFile, &error)) << error;
    return script->hasMain();
  }
  // Works on a copy, so options_ stays as given. AgentName goes in front and is assigned before
  // the other settings; `nameAs` wins over `name`, and with neither the global is left out.
  Settings globals = options_.settings;
  if (options_.nameAs.kind() != sim::Value::Kind::Nil)
    globals.insert(globals.begin(), {"AgentName", options_.nameAs});
  else if (!options_.name.empty())
    globals.insert(globals.begin(), {"AgentName", sim::Value(options_.name)});
  EXPECT_TRUE(script->run(sim::launcherScript(globals), &error)) << error;
  return script->hasMain();
}

void HostedAgent::startMain() {
  script->startMain();
  // A refused connection means try again while main runs. Once main has ended the wait ends too,
  // so an early exit does not use up the whole time-out.
  bool found = test::eventually([&] {
    try {
      connect();
      return true;
    } catch (const client::ClientError&) {
      return !script->mainRunning();
    }
  });
  ASSERT_TRUE(found) << "the agent did not publish its rendezvous block";
}

void HostedAgent::start() {
  // A failed ASSERT returns from this function only: main is not started, but the calling test
  // goes on unless it checks for the failure itself.
  ASSERT_TRUE(load());
  startMain();
}

bool HostedAgent::stop() { return script->stop(test::kPatienceMs); }

sim::Script& HostedAgent::startAnother(const Settings& settings) {
  sim::Script& again = terminal.newScript();
  Settings globals = settings;
  globals.insert(globals.begin(), {"AgentName", sim::Value(name_)});
  std::string error;
  EXPECT_TRUE(again.run(sim::launcherScript(globals), &error)) << error;
  EXPECT_TRUE(again.hasMain());
  again.startMain();
  EXPECT_TRUE(test::eventually([&] {
    try {
      // Asks for an answer to a ping, not just for a connection, so the wait ends only when
      // requests are being served.
      connect().ping();
      return true;
    } catch (const client::ClientError&) {
      return false;
    }
  }));
  return again;
}

client::AgentConnection HostedAgent::connect() const { return client::AgentConnection::connect(name_, folder()); }

std::string HostedAgent::logPath() const { return folder() + "\\" + name_ + ".log"; }

std::vector<std::string> HostedAgent::log() const { return test::logLines(logPath()); }

bool HostedAgent::waitForLogLine(const std::string& line, DWORD timeoutMs) const {
  return waitForLogLines({line}, timeoutMs);
}

bool HostedAgent::waitForLogLines(const std::vector<std::string>& wanted, DWORD timeoutMs) const {
  return test::eventually(
      [&] {
        const std::vector<std::string> lines = log();
        // All wanted lines must be found in the same reading of the log. Only presence counts: a
        // line wanted twice is satisfied by one occurrence, and an empty list succeeds at once.
        return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& line) {
          return std::find(lines.begin(), lines.end(), line) != lines.end();
        });
      },
      timeoutMs);
}

bool HostedAgent::waitForLogLinesStarting(const std::string& prefix, size_t count, DWORD timeoutMs) const {
  return test::eventually([&] { return test::countStarting(log(), prefix) >= count; }, timeoutMs);
}

bool HostedAgent::waitForMessage(const std::string& text, DWORD timeoutMs) const {
  return terminal.waitForMessage([&](const sim::Message& m) { return m.text == text; }, timeoutMs);
}

// The class, open interest and time (30 December 2026, 10:15:42.250) are fixed, so tests can
// expect them literally.
sim::Value allTradeRow(const char* secCode, double tradeNum, double price, int qty, int flags) {
  return sim::Value::table({
      {"sec_code", sim::Value(secCode)},
      {"class_code", sim::Value("TQBR")},
      {"trade_num", sim::Value(tradeNum)},
      {"price", sim::Value(price)},
      {"qty", sim::Value(qty)},
      {"flags", sim::Value(flags)},
      {"open_interest", sim::Value(0)},
      {"datetime", sim::Value::table({{"year", sim::Value(2026)},
                                      {"month", sim::Value(12)},
                                      {"day", sim::Value(30)},
                                      {"hour", sim::Value(10)},
                                      {"min", sim::Value(15)},
                                      {"sec", sim::Value(42)},
                                      {"ms", sim::Value(250)}})},
  });
}

bool inOrder(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
  auto at = lines.begin();
  for (const std::string& w : wanted) {
    // Taking the earliest match leaves the most lines for the rest, so no valid order is missed.
    at = std::find(at, lines.end(), w);
    if (at == lines.end()) return false;
    // Steps past the match, so a repeated line needs its own occurrence: in {A, B, A}, wanting {A,
    // A} succeeds and {B, B} fails.
    ++at;
  }
  return true;
}

}  // namespace tovask::e2e
