#include "simulator/trading.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "simulator/lua_api.h"

namespace tovask::sim {
namespace {

// Flags of the callbacks' rows.
constexpr int kActive = 0x1;
constexpr int kWithdrawn = 0x2;
constexpr int kSell = 0x4;

// Runs in a protected call made by sendTransaction with the table and the area: reads
// every field into the area's new record and leaves the answer. Its frames hold no
// object with a destructor (a Lua error may leave it at any call).
int readAndAnswer(lua_State* L) {
  auto& area = *static_cast<TradingArea*>(lua_touserdata(L, 2));
  Transaction* t = area.beginTransaction(area.terminal().onTerminalThread());
  if (!t) return luaL_error(L, "sendTransaction: the terminal cannot keep the transaction");
  lua_pushnil(L);
  while (lua_next(L, 1)) {  // table, key, value
    const bool stringKey = lua_type(L, -2) == LUA_TSTRING;
    size_t keyLength = 0, valueLength = 0;
    // A key that is not a string is not converted (lua_next needs it as it is).
    const char* key = stringKey ? lua_tolstring(L, -2, &keyLength) : lua_typename(L, lua_type(L, -2));
    if (!stringKey) keyLength = std::strlen(key);
    const bool isString = lua_type(L, -1) == LUA_TSTRING;
    const char* value = isString ? lua_tolstring(L, -1, &valueLength) : lua_typename(L, lua_type(L, -1));
    if (!isString) valueLength = std::strlen(value);
    area.addField(t, key, keyLength, value, valueLength, isString, stringKey);
    lua_pop(L, 1);  // table, key
  }
  const Transaction* decided = area.decide(t);
  if (const DWORD ms = area.delay()) {
    area.holding(+1);
    Sleep(ms);
    area.holding(-1);
  }
  lua_pushlstring(L, decided->answer.data(), decided->answer.size());
  if (decided->raised) return lua_error(L);
  return 1;
}

// sendTransaction(table) -> "" when accepted, else the refusal's text.
int hostSendTransaction(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  TradingArea& area = hostArea<TradingArea>(L);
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

bool parseInteger(const std::string& text, int& value) {
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
  value = int(v);
  return true;
}

bool parseNumber(const std::string& text, double& value) {
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  return !text.empty() && *end == '\0';
}

bool parseKey(const std::string& text, int64_t& value) {
  char* end = nullptr;
  value = std::strtoll(text.c_str(), &end, 10);
  return !text.empty() && *end == '\0';
}

Value dateTimeNow() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  return Value::table({{"year", Value(int(t.wYear))},
                       {"month", Value(int(t.wMonth))},
                       {"day", Value(int(t.wDay))},
                       {"hour", Value(int(t.wHour))},
                       {"min", Value(int(t.wMinute))},
                       {"sec", Value(int(t.wSecond))},
                       {"ms", Value(int(t.wMilliseconds))}});
}

std::string text(const char* format, long long number) {
  char buffer[160];
  std::snprintf(buffer, sizeof buffer, format, number);
  return buffer;
}

}  // namespace

std::optional<std::string> Transaction::field(const std::string& key) const {
  for (const auto& [k, v] : fields)
    if (k == key) return v;
  return std::nullopt;
}

TradingArea::TradingArea(Terminal& terminal) : HostArea(terminal) {}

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

DWORD TradingArea::delay() const {
  std::lock_guard lock(mutex_);
  return delayMs_;
}

void TradingArea::setUid(int uid) {
  std::lock_guard lock(mutex_);
  uid_ = uid;
}

void TradingArea::setMarketPrice(const std::string& secCode, double price) {
  std::lock_guard lock(mutex_);
  marketPrices_[secCode] = price;
}

std::vector<Transaction> TradingArea::transactions() const {
  std::lock_guard lock(mutex_);
  return {transactions_.begin(), transactions_.end()};
}

size_t TradingArea::transactionCount() const {
  std::lock_guard lock(mutex_);
  return transactions_.size();
}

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
    inHand_ = size_t(ptrdiff_t(inHand_) + change);
  }
  arrived_.notify_all();
}

