/*
 * Gives scripts the quote functions of the terminal and lets a test decide what they answer. Books
 * are stored per class and security code, as a ready value or as Lua source. A script's call
 * enters a host function, which goes to a noexcept member that logs the call and works out the
 * result under the mutex; Lua gets that result after the lock is gone. Storing a book tells
 * scripts nothing until the OnQuote callback is delivered. A test on another thread can also hold
 * one book request midway, change the state and let it go.
 */
#include "simulator/order_books.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "simulator/lua_api.h"
#include "simulator/market.h"

// Host functions follow the simulator's rule: a lua_* call that can raise runs where no
// frame holds an object with a destructor. The C++ work is done in noexcept members of
// the area; what they hand over lives on the heap (a raw pointer) or in plain buffers.

namespace tovask::sim {
namespace {

// These names also begin the lines of the call log, so callCount finds a call by them.
const char* level2Name(OrderBooks::Level2 call) {
  switch (call) {
    case OrderBooks::Level2::Subscribe: return "Subscribe_Level_II_Quotes";
    case OrderBooks::Level2::IsSubscribed: return "IsSubscribed_Level_II_Quotes";
    case OrderBooks::Level2::Unsubscribe: return "Unsubscribe_Level_II_Quotes";
  }
  return "?";
}

// Fifteen significant digits drop trailing zeros and binary rounding noise: 249.90 becomes "249.9"
// and 250.00 becomes "250".
std::string text(double value) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.15g", value);
  return buffer;
}

// getQuoteLevel2(class code, security code)
int hostGetQuoteLevel2(lua_State* L) {
  const char* classCode = luaL_checkstring(L, 1);
  const char* secCode = luaL_checkstring(L, 2);
  // The answer belongs to this function from here on. A null means the C++ side threw, which is
  // turned into a Lua error.
  OrderBooks::Answer* answer = hostArea<OrderBooks>(L).answer(classCode, secCode);
  if (!answer) return luaL_error(L, "getQuoteLevel2: the simulator failed");
  if (!answer->source.empty()) {
    // Loading reports failure by status instead of raising, so the answer can be deleted before
    // the chunk runs. The chunk is run anew for each request.
    int status = luaL_loadbuffer(L, answer->source.data(), answer->source.size(), "=getQuoteLevel2");
    delete answer;
    if (status == 0) status = lua_pcall(L, 0, 1, 0);
    if (status != 0) return lua_error(L);  // the chunk's error is getQuoteLevel2's
    return 1;
  }
  answer->value.push(L);  // only a memory error can raise here; the answer then leaks
  delete answer;
  return 1;
}

int level2Call(lua_State* L, OrderBooks::Level2 call) {
  const char* classCode = luaL_checkstring(L, 1);
  const char* secCode = luaL_checkstring(L, 2);
  char error[256];
  bool result = false;
  if (!hostArea<OrderBooks>(L).level2(call, classCode, secCode, result, error, sizeof error))
    return luaL_error(L, "%s", error);
  lua_pushboolean(L, result);
  return 1;
}

int hostSubscribe(lua_State* L) { return level2Call(L, OrderBooks::Level2::Subscribe); }
int hostIsSubscribed(lua_State* L) { return level2Call(L, OrderBooks::Level2::IsSubscribed); }
int hostUnsubscribe(lua_State* L) { return level2Call(L, OrderBooks::Level2::Unsubscribe); }

const HostFunction kFunctions[] = {
    {"getQuoteLevel2", hostGetQuoteLevel2},
    {"Subscribe_Level_II_Quotes", hostSubscribe},
    {"IsSubscribed_Level_II_Quotes", hostIsSubscribed},
    {"Unsubscribe_Level_II_Quotes", hostUnsubscribe},
    {nullptr, nullptr},
};

}  // namespace

const HostFunction* OrderBooks::hostFunctions() const { return kFunctions; }

// Counts, prices and quantities all go out as strings, and levels keep the order the caller gave.
// One bid of 7 at 249.90 gives bid_count "1" and a bid entry with price "249.9" and quantity "7".
Value OrderBooks::bookValue(const std::vector<Level>& bids, const std::vector<Level>& offers) {
  auto side = [](const std::vector<Level>& levels) {
    std::vector<Value> items;
    for (const Level& level : levels)
      items.push_back(Value::table({{"price", Value(text(level.price))},
                                    {"quantity", Value(std::to_string(level.quantity))}}));
    return Value::array(std::move(items));
  };
  return Value::table({{"bid_count", Value(std::to_string(bids.size()))},
                       {"offer_count", Value(std::to_string(offers.size()))},
                       {"bid", side(bids)},
                       {"offer", side(offers)}});
}

void OrderBooks::setBook(const std::string& classCode, const std::string& secCode, const std::vector<Level>& bids,
                         const std::vector<Level>& offers) {
  setResult(classCode, secCode, bookValue(bids, offers));
}

void OrderBooks::setResult(const std::string& classCode, const std::string& secCode, Value result) {
  std::lock_guard lock(mutex_);
  // The whole entry is replaced, so a source set earlier for this security no longer takes
  // precedence over the value.
  books_[{classCode, secCode}] = Book{std::move(result), {}};
}

void OrderBooks::setResultSource(const std::string& classCode, const std::string& secCode, std::string source) {
  std::lock_guard lock(mutex_);
  books_[{classCode, secCode}] = Book{Value(), std::move(source)};
}

