// The lists as the front-end receives them: securities, client codes with trading
// accounts, and the all-trades history, batch by batch through each transfer's own
// block; the batch boundaries, the agent's refusals and give-ups, several transfers at
// once, and the stop during a transfer, with front-ends in other processes where the
// behaviour crosses processes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include "client/lists.h"
#include "tests/e2e/agent_fixture.h"

namespace tovask::e2e {
namespace {

using client::ListTransfer;
using client::Request;
using sim::Value;
using test::ChildProcess;

struct Buffers {
  int32_t securities = 65536;
  int32_t accounts = 16384;
  int32_t history = 65536;
};

AgentOptions listAgent(Buffers buffers = {}, std::string version = "8.11.0.66", bool classList = true) {
  AgentOptions options;
  options.version = std::move(version);
  options.settings = {{"CommandBuffer", Value(4096)},
                      {"DealsQueueDepth", Value(64)},
                      {"SecListBuffer", Value(buffers.securities)},
                      {"AccListBuffer", Value(buffers.accounts)},
                      {"HistoryBuffer", Value(buffers.history)}};
  if (classList) options.settings.push_back({"CList", Value::array({Value("TQBR"), Value("SPBFUT")})});
  return options;
}

Value security(Value code, Value name, const char* classCode, const char* className, Value step = Value(0.01)) {
  Value row = Value::table({{"class_code", Value(classCode)}, {"class_name", Value(className)}});
  row.set("code", std::move(code));
  if (name.kind() != Value::Kind::Nil) row.set("name", std::move(name));
  if (step.kind() != Value::Kind::Nil) row.set("min_price_step", std::move(step));
  return row;
}

// A security of a 33-byte record: code "Cnn", name "N", class "TQBR", class name "A".
Value small(int i) {
  char code[8];
  std::snprintf(code, sizeof code, "C%02d", i);
  return security(Value(code), Value("N"), "TQBR", "A");
}
constexpr uint32_t kSmallRecord = 33;

// The bytes of records, as the agent should write them.
struct Bytes {
  std::vector<uint8_t> b;
  Bytes& s(const std::string& text) {
    int32_t length = int32_t(text.size());
    append(&length, 4);
    append(text.data(), text.size());
    return *this;
  }
  Bytes& d(double value) {
    append(&value, 8);
    return *this;
  }
  void append(const void* p, size_t n) { b.insert(b.end(), (const uint8_t*)p, (const uint8_t*)p + n); }
};

// What one transfer gave the front-end.
struct Received {
  int32_t rows = 0;
  std::vector<int32_t> counts;              // records per batch
  std::vector<std::vector<uint8_t>> bytes;  // each batch's bytes after its header
};

Received receive(client::AgentConnection& frontEnd, Request list) {
  ListTransfer transfer(frontEnd, list, test::kPatienceMs);
  Received r;
  r.rows = transfer.rows();
  ListTransfer::Batch batch;
  while (transfer.next(batch)) {
    r.counts.push_back(batch.count);
    r.bytes.emplace_back(batch.data, batch.data + batch.size);
  }
  return r;
}

template <class Record, class Decode>
std::vector<Record> decodeAll(const Received& r, Decode decode) {
  std::vector<Record> all;
  for (size_t i = 0; i < r.counts.size(); ++i) {
    std::vector<Record> some = decode(r.bytes[i].data(), uint32_t(r.bytes[i].size()), r.counts[i]);
    all.insert(all.end(), some.begin(), some.end());
  }
  return all;
}

std::vector<std::string> codes(const Received& r) {
  std::vector<std::string> out;
  for (const client::Security& s : decodeAll<client::Security>(r, client::decodeSecurities)) out.push_back(s.code);
  return out;
}

std::vector<std::string> linesStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& line : lines)
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  return out;
}

// Every pooled thread went back with its stack as it found it.
void expectStacksLeftAsFound(const HostedAgent& agent) {
  std::vector<std::string> released = linesStartingWith(agent.log(), "Thread ");
  EXPECT_FALSE(released.empty());
  for (const std::string& line : released) EXPECT_EQ(line.substr(line.size() - 17), " released, stck 0") << line;
}

std::vector<std::string> fileLines(const std::string& path) { return test::readLines(path); }

// ---- securities ----

