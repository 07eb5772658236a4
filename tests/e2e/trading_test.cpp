// Trading as the front-end sees it: the Trader request and its trading input, the
// transactions the terminal receives and the replies the front-end reads, the records
// of the trader stream, the inputs' end, and tovask_front's trading commands in other
// processes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "client/params.h"
#include "client/quotes.h"
#include "client/trader.h"
#include "simulator/lua_api.h"
#include "tests/e2e/agent_fixture.h"
#include "tests/support/bytes.h"

namespace tovask::e2e {
namespace {

using client::Request;
using client::TraderRecord;
using client::TraderReply;
using client::TraderRequest;
using sim::dateTimeTable;
using sim::TradingArea;
using sim::Value;
using test::at;
using test::Bytes;
using test::ChildProcess;

// ---- bytes ----

// A text field at `offset`: its length, then its bytes.
std::string textAt(const std::vector<uint8_t>& bytes, size_t offset) {
  const int32_t n = at<int32_t>(bytes, offset);
  if (n < 0 || offset + 4 + size_t(n) > bytes.size()) return "<bad length " + std::to_string(n) + ">";
  return std::string(reinterpret_cast<const char*>(bytes.data() + offset + 4), size_t(n));
}

bool startsWith(const std::string& line, const std::string& prefix) { return line.rfind(prefix, 0) == 0; }

size_t countStarting(const std::vector<std::string>& lines, const std::string& prefix) {
  return size_t(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return startsWith(l, prefix); }));
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// ---- the agent ----

AgentOptions tradingOptions(int traderBuffer = 512, int depth = 16, Settings extra = {}) {
  AgentOptions options;
  options.settings = {{"CommandBuffer", Value(4096)},
                      {"DealsQueueDepth", Value(8)},
                      {"TraderBuffer", Value(traderBuffer)},
                      {"TraderQueueDepth", Value(depth)}};
  options.settings.insert(options.settings.end(), extra.begin(), extra.end());
  return options;
}

client::NewOrder buy(const char* sec, const char* price, int32_t qty) {
  return {"L01-00000F00", "CL1", sec, "TQBR", "B", price, qty};
}

class Trading : public ::testing::Test {
 protected:
  explicit Trading(AgentOptions options = tradingOptions()) : agent(std::move(options)) {}
  void SetUp() override {
    agent.start();
    frontEnd.emplace(agent.connect());
    session.emplace(*frontEnd);
  }
  void TearDown() override {
    session.reset();
    agent.stop();
  }

  // Runs the callbacks that the terminal has posted, on this (the terminal) thread, and
  // returns the records written since the last call, as the front-end reads them.
  std::vector<std::vector<uint8_t>> newRecords() {
    agent.terminal.runPosted();
    std::vector<std::vector<uint8_t>> records;
    EXPECT_EQ(session->stream().read(records), 0u);
    return records;
  }
  std::vector<TraderRecord> newEvents() {
    std::vector<TraderRecord> out;
    for (const auto& r : newRecords()) out.push_back(client::parseTraderRecord(r.data()));
    return out;
  }
  // Delivers one callback with `row` and returns the one record it wrote, or none.
  std::optional<std::vector<uint8_t>> recordOf(const char* callback, const Value& row) {
    std::vector<sim::CallResult> results = agent.terminal.deliver(callback, {row});
    EXPECT_EQ(results.size(), 1u);
    if (results.empty()) return std::nullopt;
    EXPECT_TRUE(results[0].ok) << results[0].error;
    EXPECT_EQ(results[0].results, 0);
    std::vector<std::vector<uint8_t>> records = newRecords();
    EXPECT_LE(records.size(), 1u);
    if (records.empty()) return std::nullopt;
    return records[0];
  }

  HostedAgent agent;
  std::optional<client::AgentConnection> frontEnd;
  std::optional<client::TraderSession> session;
};

// ---- the Trader request ----

// The reply is 208 bytes: the stream's part (88 bytes, as Deals) and the input's names.
// The input's worker signals the reply event once, with StatusOk in its block, before
// any request.
TEST_F(Trading, JoinReplyAndTheReadySignal) {
  client::ListenerObjects listener;
  client::Reply reply = frontEnd->request(Request::Trader, {listener.mutexName(), listener.eventName()});
  const std::vector<uint8_t>& b = reply.bytes;
  EXPECT_EQ(at<int32_t>(b, 0), 0x00010100);
  for (size_t offset : {4, 44, 88, 128, 168}) EXPECT_EQ(at<int32_t>(b, offset), 36) << offset;
  EXPECT_EQ(at<int32_t>(b, 84), 16);  // TraderQueueDepth
  EXPECT_EQ(at<int32_t>(b, 208), 0);  // nothing after the last name
  client::TraderJoin names = client::parseTraderJoin(reply);
  EXPECT_EQ(names.streamMutex, session->names().streamMutex);  // one trader stream
  EXPECT_EQ(names.streamBlock, session->names().streamBlock);
  EXPECT_NE(names.inputBlock, session->names().inputBlock);  // an input each

  client::MappedBlock block(names.inputBlock);
  client::Handle replyEvent = client::openNamedEvent(names.replyEvent);
  ASSERT_TRUE(client::waitEvent(replyEvent.get(), test::kPatienceMs, "ready"));
  EXPECT_EQ(at<int32_t>(std::vector<uint8_t>(block.data(), block.data() + 4), 0), 0x00010100);
  EXPECT_FALSE(client::waitEvent(replyEvent.get(), 200, "ready again"));  // once

  std::vector<std::string> log = agent.log();
  EXPECT_TRUE(inOrder(log, {"Trader request: " + listener.mutexName() + " / " + listener.eventName(),
                            "Listener created: " + listener.mutexName() + " / " + listener.eventName()}));
  const std::string created = " " + names.inputBlock + " / " + names.requestEvent + " / " + names.replyEvent;
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [&](const std::string& l) {
                            return startsWith(l, "TraderInput created: 0x") && l.size() > created.size() &&
                                   l.compare(l.size() - created.size(), created.size(), created) == 0;
                          }),
            1);
  EXPECT_TRUE(has(log, "TraderChannel created: " + std::to_string(8 + 252 * 16) + ", " + names.streamMutex + " / " +
                           names.streamBlock));
}

// ---- transactions ----

std::map<std::string, std::string> fieldsOf(const sim::Transaction& t) {
  return std::map<std::string, std::string>(t.fields.begin(), t.fields.end());
}

// Two new orders in a row get ids n and n + 1; a kill between two others spends one
// id (its TRANS_ID), which its reply gives after StatusOk.
TEST_F(Trading, IdsFollowOneAnotherAndAKillSpendsOne) {
  TraderReply first = session->newOrder(buy("SBER", "250.10", 10));
  TraderReply second = session->newOrder(buy("SBER", "250.20", 1));
  ASSERT_EQ(first.status, client::kStatusTransId);
  ASSERT_EQ(second.status, client::kStatusTransId);
  const int32_t n = first.transId;
  EXPECT_EQ(second.transId, n + 1);
  EXPECT_EQ(at<int32_t>(first.bytes, 4), n);

  std::optional<TradingArea::Order> order = agent.trading.orderOf(n);
  ASSERT_TRUE(order);
  TraderReply kill = session->killOrder("SBER", "TQBR", order->number);
  EXPECT_EQ(at<int32_t>(kill.bytes, 0), 0x00010100);
  EXPECT_EQ(at<int32_t>(kill.bytes, 4), n + 2);
  TraderReply third = session->newOrder(buy("SBER", "250.30", 2));
  EXPECT_EQ(third.transId, n + 3);

  std::vector<sim::Transaction> sent = agent.trading.transactions();
  ASSERT_EQ(sent.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(sent[i].field("TRANS_ID"), std::to_string(n + i)) << i;
  EXPECT_EQ(sent[2].field("ACTION"), "KILL_ORDER");
  std::vector<std::string> log = agent.log();
  EXPECT_TRUE(inOrder(log, {"Trader SendOrder, TId = " + std::to_string(n),
                            "Trader SendOrder, TId = " + std::to_string(n + 1),
                            "Trader KILL_ORDER, TId = " + std::to_string(n + 2),
                            "Trader SendOrder, TId = " + std::to_string(n + 3)}));
}

// The four transaction tables as the terminal receives them: every value a string, the
// request's strings as written up to a zero byte, numbers in plain decimal digits.
TEST_F(Trading, TransactionTablesAsSent) {
  const int32_t id = session->newOrder(buy("SBER", "1", 1)).transId;  // the ids that follow
  struct Case {
    const char* name;
    std::vector<uint8_t> request;
    std::map<std::string, std::string> table;  // TRANS_ID added
  };
  const Case cases[] = {
      {"new_order_with_a_negative_quantity",
       Bytes().int32(0x10).string("L01").string("CL1").string("SBER").string("TQBR").string("S").string("250.15").int32(-5),
       {{"ACCOUNT", "L01"}, {"CLIENT_CODE", "CL1"}, {"SECCODE", "SBER"}, {"CLASSCODE", "TQBR"},
        {"ACTION", "NEW_ORDER"}, {"OPERATION", "S"}, {"PRICE", "250.15"}, {"QUANTITY", "-5"}}},
      {"new_stop_order",
       Bytes().int32(0x30).string("L01").string("CL1").string("GAZP").string("TQBR").string("B").string("161.5")
           .string("162").int32(7),
       {{"ACCOUNT", "L01"}, {"CLIENT_CODE", "CL1"}, {"SECCODE", "GAZP"}, {"CLASSCODE", "TQBR"},
        {"ACTION", "NEW_STOP_ORDER"}, {"STOP_ORDER_KIND", "SIMPLE_STOP_ORDER"}, {"EXPIRY_DATE", "TODAY"},
        {"OPERATION", "B"}, {"STOPPRICE", "161.5"}, {"PRICE", "162"}, {"QUANTITY", "7"}}},
      {"kill_order_of_eleven_digits", Bytes().int32(0x20).string("SBER").string("TQBR").int64(12345678901),
       {{"SECCODE", "SBER"}, {"CLASSCODE", "TQBR"}, {"ACTION", "KILL_ORDER"}, {"ORDER_KEY", "12345678901"}}},
      {"kill_order_of_nineteen_digits",
       Bytes().int32(0x20).string("SBER").string("TQBR").int64(9223372036854775807),
       {{"SECCODE", "SBER"}, {"CLASSCODE", "TQBR"}, {"ACTION", "KILL_ORDER"}, {"ORDER_KEY", "9223372036854775807"}}},
      {"kill_stop_order", Bytes().int32(0x40).string("SBER").string("TQBR").int64(700001),
       {{"SECCODE", "SBER"}, {"CLASSCODE", "TQBR"}, {"ACTION", "KILL_STOP_ORDER"}, {"STOP_ORDER_KEY", "700001"}}},
      {"empty_and_negative_lengths",
       Bytes().int32(0x10).string("").int32(-1).int32(-2147483647 - 1).string("TQBR").string("B").string("1").int32(0),
       {{"ACCOUNT", ""}, {"CLIENT_CODE", ""}, {"SECCODE", ""}, {"CLASSCODE", "TQBR"}, {"ACTION", "NEW_ORDER"},
        {"OPERATION", "B"}, {"PRICE", "1"}, {"QUANTITY", "0"}}},
      {"zero_bytes_end_a_text",
       Bytes().int32(0x20).string(std::string("SB\0ER", 5)).string(std::string("\0TQBR", 5)).int64(-5),
       {{"SECCODE", "SB"}, {"CLASSCODE", ""}, {"ACTION", "KILL_ORDER"}, {"ORDER_KEY", "-5"}}},
      {"windows_1251_texts_as_they_are",
       Bytes().int32(0x10).string("\xd1\xd7\xc5\xd2").string("CL1").string("SBER").string("TQBR").string("B")
           .string("1").int32(1),
       {{"ACCOUNT", "\xd1\xd7\xc5\xd2"}, {"CLIENT_CODE", "CL1"}, {"SECCODE", "SBER"}, {"CLASSCODE", "TQBR"},
        {"ACTION", "NEW_ORDER"}, {"OPERATION", "B"}, {"PRICE", "1"}, {"QUANTITY", "1"}}},
  };
  int32_t next = id + 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = agent.trading.transactionCount();
    session->send(c.request);
    std::vector<sim::Transaction> sent = agent.trading.transactions();
    ASSERT_EQ(sent.size(), before + 1);
    const sim::Transaction& t = sent.back();
    EXPECT_TRUE(t.allStrings);
    EXPECT_TRUE(t.stringKeysOnly);
    EXPECT_FALSE(t.onTerminalThread);  // the worker's thread
    std::map<std::string, std::string> table = c.table;
    table["TRANS_ID"] = std::to_string(next++);
    EXPECT_EQ(fieldsOf(t), table);
  }
}

