/*
 * Answers a script's sendTransaction: readAndAnswer copies the Lua table into a Transaction
 * record, decide() picks the answer by the mode from setAnswer, and in Accept mode accept() checks
 * the fields and hands the order or withdrawal to the market. A record goes through
 * beginTransaction, addField for its fields, then decide; the delay and the hold come after that,
 * with mutex_ free. mutex_ guards the records, counters and settings. One condition variable,
 * arrived_, serves the waits for answers, for calls in their delay and for the end of a hold.
 */
#include "simulator/trading.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "simulator/lua_api.h"
#include "simulator/texts.h"

namespace tovask::sim {
namespace {

// Runs in a protected call made by sendTransaction with the table and the area: reads
// every field into the area's new record and leaves the answer. Its frames hold no
// object with a destructor (a Lua error may leave it at any call).
int readAndAnswer(lua_State* L) {
  auto& area = *static_cast<TradingArea*>(lua_touserdata(L, 2));
  // beginTransaction reports failure as null, not as an exception, so that none crosses Lua's
  // frames; the Lua error is raised here.
  Transaction* t = area.beginTransaction(area.terminal().onTerminalThread());
  if (!t) return luaL_error(L, "sendTransaction: the terminal cannot keep the transaction");
  lua_pushnil(L);
  while (lua_next(L, 1)) {  // table, key, value
    const bool stringKey = lua_type(L, -2) == LUA_TSTRING;
    size_t keyLength = 0, valueLength = 0;
    // A key that is not a string is not converted (lua_next needs it as it is).
    const char* key = stringKey ? lua_tolstring(L, -2, &keyLength) : lua_typename(L, lua_type(L, -2));
    if (!stringKey) keyLength = std::strlen(key);
    // lua_type is asked because lua_isstring is true for numbers too. QUANTITY = 5 is recorded as
    // "<number>", which parseInteger later refuses.
    const bool isString = lua_type(L, -1) == LUA_TSTRING;
    const char* value = isString ? lua_tolstring(L, -1, &valueLength) : lua_typename(L, lua_type(L, -1));
    if (!isString) valueLength = std::strlen(value);
    area.addField(t, key, keyLength, value, valueLength, isString, stringKey);
    // Only the value goes; lua_next needs the key to find the next pair.
    lua_pop(L, 1);  // table, key
  }
  // The transaction counts as answered from here on, so waitForTransactions may return while this
  // call still sleeps or is held.
  const Transaction* decided = area.decide(t);
  // With a delay of 0 the call never enters inHand_, so waitInHand does not see it. Sleep runs
  // without mutex_, and other threads' calls go on meanwhile.
  if (const DWORD ms = area.delay()) {
    area.holding(+1);
    Sleep(ms);
    area.holding(-1);
  }
  area.waitWhileHeld();
  // Read without mutex_, since decide() was the last to write the record. The record must still be
  // in the deque, though: takeTransactions or a small keepTransactions limit would destroy it
  // under this pointer.
  lua_pushlstring(L, decided->answer.data(), decided->answer.size());
  if (decided->raised) return lua_error(L);
  return 1;
}

// sendTransaction(table) -> "" when accepted, else the refusal's text.
int hostSendTransaction(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  TradingArea& area = hostArea<TradingArea>(L);
  // Drops extra arguments, so that the table is on top and lua_insert leaves just function and
  // table.
  lua_settop(L, 1);
  lua_pushcfunction(L, readAndAnswer);
  lua_insert(L, 1);  // readAndAnswer, table
  lua_pushlightuserdata(L, &area);
  lua_call(L, 2, 1);  // its Lua error is sendTransaction's
  return 1;
}

const HostFunction kFunctions[] = {
    {"sendTransaction", hostSendTransaction},
    {nullptr, nullptr},
};

// Leaves value untouched on failure; the Reject mode relies on it, passing 0 when TRANS_ID is
// missing. The 64-bit read makes the range test work: "2147483648" is read whole and then refused.
// Empty text needs its own test, because strtoll stops at its end as if all were read.
bool parseInteger(const std::string& text, int& value) {
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
  value = int(v);
  return true;
}

// Unlike parseInteger this writes value even on failure, so callers must return before using it.
bool parseNumber(const std::string& text, double& value) {
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  return !text.empty() && *end == '\0';
}

// Order numbers may exceed an int: "4294967296" passes here and fails in parseInteger.
bool parseKey(const std::string& text, int64_t& value) {
  char* end = nullptr;
  value = std::strtoll(text.c_str(), &end, 10);
  return !text.empty() && *end == '\0';
}

// The pattern may hold one %s and no other conversion. Results longer than 511 characters are cut.
std::string format(const char* pattern, const std::string& text) {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, pattern, text.c_str());
  return buffer;
}

}  // namespace

