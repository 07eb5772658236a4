// The agent's workers as the front-ends and the terminal see them: the bounds of the
// trading inputs and of the list transfers, taken by front-ends in other processes; a
// front-end that resets its own request event, which can hold neither main's stop nor
// the dispatcher; the stop, which keeps every new transaction from the terminal; and
// lists that walk the terminal's tables one at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/lists.h"
#include "client/trader.h"
#include "tests/e2e/agent_fixture.h"

namespace tovask::e2e {
namespace {

using client::Request;
using sim::TradingArea;
using sim::Value;
using test::ChildProcess;

bool startsWith(const std::string& line, const std::string& prefix) { return line.rfind(prefix, 0) == 0; }

size_t countStarting(const std::vector<std::string>& lines, const std::string& prefix) {
  return size_t(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return startsWith(l, prefix); }));
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

AgentOptions workersAgent(int32_t securitiesBuffer = 65536) {
  AgentOptions options;
  options.settings = {{"CommandBuffer", Value(4096)},
                      {"DealsQueueDepth", Value(8)},
                      {"TraderBuffer", Value(512)},
                      {"TraderQueueDepth", Value(16)},
                      {"SecListBuffer", Value(securitiesBuffer)},
                      {"CList", Value::array({Value("TQBR")})}};
  return options;
}

// A security of a 33-byte record.
Value security(size_t i) {
  return Value::table({{"code", Value("C" + std::to_string(i))},
                       {"name", Value("N")},
                       {"class_code", Value("TQBR")},
                       {"class_name", Value("A")},
                       {"min_price_step", Value(0.01)}});
}

std::vector<std::string> orderArgs(const HostedAgent& agent, std::vector<std::string> options) {
  std::vector<std::string> args = {"order", agent.name(), agent.folder(), "L01", "CL1", "SBER", "TQBR", "B", "250", "1"};
  args.insert(args.end(), options.begin(), options.end());
  return args;
}

// The names of the first trading input, from the log's "Trader request: MUTEX / EVENT"
// and "TraderInput created: 0x.., BLOCK / REQUEST / REPLY".
struct InputNames {
  std::string listenerMutex, block, requestEvent;
};
InputNames firstInput(const HostedAgent& agent) {
  InputNames names;
  for (const std::string& line : agent.log()) {
    if (names.listenerMutex.empty() && startsWith(line, "Trader request: "))
      names.listenerMutex = line.substr(16, line.find(" / ") - 16);
    if (!startsWith(line, "TraderInput created: ")) continue;
    const size_t block = line.find(", ") + 2;
    const size_t request = line.find(" / ", block) + 3;
    names.block = line.substr(block, request - 3 - block);
    names.requestEvent = line.substr(request, line.find(" / ", request) - request);
    return names;
  }
  return {};
}

// ---- the bounds ----

// A front-end in another process that takes every trading input there is: the 33rd
// join is refused with a text that names what is full, and the agent serves every
// other request on. Once that front-end has died, the next join finds its inputs gone at
// once and takes a place, without waiting for the housekeeping ticks.
TEST(Bounds, TheThirtyThirdTradingInputIsRefusedAndADeadFrontEndsPlacesComeBackAtOnce) {
  HostedAgent agent(workersAgent());
  agent.start();
  const std::string full = "превышено число торговых входов: не более 32";
  ChildProcess greedy("tovask_front.exe", {"join-trader", agent.name(), agent.folder(), "40", "--hold", "120"});
  ASSERT_TRUE(greedy.waitForLine("holding", 60000)) << greedy.output();
  const std::vector<std::string> lines = greedy.lines();
  EXPECT_EQ(countStarting(lines, "joined "), 32u) << greedy.output();
  EXPECT_TRUE(has(lines, "refused: " + sim::toUtf8(full))) << greedy.output();
  EXPECT_TRUE(has(lines, "holding 32")) << greedy.output();

  client::AgentConnection frontEnd = agent.connect();
  frontEnd.ping();
  client::ListenerObjects listener;
  client::Reply refused = frontEnd.request(Request::Trader, {listener.mutexName(), listener.eventName()}, 5000, true);
  EXPECT_EQ(refused.status, client::kStatusError);
  EXPECT_EQ(refused.fields().string(), full);
  EXPECT_TRUE(agent.waitForLogLine("Trader inputs full: 0 found gone"));

  greedy.kill();  // its listener mutexes are left abandoned
  client::TraderSession session(frontEnd);
  EXPECT_EQ(session.newOrder({"L01", "CL1", "SBER", "TQBR", "B", "250", 1}).status, client::kStatusTransId);
  EXPECT_TRUE(has(agent.log(), "Trader inputs full: 32 found gone"));
  EXPECT_TRUE(test::eventually([&] { return countStarting(agent.log(), "TraderInput deleted: ") == 32; }));
  EXPECT_TRUE(agent.stop());
}

// A front-end in another process that asks for lists and never takes them: the 17th
// is refused with a text that names what is full. Each abandoned transfer gives up at
// its time-out, and then a list goes whole again.
TEST(Bounds, TheSeventeenthTransferIsRefusedAndTheAbandonedOnesGoAtTheirTimeOut) {
  HostedAgent agent(workersAgent());
  agent.tables.fill("securities", 5, security);
  agent.start();
  ChildProcess asker("tovask_front.exe", {"ask-lists", agent.name(), agent.folder(), "18"});
  ASSERT_EQ(asker.wait(60000), 0) << asker.output();
  const std::vector<std::string> lines = asker.lines();
  EXPECT_EQ(countStarting(lines, "asked "), 16u) << asker.output();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "refused: " + sim::toUtf8("превышено число передач списков: не более 16")),
            2)
      << asker.output();

  EXPECT_TRUE(test::eventually([&] { return countStarting(agent.log(), "SecChannel deleted: ") == 16; }, 40000));
  EXPECT_EQ(countStarting(agent.log(), "SecChannel wait for request timeout"), 16u);
  client::AgentConnection frontEnd = agent.connect();
  // The last channel's log line comes just before its worker gives its place back: a
  // request at once may still find the bound full.
  size_t received = 0;
  EXPECT_TRUE(test::eventually([&] {
    try {
      received = client::fetchSecurities(frontEnd).size();
      return true;
    } catch (const client::ClientError&) {
      return false;
    }
  }));
  EXPECT_EQ(received, 5u);
  EXPECT_TRUE(agent.stop());
}