TEST(TradingSettings, StopOrderExpireAsTheScriptSetsIt) {
  HostedAgent agent(tradingOptions(512, 16, {{"StopOrderExpire", Value("20261231")}}));
  agent.start();
  client::AgentConnection frontEnd = agent.connect();
  client::TraderSession session(frontEnd);
  TraderReply reply = session.newStopOrder({"L01", "CL1", "SBER", "TQBR", "S", "240", "239.5", 3});
  EXPECT_EQ(reply.status, client::kStatusTransId);
  std::vector<sim::Transaction> sent = agent.trading.transactions();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].field("EXPIRY_DATE"), "20261231");
  EXPECT_EQ(sent[0].fields.size(), 12u);
}

// ---- replies ----

// A refusal is StatusRefused, the text's length and its bytes exactly as the terminal
// returned them; a Lua error of sendTransaction is answered the same way with its text,
// and the terminal never sees it. Each spends its id.
TEST_F(Trading, RefusalsCarryTheTextAsTheyCame) {
  const std::string refusal = "Нет доступа к счёту L01: \"отказ\"";
  agent.trading.setAnswer(TradingArea::Answer::Refuse, refusal);
  TraderReply refused = session->newOrder(buy("SBER", "250", 1));
  EXPECT_EQ(at<int32_t>(refused.bytes, 0), 0x00010000);
  EXPECT_EQ(at<int32_t>(refused.bytes, 4), int32_t(refusal.size()));
  EXPECT_EQ(std::string(refused.bytes.begin() + 8, refused.bytes.begin() + 8 + long(refusal.size())), refusal);

  agent.trading.setAnswer(TradingArea::Answer::RaiseError, "terminal is busy");
  TraderReply raised = session->killOrder("SBER", "TQBR", 1);
  EXPECT_EQ(raised.status, client::kStatusRefused);
  EXPECT_EQ(raised.text, "terminal is busy");

  agent.trading.setAnswer(TradingArea::Answer::Accept);
  TraderReply accepted = session->newOrder(buy("SBER", "250", 1));
  EXPECT_EQ(accepted.status, client::kStatusTransId);
  std::vector<sim::Transaction> sent = agent.trading.transactions();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].field("TRANS_ID"), std::to_string(accepted.transId));
  EXPECT_EQ(sent[0].field("TRANS_ID"), std::to_string(accepted.transId - 2));  // spent, not returned
  EXPECT_EQ(agent.messages().size(), kStartMessages);  // the start's alone
  EXPECT_TRUE(agent.waitForLogLine("Trader sendTransaction error, TId = " + std::to_string(accepted.transId - 1) +
                                   ": terminal is busy"));
}

