// The exchange behind the simulated terminal, for paper trading: the securities it
// trades, each with its price step, its last price and a book of other traders' orders
// that the feeds (or tests) set, the trading accounts and the classes each trades in,
// and the terminal's own orders and stop orders.
//
// Own orders. A new limit order trades at once against the other side of the book,
// best price first, at the prices of the orders it meets (other traders' before own
// ones at a price, own ones in the order they came); what is left rests in the book at
// its price. A resting order trades, at its own price, when the other traders' book is
// set onto it or an anonymous market order reaches it. A stop order fires at the first
// trade whose price reaches its stop price (at or below it for a sell, at or above it
// for a buy), and its child, a limit order at the stop order's price, goes to the book
// as any new order. A transaction for a class, a security or an account the market does
// not know, or a price off the security's step, is refused with the terminal's text
// (simulator/texts.h).
//
// What the terminal makes of it, on the terminal thread in the market's order (posted
// with Terminal::post): OnTransReply, OnOrder, OnTrade and OnStopOrder for own orders,
// OnAllTrade for every trade; and once published (publishTo) each change of a book for
// getQuoteLevel2 with OnQuote, the security's parameters for getParamEx (LAST, BID,
// OFFER, the depths, the price limits, the step, the change time) with OnParam, and
// each trade as a row of the all_trades table.
//
// A market without securities set trades any security, with a book of nobody else's
// orders and any price; one without accounts set lets any account trade in any class.
//
// Threads: every operation may come from any thread and takes the market's lock, which
// is held while the market posts its callbacks and publishes, so that they come in the
// market's order. The securities, the accounts and where it publishes are set before the
// first script runs, and only read afterwards.
#pragma once

#include <cstdint>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "simulator/order_books.h"
#include "simulator/terminal.h"
#include "simulator/value.h"

namespace tovask::sim {

class TablesArea;

class Market : public HostArea {
 public:
  explicit Market(Terminal& terminal);
  const HostFunction* hostFunctions() const override;  // none: the trading area's sendTransaction uses it

  // ---- set-up, before the first script ----
  struct Security {
    std::string classCode, secCode;
    double step = 0.01;  // the price step; prices are multiples of it
    double price = 0;    // the last price at the start; the day's limits are 20% about it
  };
  void addSecurity(const Security& security);
  void addAccount(const std::string& account, const std::vector<std::string>& classes);
  void publishTo(OrderBooks* books, TablesArea* tables);

  // ---- what the terminal knows (any thread) ----
  bool knowsClass(const std::string& classCode) const;
  bool knows(const std::string& classCode, const std::string& secCode) const;
  std::vector<Security> securities() const;

  // The uid of the callbacks' rows (the terminal's user); 5 unless set.
  void setUid(int uid);
  // Keeps at most `most` of the own orders that are no longer active (withdrawn or
  // filled), forgetting the oldest as new ones come: for long runs, where every order
  // kept would be memory that only grows. All are kept unless set.
  void keepDoneOrders(size_t most);

  // ---- own orders ----
  struct Order {
    int64_t number = 0;
    int32_t transId = 0;
    std::string secCode, classCode, account, clientCode;
    bool sell = false;
    double price = 0;
    int qty = 0;
    int balance = 0;  // still in the book
    bool active = false;
    bool withdrawn = false;
  };
  // The transactions, their fields read: each answers "" when the terminal took it (its
  // callbacks follow), else the refusal's text, and then nothing happens.
  std::string newOrder(Order order);
  std::string killOrder(int32_t transId, const std::string& classCode, const std::string& secCode, int64_t number);
  std::string newStopOrder(Order order, double stopPrice, const std::string& stopPriceText);
  std::string killStopOrder(int32_t transId, const std::string& classCode, const std::string& secCode,
                            int64_t number);
  // The exchange rejects a transaction the terminal took: OnTransReply with status 4.
  void rejectTransaction(int32_t transId, const std::string& text);

  // The order (or stop order) that the transaction `transId` placed, if any.
  std::optional<Order> orderOf(int32_t transId) const;
  std::optional<Order> stopOrderOf(int32_t transId) const;