// ---- the stop ----

// Four front-ends in other processes send orders one after another, each through an
// input of its own, to a slow terminal. The stop comes while every input has an order in
// hand, the first input's the longest: each order in hand is answered, and not one more
// transaction reaches the terminal, though three inputs are free long before the first.
TEST(Stop, NoTransactionReachesTheTerminalOnceTheStopHasBegun) {
  HostedAgent agent(workersAgent());
  agent.start();
  agent.trading.setAnswer(TradingArea::Answer::AcceptQuietly);
  agent.trading.setDelay(10000);
  std::vector<std::unique_ptr<ChildProcess>> senders;
  senders.push_back(std::make_unique<ChildProcess>("tovask_front.exe", orderArgs(agent, {"--repeat", "1000", "--timeout", "30"})));
  ASSERT_TRUE(agent.trading.waitInHand(1, 60000));
  agent.trading.setDelay(5000);  // for the transactions that follow
  for (int i = 0; i < 3; ++i)
    senders.push_back(std::make_unique<ChildProcess>("tovask_front.exe", orderArgs(agent, {"--repeat", "1000", "--timeout", "30"})));
  ASSERT_TRUE(agent.trading.waitInHand(4, 60000));
  const size_t sent = agent.trading.transactionCount();
  EXPECT_TRUE(agent.stop());
  EXPECT_EQ(agent.trading.transactionCount(), sent);
  for (auto& sender : senders) {
    // Its order in hand answered before the worker ended; the next one refused unsent,
    // or left unanswered.
    EXPECT_TRUE(sender->waitForLine("accepted T")) << sender->output();
    EXPECT_EQ(countStarting(sender->lines(), "accepted T"), 1u) << sender->output();
    sender->kill();
  }
  EXPECT_EQ(countStarting(agent.log(), "TraderInput deleted: "), 4u);
}