// A refusal with a zero byte ends there, as every shared string of the agent does, and
// only the text before it has to fit the block (TraderBuffer 512 here).
TEST_F(Trading, RefusalsEndAtTheirFirstZeroByte) {
  struct Case {
    const char* name;
    std::string answer, text;
  };
  const Case cases[] = {
      {"inside", std::string("Нет\0 денег", 10), "Нет"},
      {"before_a_tail_too_long_for_the_block", "abc" + std::string(1, '\0') + std::string(600, 'x'), "abc"},
      {"first", std::string("\0x", 2), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent.trading.setAnswer(TradingArea::Answer::Refuse, c.answer);
    TraderReply reply = session->newOrder(buy("SBER", "250", 1));
    EXPECT_EQ(reply.status, client::kStatusRefused);
    EXPECT_EQ(at<int32_t>(reply.bytes, 4), int32_t(c.text.size()));
    EXPECT_EQ(reply.text, c.text);
  }
}

// Nothing is read or written outside the block (TraderBuffer 512 here): a request whose
// lengths run past it, or a reply text that would not fit, gets a refusal of the agent's
// own; the worker serves on.
TEST_F(Trading, RequestsAndRepliesStayInsideTheBlock) {
  struct Case {
    const char* name;
    std::vector<uint8_t> request;
    std::string refusal;
  };
  const std::string malformed = "Неверный формат запроса";
  const Case cases[] = {
      {"length_past_the_end", Bytes().int32(0x10).int32(600), malformed},
      {"huge_length", Bytes().int32(0x20).int32(0x7FFFFFF0), malformed},
      {"second_length_past_the_end", Bytes().int32(0x20).string("SBER").int32(497), malformed},
      // 510 bytes of 512: two left for the int32.
      {"no_room_for_the_quantity", Bytes().int32(0x10).string(std::string(482, 'x')).string("").string("")
                                       .string("").string("").string(""), malformed},
      // 508 bytes: four left for the int64.
      {"no_room_for_the_order_number", Bytes().int32(0x20).string(std::string(496, 'x')).string(""), malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(c.request.size(), 512u);
    const size_t before = agent.trading.transactionCount();
    TraderReply reply = session->send(c.request);
    EXPECT_EQ(reply.status, client::kStatusRefused);
    EXPECT_EQ(reply.text, c.refusal);
    EXPECT_EQ(agent.trading.transactionCount(), before);  // never sent
  }

  // A refusal that fits exactly, and one a byte longer.
  for (size_t length : {504u, 505u}) {
    agent.trading.setAnswer(TradingArea::Answer::Refuse, std::string(length, 'r'));
    TraderReply reply = session->newOrder(buy("SBER", "1", 1));
    EXPECT_EQ(reply.status, client::kStatusRefused);
    EXPECT_EQ(reply.text, length == 504 ? std::string(504, 'r') : "ответ терминала не помещается в буфер трейдера")
        << length;
  }
  EXPECT_TRUE(agent.waitForLogLine("Trader refusal too long for the block (512 bytes): " + std::string(505, 'r')));
  agent.trading.setAnswer(TradingArea::Answer::Accept);
  EXPECT_EQ(session->newOrder(buy("SBER", "1", 1)).status, client::kStatusTransId);
}

// An unknown code: the warning in the terminal, the reply event set and the block left
// as the front-end wrote it; the next request is served.
TEST_F(Trading, UnknownCodeLeavesTheBlockAsWritten) {
  const std::vector<uint8_t> request = Bytes().int32(0x50).string("SBER").int32(77);
  session->post(request);
  ASSERT_TRUE(session->waitReply(test::kPatienceMs));
  EXPECT_EQ(session->block(uint32_t(request.size())), request);
  std::vector<sim::Message> messages = agent.messages();
  ASSERT_EQ(messages.size(), kStartMessages + 1);
  EXPECT_EQ(messages[kStartMessages].text, agent.name() + ": неизвестный запрос трейдера.");
  EXPECT_EQ(messages[kStartMessages].icon, 2);
  EXPECT_FALSE(messages[kStartMessages].onTerminalThread);
  EXPECT_EQ(session->newOrder(buy("SBER", "1", 1)).status, client::kStatusTransId);
}

// ---- the trader stream ----

Value transReply(int transId, double orderNum, int status, int uid, const std::string& message = "") {
  return Value::table({{"trans_id", Value(transId)},
                       {"order_num", Value(orderNum)},
                       {"status", Value(status)},
                       {"uid", Value(uid)},
                       {"result_msg", Value(message)}});
}

Value orderRow(int transId, double orderNum, int flags, int qty, int balance, int uid = 5) {
  return Value::table({{"trans_id", Value(transId)},
                       {"order_num", Value(orderNum)},
                       {"flags", Value(flags)},
                       {"uid", Value(uid)},
                       {"sec_code", Value("SBER")},
                       {"class_code", Value("TQBR")},
                       {"account", Value("L01-00000F00")},
                       {"balance", Value(balance)},
                       {"qty", Value(qty)},
                       {"reject_reason", Value("")}});
}

Value tradeRow(double tradeNum, double orderNum, int qty, int flags) {
  return Value::table({{"trade_num", Value(tradeNum)},
                       {"order_num", Value(orderNum)},
                       {"price", Value(250.25)},
                       {"qty", Value(qty)},
                       {"flags", Value(flags)},
                       {"account", Value("L01-00000F00")},
                       {"sec_code", Value("SBER")},
                       {"class_code", Value("TQBR")},
                       {"datetime", dateTimeTable(2026, 12, 30, 10, 15, 42, 250)}});
}

Value stopOrderRow(int transId, double orderNum, int flags, int balance, double linked) {
  return Value::table({{"trans_id", Value(transId)},
                       {"order_num", Value(orderNum)},
                       {"flags", Value(flags)},
                       {"balance", Value(balance)},
                       {"linkedorder", Value(linked)},
                       {"sec_code", Value("GAZP")},
                       {"class_code", Value("TQBR")},
                       {"account", Value("L01-00000F00")}});
}

TEST_F(Trading, TransactionReplies) {
  EXPECT_FALSE(recordOf("OnTransReply", transReply(11, 5000000000.6, 3, 0)));  // uid 0: logged only
  EXPECT_TRUE(agent.waitForLogLine("TransReply T11, OrderId = 5000000001, Status = 3, UId = 0"));

  std::optional<std::vector<uint8_t>> done = recordOf("OnTransReply", transReply(12, 5000000123.0, 3, 5));
  ASSERT_TRUE(done);
  EXPECT_EQ(at<int32_t>(*done, 0), 0);
  EXPECT_EQ(at<int32_t>(*done, 4), 12);
  EXPECT_EQ(at<int64_t>(*done, 8), 5000000123LL);

  for (int status : {2, 4, 0}) {
    SCOPED_TRACE(status);
    std::optional<std::vector<uint8_t>> error =
        recordOf("OnTransReply", transReply(13, 0, status, 5, "Недостаточно средств"));
    ASSERT_TRUE(error);
    EXPECT_EQ(at<int32_t>(*error, 0), 1);
    EXPECT_EQ(at<int32_t>(*error, 4), 13);
    EXPECT_EQ(textAt(*error, 8), "Недостаточно средств");
  }
  const std::string long300(300, 'm');
  std::optional<std::vector<uint8_t>> cut = recordOf("OnTransReply", transReply(14, 0, 2, 5, long300));
  ASSERT_TRUE(cut);
  EXPECT_EQ(textAt(*cut, 8), std::string(240, 'm'));

  sim::Value missing = Value::table({{"trans_id", Value(15)}, {"status", Value(2)}});  // no uid: counts as 0
  EXPECT_FALSE(recordOf("OnTransReply", missing));
  EXPECT_TRUE(agent.waitForLogLine("TransReply T15, OrderId = 0, Status = 2, UId = 0"));
}

TEST_F(Trading, OrdersRestAndFill) {
  struct Case {
    const char* name;
    int flags, qty, balance;
    int32_t rest, filled;
  };
  const Case cases[] = {
      {"active_sell", 0x5, 10, 7, -7, -3},
      {"inactive_sell", 0x4, 10, 0, 0, -10},
      {"active_buy", 0x1, 10, 10, 10, 0},
      {"withdrawn_buy_part_filled", 0x2, 10, 4, 0, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::vector<uint8_t>> r =
        recordOf("OnOrder", orderRow(21, 5000000001.0 + c.flags, c.flags, c.qty, c.balance));
    ASSERT_TRUE(r);
    EXPECT_EQ(at<int32_t>(*r, 0), 2);
    EXPECT_EQ(textAt(*r, 4), "SBER");
    EXPECT_EQ(textAt(*r, 36), "TQBR");
    EXPECT_EQ(textAt(*r, 68), "L01-00000F00");
    EXPECT_EQ(at<int32_t>(*r, 92), 21);
    EXPECT_EQ(at<int64_t>(*r, 96), 5000000001LL + c.flags);  // above 2^31, whole
    EXPECT_EQ(at<int32_t>(*r, 104), c.rest);
    EXPECT_EQ(at<int32_t>(*r, 108), c.filled);
    EXPECT_EQ(textAt(*r, 112), "");
  }
  Value rejected = orderRow(22, 7, 0, 5, 5);
  rejected.set("reject_reason", Value(std::string(130, 'z')));
  rejected.set("account", Value("ACCOUNT-OF-MORE-THAN-20"));
  std::optional<std::vector<uint8_t>> r = recordOf("OnOrder", rejected);
  ASSERT_TRUE(r);
  EXPECT_EQ(textAt(*r, 112), std::string(128, 'z'));
  EXPECT_EQ(textAt(*r, 68), "ACCOUNT-OF-MORE-THAN");

  EXPECT_FALSE(recordOf("OnOrder", orderRow(23, 8, 1, 1, 1, 0)));  // uid 0
  std::vector<std::string> log = agent.log();
  EXPECT_TRUE(has(log, "Order T21, 5000000006, Flags = 0x5, UId = 5"));
  EXPECT_TRUE(has(log, "Order T23, 8, Flags = 0x1, UId = 0"));
}

TEST_F(Trading, OwnTrades) {
  std::optional<std::vector<uint8_t>> sell = recordOf("OnTrade", tradeRow(9000000001.9, 5000000001, 3, 0x4));
  ASSERT_TRUE(sell);
  const std::vector<uint8_t>& r = *sell;
  EXPECT_EQ(at<int32_t>(r, 0), 3);
  EXPECT_EQ(textAt(r, 4), "SBER");
  EXPECT_EQ(textAt(r, 36), "TQBR");
  EXPECT_EQ(textAt(r, 68), "L01-00000F00");
  EXPECT_EQ(at<int64_t>(r, 92), 9000000001LL);  // cut toward zero
  EXPECT_EQ(at<int64_t>(r, 100), 5000000001LL);
  const int32_t datetime[] = {2026, 12, 30, 10, 15, 42, 250};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(at<int32_t>(r, 108 + 4 * i), datetime[i]) << i;
  EXPECT_EQ(at<double>(r, 136), 250.25);
  EXPECT_EQ(at<int32_t>(r, 144), -3);
  EXPECT_TRUE(agent.waitForLogLine("Trade 9000000002, OrderId = 5000000001"));

  std::optional<std::vector<uint8_t>> buyTrade = recordOf("OnTrade", tradeRow(2, 1, 3, 0));
  ASSERT_TRUE(buyTrade);
  EXPECT_EQ(at<int32_t>(*buyTrade, 144), 3);

  // Without a datetime table: written all the same, with the slot's datetime bytes kept
  // (the ring of 16 slots comes round to the first one's slot) and a message.
  for (int i = 0; i < 14; ++i) recordOf("OnTrade", tradeRow(100 + i, 1, 1, 0));
  Value noDateTime = tradeRow(3, 1, 5, 0);
  noDateTime.set("datetime", Value("10:15"));
  std::optional<std::vector<uint8_t>> kept = recordOf("OnTrade", noDateTime);
  ASSERT_TRUE(kept);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(at<int32_t>(*kept, 108 + 4 * i), datetime[i]) << i;
  EXPECT_EQ(at<int32_t>(*kept, 144), 5);
  EXPECT_EQ(agent.messages().back().text, agent.name() + ": * -> неверный тип даты и времени.");
}

TEST_F(Trading, StopOrders) {
  struct Case {
    const char* name;
    int flags, balance;
    double linked;
    int32_t kind;  // -1: no record
    int32_t storedBalance;
    std::string text;
  };
  const std::string rejected = "Стоп-заявка сработала, но производная заявка была отвергнута торговой системой";
  const std::string limits = "Стоп-заявка сработала, но производная заявка не прошла контроль лимитов";
  const Case cases[] = {
      {"active_sell", 0x5, 4, 0, 4, -4, ""},
      {"active_buy", 0x1, 4, 0, 4, 4, ""},
      {"fired_with_a_child", 0x0, 4, 123, 4, 0, ""},
      {"withdrawn", 0x2, 4, 0, 4, 0, ""},
      {"inactive_alone", 0x0, 4, 0, -1, 0, ""},
      {"both_failures_and_active", 0xC01, 4, 0, 1, 0, rejected},
      {"limits_failure", 0x804, 4, 0, 1, 0, limits},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::vector<uint8_t>> r = recordOf("OnStopOrder", stopOrderRow(31, 700001, c.flags, c.balance, c.linked));
    if (c.kind < 0) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(at<int32_t>(*r, 0), c.kind);
    if (c.kind == 1) {
      EXPECT_EQ(at<int32_t>(*r, 4), 31);
      EXPECT_EQ(textAt(*r, 8), c.text);
      continue;
    }
    EXPECT_EQ(textAt(*r, 4), "GAZP");
    EXPECT_EQ(textAt(*r, 36), "TQBR");
    EXPECT_EQ(textAt(*r, 68), "L01-00000F00");
    EXPECT_EQ(at<int32_t>(*r, 92), 31);
    EXPECT_EQ(at<int64_t>(*r, 96), 700001);
    EXPECT_EQ(at<int32_t>(*r, 104), c.storedBalance);
    EXPECT_EQ(at<int64_t>(*r, 108), int64_t(c.linked));
  }
  EXPECT_EQ(rejected.size(), 78u);  // as the terminal shows them, in Windows-1251
  EXPECT_EQ(limits.size(), 71u);
  std::vector<std::string> log = agent.log();
  EXPECT_TRUE(has(log, "StopOrder T31, 700001, ChildId = 123, Flags = 0x0"));
  EXPECT_TRUE(has(log, "StopOrderFail T31, " + rejected));
  EXPECT_TRUE(has(log, "StopOrderFail T31, " + limits));
  EXPECT_EQ(countStarting(log, "StopOrder"), 6u);  // the lone inactive one logs nothing
}

// The rows' integers given as floats, with fractions, and numbers as the integers of
// Lua 5.3 and 5.4: the same records in every build, but that the 32-bit Lua 5.1 rounds a
// fraction where the others cut it toward zero.
TEST_F(Trading, NumbersOfEveryKind) {
  Value reply = transReply(12, 5000000123.0, 3, 5);
  reply.set("trans_id", Value(12.9));
  reply.set("status", Value(3.0));
  reply.set("uid", Value(5.0));
  reply.set("order_num", Value(5000000123LL));
  std::optional<std::vector<uint8_t>> done = recordOf("OnTransReply", reply);
  ASSERT_TRUE(done);
  EXPECT_EQ(at<int32_t>(*done, 0), 0);  // status 3.0: executed
  EXPECT_EQ(at<int32_t>(*done, 4), integerRead(12, 13));
  EXPECT_EQ(at<int64_t>(*done, 8), 5000000123LL);

  // An active sell order of 10.0 with 7.9 left.
  Value order = orderRow(21, 0, 0, 0, 0);
  order.set("trans_id", Value(21.0));
  order.set("order_num", Value(5000000001.5));
  order.set("flags", Value(5.0));
  order.set("qty", Value(10.0));
  order.set("balance", Value(7.9));
  std::optional<std::vector<uint8_t>> r = recordOf("OnOrder", order);
  ASSERT_TRUE(r);
  EXPECT_EQ(at<int32_t>(*r, 92), 21);
  EXPECT_EQ(at<int64_t>(*r, 96), 5000000001LL);
  EXPECT_EQ(at<int32_t>(*r, 104), integerRead(-7, -8));
  EXPECT_EQ(at<int32_t>(*r, 108), integerRead(-3, -2));

  // A sell trade of 3.5, its numbers integers and floats.
  Value trade = tradeRow(0, 0, 0, 0);
  trade.set("trade_num", Value(9000000001LL));
  trade.set("order_num", Value(5000000001.9));
  trade.set("qty", Value(3.5));
  trade.set("flags", Value(4.0));
  trade.set("price", Value(250));
  std::optional<std::vector<uint8_t>> t = recordOf("OnTrade", trade);
  ASSERT_TRUE(t);
  EXPECT_EQ(at<int64_t>(*t, 92), 9000000001LL);
  EXPECT_EQ(at<int64_t>(*t, 100), 5000000001LL);
  EXPECT_EQ(at<double>(*t, 136), 250.0);
  EXPECT_EQ(at<int32_t>(*t, 144), integerRead(-3, -4));
  EXPECT_TRUE(agent.waitForLogLine("Trade 9000000001, OrderId = 5000000002"));

  // An active sell stop order of 4.2, its child order's number an integer.
  Value stop = stopOrderRow(31, 700001, 0, 0, 0);
  stop.set("flags", Value(5.0));
  stop.set("balance", Value(4.2));
  stop.set("trans_id", Value(31.0));
  stop.set("linkedorder", Value(123LL));
  std::optional<std::vector<uint8_t>> s = recordOf("OnStopOrder", stop);
  ASSERT_TRUE(s);
  EXPECT_EQ(at<int32_t>(*s, 0), 4);
  EXPECT_EQ(at<int32_t>(*s, 92), 31);
  EXPECT_EQ(at<int32_t>(*s, 104), -4);
  EXPECT_EQ(at<int64_t>(*s, 108), 123);
  EXPECT_TRUE(agent.waitForLogLine("StopOrder T31, 700001, ChildId = 123, Flags = 0x5"));
  // Flags with a fraction: 1.5 is active (bit 0) cut, and withdrawn (bit 1) rounded.
  stop.set("flags", Value(1.5));
  stop.set("linkedorder", Value(0));
  s = recordOf("OnStopOrder", stop);
  ASSERT_TRUE(s);
  EXPECT_EQ(at<int32_t>(*s, 104), integerRead(4, 0));
}

// Order and trade numbers that the terminal gives as integers of Lua 5.3 and 5.4 go out
// whole, beyond 2^53 too, as ORDER_KEY goes out whole: a kill of the number that the
// front-end read is a kill of the order that the terminal named. Lua 5.1 holds the
// nearest double, the only number its terminal can give.
TEST_F(Trading, NumbersBeyond2p53AsTheTerminalGaveThem) {
  constexpr long long kGiven = 9007199254740993LL;  // 2^53 + 1: no double
  const int64_t read = sim::lua::kIntegerSubtype ? kGiven : kGiven - 1;
  struct Case {
    const char* callback;
    Value row;
    std::vector<std::pair<const char*, size_t>> fields;  // set to the number, and its int64 offset
  };
  const Case cases[] = {
      {"OnTransReply", transReply(12, 0, 3, 5), {{"order_num", 8}}},
      {"OnOrder", orderRow(21, 0, 1, 10, 10), {{"order_num", 96}}},
      {"OnTrade", tradeRow(0, 0, 3, 0), {{"trade_num", 92}, {"order_num", 100}}},
      {"OnStopOrder", stopOrderRow(31, 0, 0, 0, 0), {{"order_num", 96}, {"linkedorder", 108}}},
  };
  int64_t killed = 0;
  for (const Case& c : cases) {
    Value row = c.row;
    for (const auto& [field, offset] : c.fields) row.set(field, Value(kGiven));
    std::optional<std::vector<uint8_t>> r = recordOf(c.callback, row);
    ASSERT_TRUE(r) << c.callback;
    for (const auto& [field, offset] : c.fields) {
      EXPECT_EQ(at<int64_t>(*r, offset), read) << c.callback << " " << field;
    }
    if (std::string(c.callback) == "OnOrder") killed = at<int64_t>(*r, 96);
  }
  session->killOrder("SBER", "TQBR", killed);  // the terminal may know no such order: the key is what counts
  std::vector<sim::Transaction> sent = agent.trading.transactions();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(fieldsOf(sent.back())["ORDER_KEY"], std::to_string(read));
}

// A trading event whose lock timed out while a front-end in another process held the
// trading stream: the callback gives the lock's error, but the record is kept, with its
// log line, and reaches the trader's session as soon as the holder lets go (no later
// event of the terminal carries it), before the next one.
TEST_F(Trading, EventWhoseLockTimedOutIsKept) {
  // Held until the writer's wait has run out, however late its call comes.
  const std::string failed = client::makeName();
  client::Handle failedEvent(CreateEventA(nullptr, TRUE, FALSE, failed.c_str()));
  ASSERT_TRUE(failedEvent);
  ChildProcess holder("tovask_front.exe", {"hold", agent.name(), agent.folder(), "120", "--trader", "--until", failed});
  ASSERT_TRUE(holder.waitForLine("holding")) << holder.output();
  std::vector<sim::CallResult> results = agent.terminal.deliver("OnOrder", {orderRow(21, 5000000001.0, 1, 10, 10)});
  SetEvent(failedEvent.get());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].ok);
  EXPECT_EQ(results[0].error, agent.name() + ": превышено время ожидания доступа");
  EXPECT_TRUE(has(agent.log(), "Order T21, 5000000001, Flags = 0x1, UId = 5"));
  ASSERT_EQ(holder.wait(), 0) << holder.output();
  std::vector<TraderRecord> events;
  EXPECT_EQ(session->next(events, 10000), 0u);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].is(TraderRecord::Kind::Order));
  EXPECT_EQ(events[0].transId, 21);
  EXPECT_EQ(events[0].rest, 10);
  std::optional<std::vector<uint8_t>> next = recordOf("OnTrade", tradeRow(9000000001.0, 5000000001.0, 3, 0));
  ASSERT_TRUE(next);
  EXPECT_EQ(at<int32_t>(*next, 0), 3);
}