// The first match wins. Keys in a record can repeat, as a key that is not a string is stored by
// its type name: 1 and 2 both become "number".
std::optional<std::string> Transaction::field(const std::string& key) const {
  for (const auto& [k, v] : fields)
    if (k == key) return v;
  return std::nullopt;
}

// ownMarket_ must stay declared before market_, which may bind to it during initialization. A
// market passed in is not owned and must outlive the area.
TradingArea::TradingArea(Terminal& terminal, Market* market)
    : HostArea(terminal),
      ownMarket_(market ? nullptr : std::make_unique<Market>(terminal)),
      market_(market ? *market : *ownMarket_) {}

const HostFunction* TradingArea::hostFunctions() const { return kFunctions; }

void TradingArea::setAnswer(Answer answer, std::string text) {
  std::lock_guard lock(mutex_);
  answer_ = answer;
  answerText_ = std::move(text);
}

void TradingArea::setDelay(DWORD milliseconds) {
  std::lock_guard lock(mutex_);
  delayMs_ = milliseconds;
}

void TradingArea::holdTransactions() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void TradingArea::releaseTransactions() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  // All are woken because waiters with different conditions share arrived_; waking just one could
  // pick a thread whose condition is still false.
  arrived_.notify_all();
}

void TradingArea::waitWhileHeld() const noexcept {
  try {
    std::unique_lock lock(mutex_);
    // The condition is tested under the lock before any sleep, so without a hold this returns at
    // once. A new hold set before the thread wakes keeps it waiting.
    arrived_.wait(lock, [this] { return !held_; });
  } catch (...) {
    std::fprintf(stderr, "terminal: a held transaction was let go\n");
  }
}

DWORD TradingArea::delay() const {
  std::lock_guard lock(mutex_);
  return delayMs_;
}

std::vector<Transaction> TradingArea::transactions() const {
  std::lock_guard lock(mutex_);
  return {transactions_.begin(), transactions_.end()};
}

std::vector<Transaction> TradingArea::takeTransactions() {
  std::lock_guard lock(mutex_);
  std::vector<Transaction> taken(std::make_move_iterator(transactions_.begin()),
                                 std::make_move_iterator(transactions_.end()));
  transactions_.clear();
  return taken;
}

// Counts records begun, answered or not: after five transactions with a limit of two this gives 5,
// while transactions() returns two.
size_t TradingArea::transactionCount() const {
  std::lock_guard lock(mutex_);
  return begun_;
}

void TradingArea::keepTransactions(size_t most) {
  std::lock_guard lock(mutex_);
  // With 0 the loop below would drop even the newest record, which a running call may still use.
  keep_ = std::max<size_t>(most, 1);
  while (transactions_.size() > keep_) transactions_.pop_front();
}

// The count runs from the area's construction and takeTransactions does not reset it: after three
// answers, waiting for two more means asking for 5. False means the time ran out.
bool TradingArea::waitForTransactions(size_t count, DWORD timeoutMs) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return decided_ >= count; });
}

bool TradingArea::waitInHand(size_t count, DWORD timeoutMs) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return inHand_ >= count; });
}

void TradingArea::holding(int change) noexcept {
  {
    std::lock_guard lock(mutex_);
    // The signed detour lets -1 subtract from an unsigned counter. Each +1 needs its -1.
    inHand_ = size_t(ptrdiff_t(inHand_) + change);
  }
  arrived_.notify_all();
}

Transaction* TradingArea::beginTransaction(bool onTerminalThread) noexcept {
  try {
    // The loop below makes room for the new record, hence >= : with a limit of 3 and three kept,
    // one goes before the next is added.
    std::lock_guard lock(mutex_);
    // Forgetting at the front leaves the records of later transactions where they are.
    while (!transactions_.empty() && transactions_.size() >= keep_) transactions_.pop_front();
    transactions_.emplace_back();
    ++begun_;
    transactions_.back().onTerminalThread = onTerminalThread;
    return &transactions_.back();
  } catch (...) {
    return nullptr;
  }
}

void TradingArea::addField(Transaction* t, const char* key, size_t keyLength, const char* value, size_t valueLength,
                           bool isString, bool stringKey) noexcept {
  try {
    std::lock_guard lock(mutex_);
    // If memory runs out here the record stays as it was, and the transaction goes on without this
    // field.
    t->fields.emplace_back(std::string(key, keyLength), isString ? std::string(value, valueLength)
                                                                 : "<" + std::string(value, valueLength) + ">");
    t->allStrings = t->allStrings && isString;
    t->stringKeysOnly = t->stringKeysOnly && stringKey;
  } catch (...) {
    std::fprintf(stderr, "terminal: a transaction's field was lost\n");
  }
}

