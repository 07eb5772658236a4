// Fault runs: front-ends in other processes killed from outside while they hold each kind
// of the agent's objects, the stop in the middle of each kind of work, and a terminal
// that answers slowly. What must hold every time: the other front-ends keep being served
// (every stream, the command channel, trading), the dead are swept within two
// housekeeping ticks, the stop ends, and nothing waits past its time-out.
//
// The other front-ends here are the test's own process, joined to every stream before
// the fault; the ones that die are tovask_front processes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/params.h"
#include "client/quotes.h"
#include "client/trader.h"
#include "tests/e2e/agent_fixture.h"

namespace tovask::e2e {
namespace {

using client::TraderRecord;
using sim::Level;
using sim::TradingArea;
using sim::Value;
using test::ChildProcess;

constexpr const char* kSec = "SBER";
constexpr const char* kClass = "TQBR";

bool startsWith(const std::string& line, const std::string& prefix) { return line.rfind(prefix, 0) == 0; }

AgentOptions faultAgent() {
  AgentOptions options;
  options.settings = {{"CommandBuffer", Value(4096)},     {"DealsQueueDepth", Value(64)},
                      {"MaxQuotesDepth", Value(10)},      {"AuxInfoQueueDepth", Value(16)},
                      {"TraderBuffer", Value(512)},       {"TraderQueueDepth", Value(64)},
                      {"SecListBuffer", Value(256)},    {"CList", Value::array({Value("TQBR")})}};
  return options;
}

// A security row of the terminal's table.
Value security(size_t i) {
  return Value::table({{"code", Value("C" + std::to_string(i))},
                       {"name", Value("N")},
                       {"class_code", Value(kClass)},
                       {"class_name", Value("A")},
                       {"min_price_step", Value(0.01)}});
}

void setParams(HostedAgent& agent, int offerDepth) {
  const std::pair<const char*, double> values[] = {{"LAST", 250.5},     {"OFFERDEPTHT", double(offerDepth)},
                                                   {"BIDDEPTHT", 80},   {"PRICEMAX", 275.25},
                                                   {"PRICEMIN", 225.75}, {"CHANGETIME", 93005}};
  for (const auto& [name, value] : values) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", value);
    agent.tables.setParam(kClass, kSec, name, Value(text));
  }
}

// The test's own front-end: a reader of every stream and a trading session, joined
// before the fault, each shown to be served after it.
class Others {
 public:
  explicit Others(HostedAgent& agent)
      : agent_(agent), connection_(agent.connect()), deals_(connection_), book_(connection_, kSec, kClass),
        params_(connection_, kSec, kClass), trader_(connection_) {
    std::vector<client::AuxInfo> joined;
    params_.next(joined, test::kPatienceMs);  // the values at the join
    book_.wait(test::kPatienceMs);            // the book at the join
  }

  client::AgentConnection& connection() { return connection_; }

  // Each stream's next record, written now by its callback, reaches its reader: the
  // callback returns at once without an error, whoever died holding what.
  void expectServed(int round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::vector<sim::CallResult> trade =
        agent_.terminal.deliver("OnAllTrade", {allTradeRow(kSec, 1000 + round, 250.25, round)});
    ASSERT_EQ(trade.size(), 1u);
    EXPECT_TRUE(trade[0].ok) << trade[0].error;
    std::vector<client::AllTrade> trades;
    EXPECT_EQ(deals_.next(trades, test::kPatienceMs), 0u);
    ASSERT_EQ(trades.size(), 1u);
    EXPECT_EQ(trades[0].tradeNum, 1000 + round);

    const std::vector<Level> bids = {{100.0 + round, round}}, offers = {{200.0 + round, round}};
    agent_.books.setBook(kClass, kSec, bids, offers);
    const std::vector<sim::CallResult> quote = agent_.terminal.deliver("OnQuote", {Value(kClass), Value(kSec)});
    EXPECT_TRUE(quote[0].ok) << quote[0].error;
    ASSERT_TRUE(book_.wait(test::kPatienceMs));
    const client::QuotesSnapshot snapshot = book_.read();
    ASSERT_EQ(snapshot.bids.size(), 1u);
    EXPECT_EQ(snapshot.bids[0].price, 100.0 + round);

    setParams(agent_, 500 + round);
    const std::vector<sim::CallResult> param = agent_.terminal.deliver("OnParam", {Value(kClass), Value(kSec)});
    EXPECT_TRUE(param[0].ok) << param[0].error;
    // The exchange's answers to the order of the round before changed the parameters too.
    std::vector<client::AuxInfo> records;
    EXPECT_EQ(params_.next(records, test::kPatienceMs), 0u);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().offerDepth, 500 + round);