TEST(Securities, RecordsByteForByteWithTheClassList) {
  HostedAgent agent(listAgent());
  agent.tables.setRows("securities",
                       {security(Value("SBER"), Value("Сбербанк"), "TQBR", "Акции", Value(0.01)),
                        security(Value("GAZP"), Value("Газпром"), "EQOB", "Облигации"),  // a class not in CList
                        security(Value(1234), Value(), "TQBR", "A", Value("0.5")),       // a number code, no name
                        // Numbers as Lua 5.1 writes them in every build; an integer step.
                        security(Value(56.0), Value(7.5), "TQBR", "B", Value(1)),
                        security(Value("RIH7"), Value("RTS-3.27"), "SPBFUT", "Фьючерсы", Value()),  // no step
                        security(Value("X"), Value("x"), "tqbr", "a")});  // CList compares case and all
  agent.start();
  client::AgentConnection frontEnd = agent.connect();
  Received r = receive(frontEnd, Request::Securities);

  EXPECT_EQ(r.rows, 6);
  ASSERT_EQ(r.counts, std::vector<int32_t>{4});
  Bytes expected;
  expected.s("SBER").s("Сбербанк").s("TQBR").s("Акции").d(0.01);
  expected.s("1234").s("").s("TQBR").s("A").d(0.5);
  expected.s("56").s("7.5").s("TQBR").s("B").d(1);
  expected.s("RIH7").s("RTS-3.27").s("SPBFUT").s("Фьючерсы").d(0);
  ASSERT_GE(r.bytes[0].size(), expected.b.size());
  EXPECT_EQ(std::vector<uint8_t>(r.bytes[0].begin(), r.bytes[0].begin() + expected.b.size()), expected.b);

  ASSERT_TRUE(agent.waitForLogLine("SecChannel started, securities size: 6"));
  std::vector<std::string> created = linesStartingWith(agent.log(), "SecChannel created: ");
  ASSERT_EQ(created.size(), 1u);
  // "SecChannel created: 65536, <block> / <request event> / <reply event>"
  const std::string block = created[0].substr(27, 36);
  EXPECT_EQ(created[0].substr(0, 27), "SecChannel created: 65536, ");
  EXPECT_EQ(created[0].size(), 27u + 36 + 3 + 36 + 3 + 36);
  ASSERT_TRUE(agent.waitForLogLine("SecChannel deleted: " + block));
  EXPECT_TRUE(inOrder(agent.log(), {"Securities request", created[0], "SecChannel started, securities size: 6",
                                    "SecChannel deleted: " + block}));
  expectStacksLeftAsFound(agent);
  EXPECT_EQ(agent.messages().size(), kStartMessages);  // the start's only
  agent.stop();
}

// From 6.9 the price step is the row's min_price_step; before it, getParamEx's
// SEC_PRICE_STEP.
TEST(Securities, PriceStepByTerminalVersion) {
  struct Case {
    const char* version;
    double step;
    size_t paramCalls;
  };
  for (Case c : {Case{"6.9.0.0", 0.01, 0}, Case{"6.8.5.12", 0.05, 1}, Case{"8.11.0.66", 0.01, 0}}) {
    HostedAgent agent(listAgent({}, c.version));
    agent.tables.setRows("securities", {security(Value("SBER"), Value("S"), "TQBR", "A", Value(0.01))});
    agent.tables.setParam("TQBR", "SBER", "SEC_PRICE_STEP", Value("0.050000"));
    agent.start();
    client::AgentConnection frontEnd = agent.connect();
    std::vector<client::Security> list = client::fetchSecurities(frontEnd);
    ASSERT_EQ(list.size(), 1u) << c.version;
    EXPECT_EQ(list[0].priceStep, c.step) << c.version;
    EXPECT_EQ(agent.tables.paramCalls(), c.paramCalls) << c.version;
    agent.stop();
  }
}

TEST(Securities, EmptyClassListSendsTheRowCountAndNoRecords) {
  HostedAgent agent(listAgent({}, "8.11.0.66", false));
  agent.tables.setRows("securities", {small(0), small(1)});
  agent.start();
  client::AgentConnection frontEnd = agent.connect();
  Received r = receive(frontEnd, Request::Securities);
  EXPECT_EQ(r.rows, 2);
  EXPECT_TRUE(r.counts.empty());
  agent.stop();
}

// ---- batches ----

// Rows go into a batch while their records fit; a row that does not fit into what is
// left of a non-empty batch opens the next one. Nothing is lost or sent twice.
TEST(Batches, BoundariesByBlockSize) {
  struct Case {
    int32_t block;
    std::vector<int32_t> counts;
  };
  const Case cases[] = {
      {int32_t(4 + 3 * kSmallRecord), {3, 3, 1}},            // filled exactly
      {int32_t(4 + 2 * kSmallRecord + 32), {2, 2, 2, 1}},    // 32 bytes left: the next row waits
      {int32_t(4 + kSmallRecord), {1, 1, 1, 1, 1, 1, 1}},    // one a batch
  };
  std::vector<std::string> all;
  for (int i = 0; i < 7; ++i) all.push_back("C0" + std::to_string(i));
  for (const Case& c : cases) {
    Buffers buffers;
    buffers.securities = c.block;
    HostedAgent agent(listAgent(buffers));
    agent.tables.fill("securities", 7, [](size_t i) { return small(int(i)); });
    agent.start();
    client::AgentConnection frontEnd = agent.connect();
    Received r = receive(frontEnd, Request::Securities);
    EXPECT_EQ(r.rows, 7);
    EXPECT_EQ(r.counts, c.counts) << c.block;
    EXPECT_EQ(codes(r), all) << c.block;
    agent.stop();
  }
}

