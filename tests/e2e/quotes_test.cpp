// The order books: what a front-end reads of a book after a Quotes request and after
// each OnQuote, the terminal's results of odd shapes, the depth limit, channels shared
// and made per security, the level II subscriptions and their renewal, the channel's
// end with its last listener and at the stop, and refused joins.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "client/quotes.h"
#include "tests/e2e/agent_fixture.h"
#include "tests/support/bytes.h"

namespace tovask::client {
void PrintTo(const QuotesSnapshot& s, std::ostream* os) {
  *os << "offers";
  for (const QuoteEntry& e : s.offers) *os << " " << e.price << "x" << e.quantity;
  *os << " bids";
  for (const QuoteEntry& e : s.bids) *os << " " << e.price << "x" << e.quantity;
}
}  // namespace tovask::client

namespace tovask::e2e {
namespace {

using client::QuoteEntry;
using client::QuotesReader;
using client::QuotesSnapshot;
using client::Request;
using sim::Level;
using sim::Value;
using test::at;
using test::ChildProcess;

AgentOptions withDepth(int depth, std::string version = "8.11.0.66") {
  AgentOptions options;
  options.settings = {{"CommandBuffer", Value(4096)}, {"DealsQueueDepth", Value(64)}, {"MaxQuotesDepth", Value(depth)}};
  options.version = std::move(version);
  return options;
}

QuotesSnapshot book(std::vector<QuoteEntry> offers, std::vector<QuoteEntry> bids) {
  return QuotesSnapshot{std::move(offers), std::move(bids)};
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

size_t countStarting(const std::vector<std::string>& lines, const std::string& prefix) {
  return size_t(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// Three bids and two offers, as the terminal lists them: rising prices.
const std::vector<Level> kBids = {{250.1, 7}, {250.2, 5}, {250.3, 1}};
const std::vector<Level> kOffers = {{250.4, 3}, {250.5, 10}};
// The same book as the front-end reads it: each side reversed.
const QuotesSnapshot kBook = book({{250.5, 10}, {250.4, 3}}, {{250.3, 1}, {250.2, 5}, {250.1, 7}});

class QuotesBook : public ::testing::Test {
 protected:
  explicit QuotesBook(AgentOptions options = withDepth(5)) : agent(std::move(options)) {}
  void SetUp() override {
    agent.start();
    frontEnd.emplace(agent.connect());
  }
  void TearDown() override {
    readers.clear();
    if (agent.script->mainRunning()) agent.stop();
  }
  QuotesReader& join(const std::string& sec = "SBER", const std::string& cls = "TQBR") {
    readers.push_back(std::make_unique<QuotesReader>(*frontEnd, sec, cls));
    return *readers.back();
  }
  // OnQuote for the security, which the terminal calls once; its outcome.
  sim::CallResult onQuote(const std::string& sec = "SBER", const std::string& cls = "TQBR") {
    std::vector<sim::CallResult> results = agent.books.notify(cls, sec);
    EXPECT_EQ(results.size(), 1u);
    return results.empty() ? sim::CallResult{} : results[0];
  }
  void update(const std::vector<Level>& bids, const std::vector<Level>& offers, const std::string& sec = "SBER") {
    agent.books.setBook("TQBR", sec, bids, offers);
    sim::CallResult result = onQuote(sec);
    EXPECT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.results, 0);
  }
  std::vector<std::string> messagesAfterStart() const {
    std::vector<std::string> texts;
    std::vector<sim::Message> all = agent.messages();
    for (size_t i = kStartMessages; i < all.size(); ++i) texts.push_back(all[i].text);
    return texts;
  }

  HostedAgent agent;
  std::optional<client::AgentConnection> frontEnd;
  std::vector<std::unique_ptr<QuotesReader>> readers;
};

// A book of 3 bids and 2 offers: offer count 2 at 0, bid count 3 at H, each side in the
// reverse of the terminal's array; the first join finds the book there at once.
TEST_F(QuotesBook, SidesReversedAtTheirOffsets) {
  agent.books.setBook("TQBR", "SBER", kBids, kOffers);
  QuotesReader& reader = join();
  EXPECT_EQ(reader.blockSize(), 8u + 24 * 5);
  EXPECT_EQ(reader.depth(), 5);
  EXPECT_TRUE(reader.wait(0)) << "the join wakes a listener when the book holds entries";

  const std::vector<uint8_t> bytes = reader.bytes();
  const size_t H = 4 + 12 * 5;
  EXPECT_EQ(at<int32_t>(bytes, 0), 2);
  EXPECT_EQ(at<double>(bytes, 4), 250.5);
  EXPECT_EQ(at<int32_t>(bytes, 12), 10);
  EXPECT_EQ(at<double>(bytes, 16), 250.4);
  EXPECT_EQ(at<int32_t>(bytes, 24), 3);
  EXPECT_EQ(at<int32_t>(bytes, H), 3);
  EXPECT_EQ(at<double>(bytes, H + 4), 250.3);
  EXPECT_EQ(at<int32_t>(bytes, H + 12), 1);
  EXPECT_EQ(at<double>(bytes, H + 28), 250.1);
  EXPECT_EQ(at<int32_t>(bytes, H + 36), 7);
  EXPECT_EQ(reader.read(), kBook);

  std::vector<std::string> log = agent.log();
  const std::string& m = reader.listener().mutexName();
  const std::string& e = reader.listener().eventName();
  EXPECT_TRUE(inOrder(log, {"Quotes request: SBER TQBR, " + m + " / " + e, "Listener created: " + m + " / " + e,
                            "QuotesChannel created: 128, " + reader.mutexName() + " / " + reader.blockName()}));
  EXPECT_TRUE(agent.books.subscribed("TQBR", "SBER"));
  EXPECT_TRUE(messagesAfterStart().empty());
}

// Each OnQuote rewrites the sides that the terminal's result holds and wakes the
// listener; a side the result lacks keeps what the block held; an empty book is joined
// without a wake.
TEST_F(QuotesBook, RefreshesRewriteThePresentSides) {
  QuotesReader& reader = join();
  EXPECT_FALSE(reader.wait(0)) << "an empty book wakes nobody at the join";
  EXPECT_EQ(reader.read(), book({}, {}));

  update(kBids, kOffers);
  EXPECT_TRUE(reader.wait(5000));
  EXPECT_EQ(reader.read(), kBook);

  // No "bid": the bids stay; a new offer side is written.
  agent.books.setResult("TQBR", "SBER",
                        Value::table({{"offer", Value::array({Value::table({{"price", Value("251")},
                                                                           {"quantity", Value("4")}})})}}));
  EXPECT_TRUE(onQuote().ok);
  EXPECT_TRUE(reader.wait(5000));
  EXPECT_EQ(reader.read(), book({{251, 4}}, kBook.bids));

  // Neither side: nothing changes, and the listener is woken all the same.
  agent.books.setResult("TQBR", "SBER", Value::table({{"bid_count", Value("0")}}));
  EXPECT_TRUE(onQuote().ok);
  EXPECT_TRUE(reader.wait(5000));
  EXPECT_EQ(reader.read(), book({{251, 4}}, kBook.bids));

  // Sides that are not tables (the terminal's book without quotes) are written empty.
  agent.books.setResult("TQBR", "SBER", Value::table({{"bid", Value("")}, {"offer", Value("")}}));
  EXPECT_TRUE(onQuote().ok);
  EXPECT_EQ(reader.read(), book({}, {}));
  EXPECT_TRUE(messagesAfterStart().empty());
}

// The depth limit: a side deeper than MaxQuotesDepth is published empty (not cut) with
// a warning at each such refresh; a side of exactly the depth is published whole. With
// a depth of 0 the block is 8 bytes and any side with a level brings the warning.
TEST(QuotesDepth, DeeperSidesArePublishedEmptyWithAWarning) {
  auto levels = [](int n) {
    std::vector<Level> side;
    for (int i = 1; i <= n; ++i) side.push_back({100.0 + i, i});
    return side;
  };
  struct Case {
    int depth;
    int bids, offers;
    size_t offersRead, bidsRead;
    int warnings;
  };
  for (const Case& c : {Case{20, 21, 20, 20, 0, 1}, Case{20, 20, 21, 0, 20, 1}, Case{20, 21, 21, 0, 0, 2},
                        Case{0, 0, 0, 0, 0, 0}, Case{0, 1, 0, 0, 0, 1}}) {
    SCOPED_TRACE("depth " + std::to_string(c.depth) + ", bids " + std::to_string(c.bids) + ", offers " +
                 std::to_string(c.offers));
    HostedAgent agent(withDepth(c.depth));
    agent.start();
    client::AgentConnection frontEnd = agent.connect();
    agent.books.setBook("TQBR", "SBER", levels(c.bids), levels(c.offers));
    QuotesReader reader(frontEnd, "SBER", "TQBR");
    EXPECT_EQ(reader.blockSize(), uint32_t(8 + 24 * c.depth));
    QuotesSnapshot s = reader.read();
    ASSERT_EQ(s.offers.size(), c.offersRead);
    ASSERT_EQ(s.bids.size(), c.bidsRead);
    if (c.offersRead) {
      EXPECT_EQ(s.offers.front().price, 100.0 + c.offers);
    }
    if (c.bidsRead) {
      EXPECT_EQ(s.bids.back().quantity, 1);
    }
    agent.books.notify("TQBR", "SBER");  // the warning again at each refresh
    std::vector<sim::Message> messages = agent.messages();
    ASSERT_EQ(messages.size(), size_t(kStartMessages + 2 * c.warnings));
    for (size_t i = kStartMessages; i < messages.size(); ++i) {
      EXPECT_EQ(messages[i].text, agent.name() + ": превышена максимальная глубина стакана.");
      EXPECT_EQ(messages[i].icon, 2);
    }
    EXPECT_EQ(countStarting(agent.log(), "Message: превышена максимальная глубина стакана (2)"),
              size_t(2 * c.warnings));
    EXPECT_TRUE(agent.stop());
  }
}

// Sides of every length up to the depth are read whole, each in reverse: a short one, and
// one longer than Lua 5.1's C stack (8000 slots), whose levels are taken one at a time.
TEST(QuotesDepth, LongSidesAreReadWhole) {
  for (int n : {1, 20, 9000}) {
    SCOPED_TRACE("levels " + std::to_string(n));
    std::vector<Level> bids, offers;
    QuotesSnapshot expected;
    for (int i = 1; i <= n; ++i) {
      bids.push_back({100.0 + 0.25 * i, i});
      offers.push_back({5000.0 + 0.5 * i, 2 * i});
    }
    for (int i = n; i >= 1; --i) {
      expected.bids.push_back({100.0 + 0.25 * i, i});
      expected.offers.push_back({5000.0 + 0.5 * i, 2 * i});
    }
    HostedAgent agent(withDepth(n));
    agent.start();
    client::AgentConnection frontEnd = agent.connect();
    agent.books.setBook("TQBR", "SBER", bids, offers);
    QuotesReader reader(frontEnd, "SBER", "TQBR");
    EXPECT_EQ(reader.read(), expected);
    EXPECT_EQ(agent.messages().size(), kStartMessages);
    EXPECT_TRUE(agent.stop());
  }
}

// Results of the terminal's that are not books of the usual shape. Each case starts from
// the book kBook in the block; the result is read raw (no metamethods).
TEST_F(QuotesBook, ResultsOfOddShapes) {
  struct Case {
    const char* name;
    const char* source;  // Lua: returns getQuoteLevel2's result
    QuotesSnapshot read;
    bool woken;
    std::vector<std::string> messages;  // after the agent's name and ": "
  };
  const std::string wrongResult = "getQuoteLevel2 -> неверный тип результата.";
  const std::string wrongBookKey = "getQuoteLevel2 -> неверный тип поля таблицы стакана.";
  const std::string wrongQuoteKey = "getQuoteLevel2 -> неверный тип поля котировки.";
  const Case cases[] = {
      {"nil", "return nil", kBook, false, {wrongResult}},
      {"text", "return 'no book'", kBook, false, {wrongResult}},
      {"side_not_a_table", "return {bid = 5, offer = {{price = '1', quantity = '2'}}}", book({{1, 2}}, {}), true, {}},
      // A level that is not a table is not walked; its entry is published empty.
      {"level_not_a_table",
       "return {offer = {{price = 1, quantity = 2}, 'junk', {price = 3, quantity = 4}}}",
       book({{3, 4}, {0, 0}, {1, 2}}, kBook.bids), true, {}},
      // Numbers and numeric texts alike; other keys of a level and of the book ignored.
      {"numbers_and_texts",
       "return {bid_count = '1', [7] = 'x', bid = {{price = 99.5, quantity = '12', extra = true}}}",
       book(kBook.offers, {{99.5, 12}}), true, {}},
      // A field missing from a level leaves that part of its entry as the agent wrote it.
      {"missing_quantity", "return {offer = {{price = 300}, {price = 301}}}", book({{301, 10}, {300, 3}}, kBook.bids),
       true, {}},
      // Raw reads: the metatable's __index is never asked.
      {"metatables",
       "return setmetatable({offer = setmetatable({setmetatable({price = 5}, {__index = {quantity = 99}})},"
       " {__index = function() return {price = 77, quantity = 77} end})},"
       " {__index = {bid = {{price = 1, quantity = 1}}}})",
       book({{5, 10}}, kBook.bids), true, {}},
      // A key of another type ends the walk of its level, or of the whole book.
      {"level_key_of_another_type", "return {offer = {{[true] = 1}}}", book({{250.5, 10}}, kBook.bids), true,
       {wrongQuoteKey}},
      {"book_key_of_another_type", "return {[{}] = 1}", kBook, true, {wrongBookKey}},
  };
  QuotesReader& reader = join();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    update(kBids, kOffers);
    ASSERT_EQ(reader.read(), kBook);
    while (reader.wait(0)) {
    }
    agent.terminal.clearMessages();
    agent.books.setResultSource("TQBR", "SBER", c.source);
    sim::CallResult result = onQuote();
    EXPECT_TRUE(result.ok) << result.error;
    EXPECT_EQ(reader.wait(0), c.woken);
    EXPECT_EQ(reader.read(), c.read);
    std::vector<std::string> expected;
    for (const std::string& m : c.messages) expected.push_back(agent.name() + ": " + m);
    std::vector<std::string> shown;
    for (const sim::Message& m : agent.messages()) shown.push_back(m.text);
    EXPECT_EQ(shown, expected);
    for (const std::string& m : c.messages) EXPECT_TRUE(has(agent.log(), "QLua: " + m)) << m;
  }
}

// A Lua error of getQuoteLevel2 inside OnQuote is the callback's Lua error; nothing is
// left held: the front-end reads the block, the next refresh is written, the agent stops.
TEST_F(QuotesBook, TerminalErrorInOnQuoteIsTheCallbacksError) {
  agent.books.setBook("TQBR", "SBER", kBids, kOffers);
  QuotesReader& reader = join();
  ASSERT_TRUE(reader.wait(0));
  agent.books.setResultSource("TQBR", "SBER", "error('the book is gone')");
  sim::CallResult failed = onQuote();
  EXPECT_FALSE(failed.ok);
  EXPECT_NE(failed.error.find("the book is gone"), std::string::npos) << failed.error;
  EXPECT_FALSE(reader.wait(0));
  EXPECT_EQ(reader.read(100), kBook);
  update({{1, 1}}, {});
  EXPECT_EQ(reader.read(), book({}, {{1, 1}}));
  EXPECT_TRUE(agent.stop());
}

// One channel per security and class: a second request for the book joins the same
// channel, and its listener is woken at once when the book holds entries; the same code
// under another class is another book. One refresh wakes every listener of its book.
TEST_F(QuotesBook, ChannelsSharedPerSecurityAndClass) {
  agent.books.setBook("TQBR", "SBER", kBids, kOffers);
  agent.books.setBook("SMAL", "SBER", {{10, 1}}, {});
  QuotesReader& first = join();
  QuotesReader& second = join();
  QuotesReader& other = join("SBER", "SMAL");
  EXPECT_EQ(first.mutexName(), second.mutexName());
  EXPECT_EQ(first.blockName(), second.blockName());
  EXPECT_NE(first.mutexName(), other.mutexName());
  EXPECT_TRUE(first.wait(0));
  EXPECT_TRUE(second.wait(0));
  EXPECT_EQ(other.read(), book({}, {{10, 1}}));
  EXPECT_EQ(countStarting(agent.log(), "QuotesChannel created: "), 2u);
  EXPECT_EQ(agent.books.callCount("Subscribe_Level_II_Quotes"), 2u);
  while (other.wait(0)) {
  }

  update({{250.0, 2}}, kOffers);
  EXPECT_TRUE(first.wait(5000));
  EXPECT_TRUE(second.wait(5000));
  EXPECT_FALSE(other.wait(200));
  EXPECT_EQ(second.read(), book(kBook.offers, {{250.0, 2}}));
  EXPECT_EQ(other.read(), book({}, {{10, 1}}));
}

// OnQuote for a security without a book's channel asks the terminal nothing; wrong
// arguments are reported; codes given as numbers are taken as their texts.
TEST_F(QuotesBook, OnQuoteArguments) {
  QuotesReader& reader = join("1234", "TQBR");
  agent.books.clearCalls();
  EXPECT_TRUE(onQuote("GAZP").ok);
  EXPECT_EQ(agent.books.callCount("getQuoteLevel2"), 0u);

  for (std::initializer_list<Value> args : {std::initializer_list<Value>{Value("TQBR")},
                                            {Value("TQBR"), Value("SBER"), Value(1)},
                                            {Value("TQBR"), Value()},
                                            {Value::table({}), Value("SBER")}}) {
    sim::CallResult result = agent.script->call("OnQuote", args);
    EXPECT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.results, 0);
  }
  std::vector<std::string> shown = messagesAfterStart();
  ASSERT_EQ(shown.size(), 4u);
  for (const std::string& text : shown) EXPECT_EQ(text, agent.name() + ": OnQuote -> неверный тип входных параметров.");

  agent.books.setBook("TQBR", "1234", {{5, 5}}, {});
  sim::CallResult result = agent.script->call("OnQuote", {Value("TQBR"), Value(1234)});
  EXPECT_TRUE(result.ok) << result.error;
  EXPECT_TRUE(reader.wait(5000));
  EXPECT_EQ(reader.read(), book({}, {{5, 5}}));
  // A float as the code is Lua 5.1's text of it in every build: 1234, not 1234.0.
  agent.books.setBook("TQBR", "1234", {{6, 6}}, {});
  result = agent.script->call("OnQuote", {Value("TQBR"), Value(1234.0)});
  EXPECT_TRUE(result.ok) << result.error;
  EXPECT_TRUE(reader.wait(5000));
  EXPECT_EQ(reader.read(), book({}, {{6, 6}}));
}

// A front-end in another process holding the book's mutex: the terminal's refreshes
// never wait for it (each OnQuote returns at once, without an error, where it used to
// wait 4 seconds on the thread of the terminal's window), a join waits for it as long
// as the lock allows and is refused with the time-out, and the newest book is published
// as soon as the mutex is free, with no refresh after the last one of the hold.
TEST_F(QuotesBook, RefreshesNeverWaitForAFrontEndHoldingTheBook) {
  agent.books.setBook("TQBR", "SBER", kBids, kOffers);
  QuotesReader& reader = join();
  ASSERT_TRUE(reader.wait(5000));
  // Held until the join below has timed out inside the hold.
  const std::string refusedJoin = client::makeName();
  client::Handle refusedEvent(CreateEventA(nullptr, TRUE, FALSE, refusedJoin.c_str()));
  ASSERT_TRUE(refusedEvent);
  ChildProcess holder("tovask_front.exe",
                      {"hold", agent.name(), agent.folder(), "120", "--book", "SBER/TQBR", "--until", refusedJoin});
  ASSERT_TRUE(holder.waitForLine("holding")) << holder.output();
  for (int i = 1; i <= 3; ++i) update({{double(i), i}}, {{double(100 + i), i}});
  client::ListenerObjects late;
  const std::string timeout = agent.name() + ": превышено время ожидания доступа";
  client::Reply refused =
      frontEnd->request(Request::Quotes, {late.mutexName(), late.eventName(), "SBER", "TQBR"}, test::kPatienceMs, true);
  SetEvent(refusedEvent.get());
  EXPECT_EQ(refused.status, client::kStatusError);
  EXPECT_EQ(refused.fields().string(), timeout);

  ASSERT_EQ(holder.wait(), 0) << holder.output();
  ASSERT_TRUE(reader.wait(10000)) << "the newest book, published once the mutex was free";
  EXPECT_EQ(reader.read(), book({{103, 3}}, {{3, 3}}));
  update({{4, 4}}, {});
  ASSERT_TRUE(reader.wait(5000));
  EXPECT_EQ(reader.read(), book({}, {{4, 4}}));
  std::vector<std::string> log = agent.log();
  EXPECT_EQ(countStarting(log, "Channel lock timeout"), 1u);  // the join's alone
  EXPECT_TRUE(has(log, "ReplyError: " + timeout));
  EXPECT_TRUE(inOrder(log, {"Listener created: " + late.mutexName() + " / " + late.eventName(),
                            "Listener deleted: " + late.mutexName(), "ReplyError: " + timeout}));
  EXPECT_EQ(messagesAfterStart(), std::vector<std::string>{});
}

// A front-end that dies holding the book's mutex leaves it abandoned, which counts as
// taken: the book that waited is published then, and the refreshes after it publish at
// once, as do the other front-ends' reads.
TEST_F(QuotesBook, FrontEndThatDiesHoldingTheBook) {
  agent.books.setBook("TQBR", "SBER", kBids, kOffers);
  QuotesReader& reader = join();
  ASSERT_TRUE(reader.wait(5000));
  // It dies once the refresh below has found the book held.
  const std::string refreshed = client::makeName();
  client::Handle refreshedEvent(CreateEventA(nullptr, TRUE, FALSE, refreshed.c_str()));
  ASSERT_TRUE(refreshedEvent);
  ChildProcess holder("tovask_front.exe",
                      {"hold", agent.name(), agent.folder(), "120", "--book", "SBER/TQBR", "--die", "--until", refreshed});
  ASSERT_TRUE(holder.waitForLine("holding")) << holder.output();
  update({{7, 7}}, {{8, 8}});
  SetEvent(refreshedEvent.get());
  ASSERT_EQ(holder.wait(), 3) << holder.output();
  ASSERT_TRUE(reader.wait(10000));
  EXPECT_EQ(reader.read(), book({{8, 8}}, {{7, 7}}));
  update({{9, 9}}, {});
  ASSERT_TRUE(reader.wait(5000));
  EXPECT_EQ(reader.read(), book({}, {{9, 9}}));
  QuotesReader& again = join();
  EXPECT_TRUE(again.wait(0));
  EXPECT_EQ(countStarting(agent.log(), "Channel lock"), 0u);
}

// Joins that cannot be made are refused before anything is made: no channel, no
// subscription. A refused subscription is "Ошибка заказа данных"; a Lua error of the
// terminal's level II function is the error reply's text. The agent serves on.
TEST_F(QuotesBook, RefusedJoinsMakeNothing) {
  client::ListenerObjects valid;
  auto request = [&](const std::string& mutexName, const std::string& eventName, const std::string& sec) {
    return frontEnd->request(Request::Quotes, {mutexName, eventName, sec, "TQBR"}, 5000, true);
  };
  const std::string missing = client::makeName();
  client::Reply noEvent = request(valid.mutexName(), missing, "SBER");
  EXPECT_EQ(noEvent.status, client::kStatusError);
  EXPECT_EQ(noEvent.fields().string(), "Ошибка открытия event слушателя: " + missing);
  const client::Rendezvous& r = frontEnd->rendezvous();
  client::Reply own = request(r.commandMutex, valid.eventName(), "SBER");
  EXPECT_EQ(own.fields().string(), "Объект слушателя принадлежит агенту: " + r.commandMutex);
  EXPECT_EQ(agent.books.calls().size(), 0u) << "nothing was asked of the terminal";

  agent.books.refuseSubscription("TQBR", "GAZP", true);
  client::Reply refused = request(valid.mutexName(), valid.eventName(), "GAZP");
  EXPECT_EQ(refused.status, client::kStatusError);
  EXPECT_EQ(refused.fields().string(), "Ошибка заказа данных");
  agent.books.raiseInLevel2("level II is down");
  client::Reply raised = request(valid.mutexName(), valid.eventName(), "LKOH");
  EXPECT_EQ(raised.status, client::kStatusError);
  EXPECT_NE(raised.fields().string().find("level II is down"), std::string::npos);
  agent.books.raiseInLevel2("");
  EXPECT_EQ(agent.books.callCount("getQuoteLevel2"), 0u);

  std::vector<std::string> log = agent.log();
  EXPECT_TRUE(has(log, "ReplyError: Ошибка заказа данных"));
  EXPECT_EQ(countStarting(log, "QuotesChannel created: "), countStarting(log, "QuotesChannel deleted: "));
  EXPECT_EQ(countStarting(log, "Unsubscribe quotes"), 0u);

  agent.books.refuseSubscription("TQBR", "GAZP", false);
  agent.books.setBook("TQBR", "GAZP", kBids, kOffers);
  QuotesReader& reader = join("GAZP");
  EXPECT_EQ(reader.read(), kBook);
}

// MaxQuotesDepth that gives no block: the request is refused with a clear text and the
// log's error line; no listener is made and the agent serves on.
TEST(QuotesDepth, DepthsThatGiveNoBlockAreRefused) {
  struct Case {
    int depth;
    const char* reply;
  };
  for (const Case& c : {Case{-1, "стаканы отключены: MaxQuotesDepth меньше 0"},
                        Case{100000000, "стаканы отключены: MaxQuotesDepth слишком велик"}}) {
    HostedAgent agent(withDepth(c.depth));
    agent.start();
    client::AgentConnection frontEnd = agent.connect();
    client::ListenerObjects listener;
    client::Reply reply =
        frontEnd.request(Request::Quotes, {listener.mutexName(), listener.eventName(), "SBER", "TQBR"}, 5000, true);
    EXPECT_EQ(reply.status, client::kStatusError);
    EXPECT_EQ(reply.fields().string(), c.reply);
    std::vector<std::string> log = agent.log();
    EXPECT_TRUE(has(log, std::string("ReplyError: ") + c.reply));
    EXPECT_EQ(countStarting(log, "Listener created"), 0u);
    EXPECT_EQ(agent.books.calls().size(), 0u);
    frontEnd.ping();
    EXPECT_TRUE(agent.stop());
  }
}

// The tick renews a subscription that the terminal lost; one that cannot be renewed is
// logged, and the book keeps serving.
TEST_F(QuotesBook, LostSubscriptionRenewedOnTheTick) {
  QuotesReader& reader = join();
  ASSERT_TRUE(agent.books.subscribed("TQBR", "SBER"));
  agent.books.loseSubscription("TQBR", "SBER");
  EXPECT_TRUE(agent.waitForLogLine("Quotes resubscribed: SBER TQBR"));
  EXPECT_TRUE(agent.books.subscribed("TQBR", "SBER"));

  agent.books.refuseSubscription("TQBR", "SBER", true);
  agent.books.loseSubscription("TQBR", "SBER");
  EXPECT_TRUE(agent.waitForLogLine("Resubscribe quotes for SBER TQBR failed"));
  agent.books.raiseInLevel2("no connection");
  EXPECT_TRUE(agent.waitForLogLinesStarting("Resubscribe quotes for SBER TQBR failed: Lua error: "));
  agent.books.raiseInLevel2("");
  update(kBids, kOffers);
  EXPECT_TRUE(reader.wait(5000));
  EXPECT_EQ(reader.read(), kBook);
  EXPECT_EQ(countStarting(agent.log(), "QuotesChannel deleted"), 0u);
}

// A channel whose last listener has gone is unlinked at a tick and deleted at the next:
// it unsubscribes, and OnQuote for its security asks the terminal nothing any more. A
// new request makes a new channel.
TEST_F(QuotesBook, ChannelDroppedWithItsLastListener) {
  QuotesReader& first = join();
  QuotesReader& second = join();
  const std::string channelMutex = first.mutexName();
  first.leave();
  ASSERT_TRUE(agent.waitForLogLine("Listener deleted: " + first.listener().mutexName()));
  frontEnd->ping();  // answered once the tick that deleted the listener is over
  EXPECT_FALSE(has(agent.log(), "QuotesChannel deleted: " + channelMutex));
  update(kBids, kOffers);
  EXPECT_EQ(second.read(), kBook);

  second.leave();
  ASSERT_TRUE(agent.waitForLogLines(
      {"QuotesChannel deleted: " + channelMutex, "Listener deleted: " + second.listener().mutexName()}));
  std::vector<std::string> log = agent.log();
  EXPECT_TRUE(inOrder(log, {"Listener gone: " + second.listener().mutexName() + ", released",
                            "Unsubscribe quotes: SBER TQBR", "QuotesChannel deleted: " + channelMutex}));
  EXPECT_TRUE(has(log, "Listener deleted: " + second.listener().mutexName()));
  EXPECT_FALSE(agent.books.subscribed("TQBR", "SBER"));
  EXPECT_EQ(agent.books.callCount("Unsubscribe_Level_II_Quotes"), 1u);
  agent.books.clearCalls();
  EXPECT_TRUE(onQuote().ok);
  EXPECT_EQ(agent.books.callCount("getQuoteLevel2"), 0u);

  QuotesReader& again = join();
  EXPECT_NE(again.mutexName(), channelMutex);
  EXPECT_TRUE(again.wait(0));
  EXPECT_EQ(again.read(), kBook);
}

// The stop retires every book's channel: each unsubscribes and is deleted with its
// listeners before the log closes; OnQuote after the stop does nothing.
TEST_F(QuotesBook, ChannelsEndAtTheStop) {
  QuotesReader& sber = join();
  QuotesReader& gazp = join("GAZP");
  EXPECT_TRUE(agent.stop());
  std::vector<std::string> log = agent.log();
  EXPECT_TRUE(inOrder(log, {"main stopped", "Unsubscribe quotes: SBER TQBR", "QuotesChannel deleted: " + sber.mutexName(),
                            "Unsubscribe quotes: GAZP TQBR", "QuotesChannel deleted: " + gazp.mutexName(),
                            "Listener deleted: " + sber.listener().mutexName(), "*** Log closed"}));
  EXPECT_FALSE(agent.books.subscribed("TQBR", "SBER"));
  EXPECT_FALSE(agent.books.subscribed("TQBR", "GAZP"));
  agent.books.clearCalls();
  sim::CallResult result = agent.script->call("OnQuote", {Value("TQBR"), Value("SBER")});
  EXPECT_TRUE(result.ok) << result.error;
  EXPECT_EQ(agent.books.calls().size(), 0u);
  EXPECT_EQ(agent.messages().size(), kStartMessages + 1);  // the start's, stopped
}

// Below 6.15.1.17 no level II function is called, from the join to the deletion, while
// the books still come from getQuoteLevel2.
TEST(QuotesOldTerminal, NoLevel2CallsBelow6_15_1_17) {
  for (const char* version : {"6.15.1.16", "6.14.0.0"}) {
    SCOPED_TRACE(version);
    HostedAgent agent(withDepth(5, version));
    agent.start();
    client::AgentConnection frontEnd = agent.connect();
    agent.books.setBook("TQBR", "SBER", kBids, kOffers);
    std::optional<QuotesReader> reader(std::in_place, frontEnd, "SBER", "TQBR");
    EXPECT_EQ(reader->read(), kBook);
    agent.books.update("TQBR", "SBER", {{1, 1}}, {});
    EXPECT_EQ(reader->read(), book({}, {{1, 1}}));
    const std::string channelMutex = reader->mutexName();
    reader.reset();
    ASSERT_TRUE(agent.waitForLogLine("QuotesChannel deleted: " + channelMutex));
    std::vector<std::string> calls = agent.books.calls();
    EXPECT_EQ(calls, std::vector<std::string>(2, "getQuoteLevel2 TQBR SBER"));
    EXPECT_EQ(countStarting(agent.log(), "Unsubscribe quotes"), 0u);
    EXPECT_TRUE(agent.stop());
  }
}

// The terminal refreshes a book without pause while front-ends in other processes come
// and go, some dying with their listener mutex held; then none is left, so that the
// channel is unlinked and deleted by the ticks while refreshes go on; then a new one
// comes. Every refresh succeeds, every front-end reads whole books only, and the channel
// made anew holds the latest book.
TEST(QuotesUnderChurn, RefreshesWhileFrontEndsComeAndGo) {
  HostedAgent agent(withDepth(20));
  agent.start();
  auto refresh = [&](int64_t n) {
    QuotesSnapshot s = client::sequenceBook(n, 20);
    std::vector<Level> bids, offers;
    for (auto e = s.bids.rbegin(); e != s.bids.rend(); ++e) bids.push_back({e->price, e->quantity});
    for (auto e = s.offers.rbegin(); e != s.offers.rend(); ++e) offers.push_back({e->price, e->quantity});
    agent.books.setBook("TQBR", "SBER", bids, offers);
    std::vector<sim::CallResult> results = agent.books.notify("TQBR", "SBER");
    return results.size() == 1 && results[0].ok;
  };
  int64_t n = 0;
  int failures = 0;
  auto refreshFor = [&](DWORD ms) {
    const ULONGLONG end = GetTickCount64() + ms;
    while (GetTickCount64() < end) {
      if (!refresh(++n)) ++failures;
      Sleep(1);
    }
  };
  ASSERT_TRUE(refresh(++n));

  std::atomic<bool> churning{true}, finished{false};
  std::atomic<size_t> ended{0};
  std::vector<int> exits;
  std::vector<std::string> problems;
  std::thread frontEnds([&] {
    for (int i = 0; churning; ++i) {
      std::vector<std::string> args = {"book", agent.name(), agent.folder(), "SBER", "TQBR", "--count", "3", "--check"};
      if (i % 3 == 2) args.push_back("--die");
      ChildProcess frontEnd("tovask_front.exe", args);
      exits.push_back(frontEnd.wait());
      ++ended;
      for (const std::string& line : frontEnd.lines())
        if (line.rfind("check", 0) == 0 && line.rfind("check ok", 0) != 0) problems.push_back(line);
    }
    finished = true;
  });
  // Seven seconds of churn, and at least three front-ends, one of them dying, however
  // slowly Wine starts them.
  refreshFor(7000);
  while (ended < 3) refreshFor(50);
  churning = false;
  while (!finished) refreshFor(50);  // the last front-end waits for its snapshots
  frontEnds.join();
  const size_t createdBefore = countStarting(agent.log(), "QuotesChannel created: ");
  // Nobody listens now: the channel is unlinked at a tick and deleted at the next one.
  const ULONGLONG quiet = GetTickCount64() + test::kPatienceMs;
  while (countStarting(agent.log(), "QuotesChannel deleted: ") < createdBefore && GetTickCount64() < quiet)
    refreshFor(200);
  EXPECT_EQ(countStarting(agent.log(), "QuotesChannel deleted: "), createdBefore);
  refreshFor(300);

  client::AgentConnection frontEnd = agent.connect();
  QuotesReader reader(frontEnd, "SBER", "TQBR");
  EXPECT_EQ(reader.read(), client::sequenceBook(n, 20));
  ASSERT_TRUE(refresh(++n));
  EXPECT_TRUE(reader.wait(5000));
  EXPECT_EQ(reader.read(), client::sequenceBook(n, 20));

  EXPECT_EQ(failures, 0);
  EXPECT_GE(exits.size(), 3u);
  for (size_t i = 0; i < exits.size(); ++i) EXPECT_EQ(exits[i], i % 3 == 2 ? 3 : 0) << i;
  EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
  EXPECT_GE(createdBefore, 1u);
  EXPECT_EQ(countStarting(agent.log(), "OnQuote: unexpected failure"), 0u);
  EXPECT_EQ(agent.messages().size(), kStartMessages);  // only the start's
  EXPECT_TRUE(agent.stop());
}

// An OnQuote in flight, inside the terminal's getQuoteLevel2, while its book loses its
// last front-end: no tick deletes what a callback may stand on while the callback is
// inside. The next tick waits for it to leave before anything else (the dispatcher
// waits with it: a request meanwhile gets no reply); without that wait the channel
// would be unlinked at that tick and deleted at the one after, under the callback. The
// callback ends as on any channel, and the channel is swept and deleted after it.
TEST(QuotesInFlight, ChannelIsNotDeletedUnderARefresh) {
  HostedAgent agent(withDepth(5));
  agent.start();
  agent.books.setBook("TQBR", "SBER", kBids, kOffers);
  std::atomic<bool> joined{false};
  bool deletedWhileHeld = false, dispatcherWaited = false;
  std::thread frontEnd([&] {
    client::AgentConnection connection = agent.connect();
    {
      QuotesReader reader(connection, "SBER", "TQBR");
      joined = true;
      if (!agent.books.waitBookHeld(15000)) return;
      reader.leave();
    }
    // Until a tick comes: either the channel is deleted under the callback, or the tick
    // waits for it, and the dispatcher stops answering.
    test::eventually(
        [&] {
          if (countStarting(agent.log(), "QuotesChannel deleted: ") > 0) return deletedWhileHeld = true;
          try {
            connection.ping(1000);
          } catch (const client::ClientError&) {
            dispatcherWaited = true;
          }
          return dispatcherWaited;
        },
        30000);
    agent.books.releaseBook();
  });
  while (!joined) Sleep(1);
  agent.books.holdNextBook("TQBR", "SBER");
  std::vector<sim::CallResult> results = agent.books.notify("TQBR", "SBER");  // held inside until released
  frontEnd.join();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].ok) << results[0].error;
  EXPECT_FALSE(deletedWhileHeld);
  EXPECT_TRUE(dispatcherWaited);
  EXPECT_TRUE(agent.waitForLogLine("Unsubscribe quotes: SBER TQBR", 25000));
  EXPECT_EQ(countStarting(agent.log(), "Channel lock"), 0u);
  EXPECT_TRUE(agent.stop());
}