    // An order through the test's own trading input: its reply, then the exchange's
    // answer on the trading stream, which the terminal thread delivers.
    client::NewOrder order{"L01", "CL1", kSec, kClass, "B", "250", 1};
    const client::TraderReply reply = trader_.newOrder(order, test::kPatienceMs);
    ASSERT_EQ(reply.status, client::kStatusTransId);
    const client::TransactionWatch watch = client::TransactionWatch::newOrder(reply.transId);
    std::optional<client::TransactionOutcome> outcome;
    EXPECT_TRUE(agent_.terminal.runPostedUntil(
        [&] {
          std::vector<TraderRecord> events;
          EXPECT_EQ(trader_.next(events, 0), 0u);
          for (const TraderRecord& r : events)
            if (!outcome) outcome = watch.offer(r);
          return outcome.has_value();
        },
        test::kPatienceMs));
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->done);

    EXPECT_NO_THROW(connection_.ping(test::kPatienceMs));
  }

 private:
  HostedAgent& agent_;
  client::AgentConnection connection_;
  client::DealsReader deals_;
  client::QuotesReader book_;
  client::AuxInfoReader params_;
  client::TraderSession trader_;
};

// The names of the listeners the log has shown as created, in order.
std::vector<std::string> listenersCreated(const std::vector<std::string>& log) {
  std::vector<std::string> names;
  for (const std::string& line : log)
    if (startsWith(line, "Listener created: ")) names.push_back(line.substr(18, line.find(" / ") - 18));
  return names;
}

size_t indexOf(const std::vector<std::string>& lines, const std::string& line, size_t from = 0) {
  return size_t(std::find(lines.begin() + std::ptrdiff_t(std::min(from, lines.size())), lines.end(), line) -
                lines.begin());
}