TEST_F(Trading, WrongArgumentsWriteNothing) {
  for (const char* callback : {"OnTransReply", "OnOrder", "OnTrade", "OnStopOrder"}) {
    SCOPED_TRACE(callback);
    agent.terminal.clearMessages();
    for (std::initializer_list<Value> args : {std::initializer_list<Value>{}, {Value("text")},
                                              {orderRow(1, 1, 1, 1, 1), Value(1)}}) {
      sim::CallResult result = agent.script->call(callback, args);
      EXPECT_TRUE(result.ok) << result.error;
      EXPECT_EQ(result.results, 0);
    }
    EXPECT_TRUE(newRecords().empty());
    std::vector<sim::Message> messages = agent.messages();
    ASSERT_EQ(messages.size(), 3u);
    for (const sim::Message& m : messages) {
      EXPECT_EQ(m.text, agent.name() + ": " + callback + " -> неверный тип входных параметров.");
      EXPECT_EQ(m.icon, 3);
    }
  }
}

// Rows with a metatable are read raw: a metamethod is never asked, and the record is
// the one that the same row without a metatable gives.
TEST_F(Trading, RowsWithMetatablesAreReadRaw) {
  struct Case {
    const char* callback;
    const char* row;     // a Lua constructor; fields that it lacks would be asked of __index
    const char* change;  // Lua statements on the row r
  };
  const char* order = "{trans_id = 5, order_num = 5000000001, flags = 5, uid = 5, sec_code = 'SBER', balance = 3, qty = 10}";
  const char* trade = "{trade_num = 77, order_num = 5, price = 1.5, flags = 4, sec_code = 'SBER',"
                      " datetime = {year = 2026, ms = 3}}";
  const char* stop = "{trans_id = 9, order_num = 700001, flags = 5, balance = 2, sec_code = 'GAZP'}";
  const char* reply = "{trans_id = 9, order_num = 12, status = 2, uid = 5}";
  const char* asks = "{__index = function() error('asked') end}";
  const Case cases[] = {
      {"OnOrder", order, "setmetatable(r, %s)"},
      {"OnOrder", order, "setmetatable(r, {__index = function() return 99 end, __metatable = 'locked'})"},
      {"OnTrade", trade, "setmetatable(r, %s)"},
      {"OnTrade", trade, "setmetatable(r.datetime, {__index = function() return 99 end})"},
      {"OnStopOrder", stop, "setmetatable(r, %s)"},
      {"OnTransReply", reply, "setmetatable(r, %s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.callback) + " " + c.change);
    auto record = [&](const std::string& change) {
      std::string error;
      EXPECT_TRUE(agent.script->run("local r = " + std::string(c.row) + " " + change + " " + c.callback + "(r)", &error))
          << error;
      std::vector<std::vector<uint8_t>> records = newRecords();
      EXPECT_EQ(records.size(), 1u);
      return records.empty() ? std::vector<uint8_t>() : records[0];
    };
    char change[200];
    std::snprintf(change, sizeof change, c.change, asks);
    const std::vector<uint8_t> plain = record("");
    EXPECT_EQ(record(change), plain);
  }
  EXPECT_EQ(agent.messages().size(), kStartMessages);  // nothing but the start's
}

// ---- the order model end to end ----

// Other traders bid 249.50 and offer 250.00: a buy at 250.10 takes the offer at its
// price, a sell at 240 the bid at its price; a buy below the offer rests.
TEST_F(Trading, AnOrderFillsAnotherRestsAndIsKilled) {
  agent.market.setBook("TQBR", "SBER", {{249.50, 20}}, {{250.00, 100}});
  TraderReply filled = session->newOrder(buy("SBER", "250.10", 10));
  ASSERT_EQ(filled.status, client::kStatusTransId);
  std::vector<TraderRecord> events = newEvents();
  ASSERT_EQ(events.size(), 4u);
  const int64_t number = events[0].orderNum;
  EXPECT_TRUE(events[0].is(TraderRecord::Kind::TransDone));
  EXPECT_EQ(events[0].transId, filled.transId);
  EXPECT_TRUE(events[1].is(TraderRecord::Kind::Order));
  EXPECT_EQ(events[1].rest, 10);
  EXPECT_EQ(events[1].filled, 0);
  EXPECT_TRUE(events[2].is(TraderRecord::Kind::Trade));
  EXPECT_EQ(events[2].orderNum, number);
  EXPECT_EQ(events[2].qty, 10);
  EXPECT_EQ(events[2].price, 250.00);  // the book's price
  EXPECT_TRUE(events[3].is(TraderRecord::Kind::Order));
  EXPECT_EQ(events[3].rest, 0);
  EXPECT_EQ(events[3].filled, 10);

  client::NewOrder sell = buy("SBER", "260", 5);
  sell.operation = "S";
  sell.price = "240";  // crosses: fills at once as a sell
  TraderReply sold = session->newOrder(sell);
  events = newEvents();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2].qty, -5);
  EXPECT_EQ(events[2].price, 249.50);
  EXPECT_EQ(events[3].filled, -5);
  (void)sold;

  TraderReply resting = session->newOrder(buy("SBER", "249", 3));
  events = newEvents();
  ASSERT_EQ(events.size(), 2u);
  const int64_t restingNumber = events[0].orderNum;
  EXPECT_EQ(events[1].rest, 3);
  ASSERT_TRUE(agent.trading.fill(restingNumber, 1));  // in part
  events = newEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].rest, 2);
  EXPECT_EQ(events[1].filled, 1);

  EXPECT_EQ(session->killOrder("SBER", "TQBR", restingNumber).status, client::kStatusOk);
  events = newEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].is(TraderRecord::Kind::TransDone));
  EXPECT_EQ(events[0].transId, resting.transId + 1);  // the kill's
  EXPECT_EQ(events[0].orderNum, restingNumber);
  EXPECT_EQ(events[1].rest, 0);
  EXPECT_EQ(events[1].filled, 1);

  // Killing it again: accepted by the terminal, failed at the exchange.
  EXPECT_EQ(session->killOrder("SBER", "TQBR", restingNumber).status, client::kStatusOk);
  events = newEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].is(TraderRecord::Kind::TransError));
  EXPECT_NE(events[0].text.find(std::to_string(restingNumber)), std::string::npos);
}