std::optional<TradingArea::Order> TradingArea::orderOf(int32_t transId) const {
  std::lock_guard lock(mutex_);
  for (const auto& [number, order] : orders_)
    if (order.transId == transId) return order;
  return std::nullopt;
}

std::optional<TradingArea::Order> TradingArea::stopOrderOf(int32_t transId) const {
  std::lock_guard lock(mutex_);
  for (const auto& [number, stop] : stopOrders_)
    if (stop.order.transId == transId) return stop.order;
  return std::nullopt;
}

Transaction* TradingArea::beginTransaction(bool onTerminalThread) noexcept {
  try {
    std::lock_guard lock(mutex_);
    transactions_.emplace_back();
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
    t->fields.emplace_back(std::string(key, keyLength), isString ? std::string(value, valueLength)
                                                                 : "<" + std::string(value, valueLength) + ">");
    t->allStrings = t->allStrings && isString;
    t->stringKeysOnly = t->stringKeysOnly && stringKey;
  } catch (...) {
    std::fprintf(stderr, "terminal: a transaction's field was lost\n");
  }
}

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
        postCallback("OnTransReply", transReply(transId, 4, 0, answerText_, nullptr));
        break;
      }
      case Answer::AcceptQuietly:
        break;
      case Answer::Accept:
        accept(*t);
        break;
    }
  } catch (const std::exception& e) {
    t->answer = std::string("terminal failure: ") + e.what();
  }
  {
    std::lock_guard lock(mutex_);
    ++decided_;
  }
  arrived_.notify_all();
  return t;
}

// ---- the order model, under mutex_ ----

void TradingArea::accept(Transaction& t) {
  int transId = 0;
  if (!parseInteger(t.field("TRANS_ID").value_or(""), transId) || transId <= 0) {
    t.answer = "Неверный идентификатор транзакции";
    return;
  }
  const std::string action = t.field("ACTION").value_or("");
  if (action == "NEW_ORDER")
    newOrder(t, transId);
  else if (action == "KILL_ORDER")
    killOrder(t, transId);
  else if (action == "NEW_STOP_ORDER")
    newStopOrder(t, transId);
  else if (action == "KILL_STOP_ORDER")
    killStopOrder(t, transId);
  else
    t.answer = "Неизвестное действие: " + action;
}

void TradingArea::newOrder(Transaction& t, int32_t transId) {
  Order order;
  order.transId = transId;
  order.secCode = t.field("SECCODE").value_or("");
  order.classCode = t.field("CLASSCODE").value_or("");
  order.account = t.field("ACCOUNT").value_or("");
  order.clientCode = t.field("CLIENT_CODE").value_or("");
  const std::string operation = t.field("OPERATION").value_or("");
  std::string& answer = t.answer;
  if (!parseInteger(t.field("QUANTITY").value_or(""), order.qty) || order.qty <= 0) {
    answer = "Неправильно указано количество: " + t.field("QUANTITY").value_or("");
    return;
  }
  if (!parseNumber(t.field("PRICE").value_or(""), order.price)) {
    answer = "Неправильно указана цена: " + t.field("PRICE").value_or("");
    return;
  }
  if (operation != "B" && operation != "S") {
    answer = "Неправильно указана операция: " + operation;
    return;
  }
  order.sell = operation == "S";
  order.number = nextOrder_++;
  order.balance = order.qty;
  order.active = true;
  postCallback("OnTransReply",
               transReply(transId, 3, order.number, text("Заявка %lld зарегистрирована", order.number), &order));
  placeOrder(order);
}

// The order enters the book (OnOrder) and fills at once when it crosses the market.
void TradingArea::placeOrder(Order order) {
  Order& placed = orders_[order.number] = order;
  postCallback("OnOrder", orderRow(placed));
  auto market = marketPrices_.find(placed.secCode);
  if (market == marketPrices_.end()) return;
  const bool crosses = placed.sell ? placed.price <= market->second : placed.price >= market->second;
  if (crosses) fillLocked(placed, placed.balance);
}

