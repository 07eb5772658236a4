/*
 * Pins down how JSON requests are parsed and how records, errors and lists are written, on fixed
 * inputs with no agent running. Requests go through parsed() or refused(), which unpack the
 * variant that parseRequest returns and mark the test failed on the wrong alternative. The
 * writers' JSON is mostly parsed again before it is compared, so the order of members does not
 * matter. Agent-side texts appear as Windows-1251 byte escapes and client-side ones as UTF-8
 * literals through U().
 */
#include "gateway/protocol.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tovask::gateway {
namespace {

// Sources are compiled to Windows-1251; the clients' texts are UTF-8.
std::string U(const char8_t* text) { return reinterpret_cast<const char*>(text); }

// ADD_FAILURE does not stop the test, so the parser's code and message are reported first.
// std::get then throws on the error alternative, which ends the test.
Request parsed(const std::string& text) {
  auto r = parseRequest(text);
  if (auto* e = std::get_if<ProtocolError>(&r)) ADD_FAILURE() << text << ": " << e->code << " " << e->message;
  return std::get<Request>(r);
}

// When the request was accepted after all, a default error is returned, so that the caller's
// comparisons still run and nothing throws.
ProtocolError refused(const std::string& text) {
  auto r = parseRequest(text);
  EXPECT_TRUE(std::holds_alternative<ProtocolError>(r)) << text;
  return std::holds_alternative<ProtocolError>(r) ? std::get<ProtocolError>(r) : ProtocolError{};
}

TEST(Protocol, AnOrderAsTheTradingInputTakesIt) {
  const Request r = parsed(U(u8R"({"op":"order","id":"a1","account":"L01","client_code":"Иванов","sec_code":"SBER",)"
                           u8R"("class_code":"TQBR","side":"S","price":250.1,"quantity":2147483647})"));
  EXPECT_EQ(r.op, Op::Order);
  EXPECT_EQ(r.id, "a1");
  EXPECT_EQ(r.order.account, "L01");
  EXPECT_EQ(r.order.clientCode, "\xc8\xe2\xe0\xed\xee\xe2");  // Windows-1251, as the agent takes it
  EXPECT_EQ(r.order.operation, "S");
  // The price came as the JSON number 250.1 and is kept as text.
  EXPECT_EQ(r.order.price, "250.1");
  // The largest 32-bit signed value must pass.
  EXPECT_EQ(r.order.quantity, 2147483647);
  const Request p = parsed(R"({"op":"order","account":"L01","client_code":"","sec_code":"SBER",)"
                           R"("class_code":"TQBR","side":"B","price":"-0.50","quantity":1})");
  EXPECT_EQ(p.order.price, "-0.50");  // a text goes as written
  // A large number must be spelled out in digits: a short floating-point format such as %g would
  // give 1.5e+07.
  EXPECT_EQ(parsed(R"({"op":"order","account":"L01","client_code":"","sec_code":"SBER",)"
                   R"("class_code":"TQBR","side":"B","price":15000000,"quantity":1})")
                .order.price,
            "15000000");
  // A request without an id has a null one, not an empty text.
  EXPECT_TRUE(p.id.is_null());
}

TEST(Protocol, OrderNumbersWholeAndBeyondADouble) {
  // 2^53 + 1 is no double: as a text it arrives exactly.
  EXPECT_EQ(parsed(R"({"op":"kill","sec_code":"S","class_code":"C","order_num":"9007199254740993"})").number,
            9007199254740993LL);
  // The upper bound itself is accepted as a bare number; the first value refused below is one
  // more.
  EXPECT_EQ(parsed(R"({"op":"kill","sec_code":"S","class_code":"C","order_num":9223372036854775807})").number,
            INT64_MAX);
  EXPECT_EQ(parsed(R"({"op":"kill_stop","sec_code":"S","class_code":"C","stop_order_num":700001})").number, 700001);
  // Refused in turn: one past the maximum as a number and as a text, an empty text, a sign, a
  // leading space, a fraction and a boolean. All share one message.
  for (const char* n : {"9223372036854775808", "\"9223372036854775808\"", "\"\"", "\"+5\"", "\" 5\"", "1.0", "true"})
    EXPECT_EQ(refused(std::string(R"({"op":"kill","sec_code":"S","class_code":"C","order_num":)") + n + "}").message,
              "\"order_num\" is a whole number from 1 to 9223372036854775807 (a number, or a text of its digits)")
        << n;
}

TEST(Protocol, StreamsAndTheirSecurities) {
  const Request r = parsed(U(u8R"({"op":"subscribe","stream":"book","sec_code":"Сбер","class_code":"TQBR"})"));
  EXPECT_EQ(r.stream.kind, StreamKind::Book);
  EXPECT_EQ(r.stream.secCode, "\xd1\xe1\xe5\xf0");
  EXPECT_EQ(parsed(R"({"op":"unsubscribe","stream":"trading"})").stream.kind, StreamKind::Trading);
  // 28 bytes of Windows-1251 are 56 of UTF-8: the limit counts what the agent gets.
  std::string code;
  for (int i = 0; i < 28; ++i) code += U(u8"Ж");
  EXPECT_EQ(parsed(R"({"op":"subscribe","stream":"params","sec_code":")" + code + R"(","class_code":"C"})")
                .stream.secCode.size(),
            28u);
}

TEST(Protocol, WhatWasUnderstoodGoesBackWithTheError) {
  const ProtocolError e = refused(R"({"op":"order","id":7,"side":"B"})");
  // The id returns with its own JSON type, the number 7 and not "7".
  EXPECT_EQ(e.id, 7);
  EXPECT_EQ(e.op, "order");
  EXPECT_EQ(e.message, "\"account\" is missing");
  EXPECT_EQ(Json::parse(errorMessage(e)),
            Json::parse(R"({"type":"error","code":"bad_message","message":"\"account\" is missing","id":7,"op":"order"})"));
  // One byte over the limit. Blanks are no JSON either, so the code shows that the size is judged
  // before the text is parsed.
  EXPECT_EQ(refused(std::string(kMaxMessageBytes + 1, ' ')).code, "too_large");
  EXPECT_EQ(refused("{\"op\":\"ping\",\"x\":\"\xff\"}").code, "bad_json");  // not UTF-8
}

TEST(Protocol, RecordsAsJson) {
  client::AllTrade t;
  t.secCode = "\xd1\xe1\"\\";  // Windows-1251 and characters JSON escapes
  t.classCode = std::string("T\x01", 2);
  t.datetime = {2026, 12, 30, 10, 15, 42, 250};
  // Above 32 bits, so a narrower type on the way would show.
  t.tradeNum = 5000000001;
  t.price = 250.1;
  t.qty = 10;
  t.direction = 2;
  const Json j = Json::parse(tradeJson(t));
  EXPECT_EQ(j, Json::parse(U(u8R"({"trade_num":5000000001,"sec_code":"Сб\"\\","class_code":"T\u0001",)"
                           u8R"("datetime":"2026-12-30 10:15:42.250","price":250.1,"qty":10,"direction":"sell",)"
                           u8R"("open_interest":0})")));