// The choice and the market's work run under one lock, so transactions are decided one at a time
// and setAnswer cannot change the mode midway. Code the market runs on this thread meanwhile must
// not call the area's locking methods: the mutex is not recursive.
const Transaction* TradingArea::decide(Transaction* t) noexcept {
  try {
    std::lock_guard lock(mutex_);
    switch (answer_) {
      case Answer::Refuse:
        t->answer = answerText_;
        break;
      case Answer::RaiseError:
        t->answer = answerText_;
        t->raised = true;
        break;
      case Answer::Reject: {
        int transId = 0;
        parseInteger(t->field("TRANS_ID").value_or(""), transId);
        market_.rejectTransaction(transId, answerText_);
        break;
      }
      case Answer::AcceptQuietly:
        break;
      case Answer::Accept:
        accept(*t);
        break;
    }
  } catch (const std::exception& e) {
    // The failure's text becomes the answer, so the script sees a refusal.
    t->answer = std::string("terminal failure: ") + e.what();
  }
  {
    // The first lock ended with the try block. A transaction that failed is counted too, or
    // waitForTransactions would sit out its whole timeout.
    std::lock_guard lock(mutex_);
    ++decided_;
  }
  arrived_.notify_all();
  return t;
}

// ---- the transactions' fields, under mutex_ ----

void TradingArea::accept(Transaction& t) {
  int transId = 0;
  // Checked before ACTION, so a table with both wrong gets the TRANS_ID refusal. A missing field
  // reads as "" and fails here as well.
  if (!parseInteger(t.field("TRANS_ID").value_or(""), transId) || transId <= 0) {
    t.answer = texts::kBadTransId;
    return;
  }
  const std::string action = t.field("ACTION").value_or("");
  if (action == "NEW_ORDER")
    newOrder(t, transId);
  else if (action == "KILL_ORDER")
    killOrder(t, transId, "ORDER_KEY");
  else if (action == "NEW_STOP_ORDER")
    newStopOrder(t, transId);
  else if (action == "KILL_STOP_ORDER")
    killOrder(t, transId, "STOP_ORDER_KEY");
  else
    t.answer = format(texts::kUnknownAction, action);
}

namespace {

// The fields that new orders and stop orders share: false, with the refusal, when one
// is malformed.
bool readOrder(Transaction& t, int32_t transId, Market::Order& order) {
  // Missing codes and accounts become empty strings here without a refusal; only quantity and
  // operation are checked.
  order.transId = transId;
  order.secCode = t.field("SECCODE").value_or("");
  order.classCode = t.field("CLASSCODE").value_or("");
  order.account = t.field("ACCOUNT").value_or("");
  order.clientCode = t.field("CLIENT_CODE").value_or("");
  const std::string quantity = t.field("QUANTITY").value_or("");
  // "2.5" is refused because parsing stops at the point, "0" because a quantity must be positive.
  if (!parseInteger(quantity, order.qty) || order.qty <= 0) {
    t.answer = format(texts::kBadQuantity, quantity);
    return false;
  }
  const std::string operation = t.field("OPERATION").value_or("");
  if (operation != "B" && operation != "S") {
    t.answer = format(texts::kBadOperation, operation);
    return false;
  }
  order.sell = operation == "S";
  return true;
}

}  // namespace

void TradingArea::newOrder(Transaction& t, int32_t transId) {
  Market::Order order;
  if (!readOrder(t, transId, order)) return;
  const std::string price = t.field("PRICE").value_or("");
  // Only the price's form is checked; its value is left to the market.
  if (!parseNumber(price, order.price)) {
    t.answer = format(texts::kBadPrice, price);
    return;
  }
  t.answer = market_.newOrder(order);
}

// key both names the field to read and selects the kind of order to withdraw.
void TradingArea::killOrder(Transaction& t, int32_t transId, const char* key) {
  const std::string text = t.field(key).value_or("");
  int64_t number = 0;
  if (!parseKey(text, number)) {
    t.answer = format(texts::kBadOrderKey, text);
    return;
  }
  const std::string classCode = t.field("CLASSCODE").value_or("");
  const std::string secCode = t.field("SECCODE").value_or("");
  // Made a std::string to compare the text, not the pointers.
  t.answer = std::string(key) == "ORDER_KEY" ? market_.killOrder(transId, classCode, secCode, number)
                                             : market_.killStopOrder(transId, classCode, secCode, number);
}

void TradingArea::newStopOrder(Transaction& t, int32_t transId) {
  Market::Order order;
  if (!readOrder(t, transId, order)) return;
  const std::string stopText = t.field("STOPPRICE").value_or("");
  double stopPrice = 0;
  if (!parseNumber(t.field("PRICE").value_or(""), order.price) || !parseNumber(stopText, stopPrice)) {
    t.answer = texts::kBadPrices;
    return;
  }
  // The stop price goes on as a number and as the script's own text, so "101.50" keeps its last
  // zero.
  t.answer = market_.newStopOrder(order, stopPrice, stopText);
}

}  // namespace tovask::sim