// A row whose record cannot fit even into an empty block ends the transfer after the
// batches already sent, with the terminal message and the last message at once.
TEST(Batches, RowTooLargeForAnEmptyBlock) {
  Buffers buffers;
  buffers.securities = int32_t(4 + 3 * kSmallRecord);
  HostedAgent agent(listAgent(buffers));
  agent.tables.setRows("securities", {small(0), small(1), small(2), small(3),
                                      security(Value("BIG"), Value(std::string(100, 'n')), "TQBR", "A"), small(5)});
  agent.start();
  client::AgentConnection frontEnd = agent.connect();
  Received r = receive(frontEnd, Request::Securities);
  EXPECT_EQ(r.counts, (std::vector<int32_t>{3, 1}));
  EXPECT_EQ(codes(r), (std::vector<std::string>{"C00", "C01", "C02", "C03"}));
  ASSERT_TRUE(agent.waitForMessage(agent.name() + ": недостаточный размер буфера."));
  std::vector<sim::Message> messages = agent.messages();
  ASSERT_EQ(messages.size(), kStartMessages + 1);
  EXPECT_EQ(messages[kStartMessages].text, agent.name() + ": недостаточный размер буфера.");
  EXPECT_FALSE(messages[kStartMessages].onTerminalThread);  // shown by the worker
  EXPECT_TRUE(agent.waitForLogLine("Message: недостаточный размер буфера (3)"));
  agent.stop();
}

// A row that is not a table ends its batch with the wrong-type message; the next batch
// asks for it again, and an empty batch ends the transfer.
TEST(Batches, RowThatIsNotATableIsAskedForAgain) {
  HostedAgent agent(listAgent());
  agent.tables.setRows("securities", {small(0), small(1), Value("not a row"), small(3)});
  agent.start();
  client::AgentConnection frontEnd = agent.connect();
  Received r = receive(frontEnd, Request::Securities);
  EXPECT_EQ(r.counts, std::vector<int32_t>{2});
  std::vector<sim::Message> messages = agent.messages();
  ASSERT_EQ(messages.size(), kStartMessages + 2);
  for (size_t i : {kStartMessages, kStartMessages + 1})
    EXPECT_EQ(messages[i].text, agent.name() + ": getItem -> неверный тип результата.");
  EXPECT_EQ(agent.tables.itemCalls(), 4u);  // rows 0, 1, then row 2 twice
  agent.stop();
}

// ---- accounts ----

TEST(Accounts, ClientCodesTimesTradingAccounts) {
  struct Case {
    const char* what;
    std::vector<Value> clientCodes;
    std::optional<Value> count;  // what getNumberOf("client_codes") answers instead
    std::vector<std::string> expected;  // client code and account of each record
    size_t wrongTypes;  // messages after the start's
  };
  const Case cases[] = {
      {"three codes", {Value("C1"), Value("C2"), Value("C3")}, std::nullopt,
       {"C1 A1", "C2 A1", "C3 A1", "C1 12345", "C2 12345", "C3 12345"}, 0},
      {"no codes", {}, std::nullopt, {" A1", " 12345"}, 0},
      {"a code that is not a text", {Value("C1"), Value::table({})}, std::nullopt,
       {"C1 A1", "{err} A1", "C1 12345", "{err} 12345"}, 0},
      {"a count that is not a number", {Value("C1")}, Value("many"), {" A1", " 12345"}, 1},
      // A number is its text, as Lua 5.1 writes it in every build.
      {"codes given as numbers", {Value(123), Value(123.0), Value(7.5)}, std::nullopt,
       {"123 A1", "123 A1", "7.5 A1", "123 12345", "123 12345", "7.5 12345"}, 0},
      {"a count given as a float", {Value("C1"), Value("C2")}, Value(2.0),
       {"C1 A1", "C2 A1", "C1 12345", "C2 12345"}, 0},
  };
  for (const Case& c : cases) {
    HostedAgent agent(listAgent());
    agent.tables.setRows("trade_accounts",
                         {Value::table({{"trdaccid", Value("A1")}, {"class_codes", Value("|TQBR|EQOB|")}}),
                          Value::table({{"trdaccid", Value(12345.0)}, {"class_codes", Value("|SPBFUT|")}})});
    agent.tables.setRows("client_codes", c.clientCodes);
    if (c.count) agent.tables.setCount("client_codes", *c.count);
    agent.start();
    client::AgentConnection frontEnd = agent.connect();
    Received r = receive(frontEnd, Request::Accounts);
    EXPECT_EQ(r.rows, 2) << c.what;
    std::vector<std::string> got;
    for (const client::Account& a : decodeAll<client::Account>(r, client::decodeAccounts)) {
      got.push_back(a.clientCode + " " + a.tradingAccount);
      EXPECT_EQ(a.classCodes, a.tradingAccount == "A1" ? "|TQBR|EQOB|" : "|SPBFUT|") << c.what;
    }
    EXPECT_EQ(got, c.expected) << c.what;
    std::vector<sim::Message> messages = agent.messages();
    EXPECT_EQ(messages.size(), kStartMessages + c.wrongTypes) << c.what;
    if (c.wrongTypes && messages.size() == kStartMessages + 1) {
      EXPECT_EQ(messages[kStartMessages].text, agent.name() + ": getNumberOf -> неверный тип результата.");
    }
    if (!c.count) {
      EXPECT_TRUE(agent.waitForLogLine("Client code count: " + std::to_string(c.clientCodes.size()))) << c.what;
    }
    agent.stop();
  }
}