void TradingArea::fillLocked(Order& order, int qty) {
  qty = std::min(qty, order.balance);
  if (qty <= 0) return;
  order.balance -= qty;
  order.active = order.balance > 0;
  postCallback("OnTrade", Value::table({
                              {"trade_num", Value(double(nextTrade_++))},
                              {"order_num", Value(double(order.number))},
                              {"flags", Value(order.sell ? kSell : 0)},
                              {"price", Value(order.price)},
                              {"qty", Value(qty)},
                              {"value", Value(order.price * qty)},
                              {"account", Value(order.account)},
                              {"client_code", Value(order.clientCode)},
                              {"sec_code", Value(order.secCode)},
                              {"class_code", Value(order.classCode)},
                              {"trans_id", Value(order.transId)},
                              {"datetime", dateTimeNow()},
                          }));
  postCallback("OnOrder", orderRow(order));
}

void TradingArea::killOrder(Transaction& t, int32_t transId) {
  int64_t number = 0;
  if (!parseKey(t.field("ORDER_KEY").value_or(""), number)) {
    t.answer = "Неправильно указан номер заявки: " + t.field("ORDER_KEY").value_or("");
    return;
  }
  auto found = orders_.find(number);
  if (found == orders_.end() || !found->second.active) {
    postCallback("OnTransReply", transReply(transId, 4, 0, text("Заявка %lld не найдена или не активна", number),
                                            nullptr));
    return;
  }
  Order& order = found->second;
  order.active = false;
  order.withdrawn = true;
  postCallback("OnTransReply", transReply(transId, 3, number, text("Заявка %lld снята", number), &order));
  postCallback("OnOrder", orderRow(order));
}

void TradingArea::newStopOrder(Transaction& t, int32_t transId) {
  StopOrder stop;
  Order& order = stop.order;
  order.transId = transId;
  order.secCode = t.field("SECCODE").value_or("");
  order.classCode = t.field("CLASSCODE").value_or("");
  order.account = t.field("ACCOUNT").value_or("");
  order.clientCode = t.field("CLIENT_CODE").value_or("");
  stop.stopPrice = t.field("STOPPRICE").value_or("");
  std::string& answer = t.answer;
  const std::string operation = t.field("OPERATION").value_or("");
  double stopPrice = 0;
  if (!parseInteger(t.field("QUANTITY").value_or(""), order.qty) || order.qty <= 0) {
    answer = "Неправильно указано количество: " + t.field("QUANTITY").value_or("");
    return;
  }
  if (!parseNumber(t.field("PRICE").value_or(""), order.price) || !parseNumber(stop.stopPrice, stopPrice)) {
    answer = "Неправильно указана цена";
    return;
  }
  if (operation != "B" && operation != "S") {
    answer = "Неправильно указана операция: " + operation;
    return;
  }
  order.sell = operation == "S";
  order.number = nextStopOrder_++;
  order.balance = order.qty;
  order.active = true;
  StopOrder& placed = stopOrders_[order.number] = stop;
  postCallback("OnTransReply", transReply(transId, 3, order.number,
                                          text("Стоп-заявка %lld зарегистрирована", order.number), &placed.order));
  postCallback("OnStopOrder", stopOrderRow(placed, kActive, 0));
}

void TradingArea::killStopOrder(Transaction& t, int32_t transId) {
  int64_t number = 0;
  parseKey(t.field("STOP_ORDER_KEY").value_or(""), number);
  auto found = stopOrders_.find(number);
  if (found == stopOrders_.end() || !found->second.order.active) {
    postCallback("OnTransReply",
                 transReply(transId, 4, 0, text("Стоп-заявка %lld не найдена или не активна", number), nullptr));
    return;
  }
  StopOrder& stop = found->second;
  stop.order.active = false;
  stop.order.withdrawn = true;
  postCallback("OnTransReply", transReply(transId, 3, number, text("Стоп-заявка %lld снята", number), &stop.order));
  postCallback("OnStopOrder", stopOrderRow(stop, kWithdrawn, 0));
}

