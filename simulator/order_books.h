// The terminal's order books (level II quotes): the books that getQuoteLevel2 answers,
// the OnQuote callback that reports a change, and the level II subscriptions
// (Subscribe_Level_II_Quotes, IsSubscribed_Level_II_Quotes, Unsubscribe_Level_II_Quotes),
// which the terminal can lose.
//
// As the terminal gives a book: a table with bid_count and offer_count, and the arrays
// bid and offer, each sorted by rising price, whose levels hold price and quantity, all
// of them texts. A security without a book gives the counts "0" and sides that are empty
// texts. Tests may set any other result instead (not a table, sides or levels that are
// not tables, keys of odd types, metatables, a Lua error) as a value or as Lua source.
//
// Threads: the host functions run on whichever thread calls them (the terminal thread
// in OnQuote, the script thread when the agent makes a book's channel); the state below
// is guarded by one lock, never held while Lua runs. update() and notify() deliver
// OnQuote on the terminal thread.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "simulator/terminal.h"
#include "simulator/value.h"

namespace tovask::sim {

class Market;

struct Level {
  double price = 0;
  long long quantity = 0;
};

class OrderBooks : public HostArea {
 public:
  explicit OrderBooks(Terminal& terminal) : HostArea(terminal) {}
  const HostFunction* hostFunctions() const override;

  // The book of a security as the terminal gives it, from its levels (each side in the
  // terminal's order, rising prices). Any thread.
  void setBook(const std::string& classCode, const std::string& secCode, const std::vector<Level>& bids,
               const std::vector<Level>& offers);
  // Any other result of getQuoteLevel2, pushed as it is. Any thread.
  void setResult(const std::string& classCode, const std::string& secCode, Value result);
  // A Lua chunk run in the caller's state at each call, whose first result is the
  // answer; an error it raises is getQuoteLevel2's. Any thread.
  void setResultSource(const std::string& classCode, const std::string& secCode, std::string source);
  // The terminal's table for a book of these levels.
  static Value bookValue(const std::vector<Level>& bids, const std::vector<Level>& offers);

  // Terminal thread: OnQuote(class code, security code) to every script, as the
  // terminal reports a change of that book; update() sets the book first.
  std::vector<CallResult> notify(const std::string& classCode, const std::string& secCode);
  std::vector<CallResult> update(const std::string& classCode, const std::string& secCode,
                                 const std::vector<Level>& bids, const std::vector<Level>& offers);

  // Level II subscriptions. Any thread.
  bool subscribed(const std::string& classCode, const std::string& secCode) const;
  // Subscribe_Level_II_Quotes answers false for this security while `refuse` holds.
  void refuseSubscription(const std::string& classCode, const std::string& secCode, bool refuse);
  // The terminal drops the subscription (a lost connection, a closed window).
  void loseSubscription(const std::string& classCode, const std::string& secCode);
  // While `text` is not empty, each of the three level II functions raises it.
  void raiseInLevel2(std::string text);
  // The level II orders of a security that `market` does not trade are refused
  // (Subscribe_Level_II_Quotes answers false), as the terminal refuses them. Before the
  // first script.
  void refuseUnknown(const Market* market) { market_ = market; }

  // A callback held in flight: the next getQuoteLevel2 of the security waits inside
  // the terminal (the interpreter's lock free, as in any host function) until
  // releaseBook(). waitBookHeld waits until such a call has come: true when it did
  // within timeoutMs. Any thread.
  void holdNextBook(const std::string& classCode, const std::string& secCode);
  bool waitBookHeld(DWORD timeoutMs);
  void releaseBook();

  // The area's calls so far, in order, as "<function> <class> <security>".
  std::vector<std::string> calls() const;
  // How many calls of `function` there were.
  size_t callCount(const std::string& function) const;
  void clearCalls();

  // For the host functions (any thread): what getQuoteLevel2 answers. The answer is a
  // new object, which the caller deletes.
  struct Answer {
    Value value;
    std::string source;  // not empty: run this chunk instead
  };
  Answer* answer(const char* classCode, const char* secCode) noexcept;
  // A level II call: records it and does it. False, with the text to raise in `error`
  // (capacity bytes, cut), when it raises; `result` is its answer otherwise.
  enum class Level2 { Subscribe, IsSubscribed, Unsubscribe };
  bool level2(Level2 call, const char* classCode, const char* secCode, bool& result, char* error,
              size_t capacity) noexcept;

 private:
  using Key = std::pair<std::string, std::string>;  // class code, security code
  struct Book {
    Value value;
    std::string source;
  };
  struct Subscription {
    bool subscribed = false;
    bool refused = false;
  };

  const Market* market_ = nullptr;

  struct Hold {
    Key key;
    bool armed = false, held = false, released = false;
  };

  mutable std::mutex mutex_;
  std::condition_variable holdChanged_;
  Hold hold_;
  std::map<Key, Book> books_;
  std::map<Key, Subscription> subscriptions_;
  std::string level2Error_;
  std::vector<std::string> calls_;
};

}  // namespace tovask::sim