TEST_F(Trading, StopOrdersFireAndFail) {
  TraderReply placed = session->newStopOrder({"L01", "CL1", "GAZP", "TQBR", "S", "160", "159.5", 4});
  ASSERT_EQ(placed.status, client::kStatusTransId);
  std::vector<TraderRecord> events = newEvents();
  ASSERT_EQ(events.size(), 2u);
  const int64_t stop = events[0].orderNum;
  EXPECT_TRUE(events[1].is(TraderRecord::Kind::StopOrder));
  EXPECT_EQ(events[1].balance, -4);
  EXPECT_EQ(events[1].linkedOrder, 0);

  ASSERT_TRUE(agent.trading.triggerStopOrder(stop));
  events = newEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].is(TraderRecord::Kind::StopOrder));
  EXPECT_EQ(events[0].balance, 0);
  EXPECT_NE(events[0].linkedOrder, 0);
  EXPECT_TRUE(events[1].is(TraderRecord::Kind::Order));
  EXPECT_EQ(events[1].orderNum, events[0].linkedOrder);
  EXPECT_EQ(events[1].rest, -4);

  TraderReply second = session->newStopOrder({"L01", "CL1", "GAZP", "TQBR", "B", "170", "171", 2});
  events = newEvents();
  ASSERT_TRUE(agent.trading.failStopOrder(events[0].orderNum, 0x800));
  events = newEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].is(TraderRecord::Kind::TransError));
  EXPECT_EQ(events[0].transId, second.transId);
  EXPECT_EQ(events[0].text, "Стоп-заявка сработала, но производная заявка не прошла контроль лимитов");

  TraderReply third = session->newStopOrder({"L01", "CL1", "GAZP", "TQBR", "B", "170", "171", 2});
  events = newEvents();
  EXPECT_EQ(session->killStopOrder("GAZP", "TQBR", events[0].orderNum).status, client::kStatusOk);
  events = newEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[1].is(TraderRecord::Kind::StopOrder));
  EXPECT_EQ(events[1].transId, third.transId);
  EXPECT_EQ(events[1].balance, 0);
}

// ---- paper trading: the exchange's own books ----

// A terminal whose exchange trades SBER and GAZP in TQBR for the account L01-00000F00,
// as tovask_terminal's does: the market data of other securities are refused.
class PaperTrading : public Trading {
 protected:
  PaperTrading()
      : Trading(tradingOptions(512, 64, {{"MaxQuotesDepth", Value(20)}, {"AuxInfoQueueDepth", Value(16)}})) {
    agent.market.addSecurity({"TQBR", "SBER", 0.01, 250.00});
    agent.market.addSecurity({"TQBR", "GAZP", 0.01, 160.00});
    agent.market.addAccount("L01-00000F00", {"TQBR"});
    agent.books.refuseUnknown(&agent.market);
    agent.sources.refuseUnknown(&agent.market);
  }
  // The book as the front-end reads it, both sides highest price first.
  static std::string text(const client::QuotesSnapshot& book) {
    std::string out;
    for (const auto* side : {&book.offers, &book.bids}) {
      out += side == &book.offers ? "offers" : " | bids";
      for (const client::QuoteEntry& e : *side) {
        char entry[64];
        std::snprintf(entry, sizeof entry, " %.2fx%d", e.price, int(e.quantity));
        out += entry;
      }
    }
    return out;
  }
};

