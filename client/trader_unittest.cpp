// The client's trading side on its own: requests encoded byte for byte, and records
// decoded whatever the stream holds (a hostile or damaged block never reads past a
// record).
#include "client/trader.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tovask::client {
namespace {

std::vector<uint8_t> record(std::initializer_list<std::pair<size_t, int64_t>> int32s) {
  std::vector<uint8_t> r(kTraderRecordSize, 0);
  for (auto [offset, value] : int32s) {
    const int32_t v = int32_t(value);
    std::memcpy(&r[offset], &v, 4);
  }
  return r;
}

TEST(TraderRequests, EncodedAsTheAgentReadsThem) {
  const std::vector<uint8_t> order = encodeNewOrder({"A", "", "SBER", "TQBR", "B", "1.5", -5});
  const uint8_t expected[] = {0x10, 0, 0, 0, 1, 0, 0, 0, 'A', 0, 0, 0, 0, 4, 0, 0, 0, 'S', 'B', 'E', 'R',
                              4,    0, 0, 0, 'T', 'Q', 'B', 'R', 1, 0, 0, 0, 'B', 3, 0, 0, 0, '1', '.', '5',
                              0xFB, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(order, std::vector<uint8_t>(std::begin(expected), std::end(expected)));
  const std::vector<uint8_t> kill = encodeKill(TraderRequest::KillStopOrder, "S", "C", 12345678901);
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
  const TraderRecord unknown = parseTraderRecord(record({{0, 9}}).data());
  EXPECT_EQ(unknown.kind, 9);
  EXPECT_EQ(describe(unknown), "record of kind 9");
}

TEST(TraderRecords, ReadableLines) {
  std::vector<uint8_t> order = record({{0, 2}, {4, 4}, {36, 4}, {68, 3}, {92, 77}, {104, -7}, {108, -3}});
  std::memcpy(&order[8], "SBER", 4);
  std::memcpy(&order[40], "TQBR", 4);
  std::memcpy(&order[72], "L01", 3);
  const int64_t number = 5000000001;
  std::memcpy(&order[96], &number, 8);
  EXPECT_EQ(describe(parseTraderRecord(order.data())), "order T77 #5000000001 SBER/TQBR acc L01 rest -7 filled -3");
  std::vector<uint8_t> done = record({{0, 0}, {4, 12}});
  std::memcpy(&done[8], &number, 8);
  EXPECT_EQ(describe(parseTraderRecord(done.data())), "done T12 #5000000001");
}

}  // namespace
}  // namespace tovask::client