// tovask_front book in another process follows the book: the present book at once,
// then one snapshot per change.
TEST_F(QuotesBook, FrontEndProcessFollowsTheBook) {
  agent.books.setBook("TQBR", "SBER", kBids, kOffers);
  ChildProcess book("tovask_front.exe",
                    {"book", agent.name(), agent.folder(), "SBER", "TQBR", "--count", "3", "--seconds", "60"});
  ASSERT_TRUE(book.waitForLine("joined ")) << book.output();
  EXPECT_TRUE(book.waitForLine("depth 5", 0));
  ASSERT_TRUE(book.waitForLine("snapshot 1 offers(2) 250.5x10 250.4x3 bids(3) 250.3x1 250.2x5 250.1x7"))
      << book.output();
  update({{99, 1}}, {{101, 2}});
  ASSERT_TRUE(book.waitForLine("snapshot 2 offers(1) 101x2 bids(1) 99x1")) << book.output();
  update({}, {});
  EXPECT_EQ(book.wait(), 0) << book.output();
  EXPECT_TRUE(book.waitForLine("snapshot 3 offers(0) bids(0)", 0)) << book.output();
  EXPECT_TRUE(book.waitForLine("snapshots 3", 0)) << book.output();
}

}  // namespace
}  // namespace tovask::e2e