// An order takes the book's best offers at their prices and rests with the rest: the
// trader stream tells the trades, the book's block shows the rest and the offers gone,
// the stream of all trades and the parameters carry the trades.
TEST_F(PaperTrading, AnOrderTakesTheBookAtItsPricesAndRestsInIt) {
  agent.market.setBook("TQBR", "SBER", {{249.90, 5}}, {{250.00, 3}, {250.01, 4}});
  agent.terminal.runPosted();
  client::QuotesReader book(*frontEnd, "SBER", "TQBR");
  ASSERT_TRUE(book.wait(5000));
  EXPECT_EQ(text(book.read()), "offers 250.01x4 250.00x3 | bids 249.90x5");
  client::DealsReader deals(*frontEnd);
  client::AuxInfoReader params(*frontEnd, "SBER", "TQBR");
  std::vector<client::AuxInfo> first;
  params.next(first, 0);
  ASSERT_EQ(first.size(), 1u);  // the state at the join

  TraderReply reply = session->newOrder(buy("SBER", "250.05", 10));
  ASSERT_EQ(reply.status, client::kStatusTransId);
  std::vector<TraderRecord> events = newEvents();
  ASSERT_EQ(events.size(), 6u);
  EXPECT_TRUE(events[0].is(TraderRecord::Kind::TransDone));
  const int32_t rests[] = {10, 7, 3};
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(events[1 + 2 * i].is(TraderRecord::Kind::Order)) << i;
    EXPECT_EQ(events[1 + 2 * i].rest, rests[i]) << i;
  }
  EXPECT_TRUE(events[2].is(TraderRecord::Kind::Trade));
  EXPECT_EQ(events[2].price, 250.00);
  EXPECT_EQ(events[2].qty, 3);
  EXPECT_TRUE(events[4].is(TraderRecord::Kind::Trade));
  EXPECT_EQ(events[4].price, 250.01);
  EXPECT_EQ(events[4].qty, 4);
  EXPECT_EQ(events[5].filled, 7);

  ASSERT_TRUE(book.wait(5000));
  EXPECT_EQ(text(book.read()), "offers | bids 250.05x3 249.90x5");
  std::vector<client::AllTrade> trades;
  deals.next(trades, 5000);
  ASSERT_EQ(trades.size(), 2u);
  EXPECT_EQ(trades[0].price, 250.00);
  EXPECT_EQ(trades[0].qty, 3);
  EXPECT_EQ(trades[0].direction, 1);  // a buyer took the offer
  EXPECT_EQ(trades[1].price, 250.01);
  std::vector<client::AuxInfo> changed;
  params.next(changed, 5000);
  ASSERT_FALSE(changed.empty());
  EXPECT_EQ(changed.back().last, 250.01);
  EXPECT_EQ(changed.back().offerDepth, 0);
  EXPECT_EQ(changed.back().bidDepth, 8);
}

// The other traders' book comes onto a resting order, or a trade reaches a stop order:
// the order trades at its own price, the stop order's child at the book's.
TEST_F(PaperTrading, TheMarketReachesRestingAndStopOrders) {
  agent.market.setBook("TQBR", "SBER", {{249.90, 10}}, {{250.10, 10}});
  TraderReply resting = session->newOrder(buy("SBER", "249.95", 2));
  TraderReply stop = session->newStopOrder({"L01-00000F00", "CL1", "SBER", "TQBR", "S", "249.80", "249.70", 3});
  ASSERT_EQ(resting.status, client::kStatusTransId);
  ASSERT_EQ(stop.status, client::kStatusTransId);
  std::vector<TraderRecord> events = newEvents();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[3].balance, -3);

  agent.market.setBook("TQBR", "SBER", {{249.80, 1}, {249.90, 10}}, {{249.94, 1}, {249.95, 5}});
  events = newEvents();
  ASSERT_EQ(events.size(), 4u);
  for (int i : {0, 2}) {
    EXPECT_TRUE(events[i].is(TraderRecord::Kind::Trade)) << i;
    EXPECT_EQ(events[i].price, 249.95) << i;  // its own price, not the offer's 249.94
    EXPECT_EQ(events[i].qty, 1) << i;
  }
  EXPECT_EQ(events[3].rest, 0);
  EXPECT_EQ(events[3].filled, 2);

  // Sellers at the market take the bids: at 249.80 the stop fires, and its child sells
  // at 249.70 or better into what is left of them.
  agent.market.setBook("TQBR", "SBER", {{249.70, 5}, {249.80, 1}, {249.90, 10}}, {{250.10, 10}});
  EXPECT_TRUE(newEvents().empty());
  EXPECT_EQ(agent.market.trade("TQBR", "SBER", true, 10), 10);  // at 249.90, above the stop
  EXPECT_TRUE(newEvents().empty());
  EXPECT_EQ(agent.market.trade("TQBR", "SBER", true, 1), 1);  // at 249.80
  events = newEvents();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_TRUE(events[0].is(TraderRecord::Kind::StopOrder));
  EXPECT_EQ(events[0].transId, stop.transId);
  EXPECT_EQ(events[0].balance, 0);
  EXPECT_TRUE(events[1].is(TraderRecord::Kind::Order));
  EXPECT_EQ(events[1].orderNum, events[0].linkedOrder);
  EXPECT_EQ(events[1].rest, -3);
  EXPECT_TRUE(events[2].is(TraderRecord::Kind::Trade));
  EXPECT_EQ(events[2].price, 249.70);
  EXPECT_EQ(events[2].qty, -3);
  EXPECT_EQ(events[3].filled, -3);
}