// ---- history ----

TEST(History, RecordsOfTheDealsStreamLayout) {
  HostedAgent agent(listAgent());
  Value noDate = allTradeRow("NODATE", 4, 1.5, 3, 3);
  noDate.set("datetime", Value());
  agent.tables.setRows("all_trades", {allTradeRow("ABCDEFGHIJKLMNOPQRSTUVWXYZ1234", 5000000123.75, 250.5, 17, 2),
                                      allTradeRow("B", 2, 10, 1, 1), allTradeRow("C", 3, 10, 1, 0), noDate});
  agent.start();
  client::AgentConnection frontEnd = agent.connect();
  Received r = receive(frontEnd, Request::History);
  EXPECT_EQ(r.rows, 4);
  ASSERT_EQ(r.counts, std::vector<int32_t>{4});
  const uint8_t* first = r.bytes[0].data();
  int32_t length;
  std::memcpy(&length, first, 4);
  EXPECT_EQ(length, 28);  // 30 bytes cut to 28
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(first + 4), 28), "ABCDEFGHIJKLMNOPQRSTUVWXYZ12");
  std::vector<client::AllTrade> trades = client::decodeHistory(r.bytes[0].data(), uint32_t(r.bytes[0].size()), 4);
  EXPECT_EQ(trades[0].classCode, "TQBR");
  EXPECT_EQ(trades[0].tradeNum, 5000000123LL);
  EXPECT_EQ(trades[0].price, 250.5);
  EXPECT_EQ(trades[0].qty, 17);
  EXPECT_EQ(trades[0].datetime.year, 2026);
  EXPECT_EQ(trades[0].datetime.millisecond, 250);
  EXPECT_EQ(trades[0].direction, 1);  // flags 2
  EXPECT_EQ(trades[1].direction, 2);  // flags 1
  EXPECT_EQ(trades[2].direction, 0);  // flags 0
  EXPECT_EQ(trades[3].direction, 0);  // flags 3
  EXPECT_EQ(trades[3].secCode, "NODATE");
  EXPECT_EQ(trades[3].tradeNum, 4);
  std::vector<sim::Message> messages = agent.messages();
  ASSERT_EQ(messages.size(), kStartMessages + 1);
  EXPECT_EQ(messages[kStartMessages].text, agent.name() + ": * -> неверный тип даты и времени.");
  agent.stop();
}

// A trade numbered 0 stops the transfer after the batches already sent and the current
// one; a block that cannot hold one record gives the row count and the end.
TEST(History, TradeNumberZeroAndABlockTooSmallForARecord) {
  {
    Buffers buffers;
    buffers.history = 4 + 2 * 120;
    HostedAgent agent(listAgent(buffers));
    agent.tables.setRows("all_trades", {allTradeRow("A", 1, 1, 1), allTradeRow("B", 2, 1, 1), allTradeRow("C", 3, 1, 1),
                                        allTradeRow("Z", 0, 1, 1), allTradeRow("E", 5, 1, 1)});
    agent.start();
    client::AgentConnection frontEnd = agent.connect();
    Received r = receive(frontEnd, Request::History);
    EXPECT_EQ(r.counts, (std::vector<int32_t>{2, 1}));
    ASSERT_TRUE(agent.terminal.waitForMessage([](const sim::Message& m) { return m.icon == 2; }, test::kPatienceMs));
    EXPECT_EQ(agent.messages().back().text, agent.name() + ": передача остановлена.");
    agent.stop();
  }
  {
    Buffers buffers;
    buffers.history = 123;
    HostedAgent agent(listAgent(buffers));
    agent.tables.setRows("all_trades", {allTradeRow("A", 1, 1, 1), allTradeRow("B", 2, 1, 1)});
    agent.start();
    client::AgentConnection frontEnd = agent.connect();
    Received r = receive(frontEnd, Request::History);
    EXPECT_EQ(r.rows, 2);
    EXPECT_TRUE(r.counts.empty());
    ASSERT_TRUE(agent.terminal.waitForMessage([](const sim::Message& m) { return m.icon == 3; }, test::kPatienceMs));
    EXPECT_EQ(agent.messages().back().text, agent.name() + ": недостаточный размер буфера.");
    agent.stop();
  }
}

// ---- rows with a metatable ----