// A front-end in another process that keeps resetting its own request event while its
// order is in hand holds nothing: not main's stop, for the input's worker ends once the
// order is answered; and, once that front-end has left, not the dispatcher, which
// sweeps and deletes its input while the terminal still works on the order, and serves
// on; what the worker used goes when the order is answered.
TEST(Stop, AFrontEndThatResetsItsRequestEventHoldsNeitherTheStopNorTheDispatcher) {
  struct Case {
    const char* name;
    DWORD delayMs;  // the terminal's time for the order
    bool leave;     // the front-end gives its listener mutex up first
  };
  const Case cases[] = {{"stop", 2000, false}, {"sweep", 15000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostedAgent agent(workersAgent());
    agent.start();
    agent.trading.setAnswer(TradingArea::Answer::AcceptQuietly);
    agent.trading.setDelay(c.delayMs);
    // The resets begin once the order is in the terminal's hands.
    const std::string begin = client::makeName();
    client::Handle resets(CreateEventA(nullptr, TRUE, FALSE, begin.c_str()));
    std::vector<std::string> options = {"--jam", "60", "--after", begin};
    if (c.leave) options.push_back("--leave");
    ChildProcess jammer("tovask_front.exe", orderArgs(agent, options));
    ASSERT_TRUE(jammer.waitForLine("jamming")) << jammer.output();
    ASSERT_TRUE(agent.trading.waitInHand(1, 30000));
    SetEvent(resets.get());
    const InputNames input = firstInput(agent);
    ASSERT_FALSE(input.block.empty());
    if (c.leave) {
      // Found gone at a tick, deleted at the next while the worker waits for the terminal.
      EXPECT_TRUE(agent.waitForLogLine("Listener deleted: " + input.listenerMutex, 30000));
      EXPECT_NO_THROW(agent.connect().ping());
      EXPECT_TRUE(agent.waitForLogLine("TraderInput deleted: " + input.block, 30000));
      EXPECT_TRUE(inOrder(agent.log(), {"Listener gone: " + input.listenerMutex + ", released",
                                        "Listener deleted: " + input.listenerMutex, "TraderInput deleted: " + input.block}));
    }
    const bool stopped = agent.stop();
    EXPECT_TRUE(stopped);
    jammer.kill();
    if (!stopped) {
      // The worker still waits for a request that the front-end kept taking away.
      client::Handle request = client::openNamedEvent(input.requestEvent);
      SetEvent(request.get());
      agent.script->waitMain(30000);
    }
    EXPECT_TRUE(has(agent.log(), "TraderInput deleted: " + input.block));
  }
}

// ---- parked threads ----

// The lines of the log that begin with `prefix`.
std::vector<std::string> starting(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& line : lines)
    if (startsWith(line, prefix)) out.push_back(line);
  return out;
}

// The thread of "Worker parked: thread X, N parked" and the like.
std::string threadOf(const std::string& line) {
  const size_t at = line.find("thread ") + 7;
  return line.substr(at, line.find(',', at) - at);
}

// A transfer that has ended leaves its thread parked, holding none of the front-end's
// objects; the next transfer runs on that thread, with objects of names of its own; a
// thread parked for 10 seconds with nothing to do ends.
TEST(Park, TheNextTransferRunsOnTheParkedThreadOfTheLast) {
  HostedAgent agent(workersAgent());
  agent.tables.fill("securities", 5, security);
  agent.start();
  client::AgentConnection frontEnd = agent.connect();
  client::TransferNames first;
  {
    client::ListTransfer transfer(frontEnd, Request::Securities);
    first = transfer.names();
    client::ListTransfer::Batch batch;
    size_t records = 0;
    while (transfer.next(batch)) records += size_t(batch.count);
    EXPECT_EQ(records, 5u);
  }
  ASSERT_TRUE(agent.waitForLogLinesStarting("Worker parked: thread "));
  const std::string parked = starting(agent.log(), "Worker parked: thread ")[0];
  const std::string thread = threadOf(parked);
  EXPECT_EQ(parked, "Worker parked: thread " + thread + ", 1 parked");
  EXPECT_TRUE(inOrder(agent.log(), {"SecChannel deleted: " + first.block, parked}));
  // Nothing of the transfer is left for a front-end to open.
  for (const std::string& event : {first.requestEvent, first.replyEvent})
    EXPECT_THROW(client::openNamedEvent(event), client::ClientError) << event;
  EXPECT_THROW(client::MappedBlock{first.block}, client::ClientError);

  client::TransferNames second;
  {
    client::ListTransfer transfer(frontEnd, Request::Securities);
    second = transfer.names();
    client::ListTransfer::Batch batch;
    size_t records = 0;
    while (transfer.next(batch)) records += size_t(batch.count);
    EXPECT_EQ(records, 5u);
  }
  for (const std::string& name : {second.block, second.requestEvent, second.replyEvent})
    for (const std::string& earlier : {first.block, first.requestEvent, first.replyEvent}) EXPECT_NE(name, earlier);
  ASSERT_TRUE(agent.waitForLogLinesStarting("Worker parked: thread ", 2));
  const std::string unparked = "Worker unparked: thread " + thread + ", 0 parked";
  const std::vector<std::string> created = starting(agent.log(), "SecChannel created: ");
  ASSERT_EQ(created.size(), 2u);
  EXPECT_NE(created[1].find(second.block), std::string::npos) << created[1];
  EXPECT_TRUE(inOrder(agent.log(), {parked, "Securities request", created[1], unparked,
                                    "SecChannel deleted: " + second.block, parked}));
  EXPECT_EQ(starting(agent.log(), "Worker parked: thread " + thread + ", 1 parked").size(), 2u);

  EXPECT_TRUE(agent.waitForLogLine("Parked thread ended: " + thread + ", idle 10000 ms"));
  EXPECT_EQ(client::fetchSecurities(frontEnd).size(), 5u);  // on a new thread, which parks
  EXPECT_TRUE(agent.waitForLogLinesStarting("Worker parked: thread ", 3));
  EXPECT_EQ(starting(agent.log(), "Worker unparked: ").size(), 1u);
  EXPECT_TRUE(agent.stop());
}