// What the exchange does not trade is refused with the terminal's text in the reply;
// the book, the parameters and the deal subscription of an unknown security are refused
// by the agent as the terminal refuses their orders.
TEST_F(PaperTrading, WhatTheExchangeDoesNotTradeIsRefused) {
  struct Case {
    const char* name;
    client::NewOrder order;
    std::string refusal;
  };
  const Case cases[] = {
      {"unknown_security", buy("SBRF", "250", 1), "Инструмент SBRF не найден в классе TQBR"},
      {"unknown_class", {"L01-00000F00", "CL1", "SBER", "TQBX", "B", "250", 1}, "Неизвестный код класса: TQBX"},
      {"unknown_account", {"L01-XXX", "CL1", "SBER", "TQBR", "B", "250", 1}, "Неизвестный торговый счет: L01-XXX"},
      {"price_off_the_step", buy("SBER", "250.005", 1), "Цена 250.005 не кратна шагу цены 0.01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TraderReply reply = session->newOrder(c.order);
    EXPECT_EQ(reply.status, client::kStatusRefused);
    EXPECT_EQ(reply.text, c.refusal);
  }
  EXPECT_TRUE(newEvents().empty());
  // The agent's error reply, or what else happened.
  auto refusal = [](const std::function<void()>& join) -> std::string {
    try {
      join();
      return "joined";
    } catch (const client::ClientError& e) {
      return e.kind() == client::ClientError::Kind::ErrorReply ? e.what() : std::string("not refused: ") + e.what();
    }
  };
  const std::string noData = "Ошибка заказа данных";
  EXPECT_EQ(refusal([&] { client::QuotesReader reader(*frontEnd, "SBRF", "TQBR"); }), noData);
  EXPECT_EQ(refusal([&] { client::AuxInfoReader reader(*frontEnd, "SBRF", "TQBR"); }), noData);
  EXPECT_EQ(refusal([&] { client::subscribeDeals(*frontEnd, "SBRF", "TQBR", "desk"); }), noData);
  EXPECT_EQ(refusal([&] { client::QuotesReader reader(*frontEnd, "SBER", "TQBR"); }), "joined");
}

// ---- many inputs, and their end ----

TEST_F(Trading, TwoInputsSendingAtOnceGetDistinctIds) {
  client::AgentConnection otherFrontEnd = agent.connect();
  client::TraderSession other(otherFrontEnd);
  agent.trading.setAnswer(TradingArea::Answer::AcceptQuietly);
  constexpr int kEach = 60;
  std::vector<int32_t> mine, theirs;
  std::thread sender([&] {
    for (int i = 0; i < kEach; ++i) theirs.push_back(other.newOrder(buy("GAZP", "1", 1)).transId);
  });
  for (int i = 0; i < kEach; ++i) mine.push_back(session->newOrder(buy("SBER", "1", 1)).transId);
  sender.join();
  std::set<int32_t> all(mine.begin(), mine.end());
  all.insert(theirs.begin(), theirs.end());
  EXPECT_EQ(all.size(), size_t(2 * kEach));
  EXPECT_EQ(*all.rbegin() - *all.begin(), 2 * kEach - 1);  // no id skipped either
  EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
  std::vector<std::string> log = agent.log();
  EXPECT_EQ(countStarting(log, "LuaThread created, "), 2u);  // a Lua thread each
}

// An input whose front-end has gone is unlinked at a housekeeping tick and deleted at
// the next: its worker, waiting for a request, ends at once, and its Lua thread, left
// as it was found, goes back to the pool.
TEST_F(Trading, DeletingAnInputWhoseWorkerWaits) {
  EXPECT_EQ(session->newOrder(buy("SBER", "1", 1)).status, client::kStatusTransId);
  const std::string mutexName = session->listener().mutexName();
  const std::string block = session->names().inputBlock;
  session->leave();
  // The input's lines, and its listener's last one, which comes after them.
  ASSERT_TRUE(agent.waitForLogLines({"Listener gone: " + mutexName + ", released", "TraderInput deleted: " + block,
                                     "Listener deleted: " + mutexName}));
  std::vector<std::string> log = agent.log();
  auto thread = std::find_if(log.begin(), log.end(), [](const std::string& l) { return startsWith(l, "Thread 0x"); });
  ASSERT_NE(thread, log.end());
  EXPECT_EQ(thread->substr(thread->size() - 17), " released, stck 0");
  EXPECT_TRUE(inOrder(log, {"Listener gone: " + mutexName + ", released", *thread, "TraderInput deleted: " + block,
                            "Listener deleted: " + mutexName}));
  EXPECT_EQ(countStarting(log, "Trader Exit"), 0u);  // ended by the flag, not by a request

  // The Lua thread is lent again to the next input.
  session.reset();
  session.emplace(*frontEnd);
  EXPECT_EQ(session->newOrder(buy("SBER", "1", 1)).status, client::kStatusTransId);
  EXPECT_EQ(countStarting(agent.log(), "LuaThread created, "), 1u);
  EXPECT_EQ(countStarting(agent.log(), "Using thread 0 / 1, 0x"), 1u);
}

// The front-end ends the worker itself with the exit code: no reply, and the input's
// deletion later does not wait for anything.
TEST_F(Trading, DeletingAnInputWhoseWorkerHasEnded) {
  session->post(Bytes().int32(0x8003));
  ASSERT_TRUE(agent.waitForLogLine("Trader Exit"));
  EXPECT_FALSE(session->waitReply(300));
  const std::string block = session->names().inputBlock;
  session->leave();
  ASSERT_TRUE(agent.waitForLogLine("TraderInput deleted: " + block));
  frontEnd->ping();
}

// The stop while a worker serves a request that the terminal holds: the stop waits for
// that request alone, then the worker ends; the reply reaches the front-end.
TEST(TradingStop, WaitsForTheRequestInHandOnly) {
  HostedAgent agent(tradingOptions());
  agent.start();
  client::AgentConnection frontEnd = agent.connect();
  client::TraderSession session(frontEnd);
  agent.trading.holdTransactions();
  agent.trading.setAnswer(TradingArea::Answer::AcceptQuietly);
  session.post(client::encodeNewOrder(buy("SBER", "1", 1)));
  ASSERT_TRUE(agent.trading.waitForTransactions(1, test::kPatienceMs));
  EXPECT_TRUE(agent.script->call("OnStop").ok);
  // Every worker told to stop: the stop now waits for the one with the request in hand.
  ASSERT_TRUE(agent.waitForLogLine("Waiting for 1 workers"));
  EXPECT_FALSE(session.waitReply(0));
  EXPECT_TRUE(agent.script->mainRunning());
  agent.trading.releaseTransactions();
  ASSERT_TRUE(agent.script->waitMain(test::kPatienceMs));
  EXPECT_TRUE(session.waitReply(0));
  EXPECT_EQ(session.block(4), Bytes().int32(0x00010110).take());
  std::vector<std::string> log = agent.log();
  EXPECT_TRUE(inOrder(log, {"main stopped", "Waiting for 1 workers", "TraderChannel deleted: " + session.names().streamMutex,
                            "TraderInput deleted: " + session.names().inputBlock, "*** Log closed"}));
  EXPECT_EQ(agent.trading.transactionCount(), 1u);
}

// Callbacks after main has stopped find no channel: they write nothing and show
// nothing.
TEST(TradingStop, CallbacksAfterTheStopWriteNothing) {
  HostedAgent agent(tradingOptions());
  agent.start();
  ASSERT_TRUE(agent.stop());
  const std::vector<std::string> log = agent.log();
  for (const char* callback : {"OnTransReply", "OnOrder", "OnTrade", "OnStopOrder"}) {
    sim::CallResult result = agent.script->call(callback, {orderRow(1, 1, 1, 1, 1)});
    EXPECT_TRUE(result.ok) << result.error;
    result = agent.script->call(callback, {Value("text")});
    EXPECT_TRUE(result.ok) << result.error;
  }
  EXPECT_EQ(agent.messages().size(), kStartMessages + 1);  // the start's, stopped
  EXPECT_EQ(agent.log(), log);
}

// ---- joins that fail ----

TEST(TradingJoin, RefusedJoinsLeaveNothingBehind) {
  HostedAgent agent(tradingOptions());
  agent.start();
  client::AgentConnection frontEnd = agent.connect();
  client::ListenerObjects valid;
  const std::string missing = client::makeName();
  client::Reply reply = frontEnd.request(Request::Trader, {valid.mutexName(), missing}, 5000, true);
  EXPECT_EQ(reply.status, client::kStatusError);
  EXPECT_EQ(reply.fields().string(), "Ошибка открытия event слушателя: " + missing);
  // The agent's own objects are refused too: the trader stream's mutex, say.
  client::TraderSession session(frontEnd);
  reply = frontEnd.request(Request::Trader, {session.names().streamMutex, valid.eventName()}, 5000, true);
  EXPECT_EQ(reply.status, client::kStatusError);
  EXPECT_EQ(reply.fields().string(), "Объект слушателя принадлежит агенту: " + session.names().streamMutex);
  reply = frontEnd.request(Request::Trader, {valid.mutexName(), session.names().replyEvent}, 5000, true);
  EXPECT_EQ(reply.fields().string(), "Объект слушателя принадлежит агенту: " + session.names().replyEvent);
  std::vector<std::string> log = agent.log();
  EXPECT_EQ(countStarting(log, "TraderInput created"), 1u);  // the session's alone
  EXPECT_EQ(countStarting(log, "LuaThread created"), 1u);
  EXPECT_EQ(countStarting(log, "Using thread"), 0u);
  EXPECT_EQ(session.newOrder(buy("SBER", "1", 1)).status, client::kStatusTransId);
}

// A reply that does not fit the command block (CommandBuffer 150 holds the request, not
// the 208 bytes of the reply): the input built for it is deleted again, its worker
// ended and its Lua thread given back, which the next join takes.
TEST(TradingJoin, AReplyThatDoesNotFitReleasesTheInput) {
  AgentOptions options = tradingOptions();
  options.settings[0] = {"CommandBuffer", Value(150)};
  HostedAgent agent(options);
  agent.start();
  client::AgentConnection frontEnd = agent.connect();
  for (int i = 0; i < 2; ++i) {
    client::ListenerObjects listener;
    client::Reply reply = frontEnd.request(Request::Trader, {listener.mutexName(), listener.eventName()}, 5000, true);
    EXPECT_EQ(reply.status, client::kStatusError);
    EXPECT_EQ(reply.fields().string(), "недостаточный размер буфера");
  }
  std::vector<std::string> log = agent.log();
  EXPECT_EQ(countStarting(log, "TraderInput created"), 2u);
  EXPECT_EQ(countStarting(log, "TraderInput deleted"), 2u);
  EXPECT_EQ(countStarting(log, "LuaThread created"), 1u);
  EXPECT_EQ(countStarting(log, "Using thread 0 / 1"), 1u);
  EXPECT_EQ(countStarting(log, "ReplyError: недостаточный размер буфера"), 2u);
  frontEnd.ping();
}

// TraderBuffer below the agent's longest reply of its own (54 bytes: StatusRefused, the
// length and "ответ терминала не помещается в буфер трейдера") is refused at the join;
// a block of exactly 54 bytes trades, and a refusal of the terminal too long for it
// comes back as that text, whole.
TEST(TradingJoin, TheBufferFloorIsTheAgentsLongestReply) {
  const std::string tooSmall = "недостаточный размер буфера трейдера: TraderBuffer меньше 54";
  for (int traderBuffer : {0, 53, 54}) {
    SCOPED_TRACE(traderBuffer);
    HostedAgent agent(tradingOptions(traderBuffer));
    agent.start();
    client::AgentConnection frontEnd = agent.connect();
    if (traderBuffer < 54) {
      client::ListenerObjects listener;
      client::Reply reply =
          frontEnd.request(Request::Trader, {listener.mutexName(), listener.eventName()}, 5000, true);
      EXPECT_EQ(reply.status, client::kStatusError);
      EXPECT_EQ(reply.fields().string(), tooSmall);
      EXPECT_TRUE(agent.stop());
      EXPECT_EQ(countStarting(agent.log(), "LuaThread created"), 0u);
      continue;
    }
    client::TraderSession session(frontEnd);
    const client::NewOrder small{"L1", "C1", "SBER", "TQBR", "B", "250", 10};  // a request of 48 bytes
    EXPECT_EQ(session.newOrder(small).status, client::kStatusTransId);
    EXPECT_EQ(session.killOrder("SBER", "TQBR", 5000000001).status, client::kStatusOk);
    agent.trading.setAnswer(TradingArea::Answer::Refuse, std::string(47, 'r'));
    TraderReply refused = session.newOrder(small);
    EXPECT_EQ(refused.status, client::kStatusRefused);
    EXPECT_EQ(refused.text, "ответ терминала не помещается в буфер трейдера");
    EXPECT_EQ(at<int32_t>(refused.bytes, 4), 46);  // 8 + 46: the whole block
    EXPECT_TRUE(agent.stop());
  }
}

// TraderQueueDepth below 1: trading goes on. The Trader reply gives the ring's depth, 0,
// and the stream's block is its header alone; orders are sent and answered; the
// terminal's callbacks are logged, write no record and wake no front-end.
TEST(TradingStream, DepthBelowOneTradesWithoutRecords) {
  for (int depth : {0, -2}) {
    SCOPED_TRACE(depth);
    HostedAgent agent(tradingOptions(512, depth));
    agent.start();
    EXPECT_TRUE(agent.waitForLogLine("TraderQueueDepth " + std::to_string(depth) +
                                     " is below 1: the trader stream keeps no records"));
    client::AgentConnection frontEnd = agent.connect();
    client::TraderSession session(frontEnd);
    EXPECT_EQ(session.names().depth, 0);
    client::MappedBlock stream(session.names().streamBlock);
    EXPECT_TRUE(has(agent.log(), "TraderChannel created: 8, " + session.names().streamMutex + " / " +
                                     session.names().streamBlock));
    const TraderReply placed = session.newOrder(buy("SBER", "250.10", 10));
    ASSERT_EQ(placed.status, client::kStatusTransId);
    EXPECT_EQ(agent.trading.transactionCount(), 1u);
    agent.terminal.runPosted();  // the order's OnTransReply and OnOrder
    const std::string reply = "TransReply T" + std::to_string(placed.transId) + ", ";
    const std::string order = "Order T" + std::to_string(placed.transId) + ", ";
    EXPECT_TRUE(test::eventually([&] {
      const std::vector<std::string> log = agent.log();
      return countStarting(log, reply) == 1 && countStarting(log, order) == 1;
    }));
    EXPECT_EQ(at<uint32_t>(std::vector<uint8_t>(stream.data(), stream.data() + 8), 0), 0u);  // nothing counted
    EXPECT_EQ(WaitForSingleObject(session.listener().event(), 0), DWORD(WAIT_TIMEOUT));
    std::vector<TraderRecord> records;
    EXPECT_EQ(session.next(records, 0), 0u);
    EXPECT_TRUE(records.empty());
    EXPECT_TRUE(agent.stop());
  }
}

// ---- front-ends in other processes ----

TEST(TradingFrontEnd, CommandsFromAnotherProcess) {
  HostedAgent agent(tradingOptions());
  agent.start();
  agent.market.setBook("TQBR", "SBER", {{249, 100}}, {{250, 100}});
  ChildProcess tape("tovask_front.exe", {"trades", agent.name(), agent.folder(), "--seconds", "60", "--count", "4"});
  ASSERT_TRUE(tape.waitForLine("joined"));

  auto runFront = [&](std::vector<std::string> args, int expectedCode) {
    ChildProcess front("tovask_front.exe", args);
    int code = -1;
    EXPECT_TRUE(agent.terminal.runPostedUntil([&] { return (code = front.wait(0)) != -1; }, test::kPatienceMs));
    EXPECT_EQ(code, expectedCode) << front.output();
    agent.terminal.runPosted();
    return front.lines();
  };
  std::vector<std::string> filled = runFront(
      {"order", agent.name(), agent.folder(), "L01", "CL1", "SBER", "TQBR", "B", "251", "10", "--follow", "20"}, 0);
  ASSERT_FALSE(filled.empty());
  EXPECT_TRUE(startsWith(filled[0], "accepted T")) << ::testing::PrintToString(filled);
  EXPECT_EQ(countStarting(filled, "record order "), 2u) << ::testing::PrintToString(filled);
  EXPECT_EQ(countStarting(filled, "record trade "), 1u) << ::testing::PrintToString(filled);
  EXPECT_TRUE(startsWith(filled.back(), "record order ") && filled.back().find("rest 0 filled 10") != std::string::npos)
      << ::testing::PrintToString(filled);

  agent.trading.setAnswer(TradingArea::Answer::Refuse, "Неверный код клиента");
  std::vector<std::string> refused =
      runFront({"order", agent.name(), agent.folder(), "L01", "XX", "SBER", "TQBR", "B", "251", "10"}, 5);
  EXPECT_EQ(refused, std::vector<std::string>{"refused: " + sim::toUtf8("Неверный код клиента")});

  std::vector<std::string> usage = runFront({"order", agent.name(), agent.folder(), "L01", "XX", "SBER", "TQBR", "X",
                                             "251", "10"}, 1);
  ASSERT_FALSE(usage.empty());
  EXPECT_EQ(usage[0], "the operation is B or S (buy or sell), not X");

  EXPECT_EQ(tape.wait(), 0) << tape.output();
  std::vector<std::string> lines = tape.lines();
  EXPECT_EQ(countStarting(lines, "record "), 4u) << tape.output();
  EXPECT_TRUE(has(lines, "received 4 lost 0")) << tape.output();
}

// Each trading command waits for the exchange's answer in the trading stream: the order
// number an order gets (what kill takes), a kill's result, and a refusal that comes
// after sendTransaction accepted, with exit code 5.
TEST(TradingFrontEnd, WaitsForTheExchangesAnswer) {
  HostedAgent agent(tradingOptions());
  agent.start();
  agent.market.setBook("TQBR", "SBER", {{249, 100}}, {{250, 100}});
  auto runFront = [&](std::vector<std::string> args, int expectedCode) {
    args.insert(args.begin() + 1, {agent.name(), agent.folder()});
    ChildProcess front("tovask_front.exe", args);
    int code = -1;
    EXPECT_TRUE(agent.terminal.runPostedUntil([&] { return (code = front.wait(0)) != -1; }, 30000));
    EXPECT_EQ(code, expectedCode) << front.output();
    return front.lines();
  };
  // "T<id>" of an "accepted T<id>", and the number of an "... #<number> T<id>".
  auto transId = [](const std::string& line) { return line.substr(line.rfind('T') + 1); };
  auto number = [](const std::string& line) { return line.substr(line.find('#') + 1, line.find(' ', line.find('#')) -
                                                                                          line.find('#') - 1); };

  std::vector<std::string> rests = runFront({"order", "L01", "CL1", "SBER", "TQBR", "b", "240", "010"}, 0);
  ASSERT_EQ(rests.size(), 2u) << ::testing::PrintToString(rests);
  ASSERT_TRUE(startsWith(rests[0], "accepted T")) << rests[0];
  const std::string id = transId(rests[0]);
  const std::optional<TradingArea::Order> placed = agent.trading.orderOf(std::stoi(id));
  ASSERT_TRUE(placed.has_value());
  const std::string resting = std::to_string(placed->number);
  EXPECT_EQ(rests[1], "order #" + resting + " T" + id);
  EXPECT_FALSE(placed->sell);    // "b" is a buy
  EXPECT_EQ(placed->qty, 10);      // "010" is ten lots, never octal eight

  std::vector<std::string> killed = runFront({"kill", "SBER", "TQBR", resting}, 0);
  ASSERT_EQ(killed.size(), 2u) << ::testing::PrintToString(killed);
  ASSERT_TRUE(startsWith(killed[0], "accepted T")) << killed[0];
  // The exchange's answer is the one to the kill's own id.
  EXPECT_EQ(killed[1], "killed order #" + resting + " T" + transId(killed[0]));

  // Killed already, not there, filled: sendTransaction accepts, the exchange refuses.
  std::vector<std::string> filled = runFront({"order", "L01", "CL1", "SBER", "TQBR", "buy", "251", "3"}, 0);
  ASSERT_EQ(filled.size(), 2u) << ::testing::PrintToString(filled);
  for (const std::string& order : {resting, std::string("5999999999"), number(filled[1])}) {
    std::vector<std::string> refused = runFront({"kill", "SBER", "TQBR", order}, 5);
    ASSERT_EQ(refused.size(), 2u) << order << ": " << ::testing::PrintToString(refused);
    ASSERT_TRUE(startsWith(refused[0], "accepted T")) << refused[0];
    EXPECT_TRUE(startsWith(refused[1], "refused T" + transId(refused[0]) + ": ")) << refused[1];
    EXPECT_NE(refused[1].find(": " + sim::toUtf8("Заявка " + order + " не найдена или не активна")),
              std::string::npos)
        << refused[1];
  }
  // --no-wait: the first answer alone, as a script that reads the tape itself wants.
  std::vector<std::string> unwaited = runFront({"kill", "SBER", "TQBR", resting, "--no-wait"}, 0);
  ASSERT_EQ(unwaited.size(), 1u) << ::testing::PrintToString(unwaited);
  EXPECT_TRUE(startsWith(unwaited[0], "accepted T")) << unwaited[0];

  std::vector<std::string> stop = runFront({"stop-order", "L01", "CL1", "SBER", "TQBR", "S", "245", "244.5", "2"}, 0);
  ASSERT_EQ(stop.size(), 2u) << ::testing::PrintToString(stop);
  const std::string stopNumber = number(stop[1]);
  EXPECT_EQ(stop[1], "stop-order #" + stopNumber + " " + stop[0].substr(9));
  std::vector<std::string> stopKilled = runFront({"kill-stop", "SBER", "TQBR", stopNumber}, 0);
  ASSERT_EQ(stopKilled.size(), 2u) << ::testing::PrintToString(stopKilled);
  EXPECT_TRUE(startsWith(stopKilled[1], "killed stop-order #" + stopNumber + " T")) << stopKilled[1];

  // Rejected at the exchange, after sendTransaction accepted.
  agent.trading.setAnswer(TradingArea::Answer::Reject, "Недостаточно средств");
  std::vector<std::string> rejected = runFront({"order", "L01", "CL1", "SBER", "TQBR", "B", "240", "5"}, 5);
  ASSERT_EQ(rejected.size(), 2u) << ::testing::PrintToString(rejected);
  EXPECT_EQ(rejected[1], "refused T" + transId(rejected[0]) + ": " + sim::toUtf8("Недостаточно средств"));

  // No answer at all: an error that says the order may still be placed.
  agent.trading.setAnswer(TradingArea::Answer::AcceptQuietly);
  std::vector<std::string> silent =
      runFront({"order", "L01", "CL1", "SBER", "TQBR", "B", "240", "5", "--timeout", "1"}, 2);
  ASSERT_EQ(silent.size(), 2u) << ::testing::PrintToString(silent);
  EXPECT_EQ(silent[1], "error NoReply: the terminal gave no answer to T" + transId(silent[0]) +
                           " within 1 s; it may still take effect (tovask_front trades shows what comes)");
  EXPECT_TRUE(agent.stop());
}

TEST(TradingFrontEnd, NoAgentGivesAClearError) {
  ChildProcess front("tovask_front.exe", {"kill", "NoSuchAgent", "C:\\nowhere", "SBER", "TQBR", "5"});
  EXPECT_EQ(front.wait(), 2);
  std::vector<std::string> lines = front.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(startsWith(lines[0], "error NotFound: no agent NoSuchAgent serves in C:\\nowhere")) << lines[0];
}

// A front-end that dies holding its listener mutex is swept like any other: its input
// is deleted and its worker ended.
TEST(TradingFrontEnd, AFrontEndThatDiesIsSwept) {
  HostedAgent agent(tradingOptions());
  agent.start();
  ChildProcess dies("tovask_front.exe", {"trades", agent.name(), agent.folder(), "--die"});
  EXPECT_EQ(dies.wait(), 3) << dies.output();
  std::string mutexName;
  for (const std::string& line : dies.lines())
    if (startsWith(line, "joined ")) mutexName = line.substr(7, 36);
  ASSERT_EQ(mutexName.size(), 36u);
  EXPECT_TRUE(agent.waitForLogLines({"Listener gone: " + mutexName + ", abandoned", "Listener deleted: " + mutexName}));
  EXPECT_EQ(countStarting(agent.log(), "TraderInput deleted: "), 1u);  // before its listener's last line
  EXPECT_TRUE(agent.stop());
}

}  // namespace
}  // namespace tovask::e2e
