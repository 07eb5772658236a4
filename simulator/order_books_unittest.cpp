// The simulated terminal's order books as a script sees them: books of texts, results of
// the tests' own making, OnQuote on the terminal thread, subscriptions that can be
// refused, lost or fail.
#include "simulator/order_books.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovask::sim {
namespace {

// The terminal member must stay declared first: members are built in declaration order, and the
// references books and script are obtained from it in the constructor.
class OrderBooksTest : public ::testing::Test {
 protected:
  OrderBooksTest() : books(terminal.addArea<OrderBooks>()), script(terminal.newScript()) {}
  std::string eval(const std::string& expression) { return script.eval(expression); }

  Terminal terminal;
  OrderBooks& books;
  Script& script;
};

// The table is fetched once into the global b, so the checks on b add no calls to the count taken
// at the end.
TEST_F(OrderBooksTest, BooksAsTheTerminalGivesThem) {
  books.setBook("TQBR", "SBER", {{250.1, 7}, {250.2, 5}}, {{250.3, 1}});
  script.run("b = getQuoteLevel2('TQBR', 'SBER')");
  EXPECT_EQ(eval("b.bid_count .. ' ' .. b.offer_count"), "2 1");
  EXPECT_EQ(eval("b.bid[1].price .. ' ' .. b.bid[2].price .. ' ' .. b.offer[1].quantity"), "250.1 250.2 1");
  EXPECT_EQ(eval("type(b.bid[2].quantity)"), "string");
  // A security without a book: counts "0", sides that are empty texts.
  EXPECT_EQ(eval("getQuoteLevel2('TQBR', 'GAZP').bid_count .. '|' .. getQuoteLevel2('TQBR', 'GAZP').bid .. '|'"),
            "0||");
  books.setResult("TQBR", "SBER", Value("odd"));
  EXPECT_EQ(eval("getQuoteLevel2('TQBR', 'SBER')"), "odd");
  // The missing key x is resolved by __index, so the chunk's first result is the number 5, seen
  // here as text.
  books.setResultSource("TQBR", "SBER", "return setmetatable({}, {__index = function() return 5 end}).x");
  EXPECT_EQ(eval("getQuoteLevel2('TQBR', 'SBER')"), "5");
  books.setResultSource("TQBR", "SBER", "error('gone', 0)");
  // eval hands the Lua error back as text, so the test searches that text instead of catching an
  // exception.
  EXPECT_NE(eval("getQuoteLevel2('TQBR', 'SBER')").find("gone"), std::string::npos);
  // Six calls: one fills b, two come from the single GAZP expression, and one each from the text,
  // the chunk and the raised error.
  EXPECT_EQ(books.callCount("getQuoteLevel2"), 6u);
}

TEST_F(OrderBooksTest, UpdateReportsTheChangeToOnQuote) {
  // The handler reads the book inside the callback, so the 3 it records shows that update() stored
  // the new levels before delivering OnQuote.
  script.run("seen = {} function OnQuote(class, sec) seen[#seen + 1] = class .. '/' .. sec .. '/' .. "
             "getQuoteLevel2(class, sec).bid_count end");
  std::vector<CallResult> results = books.update("TQBR", "SBER", {{1, 1}, {2, 2}, {3, 3}}, {});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].ok) << results[0].error;
  // No book was set for this security, so its callback records a count of 0.
  books.notify("SPBFUT", "SiZ6");
  EXPECT_EQ(eval("table.concat(seen, ' ')"), "TQBR/SBER/3 SPBFUT/SiZ6/0");
}

TEST_F(OrderBooksTest, SubscriptionsRefusedLostAndFailing) {
  EXPECT_EQ(eval("IsSubscribed_Level_II_Quotes('TQBR', 'SBER')"), "false");
  EXPECT_EQ(eval("Subscribe_Level_II_Quotes('TQBR', 'SBER')"), "true");
  EXPECT_TRUE(books.subscribed("TQBR", "SBER"));
  books.loseSubscription("TQBR", "SBER");
  EXPECT_EQ(eval("IsSubscribed_Level_II_Quotes('TQBR', 'SBER')"), "false");
  books.refuseSubscription("TQBR", "SBER", true);
  EXPECT_EQ(eval("Subscribe_Level_II_Quotes('TQBR', 'SBER')"), "false");
  EXPECT_FALSE(books.subscribed("TQBR", "SBER"));
  books.refuseSubscription("TQBR", "SBER", false);
  EXPECT_EQ(eval("Subscribe_Level_II_Quotes('TQBR', 'SBER')"), "true");
  books.raiseInLevel2("no connection");
  EXPECT_NE(eval("Unsubscribe_Level_II_Quotes('TQBR', 'SBER')").find("no connection"), std::string::npos);
  books.raiseInLevel2("");
  EXPECT_EQ(eval("Unsubscribe_Level_II_Quotes('TQBR', 'SBER')"), "true");
  EXPECT_FALSE(books.subscribed("TQBR", "SBER"));
  EXPECT_EQ(books.calls().front(), "IsSubscribed_Level_II_Quotes TQBR SBER");
  // The refused attempt counts beside the two that succeed.
  EXPECT_EQ(books.callCount("Subscribe_Level_II_Quotes"), 3u);
  // The call that raised is recorded too.
  EXPECT_EQ(books.callCount("Unsubscribe_Level_II_Quotes"), 2u);
}

}  // namespace
}  // namespace tovask::sim
