// The list decoders on the bytes of a batch: records back to back, and malformed
// batches that must never be read past their end.
#include "client/lists.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace tovask::client {
namespace {

// Each call appends its value's raw memory, with no padding, and returns the same object so that a
// record reads as a chain of fields. A string is an int32 length and then its bytes without a
// terminator: s("C1") adds six bytes, the number 2 in four of them and then the two letters.
struct Bytes {
  std::vector<uint8_t> b;
  Bytes& i32(int32_t v) { return put(&v, 4); }
  Bytes& s(const std::string& text) { return i32(int32_t(text.size())).put(text.data(), text.size()); }
  Bytes& d(double v) { return put(&v, 8); }
  Bytes& put(const void* p, size_t n) {
    b.insert(b.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
    return *this;
  }
};

TEST(ListDecoders, RecordsBackToBack) {
  Bytes sec;
  // The second record has an empty name, just a zero length, so a decoder that misjudges it would
  // shift every field after it, down to the price step.
  sec.s("SBER").s("Sber").s("TQBR").s("Shares").d(0.01).s("RIH7").s("").s("SPBFUT").s("Futures").d(10);
  std::vector<Security> securities = decodeSecurities(sec.b.data(), uint32_t(sec.b.size()), 2);
  ASSERT_EQ(securities.size(), 2u);
  EXPECT_EQ(securities[0].code, "SBER");
  EXPECT_EQ(securities[0].className, "Shares");
  EXPECT_EQ(securities[0].priceStep, 0.01);
  EXPECT_EQ(securities[1].name, "");
  EXPECT_EQ(securities[1].priceStep, 10);

  Bytes acc;
  acc.s("C1").s("A1").s("|TQBR|").s("").s("A2").s("");
  std::vector<Account> accounts = decodeAccounts(acc.b.data(), uint32_t(acc.b.size()), 2);
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(accounts[0].clientCode, "C1");
  EXPECT_EQ(accounts[1].tradingAccount, "A2");
  EXPECT_EQ(accounts[1].classCodes, "");

  // Two records of 120 bytes; the trade number goes into the second one, at 120 + 92 = 212. Its
  // value does not fit in 32 bits, so a decoder that reads only half of it fails here.
  std::vector<uint8_t> trades(240);
  int64_t num = 5000000123LL;
  std::memcpy(trades.data() + 120 + 92, &num, 8);
  EXPECT_EQ(decodeHistory(trades.data(), 240, 2)[1].tradeNum, num);
}

TEST(ListDecoders, MalformedBatchesAreBadReplies) {
  Bytes security;
  security.s("SBER").s("Sber").s("TQBR").s("Shares").d(0.01);
  Bytes account;
  account.s("C1").s("A1").s("|TQBR|");
  Bytes longString;
  // The length promises 1000 bytes and three follow.
  longString.i32(1000).put("abc", 3);
  // Drops the last byte, so the final field of the record is the one that comes up short.
  auto cut = [](const Bytes& b) { return std::vector<uint8_t>(b.b.begin(), b.b.end() - 1); };
  using Decode = std::function<void(const std::vector<uint8_t>&, int32_t)>;
  const Decode securities = [](const std::vector<uint8_t>& b, int32_t n) { decodeSecurities(b.data(), uint32_t(b.size()), n); };
  const Decode accounts = [](const std::vector<uint8_t>& b, int32_t n) { decodeAccounts(b.data(), uint32_t(b.size()), n); };
  const Decode history = [](const std::vector<uint8_t>& b, int32_t n) { decodeHistory(b.data(), uint32_t(b.size()), n); };
  struct Case {
    const char* what;
    // A reference, so the three decoders above must outlive the table.
    const Decode& decode;
    std::vector<uint8_t> bytes;
    int32_t count;
  };
  const Case cases[] = {
      {"securities: more records than bytes", securities, security.b, 2},
      {"securities: a record cut short", securities, cut(security), 1},
      {"securities: a string past the end", securities, longString.b, 1},
      {"securities: a negative count", securities, security.b, -1},
      {"accounts: more records than bytes", accounts, account.b, 2},
      {"accounts: a record cut short", accounts, cut(account), 1},
      {"accounts: a string past the end", accounts, longString.b, 1},
      {"history: two records in 239 bytes", history, std::vector<uint8_t>(239), 2},
      {"history: a negative count", history, std::vector<uint8_t>(240), -1},
  };
  for (const Case& c : cases) {
    // A normal return is recorded as a failure and the loop goes on; an exception other than
    // ClientError leaves the test and fails it.
    try {
      c.decode(c.bytes, c.count);
      ADD_FAILURE() << c.what << ": decoded";
    } catch (const ClientError& e) {
      EXPECT_EQ(e.kind(), ClientError::Kind::BadReply) << c.what;
    }
  }
}

}  // namespace
}  // namespace tovask::client