  // ---- other traders ----
  // Their orders in the book of a security, each side in rising prices as the terminal
  // lists them (any levels: the market keeps whole steps). Own resting orders that the
  // book now reaches trade at their prices. False for a security the market does not know.
  bool setBook(const std::string& classCode, const std::string& secCode, const std::vector<Level>& bids,
               const std::vector<Level>& offers);
  // An anonymous market order of `qty` lots, a sell (against the bids) or a buy: what it
  // traded, 0 when that side of the book was empty.
  long long trade(const std::string& classCode, const std::string& secCode, bool sell, long long qty);
  // The security's parameters change (their change time): OnParam.
  void touch(const std::string& classCode, const std::string& secCode);
  // The book as getQuoteLevel2 gives it, other traders' orders and own ones together.
  struct Book {
    std::vector<Level> bids, offers;  // rising prices
    std::optional<double> last;
  };
  Book book(const std::string& classCode, const std::string& secCode) const;

  // ---- for tests: what the exchange does when they say so ----
  // A resting order trades `qty` (at most its balance) at its price.
  bool fill(int64_t orderNum, int qty);
  // An active stop order fires, whatever the last price: its child order is placed.
  bool triggerStopOrder(int64_t stopOrderNum);
  // An active stop order fires but its child fails: OnStopOrder with `flagBits` (0x400,
  // 0x800, or both) beside its own.
  bool failStopOrder(int64_t stopOrderNum, int flagBits);

 private:
  // A security as the market holds it. Prices are in units of the smallest decimal of
  // its step (0.01 for a step of 0.01 or 0.05, 0.1 for 0.5), so that they compare exactly.
  struct Instrument {
    Security listing;
    int64_t scale = 1;  // units of a price of 1
    int64_t step = 1;   // the step in units
    int64_t last = 0;   // in units; the start price until the first trade
    int64_t upper = 0, lower = 0;  // the day's limits in units; 0: none
    std::map<int64_t, long long, std::greater<>> bids;  // other traders' lots by price, best first
    std::map<int64_t, long long> offers;
    std::vector<int64_t> tradePrices;  // of the operation in hand, for the stop orders
    bool changed = false;              // its book or last price changed in the operation in hand
  };
  struct Own {
    Order order;
    int64_t units = 0;  // its price
  };
  struct StopOrder {
    Order order;
    std::string stopPrice;  // as the transaction gave it
    int64_t stopUnits = 0;
    int64_t childUnits = 0;
  };

  // All under mutex_.
  Instrument* find(const std::string& classCode, const std::string& secCode);
  void forgetDoneOrders();  // down to keepDone_
  const Instrument* find(const std::string& classCode, const std::string& secCode) const;
  std::string check(const Order& order, Instrument*& instrument);
  static std::string checkPrice(const Instrument& instrument, double price, const std::string& text, int64_t& units);
  void place(Instrument& instrument, Own& own);
  void restingMeetBook(Instrument& instrument);
  void execute(Instrument& instrument, Own* taker, Own* maker, int64_t price, long long qty, bool buyerTook);
  void settle(Instrument& instrument);
  void fire(Instrument& instrument, StopOrder& stop);
  void publishBook(Instrument& instrument);
  void publishParams(Instrument& instrument);
  Book bookOf(const Instrument& instrument) const;

  Value orderRow(const Order& order) const;
  Value stopOrderRow(const StopOrder& stop, int flags, int64_t linked) const;
  Value transReply(int32_t transId, int status, int64_t orderNum, const std::string& message,
                   const Order* order) const;
  void post(const char* callback, std::vector<Value> args);

  // Fixed after set-up.
  std::map<std::pair<std::string, std::string>, Instrument> listed_;  // by class and security
  std::map<std::string, std::vector<std::string>> accounts_;          // account -> its classes
  std::vector<std::string> classes_;
  OrderBooks* books_ = nullptr;
  TablesArea* tables_ = nullptr;

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Instrument> met_;  // an open market's, as met
  std::map<int64_t, Own> orders_;
  std::map<int64_t, StopOrder> stopOrders_;
  int uid_ = 5;
  size_t keepDone_ = SIZE_MAX;
  int64_t nextOrder_ = 5000000001;  // above 2^31, as on the exchange
  int64_t nextStopOrder_ = 700001;
  int64_t nextTrade_ = 9000000001;
};

}  // namespace tovask::sim
