// The client's trading side on its own: requests encoded byte for byte, and records
// decoded whatever the stream holds (a hostile or damaged block never reads past a
// record).
#include "client/trader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <utility>

namespace tovask::client {
namespace {

// Every byte not named by a pair stays zero, so a text field that a test leaves out has length 0
// and decodes as empty.
std::vector<uint8_t> record(std::initializer_list<std::pair<size_t, int64_t>> int32s) {
  std::vector<uint8_t> r(kTraderRecordSize, 0);
  for (auto [offset, value] : int32s) {
    const int32_t v = int32_t(value);
    std::memcpy(&r[offset], &v, 4);
  }
  return r;
}

TEST(TraderRequests, EncodedAsTheAgentReadsThem) {
  // The empty client code still takes its four length bytes, and no terminator follows any text.
  // The quantity of -5 goes out as it is, in two's complement with the low byte first (FB FF FF
  // FF): the encoder does not refuse a negative size.
  const std::vector<uint8_t> order = encodeNewOrder({"A", "", "SBER", "TQBR", "B", "1.5", -5});
  const uint8_t expected[] = {0x10, 0, 0, 0, 1, 0, 0, 0, 'A', 0, 0, 0, 0, 4, 0, 0, 0, 'S', 'B', 'E', 'R',
                              4,    0, 0, 0, 'T', 'Q', 'B', 'R', 1, 0, 0, 0, 'B', 3, 0, 0, 0, '1', '.', '5',
                              0xFB, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(order, std::vector<uint8_t>(std::begin(expected), std::end(expected)));
  const std::vector<uint8_t> kill = encodeKill(TraderRequest::KillStopOrder, "S", "C", 12345678901);
  // Four bytes of code, two texts of a four-byte length and one character each, then the number:
  // 22 bytes. The number therefore starts at 4 + 5 + 5 = 14, which is not aligned for an int64,
  // hence the memcpy. Its value needs more than 32 bits, so a truncated number would show.
  ASSERT_EQ(kill.size(), 4u + 5 + 5 + 8);
  int64_t number;
  std::memcpy(&number, &kill[14], 8);
  EXPECT_EQ(number, 12345678901);
  EXPECT_EQ(kill[0], 0x40);
}

TEST(TraderRecords, TextLengthsAreClampedToTheirFields) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    size_t secCode, account, text;  // lengths decoded
  };
  // A field's room is the gap up to the next field, less its four length bytes: the security code
  // has 36 - 4 - 4 = 28, the account 92 - 68 - 4 = 20, an error text 252 - 8 - 4 = 240. A length
  // of 21 in the account is thus cut to 20, and a negative length gives an empty text. The bytes
  // behind the lengths are zero, so the sizes also show that decoding goes by length and does not
  // end at a zero byte.
  const Case cases[] = {
      {"order_with_lengths_past_their_fields", record({{0, 2}, {4, 1000}, {68, 21}, {112, -3}}), 28, 20, 0},
      {"error_with_a_huge_text", record({{0, 1}, {8, 0x7FFFFFFF}}), 0, 0, 240},
      {"stop_order_with_negative_lengths", record({{0, 4}, {4, -1}, {68, -100}}), 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TraderRecord r = parseTraderRecord(c.bytes.data());
    EXPECT_EQ(r.secCode.size(), c.secCode);
    EXPECT_EQ(r.account.size(), c.account);
    EXPECT_EQ((r.is(TraderRecord::Kind::TransError) ? r.text : r.rejectReason).size(), c.text);
  }
  // The temporary vector lives until the end of this statement, long enough for the parse. A kind
  // outside the enum is kept as a number, not rejected.
  const TraderRecord unknown = parseTraderRecord(record({{0, 9}}).data());
  EXPECT_EQ(unknown.kind, 9);
  EXPECT_EQ(describe(unknown), "record of kind 9");
}

// The lines of the tapes: buy or sell and the sizes, as the tape of all trades says it.
TEST(TraderRecords, ReadableLines) {
  // The copy counts are explicit because the literals hold zero bytes: four of length plus the
  // characters, so 8 for SBER and 7 for L01.
  auto coded = [](std::vector<uint8_t> r) {
    std::memcpy(&r[4], "\x04\0\0\0SBER", 8);
    std::memcpy(&r[36], "\x04\0\0\0TQBR", 8);
    std::memcpy(&r[68], "\x03\0\0\0L01", 7);
    return r;
  };
  // Several of the int64 fields sit at offsets that are not multiples of eight, such as 92 and
  // 100, so they are copied in, not assigned through a pointer.
  auto int64At = [](std::vector<uint8_t> r, size_t offset, int64_t v) {
    std::memcpy(&r[offset], &v, 8);
    return r;
  };
  auto order = [&](int32_t rest, int32_t filled) {
    return int64At(coded(record({{0, 2}, {92, 77}, {104, rest}, {108, filled}})), 96, 5000000001);
  };
  auto trade = [&](int32_t qty) {
    std::vector<uint8_t> r = int64At(int64At(coded(record({{0, 3}, {132, 250}, {144, qty}})), 92, 9000000001), 100,
                                     5000000001);
    const double price = 250.1;
    std::memcpy(&r[136], &price, 8);
    for (auto [offset, v] : {std::pair{120, 10}, {124, 15}, {128, 42}}) std::memcpy(&r[offset], &v, 4);
    return r;
  };
  // Offset 108 is the linked order's number; zero prints as "child #0".
  auto stop = [&](int32_t balance) {
    return int64At(int64At(coded(record({{0, 4}, {92, 78}, {104, balance}})), 96, 700001), 108, 0);
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* line;
  };
  // The side comes from the sign and the size is printed without it: rest -7 reads "sell rest 7".
  // With rest 0 the filled quantity decides, so 10 reads "buy"; with both at 0 no side is named.
  const Case cases[] = {
      {"done", int64At(record({{0, 0}, {4, 12}}), 8, 5000000001), "done T12 #5000000001"},
      {"order_sell", order(-7, -3), "order T77 #5000000001 SBER/TQBR acc L01 sell rest 7 filled 3"},
      {"order_buy_filled", order(0, 10), "order T77 #5000000001 SBER/TQBR acc L01 buy rest 0 filled 10"},
      {"order_neither_tells", order(0, 0), "order T77 #5000000001 SBER/TQBR acc L01 rest 0 filled 0"},
      {"trade_sell", trade(-10), "trade #9000000001 order #5000000001 SBER/TQBR acc L01 sell 250.1 x 10 10:15:42.250"},
      {"trade_buy", trade(3), "trade #9000000001 order #5000000001 SBER/TQBR acc L01 buy 250.1 x 3 10:15:42.250"},
      {"stop_active_sell", stop(-4), "stop-order T78 #700001 SBER/TQBR acc L01 sell balance 4 child #0"},
      {"stop_inactive", stop(0), "stop-order T78 #700001 SBER/TQBR acc L01 balance 0 child #0"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(parseTraderRecord(c.bytes.data())), c.line) << c.name;
}

// Which record answers a transaction: the answer under its id, a kill's as a new
// order's (the trading input gives both ids).
TEST(TransactionWatch, TellsTheAnswerApart) {
  auto rec = [](TraderRecord::Kind kind, int32_t transId, int64_t orderNum, const char* text = "") {
    TraderRecord r;
    r.kind = int32_t(kind);
    r.transId = transId;
    r.orderNum = orderNum;
    r.text = text;
    return r;
  };
  using K = TraderRecord::Kind;
  const TransactionWatch order = TransactionWatch::newOrder(105);
  // The kill's id is one above the order's, so each watch is also tried with an id right next to
  // its own.
  const TransactionWatch kill = TransactionWatch::kill(5000000001, 106);
  struct Case {
    const char* name;
    const TransactionWatch& watch;
    TraderRecord record;
    bool answers, done;
    int64_t number;
  };
  // The id decides, not the order number: a TransDone for the killed order under id 107 is not the
  // answer to kill 106. The kind matters too, as an Order record under id 105 does not answer the
  // order. A refused kill reports the number from the watch, since its record holds 0.
  const Case cases[] = {
      {"order_done", order, rec(K::TransDone, 105, 5000000009), true, true, 5000000009},
      {"order_refused", order, rec(K::TransError, 105, 0, "no money"), true, false, 0},
      {"order_another_id", order, rec(K::TransDone, 106, 5000000010), false, false, 0},
      {"order_its_order_record", order, rec(K::Order, 105, 5000000009), false, false, 0},
      {"kill_done", kill, rec(K::TransDone, 106, 5000000001), true, true, 5000000001},
      {"kill_refused", kill, rec(K::TransError, 106, 0, "not found"), true, false, 5000000001},
      // Another front-end's transaction refused in the same moment, newer or older.
      {"kill_another_refused_after", kill, rec(K::TransError, 107, 0, "no money"), false, false, 0},
      {"kill_another_refused_before", kill, rec(K::TransError, 104, 0, "stop failed"), false, false, 0},
      {"kill_another_done_of_the_order", kill, rec(K::TransDone, 107, 5000000001), false, false, 0},
      {"kill_the_order_withdrawn", kill, rec(K::Order, 90, 5000000001), false, false, 0},
  };
  for (const Case& c : cases) {
    const std::optional<TransactionOutcome> outcome = c.watch.offer(c.record);
    ASSERT_EQ(outcome.has_value(), c.answers) << c.name;
    if (!outcome) continue;
    EXPECT_EQ(outcome->done, c.done) << c.name;
    EXPECT_EQ(outcome->transId, c.record.transId) << c.name;
    EXPECT_EQ(outcome->number, c.number) << c.name;
    EXPECT_EQ(outcome->text, c.record.text) << c.name;
  }
}

}  // namespace
}  // namespace tovask::client