// Three lists at once leave three threads parked; main's stop ends them at once, and
// the stop is over as soon as they have.
TEST(Park, TheStopEndsTheParkedThreads) {
  AgentOptions options = workersAgent();
  options.settings.push_back({"AccListBuffer", Value(4096)});
  options.settings.push_back({"HistoryBuffer", Value(4096)});
  HostedAgent agent(options);
  agent.tables.fill("securities", 5, security);
  agent.tables.setRows("trade_accounts", {Value::table({{"trdaccid", Value("A1")}, {"class_codes", Value("|TQBR|")}})});
  agent.tables.setRows("all_trades", {allTradeRow("SBER", 1, 100, 1)});
  const char* const tables[] = {"securities", "trade_accounts", "all_trades"};
  for (const char* table : tables) agent.tables.holdTable(table);  // until all three exist
  agent.start();
  std::atomic<int> whole{0};
  std::vector<std::thread> frontEnds;
  for (Request list : {Request::Securities, Request::Accounts, Request::History})
    frontEnds.emplace_back([&agent, &whole, list] {
      try {
        client::AgentConnection frontEnd = agent.connect();
        client::ListTransfer transfer(frontEnd, list, test::kPatienceMs);
        client::ListTransfer::Batch batch;
        int32_t records = 0;
        while (transfer.next(batch)) records += batch.count;
        if (records == (list == Request::Securities ? 5 : 1)) ++whole;
      } catch (const client::ClientError&) {
      }
    });
  for (const char* created : {"SecChannel created: ", "AccChannel created: ", "HisChannel created: "}) {
    EXPECT_TRUE(agent.waitForLogLinesStarting(created)) << created;
  }
  agent.tables.releaseTables();
  for (std::thread& t : frontEnds) t.join();
  EXPECT_EQ(whole.load(), 3);
  ASSERT_TRUE(agent.waitForLogLinesStarting("Worker parked: ", 3));
  EXPECT_EQ(starting(agent.log(), "Worker parked: ").size(), 3u);
  EXPECT_TRUE(agent.stop());
  EXPECT_TRUE(inOrder(agent.log(), {"main stopped", "Parked threads told to end: 3", "*** Log closed"}));
  EXPECT_TRUE(starting(agent.log(), "Parked thread ended: ").empty());  // none waited out its park
}

// ---- the walk ----

// Four lists at once walk a slow table one at a time, taking turns: the terminal's
// getItem is never in the hands of two walkers together, and every list comes whole.
TEST(Walk, ListsWalkTheTerminalsTablesOneAtATime) {
  HostedAgent agent(workersAgent(4 + 10 * 33));  // batches of ten securities
  agent.tables.fill("securities", 100, security);
  agent.tables.setItemDelay("securities", 5);
  agent.start();
  std::atomic<int> whole{0};
  std::vector<std::thread> frontEnds;
  for (int i = 0; i < 4; ++i)
    frontEnds.emplace_back([&] {
      try {
        client::AgentConnection frontEnd = agent.connect();
        if (client::fetchSecurities(frontEnd).size() == 100) ++whole;
      } catch (const client::ClientError&) {
      }
    });
  for (std::thread& t : frontEnds) t.join();
  EXPECT_EQ(whole.load(), 4);
  EXPECT_EQ(agent.tables.mostDelayedAtOnce(), 1u);
  EXPECT_TRUE(agent.stop());
}

}  // namespace
}  // namespace tovask::e2e