bool TradingArea::fill(int64_t orderNum, int qty) {
  std::lock_guard lock(mutex_);
  auto found = orders_.find(orderNum);
  if (found == orders_.end() || !found->second.active) return false;
  fillLocked(found->second, qty);
  return true;
}

bool TradingArea::triggerStopOrder(int64_t stopOrderNum) {
  std::lock_guard lock(mutex_);
  auto found = stopOrders_.find(stopOrderNum);
  if (found == stopOrders_.end() || !found->second.order.active) return false;
  StopOrder& stop = found->second;
  stop.order.active = false;
  Order child = stop.order;
  child.number = nextOrder_++;
  child.active = true;
  postCallback("OnStopOrder", stopOrderRow(stop, 0, child.number));
  placeOrder(child);
  return true;
}

bool TradingArea::failStopOrder(int64_t stopOrderNum, int flagBits) {
  std::lock_guard lock(mutex_);
  auto found = stopOrders_.find(stopOrderNum);
  if (found == stopOrders_.end() || !found->second.order.active) return false;
  StopOrder& stop = found->second;
  stop.order.active = false;
  postCallback("OnStopOrder", stopOrderRow(stop, flagBits, 0));
  return true;
}

// ---- rows ----

Value TradingArea::orderRow(const Order& order) const {
  const int flags = (order.active ? kActive : 0) | (order.withdrawn ? kWithdrawn : 0) | (order.sell ? kSell : 0);
  return Value::table({
      {"order_num", Value(double(order.number))},
      {"flags", Value(flags)},
      {"trans_id", Value(order.transId)},
      {"sec_code", Value(order.secCode)},
      {"class_code", Value(order.classCode)},
      {"account", Value(order.account)},
      {"client_code", Value(order.clientCode)},
      {"price", Value(order.price)},
      {"qty", Value(order.qty)},
      {"balance", Value(order.balance)},
      {"value", Value(order.price * order.qty)},
      {"uid", Value(uid_)},
      {"reject_reason", Value("")},
      {"datetime", dateTimeNow()},
  });
}

Value TradingArea::stopOrderRow(const StopOrder& stop, int flags, int64_t linked) const {
  const Order& order = stop.order;
  return Value::table({
      {"order_num", Value(double(order.number))},
      {"flags", Value(flags | (order.sell ? kSell : 0))},
      {"trans_id", Value(order.transId)},
      {"sec_code", Value(order.secCode)},
      {"class_code", Value(order.classCode)},
      {"account", Value(order.account)},
      {"client_code", Value(order.clientCode)},
      {"condition_price", Value(std::strtod(stop.stopPrice.c_str(), nullptr))},
      {"price", Value(order.price)},
      {"qty", Value(order.qty)},
      {"balance", Value(order.balance)},
      {"linkedorder", Value(double(linked))},
      {"uid", Value(uid_)},
  });
}

Value TradingArea::transReply(int32_t transId, int status, int64_t orderNum, const std::string& message,
                              const Order* order) const {
  Value row = Value::table({
      {"trans_id", Value(transId)},
      {"status", Value(status)},
      {"result_msg", Value(message)},
      {"order_num", Value(double(orderNum))},
      {"uid", Value(uid_)},
  });
  if (order) {
    row.set("sec_code", Value(order->secCode));
    row.set("class_code", Value(order->classCode));
    row.set("account", Value(order->account));
    row.set("client_code", Value(order->clientCode));
  }
  return row;
}

void TradingArea::postCallback(const char* callback, Value row) {
  Terminal& t = terminal();
  t.post([&t, callback, row = std::move(row)] { t.deliver(callback, {row}); });
}

}  // namespace tovask::sim