// The terminal's rows have no metatable; one that has is read raw, field by field, and
// gives what the same row without it gives: what __index offers is never taken.
TEST(Rows, RowsWithAMetatableAreReadRaw) {
  HostedAgent agent(listAgent());
  agent.tables.setRows("securities", {security(Value("M1"), Value(), "TQBR", "A", Value(0.5)),
                                      security(Value(77), Value("Имя"), "SPBFUT", "Фьючерсы", Value("0.25"))});
  Value trade = allTradeRow("SBER", 7, 101.5, 3, 2);
  trade.set("qty", Value());
  Value noDate = allTradeRow("GAZP", 8, 1, 1, 1);
  noDate.set("datetime", Value("not a table"));
  agent.tables.setRows("all_trades", {trade, noDate});
  agent.tables.setRows("trade_accounts", {Value::table({{"class_codes", Value("|TQBR|")}}),
                                          Value::table({{"trdaccid", Value(12)}, {"class_codes", Value("|SPBFUT|")}})});
  agent.start();
  client::AgentConnection frontEnd = agent.connect();

  auto receiveAll = [&] {
    std::vector<Received> all;
    for (Request list : {Request::Securities, Request::History, Request::Accounts}) all.push_back(receive(frontEnd, list));
    return all;
  };
  const std::vector<Received> plain = receiveAll();
  const Value index = Value::table({{"name", Value("from __index")},
                                    {"qty", Value(99)},
                                    {"trdaccid", Value("from __index")},
                                    {"datetime", Value::table({{"year", Value(1999)}})}});
  for (const char* table : {"securities", "all_trades", "trade_accounts"}) agent.tables.setRowMetatable(table, index);
  const std::vector<Received> withMetatable = receiveAll();

  for (size_t list = 0; list < 3; ++list) {
    ASSERT_EQ(plain[list].counts, withMetatable[list].counts) << list;
    ASSERT_EQ(plain[list].counts.size(), 1u) << list;
    // The records, byte for byte; only the history's datetime of the second trade,
    // which is not written, may differ.
    std::vector<uint8_t> a = plain[list].bytes[0], b = withMetatable[list].bytes[0];
    const size_t used = list == 1 ? 240 : 128;
    a.resize(used);
    b.resize(used);
    if (list == 1)
      for (size_t i = 120 + 64; i < 120 + 92; ++i) a[i] = b[i] = 0;
    EXPECT_EQ(a, b) << list;
  }
  std::vector<client::Security> securities = decodeAll<client::Security>(withMetatable[0], client::decodeSecurities);
  ASSERT_EQ(securities.size(), 2u);
  EXPECT_EQ(securities[0].name, "");
  EXPECT_EQ(securities[1].code, "77");
  EXPECT_EQ(securities[1].priceStep, 0.25);
  std::vector<client::AllTrade> trades = decodeAll<client::AllTrade>(withMetatable[1], client::decodeHistory);
  EXPECT_EQ(trades[0].qty, 0);
  EXPECT_EQ(trades[0].datetime.year, 2026);
  EXPECT_EQ(trades[1].tradeNum, 8);
  std::vector<client::Account> accounts = decodeAll<client::Account>(withMetatable[2], client::decodeAccounts);
  EXPECT_EQ(accounts[0].tradingAccount, "");
  EXPECT_EQ(accounts[1].tradingAccount, "12");
  // The datetime that is not a table: one message for each of the two transfers.
  size_t wrongDates = 0;
  for (const sim::Message& m : agent.messages()) wrongDates += m.text == agent.name() + ": * -> неверный тип даты и времени.";
  EXPECT_EQ(wrongDates, 2u);
  agent.stop();
}

// ---- refusals and give-ups ----

// A list block smaller than its header is refused at the request; the agent serves on.
TEST(Refusals, BlockTooSmallForItsHeader) {
  AgentOptions options = listAgent();
  options.settings = {{"CommandBuffer", Value(4096)},
                      {"SecListBuffer", Value(3)},
                      {"AccListBuffer", Value(0)},
                      {"HistoryBuffer", Value(-1)}};
  HostedAgent agent(options);
  agent.start();
  client::AgentConnection frontEnd = agent.connect();
  struct Case {
    Request list;
    const char* line;
  };
  for (Case c : {Case{Request::Securities, "SecListBuffer 3 is below 4: the list is refused"},
                 Case{Request::Accounts, "AccListBuffer 0 is below 4: the list is refused"},
                 Case{Request::History, "HistoryBuffer -1 is below 4: the list is refused"}}) {
    client::Reply reply = frontEnd.request(c.list, {}, 5000, true);
    EXPECT_EQ(reply.status, client::kStatusError) << c.line;
    EXPECT_EQ(reply.fields().string(), "недостаточный размер буфера") << c.line;
    EXPECT_TRUE(agent.waitForLogLine(c.line));
  }
  frontEnd.ping();
  EXPECT_TRUE(linesStartingWith(agent.log(), "SecChannel created").empty());
  agent.stop();
}

