// The simulated exchange as a script sees it: the callbacks of its own orders, trades
// and stop orders, the books and parameters the terminal then gives, and the refusals
// of what it does not trade.
#include "simulator/market.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "simulator/data_sources.h"
#include "simulator/tables.h"
#include "simulator/texts.h"

namespace tovask::sim {
namespace {

// A script that writes down each callback the terminal makes, in order, as a line.
const char* const kRecorder = R"(
events = {}
local function add(...) events[#events + 1] = string.format(...) end
local function state(flags)
  if flags % 2 == 1 then return "active" end
  if math.floor(flags / 2) % 2 == 1 then return "killed" end
  return "done"
end
function OnTransReply(r) add("reply T%d status %d", r.trans_id, r.status) end
function OnOrder(o) add("order T%d rest %d %s", o.trans_id, o.balance, state(o.flags)) end
function OnTrade(t) add("trade T%d %.10g x %d", t.trans_id, t.price, t.qty) end
function OnAllTrade(t) add("all %.10g x %d %s", t.price, t.qty, t.flags == 2 and "buy" or "sell") end
function OnStopOrder(s)
  add("stop T%d %s%s", s.trans_id, state(s.flags), s.linkedorder ~= 0 and " child" or "")
end
function OnQuote(class, sec) add("quote %s", sec) end
function OnParam(class, sec) add("param %s", sec) end
)";

class MarketTest : public ::testing::Test {
 protected:
  MarketTest()
      : tables(terminal.addArea<TablesArea>()),
        market(terminal.addArea<Market>()),
        books(terminal.addArea<OrderBooks>()),
        sources(terminal.addArea<DataSourcesArea>()) {
    market.addSecurity({"TQBR", "SBER", 0.01, 250.00});
    market.addSecurity({"TQBR", "LKOH", 0.5, 7100});
    market.addAccount("L01", {"TQBR", "EQOB"});
    market.addAccount("F01", {"SPBFUT"});
    market.publishTo(&books, &tables);
    books.refuseUnknown(&market);
    sources.refuseUnknown(&market);
    script = &terminal.newScript();
    std::string error;
    EXPECT_TRUE(script->run(kRecorder, &error)) << error;
  }

  // The callbacks made since the last call, those of the kinds `kinds` names (the first
  // word of each line) or all.
  std::vector<std::string> events(const std::vector<std::string>& kinds = {"reply", "order", "trade", "all", "stop"}) {
    terminal.runPosted();
    const int count = std::stoi(script->eval("#events"));
    std::vector<std::string> out;
    for (int i = 1; i <= count; ++i) {
      const std::string line = script->eval("events[" + std::to_string(i) + "]");
      const std::string kind = line.substr(0, line.find(' '));
      if (kinds.empty() || std::find(kinds.begin(), kinds.end(), kind) != kinds.end()) out.push_back(line);
    }
    script->run("events = {}");
    return out;
  }

  static Market::Order order(int32_t transId, bool sell, double price, int qty, const char* sec = "SBER",
                             const char* account = "L01", const char* classCode = "TQBR") {
    Market::Order o;
    o.transId = transId;
    o.secCode = sec;
    o.classCode = classCode;
    o.account = account;
    o.clientCode = "10001";
    o.sell = sell;
    o.price = price;
    o.qty = qty;
    return o;
  }
  // The book as getQuoteLevel2 gives it to a script: "bids | offers", rising prices.
  std::string quotes(const char* sec = "SBER") {
    std::string error;
    EXPECT_TRUE(script->run(std::string("local q = getQuoteLevel2('TQBR', '") + sec + R"(')
      local function side(s)
        local out = {}
        for i = 1, #s do out[i] = s[i].price .. "x" .. s[i].quantity end
        return table.concat(out, " ")
      end
      book = side(q.bid) .. " | " .. side(q.offer))",
                            &error))
        << error;
    return script->eval("book");
  }
  std::string param(const char* name, const char* sec = "SBER") {
    return script->eval(std::string("getParamEx('TQBR', '") + sec + "', '" + name + "').param_value");
  }

