// The terminal's trading, for the simulator: sendTransaction and a small order model
// that tests and the demo drive.
//
// sendTransaction(table) runs on whichever thread calls it (a trader input's worker, on
// its Lua thread). It records the table, answers at once as the area is told (accept,
// refuse with a text, reject at the exchange, raise a Lua error), and for an accepted
// transaction posts the callbacks that the terminal makes later, on the terminal
// thread, in the terminal's order (Terminal::post; they run when the terminal thread
// runs its posted work):
//
//   NEW_ORDER        OnTransReply (status 3, the new order's number), OnOrder (active);
//                    an order whose price crosses the security's market price fills
//                    at once at its own price: OnTrade, OnOrder (filled, inactive)
//   KILL_ORDER       OnTransReply (status 3), OnOrder (withdrawn); an order that is not
//                    active: OnTransReply with status 4 and a result_msg
//   NEW_STOP_ORDER   OnTransReply (status 3, the stop order's number), OnStopOrder (active)
//   KILL_STOP_ORDER  OnTransReply (status 3), OnStopOrder (withdrawn)
//
// and, when the test or the demo says so: fill() a resting order in part or whole
// (OnTrade, OnOrder), triggerStopOrder() (OnStopOrder with the child order, then the
// child's OnOrder and its fill), failStopOrder() (OnStopOrder with a failure flag).
//
// Flags as QLua gives them: 0x1 active, 0x2 withdrawn, 0x4 sell; 0x400 / 0x800 the stop
// order's child rejected by the trading system / by the limits check.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "simulator/terminal.h"

namespace tovask::sim {

// One table passed to sendTransaction, as the terminal received it.
struct Transaction {
  // Every field in the order lua_next gave it (no order is promised); a value that is
  // not a string is written as "<type name>", and allStrings is then false.
  std::vector<std::pair<std::string, std::string>> fields;
  bool allStrings = true;
  bool stringKeysOnly = true;
  bool onTerminalThread = false;
  std::string answer;   // what sendTransaction returned (empty: accepted), or the error it raised
  bool raised = false;

  // The value of `key`, or none.
  std::optional<std::string> field(const std::string& key) const;
};

class TradingArea : public HostArea {
 public:
  explicit TradingArea(Terminal& terminal);
  const HostFunction* hostFunctions() const override;

  // How sendTransaction answers from now on (any thread).
  enum class Answer {
    Accept,         // "" and the transaction's callbacks
    Refuse,         // the text; nothing else happens
    Reject,         // "", then OnTransReply with status 4 and the text as result_msg
    RaiseError,     // a Lua error with the text
    AcceptQuietly,  // "" and no callbacks at all (for benchmarks)
  };
  void setAnswer(Answer answer, std::string text = {});
  // How long sendTransaction takes before it answers (a slow terminal); 0 unless set.
  void setDelay(DWORD milliseconds);
  DWORD delay() const;
  // The uid of the callbacks' rows (the terminal's user); 5 unless set.
  void setUid(int uid);
  // The price at which a security trades: a buy order at or above it, or a sell order at
  // or below it, fills at once. Without one every order rests.
  void setMarketPrice(const std::string& secCode, double price);

  // A resting order trades `qty` (at most its balance): OnTrade, then OnOrder. False
  // when no active order has that number. Any thread.
  bool fill(int64_t orderNum, int qty);
  // An active stop order fires: its child order is placed (OnStopOrder inactive with the
  // child's number, then the child's OnOrder, filled when it crosses the market price).
  bool triggerStopOrder(int64_t stopOrderNum);
  // An active stop order fires but its child fails: OnStopOrder with `flagBits`
  // (0x400, 0x800, or both) beside its own.
  bool failStopOrder(int64_t stopOrderNum, int flagBits);

  std::vector<Transaction> transactions() const;
  size_t transactionCount() const;
  // Waits until at least `count` transactions have been answered.
  bool waitForTransactions(size_t count, DWORD timeoutMs) const;
  // Waits until `count` calls of sendTransaction are in their delay at once (answered,
  // not yet returned): that many transactions in hand.
  bool waitInHand(size_t count, DWORD timeoutMs) const;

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
  // The order (or stop order) that the transaction `transId` placed, if any.
  std::optional<Order> orderOf(int32_t transId) const;
  std::optional<Order> stopOrderOf(int32_t transId) const;

  // For the host function (see trading.cpp): a new record, its fields, its answer.
  Transaction* beginTransaction(bool onTerminalThread) noexcept;
  void addField(Transaction* t, const char* key, size_t keyLength, const char* value, size_t valueLength,
                bool isString, bool stringKey) noexcept;
  // Decides the answer and posts the callbacks; the record's answer is then fixed.
  const Transaction* decide(Transaction* t) noexcept;
  // The delay of an answered transaction begins (+1) or ends (-1).
  void holding(int change) noexcept;

 private:
  struct StopOrder {
    Order order;
    std::string stopPrice;
  };

  // All under mutex_.
  // Each may answer with a refusal text of the terminal's own (a malformed field).
  void accept(Transaction& t);
  void newOrder(Transaction& t, int32_t transId);
  void killOrder(Transaction& t, int32_t transId);
  void newStopOrder(Transaction& t, int32_t transId);
  void killStopOrder(Transaction& t, int32_t transId);
  void placeOrder(Order order);
  void fillLocked(Order& order, int qty);

  Value orderRow(const Order& order) const;
  Value stopOrderRow(const StopOrder& stop, int flags, int64_t linked) const;
  Value transReply(int32_t transId, int status, int64_t orderNum, const std::string& message, const Order* order) const;
  void postCallback(const char* callback, Value row);

  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::deque<Transaction> transactions_;  // references stay valid as it grows
  size_t decided_ = 0;                     // transactions answered
  size_t inHand_ = 0;                      // of them, in their delay now
  Answer answer_ = Answer::Accept;
  std::string answerText_;
  int uid_ = 5;
  DWORD delayMs_ = 0;
  std::map<std::string, double> marketPrices_;
  std::map<int64_t, Order> orders_;
  std::map<int64_t, StopOrder> stopOrders_;
  int64_t nextOrder_ = 5000000001;  // above 2^31, as on the exchange
  int64_t nextStopOrder_ = 700001;
  int64_t nextTrade_ = 9000000001;
};

}  // namespace tovask::sim