// The mutex is not held here, so a callback that asks for the book can take it.
std::vector<CallResult> OrderBooks::notify(const std::string& classCode, const std::string& secCode) {
  return terminal().deliver("OnQuote", {Value(classCode), Value(secCode)});
}

std::vector<CallResult> OrderBooks::update(const std::string& classCode, const std::string& secCode,
                                           const std::vector<Level>& bids, const std::vector<Level>& offers) {
  // The book is stored first, so a script reading it inside OnQuote gets the new one.
  setBook(classCode, secCode, bids, offers);
  return notify(classCode, secCode);
}

bool OrderBooks::subscribed(const std::string& classCode, const std::string& secCode) const {
  std::lock_guard lock(mutex_);
  auto found = subscriptions_.find({classCode, secCode});
  return found != subscriptions_.end() && found->second.subscribed;
}

// Affects later subscribe calls only; a subscription already made stays.
void OrderBooks::refuseSubscription(const std::string& classCode, const std::string& secCode, bool refuse) {
  std::lock_guard lock(mutex_);
  subscriptions_[{classCode, secCode}].refused = refuse;
}

void OrderBooks::loseSubscription(const std::string& classCode, const std::string& secCode) {
  std::lock_guard lock(mutex_);
  subscriptions_[{classCode, secCode}].subscribed = false;
}

// The text is raised by all three subscription calls until an empty one replaces it;
// getQuoteLevel2 is not affected.
void OrderBooks::raiseInLevel2(std::string text) {
  std::lock_guard lock(mutex_);
  level2Error_ = std::move(text);
}

std::vector<std::string> OrderBooks::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

size_t OrderBooks::callCount(const std::string& function) const {
  std::lock_guard lock(mutex_);
  size_t count = 0;
  // The space after the name makes the match whole: "getQuoteLevel2 TQBR SBER" counts for
  // "getQuoteLevel2" but not for "getQuote".
  for (const std::string& call : calls_)
    if (call.compare(0, function.size() + 1, function + " ") == 0) ++count;
  return count;
}

void OrderBooks::clearCalls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

OrderBooks::Answer* OrderBooks::answer(const char* classCode, const char* secCode) noexcept {
  try {
    auto answer = std::make_unique<Answer>();
    std::unique_lock lock(mutex_);
    // Logged before any hold, so a waiting call already shows in calls().
    calls_.push_back(std::string("getQuoteLevel2 ") + classCode + " " + secCode);
    if (hold_.armed && hold_.key == Key{classCode, secCode}) {
      // The caller waits here, inside the terminal, until the test lets it go.
      hold_.armed = false;
      hold_.held = true;
      holdChanged_.notify_all();
      // Waiting gives up the mutex, so the test can store another book meanwhile. The lookup comes
      // after the wait and returns that newer book.
      holdChanged_.wait(lock, [this] { return hold_.released; });
      hold_.held = false;
      hold_.released = false;
    }
    auto found = books_.find({classCode, secCode});
    // A security with no book stored gets empty strings for its sides, unlike a stored book with
    // an empty side, which gets an array.
    if (found == books_.end()) {
      answer->value = Value::table({{"bid_count", Value("0")},
                                    {"offer_count", Value("0")},
                                    {"bid", Value("")},
                                    {"offer", Value("")}});
    } else {
      answer->value = found->second.value;
      answer->source = found->second.source;
    }
    return answer.release();
  } catch (...) {
    return nullptr;
  }
}

void OrderBooks::holdNextBook(const std::string& classCode, const std::string& secCode) {
  std::lock_guard lock(mutex_);
  hold_.key = {classCode, secCode};
  hold_.armed = true;
  // Clears a release left by a releaseBook that found nobody waiting; otherwise the next hold
  // would end at once.
  hold_.released = false;
}

// Returns false if no matching request arrived within the time.
bool OrderBooks::waitBookHeld(DWORD timeoutMs) {
  std::unique_lock lock(mutex_);
  return holdChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return hold_.held; });
}

void OrderBooks::releaseBook() {
  std::lock_guard lock(mutex_);
  // Also cancels a hold that no request has reached yet.
  hold_.armed = false;
  hold_.released = true;
  holdChanged_.notify_all();
}

bool OrderBooks::level2(Level2 call, const char* classCode, const char* secCode, bool& result, char* error,
                        size_t capacity) noexcept {
  try {
    std::lock_guard lock(mutex_);
    // Logged before the error check, so calls that raise are counted too.
    calls_.push_back(std::string(level2Name(call)) + " " + classCode + " " + secCode);
    if (!level2Error_.empty()) {
      std::snprintf(error, capacity, "%s", level2Error_.c_str());
      return false;
    }
    Subscription& s = subscriptions_[{classCode, secCode}];
    switch (call) {
      case Level2::Subscribe: {
        // Without a market set, only the test's own refusal counts. A refused call leaves an
        // earlier subscription as it was.
        const bool refused = s.refused || (market_ && !market_->knows(classCode, secCode));
        if (!refused) s.subscribed = true;
        result = !refused;
        break;
      }
      case Level2::IsSubscribed:
        result = s.subscribed;
        break;
      case Level2::Unsubscribe:
        // The result tells whether there was a subscription to end, so a second unsubscribe in a
        // row gives false.
        result = s.subscribed;
        s.subscribed = false;
        break;
    }
    return true;
  } catch (...) {
    std::snprintf(error, capacity, "%s: the simulator failed", level2Name(call));
    return false;
  }
}

}  // namespace tovask::sim