// A front-end that dies holding one of the agent's objects (killed from outside, so that
// its mutexes are left abandoned), in the middle of its work: the others are served at
// once, before any housekeeping, and again after the dead one has been swept (a list's
// transfer after its wait for the next ask has run out); its
// listener is found gone at the first tick after its death and deleted at the next (the
// dispatcher logs "stck" once after each request and each tick: between the death and
// the deletion stand the line of the one ping the others send and that of the first
// tick, and a third would be the line of a tick that let the dead one be); nothing ever
// waits for a lock until its time-out.
TEST(FrontEndKilled, WhileHoldingEachKindOfTheAgentsObjects) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // of tovask_front, after the command, the name and the folder
    const char* command;
    bool listens;  // the dead front-end had a listener of its own
    bool orderInHand;  // killed while the terminal works on its order
    const char* inHand;  // the line it prints once its work is in hand
    const char* gone;    // the log line that tells its work has gone, when it has no listener
  };
  const Case cases[] = {
      {"mid-request, holding the command mutex", {"120", "0"}, "hold-request", false, false, "holding", nullptr},
      {"holding the stream of all trades", {"120"}, "hold", true, false, "holding", nullptr},
      {"holding an order book", {"120", "--book", "SBER/TQBR"}, "hold", true, false, "holding", nullptr},
      {"holding a parameter ring", {"120", "--params", "SBER/TQBR"}, "hold", true, false, "holding", nullptr},
      {"holding the trading stream", {"120", "--trader"}, "hold", true, false, "holding", nullptr},
      {"with an order in the terminal's hands",
       {"L01", "CL1", "SBER", "TQBR", "B", "250", "1", "--timeout", "120"},
       "order",
       true,
       true,
       nullptr,
       nullptr},
      // The transfer waits for the next ask until its time-out, then goes.
      {"mid-list, between two batches", {"--pause", "120", "--timeout", "120"}, "securities", false, false, "C0,",
       "SecChannel deleted: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostedAgent agent(faultAgent());
    setParams(agent, 100);
    agent.books.setBook(kClass, kSec, {{99, 1}}, {{101, 1}});
    agent.tables.fill("securities", 100, security);
    agent.start();
    Others others(agent);
    const size_t ownListeners = listenersCreated(agent.log()).size();

    std::vector<std::string> args = {c.command, agent.name(), agent.folder()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    if (c.orderInHand) agent.trading.setDelay(4000);
    ChildProcess victim("tovask_front.exe", args);
    if (c.orderInHand) {
      ASSERT_TRUE(agent.trading.waitInHand(1, test::kPatienceMs)) << victim.output();
      agent.trading.setDelay(0);  // for the orders that follow
    } else {
      ASSERT_TRUE(victim.waitForLine(c.inHand)) << victim.output();
    }
    std::string listener;
    if (c.listens) {
      const std::vector<std::string> names = listenersCreated(agent.log());
      ASSERT_EQ(names.size(), ownListeners + 1);
      listener = names.back();
      // The dispatcher's line after the join's reply comes before the mark below.
      ASSERT_TRUE(test::eventually([&] {
        const std::vector<std::string> log = agent.log();
        const auto created = std::find_if(log.begin(), log.end(), [&](const std::string& l) {
          return startsWith(l, "Listener created: " + listener + " / ");
        });
        return std::any_of(created, log.end(), [](const std::string& l) { return startsWith(l, "stck "); });
      }));
    }
    victim.kill();
    ASSERT_NE(victim.wait(), -1);
    const size_t mark = agent.log().size();

    others.expectServed(1);
    if (c.listens) {
      ASSERT_TRUE(agent.waitForLogLine("Listener deleted: " + listener));
      const std::vector<std::string> log = agent.log();
      const size_t deleted = indexOf(log, "Listener deleted: " + listener, mark);
      ASSERT_LT(deleted, log.size());
      EXPECT_LT(indexOf(log, "Listener gone: " + listener + ", abandoned", mark), deleted);
      const auto loops = std::count_if(log.begin() + std::ptrdiff_t(mark), log.begin() + std::ptrdiff_t(deleted),
                                       [](const std::string& l) { return startsWith(l, "stck "); });
      EXPECT_LE(loops, 2) << ::testing::PrintToString(log);
    }
    if (c.gone) {
      EXPECT_TRUE(agent.waitForLogLinesStarting(c.gone));
    }
    others.expectServed(2);
    if (c.orderInHand) {
      EXPECT_TRUE(test::eventually([&] { return test::countStarting(agent.log(), "TraderInput deleted: ") == 1; }));
    }
    EXPECT_EQ(test::countStarting(agent.log(), "Channel lock timeout"), 0u);
    EXPECT_TRUE(agent.stop());
    // Nothing of the dead was left for the stop to wait for: no transfer, no worker but
    // the other front-end's own trading input's.
    for (const std::string& line : agent.log()) {
      EXPECT_FALSE(startsWith(line, "Waiting for") && line != "Waiting for 1 workers") << line;
    }
  }
}

// The front-end's work that is in hand when the stop comes, begun in another process.
struct Work {
  const char* name;
  // What the terminal does first (its slowness), before the front-end begins.
  std::function<void(HostedAgent&)> terminal;
  std::vector<std::string> args;  // of tovask_front, after the command, the name and the folder
  const char* command;
  // Waits until the work is in hand.
  std::function<bool(HostedAgent&, ChildProcess&)> inHand;
  // The front-end ends by itself once the agent has stopped (else it holds on, and the
  // stop must not wait for it).
  bool endsByItself;
  const char* line;  // what it printed once it had its answer, when it ends by itself
};

std::vector<Work> works() {
  auto holding = [](HostedAgent&, ChildProcess& p) { return p.waitForLine("holding"); };
  return {
      {"a list walking a slow table",
       [](HostedAgent& agent) {
         agent.tables.fill("securities", 400, security);
         agent.tables.setItemDelay("securities", 20);
       },
       {},
       "securities",
       [](HostedAgent& agent, ChildProcess&) {
         return test::eventually([&] { return agent.tables.itemCalls() >= 5; });
       },
       true,
       "error Stopped"},
      {"an order in the hands of a slow terminal",
       [](HostedAgent& agent) { agent.trading.setDelay(3000); },
       {"L01", "CL1", "SBER", "TQBR", "B", "250", "1", "--timeout", "60"},
       "order",
       [](HostedAgent& agent, ChildProcess&) { return agent.trading.waitInHand(1, test::kPatienceMs); },
       true,
       "accepted T"},
      {"a front-end holding the command mutex mid-request", {}, {"120", "0"}, "hold-request", holding, false, ""},
      {"a front-end holding the stream of all trades", {}, {"120"}, "hold", holding, false, ""},
      {"a front-end holding an order book", {}, {"120", "--book", "SBER/TQBR"}, "hold", holding, false, ""},
      {"a front-end holding a parameter ring", {}, {"120", "--params", "SBER/TQBR"}, "hold", holding, false, ""},
      {"a front-end holding the trading stream", {}, {"120", "--trader"}, "hold", holding, false, ""},
  };
}

// The stop by `callback` during each kind of work: main ends, with the log closed, while
// a front-end that holds on still holds (the stop waits for none); a worker's front-end
// has its answer; no lock is waited for until its time-out.
void stopDuringEachKindOfWork(const char* callback) {
  for (const Work& w : works()) {
    SCOPED_TRACE(w.name);
    HostedAgent agent(faultAgent());
    setParams(agent, 100);
    if (w.terminal) w.terminal(agent);
    agent.start();
    std::vector<std::string> args = {w.command, agent.name(), agent.folder()};
    args.insert(args.end(), w.args.begin(), w.args.end());
    ChildProcess frontEnd("tovask_front.exe", args);
    ASSERT_TRUE(w.inHand(agent, frontEnd)) << frontEnd.output();

    EXPECT_TRUE(agent.script->call(callback).ok);
    ASSERT_TRUE(agent.script->waitMain(test::kPatienceMs)) << ::testing::PrintToString(agent.log());
    const std::vector<std::string> log = agent.log();
    EXPECT_TRUE(inOrder(log, {callback, "Exit request", "main stopped", "*** Log closed"})) << ::testing::PrintToString(log);
    EXPECT_EQ(test::countStarting(log, "Channel lock timeout"), 0u);
    if (w.endsByItself) {
      EXPECT_NE(frontEnd.wait(), -1);
      EXPECT_TRUE(frontEnd.waitForLine(w.line, 0)) << frontEnd.output();
    } else {
      EXPECT_EQ(frontEnd.wait(0), -1) << "the front-end no longer holds on: " << frontEnd.output();
      frontEnd.kill();
    }
  }
}

TEST(StopDuringWork, OnStop) { stopDuringEachKindOfWork("OnStop"); }
TEST(StopDuringWork, OnClose) { stopDuringEachKindOfWork("OnClose"); }

// A terminal that takes its time: a list's walk held in getItem and an order in
// sendTransaction's delay, each for a front-end in another process. Meanwhile every
// stream, the command channel and another trading input serve on; then the list comes
// whole and the order is answered.
TEST(SlowTerminal, OthersAreServedWhileTheTerminalTakesItsTime) {
  HostedAgent agent(faultAgent());
  setParams(agent, 100);
  agent.books.setBook(kClass, kSec, {{99, 1}}, {{101, 1}});
  agent.tables.fill("securities", 30, security);
  agent.tables.holdTable("securities");
  agent.start();
  Others others(agent);
  ChildProcess list("tovask_front.exe", {"securities", agent.name(), agent.folder(), "--timeout", "120"});
  ASSERT_TRUE(agent.tables.waitForHeldCalls("securities", 1, test::kPatienceMs)) << list.output();
  agent.trading.setDelay(5000);
  ChildProcess order("tovask_front.exe", {"order", agent.name(), agent.folder(), "L01", "CL1", "SBER", "TQBR", "B",
                                          "250", "1", "--timeout", "60"});
  ASSERT_TRUE(agent.trading.waitInHand(1, test::kPatienceMs)) << order.output();
  agent.trading.setDelay(0);  // the others' orders are answered at once

  others.expectServed(1);
  agent.tables.releaseTables();
  EXPECT_EQ(list.wait(), 0) << list.output();
  EXPECT_TRUE(list.waitForLine("securities: 30 records from 30 rows", 0)) << list.output();
  EXPECT_TRUE(agent.terminal.runPostedUntil([&] { return order.wait(0) != -1; }, test::kPatienceMs));
  EXPECT_TRUE(order.waitForLine("accepted T", 0)) << order.output();
  others.expectServed(2);
  EXPECT_EQ(test::countStarting(agent.log(), "Channel lock timeout"), 0u);
  EXPECT_TRUE(agent.stop());
}

}  // namespace
}  // namespace tovask::e2e
