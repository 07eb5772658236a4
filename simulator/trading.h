// The terminal's trading, for the simulator: sendTransaction, which tests and the demo
// drive, in front of the exchange of simulator/market.h.
//
// sendTransaction(table) runs on whichever thread calls it (a trader input's worker, on
// its Lua thread). It records the table and answers as the area is told: by default it
// reads the transaction's fields (refusing malformed ones with the terminal's texts) and
// hands it to the market, which refuses what it does not trade or answers "" and posts
// the callbacks that the terminal makes later, on the terminal thread (Terminal::post;
// they run when the terminal thread runs its posted work):
//
//   NEW_ORDER        OnTransReply (status 3, the new order's number), OnOrder (active),
//                    then for each trade against the book OnTrade and OnOrder
//   KILL_ORDER       OnTransReply (status 3), OnOrder (withdrawn); an order that is not
//                    active: OnTransReply with status 4 and a result_msg
//   NEW_STOP_ORDER   OnTransReply (status 3, the stop order's number), OnStopOrder (active)
//   KILL_STOP_ORDER  OnTransReply (status 3), OnStopOrder (withdrawn)
//
// Tests may have it refuse, reject at the exchange, raise a Lua error, or accept without
// any callback, and take their time (a slow terminal).
//
// Flags as QLua gives them: 0x1 active, 0x2 withdrawn, 0x4 sell; 0x400 / 0x800 the stop
// order's child rejected by the trading system / by the limits check.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "simulator/market.h"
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
  // In front of `market`, or of a market of its own that trades any security (null).
  explicit TradingArea(Terminal& terminal, Market* market = nullptr);
  const HostFunction* hostFunctions() const override;

  Market& market() const { return market_; }

  // How sendTransaction answers from now on (any thread).
  enum class Answer {
    Accept,         // the market's answer and its callbacks
    Refuse,         // the text; nothing else happens
    Reject,         // "", then OnTransReply with status 4 and the text as result_msg
    RaiseError,     // a Lua error with the text
    AcceptQuietly,  // "" and no callbacks at all (for benchmarks)
  };
  void setAnswer(Answer answer, std::string text = {});
  // How long sendTransaction takes before it answers (a slow terminal); 0 unless set.
  void setDelay(DWORD milliseconds);
  DWORD delay() const;
  // From now on sendTransaction, its answer decided, waits until releaseTransactions()
  // before it returns: a terminal that takes as long as a test needs. Any thread.
  void holdTransactions();
  void releaseTransactions();
  // For the host function: returns once no hold is on.
  void waitWhileHeld() const noexcept;
  // The uid of the callbacks' rows (the terminal's user); 5 unless set.
  void setUid(int uid) { market_.setUid(uid); }

  // The market's, for the tests that drive it.
  using Order = Market::Order;
  bool fill(int64_t orderNum, int qty) { return market_.fill(orderNum, qty); }
  bool triggerStopOrder(int64_t stopOrderNum) { return market_.triggerStopOrder(stopOrderNum); }
  bool failStopOrder(int64_t stopOrderNum, int flagBits) { return market_.failStopOrder(stopOrderNum, flagBits); }
  std::optional<Order> orderOf(int32_t transId) const { return market_.orderOf(transId); }
  std::optional<Order> stopOrderOf(int32_t transId) const { return market_.stopOrderOf(transId); }

  // The transactions kept, oldest first, and how many came in all.
  std::vector<Transaction> transactions() const;
  // Hands over the transactions recorded so far and forgets them, so that a long run
  // keeps no more than it has not looked at. Only while no sendTransaction call is under
  // way (the caller has its replies); the count of answered ones goes on.
  std::vector<Transaction> takeTransactions();
  size_t transactionCount() const;
  // Keeps the records of the last `most` transactions only (at least 1), forgetting the
  // oldest as new ones come: for long runs. A run that has more transactions than that
  // in hand at once must not set it. All are kept unless set.
  void keepTransactions(size_t most);
  // Waits until at least `count` transactions have been answered.
  bool waitForTransactions(size_t count, DWORD timeoutMs) const;
  // Waits until `count` calls of sendTransaction are in their delay at once (answered,
  // not yet returned): that many transactions in hand.
  bool waitInHand(size_t count, DWORD timeoutMs) const;

  // For the host function (see trading.cpp): a new record, its fields, its answer.
  Transaction* beginTransaction(bool onTerminalThread) noexcept;
  void addField(Transaction* t, const char* key, size_t keyLength, const char* value, size_t valueLength,
                bool isString, bool stringKey) noexcept;
  // Decides the answer and has the market post the callbacks; the record's answer is
  // then fixed.
  const Transaction* decide(Transaction* t) noexcept;
  // The delay of an answered transaction begins (+1) or ends (-1).
  void holding(int change) noexcept;

 private:
  // Under mutex_: the transaction's fields read and handed to the market, or the
  // terminal's refusal of a malformed field.
  void accept(Transaction& t);
  void newOrder(Transaction& t, int32_t transId);
  void killOrder(Transaction& t, int32_t transId, const char* key);
  void newStopOrder(Transaction& t, int32_t transId);

  std::unique_ptr<Market> ownMarket_;
  Market& market_;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::deque<Transaction> transactions_;  // references stay valid as it grows
  size_t begun_ = 0;                       // transactions in all, those forgotten too
  size_t keep_ = SIZE_MAX;
  size_t decided_ = 0;                     // transactions answered
  size_t inHand_ = 0;                      // of them, in their delay now
  Answer answer_ = Answer::Accept;
  std::string answerText_;
  DWORD delayMs_ = 0;
  bool held_ = false;  // arrived_ is notified when it ends
};

}  // namespace tovask::sim