  client::QuotesSnapshot book;
  book.offers = {{251.5, 10}, {251.4, 3}};
  book.bids = {{251.3, 5}};
  EXPECT_EQ(Json::parse(bookMessage({StreamKind::Book, "SBER", "TQBR"}, 9, book)),
            Json::parse(R"({"type":"book","stream":"book","sec_code":"SBER","class_code":"TQBR","seq":9,)"
                        R"("offers":[[251.5,10],[251.4,3]],"bids":[[251.3,5]]})"));
  // A side without quotes has to be an empty array; a missing member would read as null here.
  EXPECT_EQ(Json::parse(bookMessage({StreamKind::Book, "S", "C"}, 1, {}))["offers"], Json::array());

  client::TraderRecord order;
  order.kind = 2;
  order.secCode = "SBER";
  order.transId = 12;
  order.orderNum = 5000000001;
  order.rest = -10;
  order.rejectReason = "\xed\xe5\xf2";  // "нет"
  const Json o = Json::parse(tradingEventJson(order));
  EXPECT_EQ(o["kind"], "order");
  EXPECT_EQ(o["rest"], -10);
  EXPECT_EQ(o["reject_reason"], U(u8"нет"));
  client::TraderRecord odd;
  // A kind without a name of its own still reaches the client, with its number in "code".
  odd.kind = 99;
  EXPECT_EQ(Json::parse(tradingEventJson(odd)), Json::parse(R"({"kind":"unknown","code":99})"));
}

TEST(Protocol, ListsAsCsv) {
  // The name holds a comma and quotes, so it is quoted and its quotes doubled. The text starting
  // with "=" gets an apostrophe in front, which keeps a spreadsheet from running it as a formula.
  const std::vector<client::Security> list = {{"SBER", "\xd1\xe1\xe5\xf0, \"\xc1\"", "TQBR", "=cmd", 0.01}};
  EXPECT_EQ(securitiesCsv(list),
            U(u8"code,name,class_code,class_name,price_step\r\n"
              u8"SBER,\"Сбер, \"\"Б\"\"\",TQBR,\"'=cmd\",0.01\r\n"));
  // An empty list still yields the heading line.
  EXPECT_EQ(accountsCsv({}), "client_code,trading_account,class_codes\r\n");
}

}  // namespace
}  // namespace tovask::gateway