// Where the agent gives up (a row count that is not a number, a Lua error of the
// terminal's functions) the front-end is answered at once with what it understands —
// the row count, what was sent, the last message — and never sees a Lua error, nor
// does the terminal. The Lua thread goes back as it was and serves the next transfer.
TEST(Refusals, GiveUpsAnswerTheFrontEndAtOnce) {
  struct Case {
    const char* what;
    std::function<void(sim::TablesArea&)> setup;
    int32_t rows;
    std::vector<int32_t> counts;
    const char* line;     // in the log
    const char* message;  // in the terminal, after the start's
  };
  const Case cases[] = {
      {"a count that is a text", [](sim::TablesArea& t) { t.setCount("securities", Value("lots")); }, 0, {}, nullptr,
       "getNumberOf -> неверный тип результата."},
      {"a count that is nil", [](sim::TablesArea& t) { t.setCount("securities", Value()); }, 0, {}, nullptr,
       "getNumberOf -> неверный тип результата."},
      {"getNumberOf raises", [](sim::TablesArea& t) { t.failCount("securities", "no table today"); }, 0, {},
       "SecChannel Lua error: no table today", nullptr},
      {"getItem raises at row 2", [](sim::TablesArea& t) { t.failItem("securities", 2, "row lost"); }, 5, {2},
       "SecChannel Lua error: row lost", nullptr},
      {"getItem raises at row 0", [](sim::TablesArea& t) { t.failItem("securities", 0, "row lost"); }, 5, {},
       "SecChannel Lua error: row lost", nullptr},
  };
  for (const Case& c : cases) {
    HostedAgent agent(listAgent());
    agent.tables.fill("securities", 5, [](size_t i) { return small(int(i)); });
    c.setup(agent.tables);
    agent.start();
    client::AgentConnection frontEnd = agent.connect();
    Received r = receive(frontEnd, Request::Securities);
    EXPECT_EQ(r.rows, c.rows) << c.what;
    EXPECT_EQ(r.counts, c.counts) << c.what;
    if (c.line) {
      EXPECT_TRUE(agent.waitForLogLine(c.line)) << c.what;
    }
    std::vector<sim::Message> messages = agent.messages();
    ASSERT_EQ(messages.size(), kStartMessages + (c.message ? 1 : 0)) << c.what;
    if (c.message) {
      EXPECT_EQ(messages[kStartMessages].text, agent.name() + ": " + c.message) << c.what;
    }
    // The worker ends after the last message: its channel's deletion gives the Lua
    // thread back. It never waited out the 9 seconds of a front-end that does not ask.
    ASSERT_TRUE(agent.waitForLogLinesStarting("SecChannel deleted: ")) << c.what;
    EXPECT_EQ(linesStartingWith(agent.log(), "SecChannel wait for request").size(), 0u) << c.what;

    // The next transfer on the same Lua thread: the first one's channel gives the thread
    // back before its deletion's log line, which is waited for.
    ASSERT_TRUE(test::eventually([&] { return linesStartingWith(agent.log(), "SecChannel deleted").size() == 1; }))
        << c.what;
    agent.tables.clearCount("securities");
    agent.tables.failCount("securities", "");
    agent.tables.failItem("securities", 0, "");
    agent.tables.failItem("securities", 2, "");
    EXPECT_EQ(codes(receive(frontEnd, Request::Securities)).size(), 5u) << c.what;
    ASSERT_TRUE(agent.waitForLogLinesStarting("SecChannel deleted: ", 2)) << c.what;
    EXPECT_EQ(linesStartingWith(agent.log(), "Using thread 0 / 1, ").size(), 1u) << c.what;
    expectStacksLeftAsFound(agent);
    agent.stop();
  }
}

// ---- front-ends in other processes ----

// A list of 20,000 securities with texts of every length, through a 64 KiB block, into
// tovask_front in another process.
TEST(FrontEnds, LongListInAnotherProcess) {
  HostedAgent agent(listAgent());
  auto name = [](size_t i) { return std::string(i % 301, char(0xE0 + i % 32)); };  // а..я, 0 to 300 bytes
  agent.tables.fill("securities", 20000, [&](size_t i) {
    return security(Value("S" + std::to_string(i)), Value(name(i)), i % 2 ? "TQBR" : "SPBFUT", "class", Value(0.5));
  });
  agent.start();
  const test::TempFolder outFolder;
  const std::string out = outFolder.path() + "\\securities.csv";
  ChildProcess frontEnd("tovask_front.exe", {"securities", agent.name(), agent.folder(), "--out", out});
  ASSERT_EQ(frontEnd.wait(60000), 0) << frontEnd.output();
  EXPECT_NE(frontEnd.output().find("securities: 20000 records from 20000 rows in "), std::string::npos)
      << frontEnd.output();
  std::vector<std::string> lines = fileLines(out);
  ASSERT_EQ(lines.size(), 20001u);
  EXPECT_EQ(lines[0], "code,name,class_code,class_name,price_step");
  for (size_t i : {0, 1, 299, 300, 301, 19999})
    EXPECT_EQ(lines[i + 1], "S" + std::to_string(i) + "," + sim::toUtf8(name(i)) + "," + (i % 2 ? "TQBR" : "SPBFUT") +
                                ",class,0.5")
        << i;
  agent.stop();
}