  Terminal terminal;
  TablesArea& tables;
  Market& market;
  OrderBooks& books;
  DataSourcesArea& sources;
  Script* script = nullptr;
};

// A new order against other traders' book: it takes the best prices first, at their
// prices, and what its price does not reach rests in the book.
TEST_F(MarketTest, NewOrdersCrossTheBookAndRest) {
  struct Case {
    const char* name;
    std::vector<Level> bids, offers;  // other traders'
    Market::Order order;
    std::vector<std::string> events;
    std::string book;  // afterwards
  };
  const Case cases[] = {
      {"a buy takes two levels",
       {{249.90, 5}},
       {{250.00, 3}, {250.01, 5}, {250.02, 9}},
       order(7, false, 250.01, 6),
       {"reply T7 status 3", "order T7 rest 6 active", "trade T7 250 x 3", "order T7 rest 3 active", "all 250 x 3 buy",
        "trade T7 250.01 x 3", "order T7 rest 0 done", "all 250.01 x 3 buy"},
       "249.9x5 | 250.01x2 250.02x9"},
      {"a buy rests with what its price does not reach",
       {{249.90, 5}},
       {{250.00, 3}, {250.10, 5}},
       order(17, false, 250.05, 5),
       {"reply T17 status 3", "order T17 rest 5 active", "trade T17 250 x 3", "order T17 rest 2 active",
        "all 250 x 3 buy"},
       "249.9x5 250.05x2 | 250.1x5"},
      {"a sell takes the highest bids first",
       {{249.90, 2}, {249.95, 1}},
       {{250.00, 3}},
       order(8, true, 249.90, 3),
       {"reply T8 status 3", "order T8 rest 3 active", "trade T8 249.95 x 1", "order T8 rest 2 active",
        "all 249.95 x 1 sell", "trade T8 249.9 x 2", "order T8 rest 0 done", "all 249.9 x 2 sell"},
       " | 250x3"},
      {"an order that reaches nothing rests beside other traders' at its price",
       {{249.00, 5}},
       {{250.00, 3}},
       order(9, false, 249.00, 1),
       {"reply T9 status 3", "order T9 rest 1 active"},
       "249x6 | 250x3"},
      {"an empty book",
       {},
       {},
       order(19, true, 251, 4),
       {"reply T19 status 3", "order T19 rest 4 active"},
       " | 251x4"},
      {"a price in whole steps of 0.5",
       {},
       {{7100, 2}},
       order(10, false, 7100.5, 3, "LKOH"),
       {"reply T10 status 3", "order T10 rest 3 active", "trade T10 7100 x 2", "order T10 rest 1 active",
        "all 7100 x 2 buy"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const char* sec = c.order.secCode.c_str();
    ASSERT_TRUE(market.setBook("TQBR", sec, c.bids, c.offers));
    events();
    EXPECT_EQ(market.newOrder(c.order), "");
    EXPECT_EQ(events(), c.events);
    if (!c.book.empty()) {
      EXPECT_EQ(quotes(sec), c.book);
    }
    // The order leaves the book for the next case (each case's id is its own).
    if (std::optional<Market::Order> o = market.orderOf(c.order.transId); o && o->active)
      market.killOrder(99, "TQBR", sec, o->number);
  }
}

// Own orders meet in the book too: other traders' orders first at a price, then own
// ones in the order they came; a trade between two own orders is a trade of each.
TEST_F(MarketTest, OwnOrdersMeetInTheBook) {
  market.setBook("TQBR", "SBER", {{250.00, 1}}, {});
  market.newOrder(order(1, false, 250.00, 2));   // rests beside the other trader's
  market.newOrder(order(2, false, 250.00, 2));   // and after it
  events();
  market.newOrder(order(3, true, 249.99, 4));
  EXPECT_EQ(events(), (std::vector<std::string>{"reply T3 status 3", "order T3 rest 4 active", "trade T3 250 x 1",
                                                "order T3 rest 3 active", "all 250 x 1 sell", "trade T3 250 x 2",
                                                "order T3 rest 1 active", "trade T1 250 x 2", "order T1 rest 0 done",
                                                "all 250 x 2 sell", "trade T3 250 x 1", "order T3 rest 0 done",
                                                "trade T2 250 x 1", "order T2 rest 1 active", "all 250 x 1 sell"}));
  EXPECT_EQ(quotes(), "250x1 | ");
}

// The other traders' book moves onto a resting order, or an anonymous trade reaches it:
// it trades at its own price.
TEST_F(MarketTest, RestingOrdersTradeWhenTheMarketReachesThem) {
  market.setBook("TQBR", "SBER", {{249.90, 10}}, {{250.10, 10}});
  market.newOrder(order(1, false, 250.00, 5));
  market.newOrder(order(2, true, 250.05, 3));
  events();
  // The offers come down to 249.98 and 250.00: the buy at 250.00 takes them at 250.00.
  market.setBook("TQBR", "SBER", {{249.90, 10}}, {{249.98, 2}, {250.00, 10}});
  EXPECT_EQ(events(), (std::vector<std::string>{"trade T1 250 x 2", "order T1 rest 3 active", "all 250 x 2 sell",
                                                "trade T1 250 x 3", "order T1 rest 0 done", "all 250 x 3 sell"}));
  EXPECT_EQ(quotes(), "249.9x10 | 250x7 250.05x3");
  // A buyer at the market: the own sell at 250.05 is behind the others' 250.00.
  EXPECT_EQ(market.trade("TQBR", "SBER", false, 9), 9);
  EXPECT_EQ(events(), (std::vector<std::string>{"all 250 x 7 buy", "trade T2 250.05 x 2", "order T2 rest 1 active",
                                                "all 250.05 x 2 buy"}));
  EXPECT_EQ(param("LAST"), "250.05");
  // A seller at the market with more than the bids hold: it trades what there is.
  EXPECT_EQ(market.trade("TQBR", "SBER", true, 15), 10);
  EXPECT_EQ(events(), (std::vector<std::string>{"all 249.9 x 10 sell"}));
  EXPECT_EQ(market.trade("TQBR", "SBER", true, 1), 0);
  EXPECT_EQ(quotes(), " | 250.05x1");
}

// A stop order fires at the first trade whose price reaches its stop price, also in the
// middle of a sweep; its child goes to the book as a new order.
TEST_F(MarketTest, StopOrdersFireAtTheFirstTradeThatReachesThem) {
  market.setBook("TQBR", "SBER", {{249.95, 4}, {250.00, 1}}, {{250.05, 1}, {250.10, 5}});
  market.newStopOrder(order(1, true, 249.95, 2), 250.00, "250.00");   // a sell at 250.00 or below
  market.newStopOrder(order(2, false, 250.20, 1), 250.10, "250.10");  // a buy at 250.10 or above
  market.newStopOrder(order(3, true, 240, 1), 249.00, "249.00");      // never reached
  EXPECT_EQ(events(), (std::vector<std::string>{"reply T1 status 3", "stop T1 active", "reply T2 status 3",
                                                "stop T2 active", "reply T3 status 3", "stop T3 active"}));
  // A buy sweeps 250.05 and 250.10: the first trade, at 250.05, is above the sell stop.
  market.newOrder(order(4, false, 250.10, 2));
  EXPECT_EQ(events(), (std::vector<std::string>{"reply T4 status 3", "order T4 rest 2 active", "trade T4 250.05 x 1",
                                                "order T4 rest 1 active", "all 250.05 x 1 buy", "trade T4 250.1 x 1",
                                                "order T4 rest 0 done", "all 250.1 x 1 buy", "stop T2 done child",
                                                "order T2 rest 1 active", "trade T2 250.1 x 1", "order T2 rest 0 done",
                                                "all 250.1 x 1 buy"}));
  // A trade at 250.00 reaches the sell stop: its child sells at 249.95 into the bids.
  EXPECT_EQ(market.trade("TQBR", "SBER", true, 1), 1);
  EXPECT_EQ(events(), (std::vector<std::string>{"all 250 x 1 sell", "stop T1 done child", "order T1 rest 2 active",
                                                "trade T1 249.95 x 2", "order T1 rest 0 done", "all 249.95 x 2 sell"}));
  ASSERT_TRUE(market.stopOrderOf(3));
  EXPECT_TRUE(market.stopOrderOf(3)->active);
}

// What the terminal then gives: getQuoteLevel2 with OnQuote, getParamEx with OnParam,
// the day's trades in all_trades.
TEST_F(MarketTest, BooksParametersAndTradesAreTheTerminals) {
  market.setBook("TQBR", "SBER", {{249.90, 7}}, {{250.10, 3}, {250.20, 4}});
  EXPECT_EQ(events({"quote", "param"}), (std::vector<std::string>{"quote SBER", "param SBER"}));
  EXPECT_EQ(quotes(), "249.9x7 | 250.1x3 250.2x4");
  struct Param {
    const char* name;
    const char* value;
  };
  for (const Param& p : {Param{"LAST", "250"}, Param{"BID", "249.9"}, Param{"OFFER", "250.1"},
                         Param{"BIDDEPTHT", "7"}, Param{"OFFERDEPTHT", "7"}, Param{"PRICEMAX", "300"},
                         Param{"PRICEMIN", "200"}, Param{"SEC_PRICE_STEP", "0.01"}})
    EXPECT_EQ(param(p.name), p.value) << p.name;
  market.trade("TQBR", "SBER", false, 4);
  EXPECT_EQ(events({"quote", "param"}), (std::vector<std::string>{"quote SBER", "param SBER"}));
  EXPECT_EQ(param("LAST"), "250.2");
  EXPECT_EQ(param("OFFERDEPTHT"), "3");
  EXPECT_EQ(tables.rowCount("all_trades"), 2u);
  EXPECT_EQ(script->eval("getItem('all_trades', 1).price .. ' ' .. getItem('all_trades', 1).qty"), "250.2 1");
  // The change time alone.
  market.touch("TQBR", "SBER");
  EXPECT_EQ(events({"quote", "param"}), std::vector<std::string>{"param SBER"});
  // A stop order changes nothing of the book.
  market.newStopOrder(order(1, true, 240, 1), 245, "245");
  EXPECT_EQ(events({"quote", "param"}), std::vector<std::string>{});
}

// What the market does not trade is refused with the terminal's texts, and nothing is
// posted; a kill of an order that is not active is the exchange's reply.
TEST_F(MarketTest, RefusalsOfWhatTheMarketDoesNotTrade) {
  struct Case {
    const char* name;
    Market::Order order;
    std::string refusal;
  };
  const Case cases[] = {
      {"unknown_class", order(1, false, 250, 1, "SBER", "L01", "TQBX"), "Неизвестный код класса: TQBX"},
      {"unknown_security", order(1, false, 250, 1, "SBRF"), "Инструмент SBRF не найден в классе TQBR"},
      {"unknown_account", order(1, false, 250, 1, "SBER", "L02"), "Неизвестный торговый счет: L02"},
      {"account_of_another_class", order(1, false, 250, 1, "SBER", "F01"),
       "Торговый счет F01 не допущен к торгам в классе TQBR"},
      {"price_off_the_step", order(1, false, 250.005, 1), "Цена 250.005 не кратна шагу цены 0.01"},
      {"price_off_a_step_of_half", order(1, false, 7100.2, 1, "LKOH"), "Цена 7100.2 не кратна шагу цены 0.5"},
      {"price_of_zero", order(1, false, 0, 1), "Неправильно указана цена: 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(market.newOrder(c.order), c.refusal);
    EXPECT_EQ(market.newStopOrder(c.order, 250, "250"), c.refusal);
    EXPECT_EQ(events(), std::vector<std::string>{});
  }
  EXPECT_EQ(market.newStopOrder(order(1, true, 249, 1), 249.999, "249.999"),
            "Цена 249.999 не кратна шагу цены 0.01");
  EXPECT_EQ(market.killOrder(2, "TQBX", "SBER", 5000000001), "Неизвестный код класса: TQBX");
  EXPECT_EQ(market.killStopOrder(2, "TQBR", "SBRF", 700001), "Инструмент SBRF не найден в классе TQBR");
  EXPECT_EQ(market.killOrder(2, "TQBR", "SBER", 5000000001), "");
  EXPECT_EQ(events(), std::vector<std::string>{"reply T2 status 4"});
  // An order of another security is not killed under this one's codes.
  market.newOrder(order(3, false, 7000, 1, "LKOH"));
  events();
  EXPECT_EQ(market.killOrder(4, "TQBR", "SBER", market.orderOf(3)->number), "");
  EXPECT_EQ(events(), std::vector<std::string>{"reply T4 status 4"});
  EXPECT_TRUE(market.orderOf(3)->active);
}

// The book, the parameters and the deals of a security the market does not trade are
// refused as the terminal refuses them.
TEST_F(MarketTest, MarketDataOfAnUnknownSecurityIsRefused) {
  EXPECT_EQ(script->eval("Subscribe_Level_II_Quotes('TQBR', 'SBER')"), "true");
  EXPECT_EQ(script->eval("Subscribe_Level_II_Quotes('TQBR', 'SBRF')"), "false");
  EXPECT_EQ(script->eval("select(2, CreateDataSource('TQBR', 'SBRF', 0, 'LAST'))"),
            "Инструмент SBRF не найден в классе TQBR");
  EXPECT_EQ(script->eval("select(2, CreateDataSource('TQBX', 'SBER', 0))"), "Инструмент SBER не найден в классе TQBX");
  EXPECT_EQ(script->eval("type(CreateDataSource('TQBR', 'SBER', 0, 'LAST'))"), "table");
  EXPECT_FALSE(market.setBook("TQBR", "SBRF", {}, {{1, 1}}));
  EXPECT_EQ(market.trade("TQBR", "SBRF", true, 1), 0);
}

// A market without securities or accounts set trades any security for any account, at
// any price, as the tests of the agent's trading need it.
TEST(OpenMarket, TradesAnything) {
  Terminal terminal;
  Market& market = terminal.addArea<Market>();
  Market::Order o;
  o.transId = 1;
  o.secCode = "ANY";
  o.classCode = "CLASS";
  o.account = "WHATEVER";
  o.price = 1.23456789;
  o.qty = 2;
  EXPECT_EQ(market.newOrder(o), "");
  EXPECT_TRUE(market.knows("CLASS", "ANY"));
  o.transId = 2;
  o.sell = true;
  o.qty = 1;
  EXPECT_EQ(market.newOrder(o), "");
  Market::Book book = market.book("CLASS", "ANY");
  ASSERT_EQ(book.bids.size(), 1u);
  EXPECT_EQ(book.bids[0].price, 1.23456789);
  EXPECT_EQ(book.bids[0].quantity, 1);
  EXPECT_EQ(book.last, 1.23456789);
}

// A long run keeps only the last orders that are done: the oldest withdrawn or filled
// ones are forgotten as new ones come, and an active one stays however old it is.
TEST_F(MarketTest, KeepsOnlyTheLastDoneOrdersWhenTold) {
  market.keepDoneOrders(2);
  ASSERT_EQ(market.newOrder(order(1, false, 240.00, 1)), "");  // rests, stays active
  for (int32_t t = 2; t <= 6; ++t) {
    ASSERT_EQ(market.newOrder(order(t, false, 240.00, 1)), "");
    ASSERT_EQ(market.killOrder(100 + t, "TQBR", "SBER", market.orderOf(t)->number), "");
  }
  ASSERT_EQ(market.newOrder(order(7, false, 240.00, 1)), "");
  events();
  EXPECT_TRUE(market.orderOf(1) && market.orderOf(1)->active);
  for (int32_t t = 2; t <= 4; ++t) EXPECT_FALSE(market.orderOf(t)) << t;
  for (int32_t t = 5; t <= 6; ++t) EXPECT_TRUE(market.orderOf(t) && market.orderOf(t)->withdrawn) << t;
  EXPECT_TRUE(market.orderOf(7) && market.orderOf(7)->active);
}

}  // namespace
}  // namespace tovask::sim