// CSV and JSON as tovask_front writes them: quoting, escaping, UTF-8.
TEST(FrontEnds, CsvAndJson) {
  HostedAgent agent(listAgent());
  agent.tables.setRows("securities", {security(Value("SBER"), Value("Сбер, \"банк\""), "TQBR", "Акции", Value(0.01)),
                                      security(Value("N"), Value(), "TQBR", "a\nb", Value(1e-7))});
  agent.start();
  const test::TempFolder temp;
  const std::string& folder = temp.path();
  ChildProcess csv("tovask_front.exe", {"securities", agent.name(), agent.folder(), "--out", folder + "\\s.csv"});
  ASSERT_EQ(csv.wait(), 0) << csv.output();
  EXPECT_EQ(test::readFile(folder + "\\s.csv"),
            "code,name,class_code,class_name,price_step\r\n"
            "SBER," + sim::toUtf8("\"Сбер, \"\"банк\"\"\"") + ",TQBR," + sim::toUtf8("Акции") + ",0.01\r\n"
            "N,,TQBR,\"a\r\nb\",1e-07\r\n");
  ChildProcess json("tovask_front.exe",
                    {"securities", agent.name(), agent.folder(), "--format", "json", "--out", folder + "\\s.json"});
  ASSERT_EQ(json.wait(), 0) << json.output();
  EXPECT_EQ(test::readFile(folder + "\\s.json"),
            "[\r\n"
            "{\"code\":\"SBER\",\"name\":" + sim::toUtf8("\"Сбер, \\\"банк\\\"\"") +
                ",\"class_code\":\"TQBR\",\"class_name\":" + sim::toUtf8("\"Акции\"") + ",\"price_step\":0.01},\r\n"
            "{\"code\":\"N\",\"name\":\"\",\"class_code\":\"TQBR\",\"class_name\":\"a\\nb\",\"price_step\":1e-07}\r\n"
            "]\r\n");
  agent.stop();
}

// Three lists at once, each from a front-end process of its own, each on a Lua thread
// of its own; a later transfer takes a free one again.
TEST(FrontEnds, SeveralTransfersAtOnce) {
  Buffers buffers{4 + 10 * int32_t(kSmallRecord), 4 + 10 * 40, 4 + 10 * 120};
  HostedAgent agent(listAgent(buffers));
  agent.tables.fill("securities", 150, [](size_t i) { return small(int(i % 100)); });
  agent.tables.fill("trade_accounts", 150, [](size_t i) {
    return Value::table({{"trdaccid", Value("ACC" + std::to_string(i))}, {"class_codes", Value("|TQBR|")}});
  });
  agent.tables.fill("all_trades", 150, [](size_t i) { return allTradeRow("SBER", double(i + 1), 100, 1); });
  // The terminal holds the walks until all three transfers exist: they overlap however
  // slowly the front-end processes start. Only one walks at a time; the first holds the
  // walking turn in its held call, and the others wait for it.
  const char* const tables[] = {"securities", "trade_accounts", "all_trades"};
  for (const char* table : tables) agent.tables.holdTable(table);
  agent.start();

  const test::TempFolder temp;
  const std::string& folder = temp.path();
  std::vector<std::unique_ptr<ChildProcess>> frontEnds;
  for (const char* list : {"securities", "accounts", "history"})
    frontEnds.push_back(std::make_unique<ChildProcess>(
        "tovask_front.exe", std::vector<std::string>{list, agent.name(), agent.folder(), "--out",
                                                     folder + "\\" + list + ".csv", "--timeout", "60"}));
  for (const char* created : {"SecChannel created: ", "AccChannel created: ", "HisChannel created: "}) {
    EXPECT_TRUE(agent.waitForLogLinesStarting(created)) << created;
  }
  EXPECT_TRUE(test::eventually([&] {
    size_t held = 0;
    for (const char* table : tables) held += agent.tables.waitForHeldCalls(table, 1, 0);
    return held == 1;
  }));
  agent.tables.releaseTables();
  for (auto& frontEnd : frontEnds) EXPECT_EQ(frontEnd->wait(), 0) << frontEnd->output();
  for (const char* list : {"securities", "accounts", "history"}) {
    EXPECT_EQ(fileLines(folder + "\\" + list + ".csv").size(), 151u) << list;
  }
  std::vector<std::string> created = linesStartingWith(agent.log(), "LuaThread created, ");
  ASSERT_EQ(created.size(), 3u);
  EXPECT_EQ(created[2].substr(created[2].size() - 14), ". Pool size: 3");
  std::vector<std::string> threads;
  for (const std::string& line : created) threads.push_back(line.substr(19, line.find('.') - 19));
  std::sort(threads.begin(), threads.end());
  EXPECT_EQ(std::unique(threads.begin(), threads.end()), threads.end()) << "the same Lua thread twice";

  ASSERT_TRUE(test::eventually([&] { return linesStartingWith(agent.log(), "Thread ").size() == 3; }));
  client::AgentConnection frontEnd = agent.connect();
  EXPECT_EQ(receive(frontEnd, Request::History).rows, 150);
  EXPECT_EQ(linesStartingWith(agent.log(), "Using thread 0 / 3, ").size(), 1u);
  expectStacksLeftAsFound(agent);
  agent.stop();
}

// A front-end that stops asking: after 9 seconds the channel gives up, logs it and is
// gone with its Lua thread; the stop then waits for nothing.
TEST(FrontEnds, FrontEndThatStopsAsking) {
  Buffers buffers;
  buffers.securities = int32_t(4 + kSmallRecord);
  HostedAgent agent(listAgent(buffers));
  agent.tables.fill("securities", 5, [](size_t i) { return small(int(i)); });
  agent.start();
  ChildProcess frontEnd("tovask_front.exe",
                        {"securities", agent.name(), agent.folder(), "--stop-after", "1", "--stay", "12"});
  ASSERT_TRUE(frontEnd.waitForLine("securities: stopped asking after 1 batches"));
  ASSERT_TRUE(agent.waitForLogLine("SecChannel wait for request timeout"));
  std::vector<std::string> deleted;
  ASSERT_TRUE(test::eventually([&] { return !(deleted = linesStartingWith(agent.log(), "SecChannel deleted: ")).empty(); }));
  expectStacksLeftAsFound(agent);
  frontEnd.kill();

  EXPECT_TRUE(agent.stop());
  EXPECT_TRUE(linesStartingWith(agent.log(), "Waiting for").empty());  // no transfer left to wait for
}

// The stop while a worker waits for a slow front-end's request: it ends within the
// grace (the wait ended by the stop, not by its 9 seconds), and the front-end is told
// that the agent stopped.
TEST(FrontEnds, StopWhileAWorkerWaitsForTheFrontEnd) {
  Buffers buffers;
  buffers.securities = int32_t(4 + kSmallRecord);
  HostedAgent agent(listAgent(buffers));
  agent.tables.fill("securities", 20, [](size_t i) { return small(int(i)); });
  agent.start();
  ChildProcess frontEnd("tovask_front.exe",
                        {"securities", agent.name(), agent.folder(), "--pause", "6", "--timeout", "3"});
  // The first batch has come: the front-end pauses before it asks for the next.
  ASSERT_TRUE(frontEnd.waitForLine("C00,")) << frontEnd.output();
  EXPECT_TRUE(agent.stop());
  std::vector<std::string> log = agent.log();
  std::vector<std::string> deleted = linesStartingWith(log, "SecChannel deleted: ");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_TRUE(inOrder(log, {"main stopped", "Waiting for 1 transfers", "SecChannel wait for request stopped",
                            deleted[0], "*** Log closed"}));
  EXPECT_EQ(frontEnd.wait(), 2);
  EXPECT_NE(frontEnd.output().find("error Stopped: the agent stopped during the transfer"), std::string::npos)
      << frontEnd.output();
}

// The stop while a worker walks the table: the batch it holds is sent, then the last
// message; the front-end is told that its list may be incomplete.
TEST(FrontEnds, StopWhileAWorkerWalksTheTable) {
  HostedAgent agent(listAgent());
  // A walk of 15 seconds, whose first batch of about 2,000 rows would take 10.
  agent.tables.fill("securities", 3000, [](size_t i) { return small(int(i % 100)); });
  agent.tables.setItemDelay("securities", 5);
  agent.start();
  const test::TempFolder outFolder;
  const std::string out = outFolder.path() + "\\s.csv";
  ChildProcess frontEnd("tovask_front.exe", {"securities", agent.name(), agent.folder(), "--out", out});
  // The second row asked for: the first is in the batch.
  ASSERT_TRUE(test::eventually([&] { return agent.tables.itemCalls() >= 2; }));
  EXPECT_TRUE(agent.stop());
  EXPECT_EQ(frontEnd.wait(), 2);
  const std::string output = frontEnd.output();
  EXPECT_NE(output.find("error Stopped: the agent stopped while the list was sent: it may be incomplete"),
            std::string::npos)
      << output;
  const size_t received = fileLines(out).size() - 1;
  EXPECT_GT(received, 0u);
  EXPECT_LT(received, 3000u);
  EXPECT_NE(output.find("securities: " + std::to_string(received) + " records from 3000 rows in 1 batches"),
            std::string::npos)
      << output;
  std::vector<std::string> log = agent.log();
  std::vector<std::string> deleted = linesStartingWith(log, "SecChannel deleted: ");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_TRUE(inOrder(log, {"main stopped", "Waiting for 1 transfers", deleted[0], "*** Log closed"}));
}

TEST(FrontEnds, RefusalIsAClearError) {
  AgentOptions options = listAgent();
  options.settings = {{"CommandBuffer", Value(4096)}};
  HostedAgent agent(options);
  agent.start();
  ChildProcess frontEnd("tovask_front.exe", {"history", agent.name(), agent.folder()});
  EXPECT_EQ(frontEnd.wait(), 2);
  EXPECT_TRUE(frontEnd.waitForLine("error ErrorReply: " + sim::toUtf8("недостаточный размер буфера"), 0))
      << frontEnd.output();
  agent.stop();
}

}  // namespace
}  // namespace tovask::e2e
