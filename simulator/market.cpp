/*
 * Matches own orders, other traders' lots and anonymous market orders, and turns the results into
 * callbacks, table rows and parameters. An operation takes mutex_, checks its input and changes
 * orders_, stopOrders_ or an instrument's book, with execute recording each trade. execute leaves
 * the trade's price and a changed mark in the Instrument; settle, the last step of an operation
 * that can trade, uses them to fire stop orders and then publish once. Matching compares prices in
 * whole units, so a price goes through checkPrice or llround first. The mutex is not recursive:
 * helpers that run under it must not call methods that lock it.
 */
#include "simulator/market.h"

#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "simulator/tables.h"
#include "simulator/texts.h"

namespace tovask::sim {
namespace {

// Flags of own orders', trades' and stop orders' rows.
constexpr int kActive = 0x1;
// An order's row with neither this bit nor kActive is a filled one, since execute clears active
// without setting withdrawn.
constexpr int kWithdrawn = 0x2;
constexpr int kSell = 0x4;
// Flags of the all-trades rows: who took the other's order.
constexpr int kAllTradeSell = 0x1;
constexpr int kAllTradeBuy = 0x2;
// The prices of a security of an open market, which has no step: units of 1e-8.
constexpr int kOpenDecimals = 8;

// Text beyond 511 characters is cut, not overrun: vsnprintf stops at the buffer's size and ends it
// with a zero.
std::string format(const char* pattern, ...) {
  char buffer[512];
  va_list args;
  va_start(args, pattern);
  std::vsnprintf(buffer, sizeof buffer, pattern, args);
  va_end(args);
  return buffer;
}

// A price or a parameter as the terminal's texts give it.
std::string numberText(double value) {
  // Fifteen significant digits hide binary noise: 0.1 + 0.2 prints as 0.3, where 17 digits would
  // show the error.
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.15g", value);
  return buffer;
}

// The decimals that a step needs: 2 for 0.01 and 0.05, 1 for 0.5, 0 for 1 or 10.
int decimalsOf(double step) {
  // Multiplies by ten until the step is whole: 0.05, 0.5, 5 gives d = 2. The tolerance is needed
  // because 0.01 and the like have no exact binary form, so their multiples may miss a whole
  // number by a little.
  double scaled = step;
  for (int d = 0; d < kOpenDecimals; ++d, scaled *= 10)
    if (std::fabs(scaled - std::round(scaled)) < 1e-9 * std::max(1.0, scaled)) return d;
  return kOpenDecimals;
}

Value dateTimeNow() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  return dateTimeTable(t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
}

// The local time as one number of the form hhmmss: 09:05:07 gives 90507, with no leading zero.
double changeTimeNow() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  return t.wHour * 10000 + t.wMinute * 100 + t.wSecond;
}

}  // namespace

Market::Market(Terminal& terminal) : HostArea(terminal) {}

// The list ends with a null pair, so this one is empty. It is static because the caller gets a
// pointer to it.
const HostFunction* Market::hostFunctions() const {
  static const HostFunction none[] = {{nullptr, nullptr}};
  return none;
}

// ---- set-up ----

void Market::addSecurity(const Security& security) {
  Instrument& i = listed_[{security.classCode, security.secCode}];
  // Adding a security again starts it afresh: its former book and last price are dropped.
  i = Instrument{};
  i.listing = security;
  const int decimals = security.step > 0 ? decimalsOf(security.step) : kOpenDecimals;
  i.scale = 1;
  for (int d = 0; d < decimals; ++d) i.scale *= 10;
  // For a step of 0.05 the scale is 100 and the step 5 units. Without a positive step it is 1
  // unit, and it never falls below 1, since onStep divides by it.
  i.step = security.step > 0 ? std::max<int64_t>(1, std::llround(security.step * double(i.scale))) : 1;
  // Rounds a price to the nearest multiple of the step, in units. With scale 100 and step 5, 10.02
  // gives 200.4 steps, rounded to 200, so 1000 units, a price of 10.00.
  auto onStep = [&i](double price) { return std::llround(price * double(i.scale) / double(i.step)) * i.step; };
  i.last = onStep(security.price);
  // A start price of 0 leaves both limits at 0, which stands for none.
  if (security.price > 0) {
    i.upper = onStep(security.price * 1.2);
    i.lower = onStep(security.price * 0.8);
  }
  // Several securities share a class, so its code is added only once.
  if (std::find(classes_.begin(), classes_.end(), security.classCode) == classes_.end())
    classes_.push_back(security.classCode);
}

void Market::addAccount(const std::string& account, const std::vector<std::string>& classes) {
  accounts_[account] = classes;
}

// Either pointer may be null, and what goes there is then skipped. The market does not own them,
// and posted notifications keep using books, so it must outlive them.
void Market::publishTo(OrderBooks* books, TablesArea* tables) {
  books_ = books;
  tables_ = tables;
}

// An empty listed_ means an open market, where any class will do. No lock is taken here or in
// knows: both read only set-up data, and killOrder calls them with mutex_ already held.
bool Market::knowsClass(const std::string& classCode) const {
  return listed_.empty() || std::find(classes_.begin(), classes_.end(), classCode) != classes_.end();
}

bool Market::knows(const std::string& classCode, const std::string& secCode) const {
  return listed_.empty() || listed_.count({classCode, secCode}) != 0;
}

// In order of class code, then security code. An open market gives an empty list, even after it
// has met securities.
std::vector<Market::Security> Market::securities() const {
  std::vector<Security> out;
  for (const auto& [key, instrument] : listed_) out.push_back(instrument.listing);
  return out;
}

void Market::setUid(int uid) {
  std::lock_guard lock(mutex_);
  uid_ = uid;
}

// ---- instruments ----

Market::Instrument* Market::find(const std::string& classCode, const std::string& secCode) {
  if (!listed_.empty()) {
    auto at = listed_.find({classCode, secCode});
    return at == listed_.end() ? nullptr : &at->second;
  }
  // An open market makes the instrument at its first mention, so this overload returns null only
  // when securities are listed. Its listing has step 0, which makes checkPrice skip the step test.
  // Map entries do not move, so the pointer stays good as others are added.
  auto at = met_.find({classCode, secCode});
  if (at == met_.end()) {
    Instrument i;
    i.listing = Security{classCode, secCode, 0, 0};
    for (int d = 0; d < kOpenDecimals; ++d) i.scale *= 10;
    at = met_.emplace(std::make_pair(classCode, secCode), std::move(i)).first;
  }
  return &at->second;
}

// Unlike the other overload this one adds nothing: a security that an open market has not met yet
// gives null.
const Market::Instrument* Market::find(const std::string& classCode, const std::string& secCode) const {
  const auto& instruments = listed_.empty() ? met_ : listed_;
  auto at = instruments.find({classCode, secCode});
  return at == instruments.end() ? nullptr : &at->second;
}

// Returns an empty text when the order may go on, and only then may the caller count on
// `instrument` being set. The tests run from class to security to account to the account's
// classes, so the first that fails chooses the text.
std::string Market::check(const Order& order, Instrument*& instrument) {
  if (!knowsClass(order.classCode)) return format(texts::kUnknownClass, order.classCode.c_str());
  instrument = find(order.classCode, order.secCode);
  if (!instrument) return format(texts::kUnknownSecurity, order.secCode.c_str(), order.classCode.c_str());
  // With no accounts set, any account passes, in any class.
  if (accounts_.empty()) return {};
  auto account = accounts_.find(order.account);
  if (account == accounts_.end()) return format(texts::kUnknownAccount, order.account.c_str());
  const std::vector<std::string>& classes = account->second;
  if (std::find(classes.begin(), classes.end(), order.classCode) == classes.end())
    return format(texts::kAccountNotForClass, order.account.c_str(), order.classCode.c_str());
  return {};
}

std::string Market::checkPrice(const Instrument& instrument, double price, const std::string& text,
                               int64_t& units) {
  // Written as !(price > 0) so that NaN is refused too. The bound of 9e18 lies below the largest
  // int64_t, about 9.22e18, so llround cannot overflow.
  if (!(price > 0) || price * double(instrument.scale) > 9e18) return format(texts::kBadPrice, text.c_str());
  const double scaled = price * double(instrument.scale);
  units = std::llround(scaled);
  // With a step of 0.05 (scale 100, step 5), 10.05 gives 1005 units and passes, 10.07 gives 1007,
  // which leaves 2, and 10.051 gives 1005.1, which is not whole. The small tolerance lets through
  // the rounding error of the product. Without a step the price is just rounded to the nearest
  // unit.
  const bool whole = std::fabs(scaled - double(units)) <= 1e-6 * (1 + scaled);
  if (instrument.listing.step > 0 && (!whole || units % instrument.step != 0))
    return format(texts::kPriceOffStep, text.c_str(), numberText(instrument.listing.step).c_str());
  return {};
}

// ---- transactions ----

std::string Market::newOrder(Order order) {
  std::lock_guard lock(mutex_);
  Instrument* instrument = nullptr;
  std::string refusal = check(order, instrument);
  int64_t units = 0;
  if (refusal.empty()) refusal = checkPrice(*instrument, order.price, numberText(order.price), units);
  if (!refusal.empty()) return refusal;
  // Numbers only grow, so the order of keys in orders_ is the order of arrival. Matching and
  // forgetDoneOrders both rely on that.
  order.number = nextOrder_++;
  order.balance = order.qty;
  order.active = true;
  // Runs before the new order is stored and before matching starts, as matching holds references
  // into orders_ that an erase could break. An order that fills at once is therefore still found
  // until a later call.
  forgetDoneOrders();
  // Posted ahead of place, so that the script gets the order's number from the reply before the
  // first OnOrder or OnTrade about it.
  post("OnTransReply", {transReply(order.transId, 3, order.number,
                                   format(texts::kOrderRegistered, static_cast<long long>(order.number)), &order)});
  Own& own = orders_[order.number] = Own{order, units};
  place(*instrument, own);
  settle(*instrument);
  return {};
}

std::string Market::killOrder(int32_t transId, const std::string& classCode, const std::string& secCode,
                              int64_t number) {
  std::lock_guard lock(mutex_);
  if (!knowsClass(classCode)) return format(texts::kUnknownClass, classCode.c_str());
  if (!knows(classCode, secCode)) return format(texts::kUnknownSecurity, secCode.c_str(), classCode.c_str());
  auto found = orders_.find(number);
  if (found == orders_.end() || !found->second.order.active || found->second.order.classCode != classCode ||
      found->second.order.secCode != secCode) {
    // The terminal has taken the transaction, so the failure comes as a reply with status 4 and
    // the returned text is empty. The same goes for an order that is filled, forgotten, or of
    // another security.
    post("OnTransReply", {transReply(transId, 4, 0, format(texts::kOrderNotActive, static_cast<long long>(number)),
                                     nullptr)});
    return {};
  }
  Order& order = found->second.order;
  // Both marks are set before orderRow reads them, so the row shows kWithdrawn without kActive.
  // The balance stays as it was and tells how much was withdrawn.
  order.active = false;
  order.withdrawn = true;
  post("OnTransReply",
       {transReply(transId, 3, number, format(texts::kOrderKilled, static_cast<long long>(number)), &order)});
  post("OnOrder", {orderRow(order)});
  Instrument& instrument = *find(classCode, secCode);
  // Nothing has traded, but the order's lots have left the book; without this mark settle would
  // publish nothing.
  instrument.changed = true;
  settle(instrument);
  return {};
}

std::string Market::newStopOrder(Order order, double stopPrice, const std::string& stopPriceText) {
  std::lock_guard lock(mutex_);
  Instrument* instrument = nullptr;
  std::string refusal = check(order, instrument);
  StopOrder stop;
  // Both prices are turned into units here, once, so fire can place the child later without any
  // check that might fail.
  if (refusal.empty()) refusal = checkPrice(*instrument, stopPrice, stopPriceText, stop.stopUnits);
  if (refusal.empty()) refusal = checkPrice(*instrument, order.price, numberText(order.price), stop.childUnits);
  if (!refusal.empty()) return refusal;
  order.number = nextStopOrder_++;
  order.balance = order.qty;
  order.active = true;
  stop.order = order;
  stop.stopPrice = stopPriceText;
  StopOrder& placed = stopOrders_[order.number] = stop;
  post("OnTransReply", {transReply(order.transId, 3, order.number,
                                   format(texts::kStopOrderRegistered, static_cast<long long>(order.number)),
                                   &placed.order)});
  // The stop order is not compared with the last price: it waits for a later trade to reach
  // settle. The book has not changed, so nothing is published either.
  post("OnStopOrder", {stopOrderRow(placed, kActive, 0)});
  return {};
}

std::string Market::killStopOrder(int32_t transId, const std::string& classCode, const std::string& secCode,
                                  int64_t number) {
  std::lock_guard lock(mutex_);
  if (!knowsClass(classCode)) return format(texts::kUnknownClass, classCode.c_str());
  if (!knows(classCode, secCode)) return format(texts::kUnknownSecurity, secCode.c_str(), classCode.c_str());
  auto found = stopOrders_.find(number);
  if (found == stopOrders_.end() || !found->second.order.active || found->second.order.classCode != classCode ||
      found->second.order.secCode != secCode) {
    post("OnTransReply", {transReply(transId, 4, 0,
                                     format(texts::kStopOrderNotActive, static_cast<long long>(number)), nullptr)});
    return {};
  }
  StopOrder& stop = found->second;
  stop.order.active = false;
  stop.order.withdrawn = true;
  post("OnTransReply", {transReply(transId, 3, number,
                                   format(texts::kStopOrderKilled, static_cast<long long>(number)), &stop.order)});
  // The flags are passed in, as stopOrderRow does not look at the order's active and withdrawn
  // marks.
  post("OnStopOrder", {stopOrderRow(stop, kWithdrawn, 0)});
  return {};
}

void Market::rejectTransaction(int32_t transId, const std::string& text) {
  std::lock_guard lock(mutex_);
  post("OnTransReply", {transReply(transId, 4, 0, text, nullptr)});
}

// Trims nothing by itself; the new limit takes effect at the next newOrder.
void Market::keepDoneOrders(size_t most) {
  std::lock_guard lock(mutex_);
  keepDone_ = most;
}

void Market::forgetDoneOrders() {
  // SIZE_MAX keeps everything, so the count over all orders is skipped.
  if (keepDone_ == SIZE_MAX) return;
  size_t done = 0;
  for (const auto& [number, own] : orders_) done += !own.order.active;
  // Goes by number, not by when an order was done. With keepDone_ 2 and orders 1, 3 and 4 done but
  // 2 active, done is 3: order 1 is erased and the loop stops. Active orders stay, whatever their
  // age.
  for (auto at = orders_.begin(); done > keepDone_ && at != orders_.end();) {  // oldest first
    if (at->second.order.active) {
      ++at;
    } else {
      at = orders_.erase(at);
      --done;
    }
  }
}

// Returns a copy, which stays valid after the lock is released. If several orders share a transId,
// the lowest number wins. A fired stop order's child carries the stop order's transId, so it is
// found here as well.
std::optional<Market::Order> Market::orderOf(int32_t transId) const {
  std::lock_guard lock(mutex_);
  for (const auto& [number, own] : orders_)
    if (own.order.transId == transId) return own.order;
  return std::nullopt;
}

std::optional<Market::Order> Market::stopOrderOf(int32_t transId) const {
  std::lock_guard lock(mutex_);
  for (const auto& [number, stop] : stopOrders_)
    if (stop.order.transId == transId) return stop.order;
  return std::nullopt;
}

// ---- matching, under mutex_ ----

// A new own order enters (OnOrder) and trades at once against the other side of the
// book as far as its price reaches; the rest rests.
void Market::place(Instrument& instrument, Own& own) {
  // Example: a buy of 10 at 101 meets others' 4 at 100, an own sell of 3 at 100 and others' 5 at
  // 101. It takes 4 at 100 from the others, 3 at 100 from the own order, then 3 at 101, which
  // leaves 2 lots there.
  Order& order = own.order;
  post("OnOrder", {orderRow(order)});
  while (order.balance > 0) {
    // The best of the other side: other traders' orders first, then own ones in order.
    std::optional<int64_t> others;
    // begin() is the best price on either side: bids are sorted from the highest down, offers from
    // the lowest up.
    if (order.sell ? !instrument.bids.empty() : !instrument.offers.empty())
      others = order.sell ? instrument.bids.begin()->first : instrument.offers.begin()->first;
    Own* maker = nullptr;
    // Searched anew on each pass, since the trade just made may have filled the last maker.
    for (auto& [number, resting] : orders_) {
      const Order& r = resting.order;
      if (&resting == &own || !r.active || r.sell == order.sell || r.classCode != order.classCode ||
          r.secCode != order.secCode)
        continue;
      // The comparison is strict, so at equal prices the order found first, with the lower number,
      // keeps its turn.
      if (!maker || (order.sell ? resting.units > maker->units : resting.units < maker->units)) maker = &resting;
    }
    // Equality counts for the other traders, which puts them before own orders at the same price.
    const bool othersFirst = others && (!maker || (order.sell ? *others >= maker->units : *others <= maker->units));
    if (!othersFirst && !maker) break;
    const int64_t price = othersFirst ? *others : maker->units;
    // The best price is already beyond the order's limit, so no further one can match. A price
    // equal to the limit still trades.
    if (order.sell ? price < own.units : price > own.units) break;
    if (othersFirst) {
      long long& lots = order.sell ? instrument.bids.begin()->second : instrument.offers.begin()->second;
      const long long qty = std::min<long long>(order.balance, lots);
      execute(instrument, &own, nullptr, price, qty, !order.sell);
      // execute reduces the balances of own orders only; other traders' lots are reduced by its
      // caller. An emptied level must go, or the next pass would find it again with nothing to
      // trade.
      if ((lots -= qty) <= 0) {
        if (order.sell)
          instrument.bids.erase(instrument.bids.begin());
        else
          instrument.offers.erase(instrument.offers.begin());
      }
    } else {
      execute(instrument, &own, maker, price, std::min(order.balance, maker->order.balance), !order.sell);
    }
  }
  if (order.balance > 0) instrument.changed = true;  // it rests
}

// Own resting orders that the other traders' book now reaches trade at their prices,
// the best first.
void Market::restingMeetBook(Instrument& instrument) {
  // The pointers hold because nothing is added to or erased from orders_ until this method is
  // done; stop orders fire only later, in settle.
  std::vector<Own*> resting;
  for (auto& [number, own] : orders_)
    if (own.order.active && own.order.classCode == instrument.listing.classCode &&
        own.order.secCode == instrument.listing.secCode)
      resting.push_back(&own);
  // Buys come before sells, the highest buy and the lowest sell first. The stable sort keeps
  // orders of equal price in the order of their numbers.
  std::stable_sort(resting.begin(), resting.end(), [](const Own* a, const Own* b) {
    if (a->order.sell != b->order.sell) return !a->order.sell;
    return a->order.sell ? a->units < b->units : a->units > b->units;
  });
  for (Own* own : resting) {
    Order& order = own->order;
    while (order.balance > 0) {
      if (order.sell) {
        if (instrument.bids.empty() || instrument.bids.begin()->first < own->units) break;
        long long& lots = instrument.bids.begin()->second;
        const long long qty = std::min<long long>(order.balance, lots);
        // The price is the own order's, not the book's: a resting buy of 5 at 100 that meets an
        // offer of 3 at 99 trades 3 at 100 and keeps 2. The own order is the maker, so for a sell
        // the buyer took.
        execute(instrument, nullptr, own, own->units, qty, true);
        if ((lots -= qty) <= 0) instrument.bids.erase(instrument.bids.begin());
      } else {
        if (instrument.offers.empty() || instrument.offers.begin()->first > own->units) break;
        long long& lots = instrument.offers.begin()->second;
        const long long qty = std::min<long long>(order.balance, lots);
        execute(instrument, nullptr, own, own->units, qty, false);
        if ((lots -= qty) <= 0) instrument.offers.erase(instrument.offers.begin());
      }
    }
  }
}

// One trade of the exchange: `qty` lots at `price`, between a taker and a maker, either
// of which may be an own order (null: another trader's). The own orders' OnTrade and
// OnOrder, then the anonymous trade for everyone.
void Market::execute(Instrument& instrument, Own* taker, Own* maker, int64_t price, long long qty,
                     bool buyerTook) {
  const int64_t tradeNum = nextTrade_++;
  const double at = double(price) / double(instrument.scale);
  // When both sides are own orders, each gets its OnTrade and OnOrder, with the same trade_num.
  for (Own* own : {taker, maker}) {
    if (!own) continue;
    Order& order = own->order;
    // Callers pass a qty no larger than the balance, so the cast is exact and the balance cannot
    // go below 0.
    order.balance -= int(qty);
    order.active = order.balance > 0;
    post("OnTrade", {Value::table({
                        {"trade_num", Value(double(tradeNum))},
                        {"order_num", Value(double(order.number))},
                        {"flags", Value(order.sell ? kSell : 0)},
                        {"price", Value(at)},
                        {"qty", Value(static_cast<long long>(qty))},
                        {"value", Value(at * double(qty))},
                        {"account", Value(order.account)},
                        {"client_code", Value(order.clientCode)},
                        {"sec_code", Value(order.secCode)},
                        {"class_code", Value(order.classCode)},
                        {"trans_id", Value(order.transId)},
                        {"datetime", dateTimeNow()},
                    })});
    post("OnOrder", {orderRow(order)});
  }
  const Value row = Value::table({
      {"trade_num", Value(double(tradeNum))},
      {"flags", Value(buyerTook ? kAllTradeBuy : kAllTradeSell)},
      {"price", Value(at)},
      {"qty", Value(static_cast<long long>(qty))},
      {"value", Value(at * double(qty))},
      {"open_interest", Value(0)},
      {"sec_code", Value(instrument.listing.secCode)},
      {"class_code", Value(instrument.listing.classCode)},
      {"datetime", dateTimeNow()},
  });
  post("OnAllTrade", {row});
  if (tables_) tables_->addRow("all_trades", row);
  instrument.last = price;
  // Kept for settle, which tests the stop orders after matching. Firing them here would change the
  // book while place or restingMeetBook is still walking it.
  instrument.tradePrices.push_back(price);
  instrument.changed = true;
}

// After an operation on the security: the stop orders that its trades reached fire, in
// the order of the trades and of their numbers, their children's trades reaching others
// in turn; then the book and the parameters are published once.
void Market::settle(Instrument& instrument) {
  // Goes by index and copies the price, because a child's trades append to the vector and may move
  // its storage. Example: sell stops at 95 and 93, and a trade at 94. The first fires, its child
  // sells to a bid at 92, and that new price then fires the second.
  for (size_t i = 0; i < instrument.tradePrices.size(); ++i) {
    const int64_t price = instrument.tradePrices[i];  // the vector grows as children trade
    for (auto& [number, stop] : stopOrders_) {
      const Order& o = stop.order;
      if (!o.active || o.classCode != instrument.listing.classCode || o.secCode != instrument.listing.secCode) continue;
      // fire clears the active mark before its child trades, so a stop order cannot fire twice.
      // Walking stopOrders_ meanwhile is fine, since fire adds to orders_ only.
      if (o.sell ? price <= stop.stopUnits : price >= stop.stopUnits) fire(instrument, stop);
    }
  }
  instrument.tradePrices.clear();
  if (!instrument.changed) return;
  instrument.changed = false;
  publishBook(instrument);
  publishParams(instrument);
}

// The stop order fires: OnStopOrder, inactive with its child's number, and the child
// goes to the book.
void Market::fire(Instrument& instrument, StopOrder& stop) {
  stop.order.active = false;
  // The child takes over the account, client code, transId, side, price and whole quantity, and
  // gets a number from the limit orders' series.
  Order child = stop.order;
  child.number = nextOrder_++;
  child.balance = child.qty;
  child.active = true;
  // Posted before place, so the script learns the child's number before the child's own OnOrder.
  // No OnTransReply comes for the child. The caller must run settle afterwards.
  post("OnStopOrder", {stopOrderRow(stop, 0, child.number)});
  Own& own = orders_[child.number] = Own{child, stop.childUnits};
  place(instrument, own);
}

Market::Book Market::bookOf(const Instrument& instrument) const {
  // Copied into a map in rising order, as instrument.bids runs from the best down. Own balances
  // are added to the lots at their price: others' 4 and an own 2 at 99 show as one level of 6.
  std::map<int64_t, long long> bids(instrument.bids.begin(), instrument.bids.end());
  std::map<int64_t, long long> offers(instrument.offers.begin(), instrument.offers.end());
  for (const auto& [number, own] : orders_) {
    const Order& o = own.order;
    if (o.active && o.classCode == instrument.listing.classCode && o.secCode == instrument.listing.secCode)
      (o.sell ? offers : bids)[own.units] += o.balance;
  }
  Book book;
  const double scale = double(instrument.scale);
  for (const auto& [units, lots] : bids) book.bids.push_back({double(units) / scale, lots});
  for (const auto& [units, lots] : offers) book.offers.push_back({double(units) / scale, lots});
  // Stays unset while the last price is 0, that is, with no start price and no trade yet.
  if (instrument.last > 0) book.last = double(instrument.last) / scale;
  return book;
}

void Market::publishBook(Instrument& instrument) {
  if (!books_) return;
  const Book book = bookOf(instrument);
  books_->setBook(instrument.listing.classCode, instrument.listing.secCode, book.bids, book.offers);
  // The task runs later on the terminal's thread, without the market's lock, so it carries copies
  // of the codes and does not touch the instrument.
  OrderBooks* books = books_;
  const std::string classCode = instrument.listing.classCode, secCode = instrument.listing.secCode;
  terminal().post([books, classCode, secCode] { books->notify(classCode, secCode); });
}

void Market::publishParams(Instrument& instrument) {
  if (!tables_) return;
  const Book book = bookOf(instrument);
  long long bidDepth = 0, offerDepth = 0;
  for (const Level& l : book.bids) bidDepth += l.quantity;
  for (const Level& l : book.offers) offerDepth += l.quantity;
  const double scale = double(instrument.scale);
  // Both sides rise in price, so the best bid is the last level and the best offer the first. An
  // empty side gives 0.
  const std::pair<const char*, double> params[] = {
      {"LAST", double(instrument.last) / scale},
      {"BID", book.bids.empty() ? 0 : book.bids.back().price},
      {"OFFER", book.offers.empty() ? 0 : book.offers.front().price},
      {"OFFERDEPTHT", double(offerDepth)},
      {"BIDDEPTHT", double(bidDepth)},
      {"PRICEMAX", double(instrument.upper) / scale},
      {"PRICEMIN", double(instrument.lower) / scale},
      {"NUMCONTRACTS", 0},
      {"SEC_PRICE_STEP", instrument.listing.step},
      {"CHANGETIME", changeTimeNow()},
  };
  const std::string& classCode = instrument.listing.classCode;
  const std::string& secCode = instrument.listing.secCode;
  // All values are set, as text, before OnParam is posted, so one callback covers the whole set.
  for (const auto& [name, value] : params) tables_->setParam(classCode, secCode, name, Value(numberText(value)));
  post("OnParam", {Value(classCode), Value(secCode)});
}

// ---- other traders ----

bool Market::setBook(const std::string& classCode, const std::string& secCode, const std::vector<Level>& bids,
                     const std::vector<Level>& offers) {
  std::lock_guard lock(mutex_);
  Instrument* instrument = find(classCode, secCode);
  if (!instrument) return false;
  const double scale = double(instrument->scale);
  instrument->bids.clear();
  instrument->offers.clear();
  // Levels without lots are left out, since the matching loops need at least one lot per level to
  // make progress. Prices that round to the same unit are added up: at scale 100, 10.001 and
  // 10.004 both go to 1000.
  for (const Level& l : bids)
    if (l.quantity > 0) instrument->bids[std::llround(l.price * scale)] += l.quantity;
  for (const Level& l : offers)
    if (l.quantity > 0) instrument->offers[std::llround(l.price * scale)] += l.quantity;
  instrument->changed = true;
  // Comes before settle, so that the published book no longer holds the lots that own orders have
  // just taken.
  restingMeetBook(*instrument);
  settle(*instrument);
  return true;
}

long long Market::trade(const std::string& classCode, const std::string& secCode, bool sell, long long qty) {
  std::lock_guard lock(mutex_);
  Instrument* instrument = find(classCode, secCode);
  if (!instrument) return 0;
  // Picks its counterparty as place does, but without a limit price, so it goes on until qty is
  // done or that side is empty. What is left is dropped: a sell of 10 against others' 4 at 99 and
  // an own buy of 3 at 98 returns 7.
  long long left = qty;
  while (left > 0) {
    std::optional<int64_t> others;
    if (sell ? !instrument->bids.empty() : !instrument->offers.empty())
      others = sell ? instrument->bids.begin()->first : instrument->offers.begin()->first;
    Own* maker = nullptr;
    for (auto& [number, own] : orders_) {
      const Order& o = own.order;
      if (!o.active || o.sell == sell || o.classCode != classCode || o.secCode != secCode) continue;
      if (!maker || (sell ? own.units > maker->units : own.units < maker->units)) maker = &own;
    }
    const bool othersFirst = others && (!maker || (sell ? *others >= maker->units : *others <= maker->units));
    if (othersFirst) {
      long long& lots = sell ? instrument->bids.begin()->second : instrument->offers.begin()->second;
      const long long take = std::min(left, lots);
      // With neither side an own order, execute reports only the anonymous trade.
      execute(*instrument, nullptr, nullptr, *others, take, !sell);
      left -= take;
      if ((lots -= take) <= 0) {
        if (sell)
          instrument->bids.erase(instrument->bids.begin());
        else
          instrument->offers.erase(instrument->offers.begin());
      }
    } else if (maker) {
      const long long take = std::min<long long>(left, maker->order.balance);
      execute(*instrument, nullptr, maker, maker->units, take, !sell);
      left -= take;
    } else {
      break;
    }
  }
  settle(*instrument);
  return qty - left;
}

void Market::touch(const std::string& classCode, const std::string& secCode) {
  std::lock_guard lock(mutex_);
  // Publishes directly, since settle would skip an instrument whose changed mark is not set.
  if (Instrument* instrument = find(classCode, secCode)) publishParams(*instrument);
}

Market::Book Market::book(const std::string& classCode, const std::string& secCode) const {
  std::lock_guard lock(mutex_);
  const Instrument* instrument = find(classCode, secCode);
  return instrument ? bookOf(*instrument) : Book{};
}

// ---- for tests ----

bool Market::fill(int64_t orderNum, int qty) {
  std::lock_guard lock(mutex_);
  auto found = orders_.find(orderNum);
  if (found == orders_.end() || !found->second.order.active) return false;
  Own& own = found->second;
  Instrument& instrument = *find(own.order.classCode, own.order.secCode);
  qty = std::min(qty, own.order.balance);
  // The unnamed other side is the taker, so the buyer took exactly when the own order is a sell.
  // Other traders' lots are not touched. A qty of 0 or less trades nothing, yet the answer is true
  // for an active order.
  if (qty > 0) execute(instrument, nullptr, &own, own.units, qty, own.order.sell);
  settle(instrument);
  return true;
}

bool Market::triggerStopOrder(int64_t stopOrderNum) {
  std::lock_guard lock(mutex_);
  auto found = stopOrders_.find(stopOrderNum);
  if (found == stopOrders_.end() || !found->second.order.active) return false;
  // The pointer cannot be null: check found this security when the stop order was accepted. The
  // same holds for the orders in fill and killOrder.
  Instrument& instrument = *find(found->second.order.classCode, found->second.order.secCode);
  fire(instrument, found->second);
  settle(instrument);
  return true;
}

bool Market::failStopOrder(int64_t stopOrderNum, int flagBits) {
  std::lock_guard lock(mutex_);
  auto found = stopOrders_.find(stopOrderNum);
  if (found == stopOrders_.end() || !found->second.order.active) return false;
  StopOrder& stop = found->second;
  stop.order.active = false;
  // No child is made, so linkedorder is 0, and the book is as before, so settle is not needed.
  post("OnStopOrder", {stopOrderRow(stop, flagBits, 0)});
  return true;
}

// ---- rows ----

Value Market::orderRow(const Order& order) const {
  // A resting sell gives 0x5, a filled sell 0x4, a withdrawn buy 0x2.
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

// The caller gives the state bits, because an inactive stop order may have fired, failed or been
// withdrawn; only the sell bit is added here.
Value Market::stopOrderRow(const StopOrder& stop, int flags, int64_t linked) const {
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

Value Market::transReply(int32_t transId, int status, int64_t orderNum, const std::string& message,
                         const Order* order) const {
  Value row = Value::table({
      {"trans_id", Value(transId)},
      {"status", Value(status)},
      {"result_msg", Value(message)},
      {"order_num", Value(double(orderNum))},
      {"uid", Value(uid_)},
  });
  // Replies with status 4 pass null here, so their rows lack the security, class, account and
  // client code.
  if (order) {
    row.set("sec_code", Value(order->secCode));
    row.set("class_code", Value(order->classCode));
    row.set("account", Value(order->account));
    row.set("client_code", Value(order->clientCode));
  }
  return row;
}

void Market::post(const char* callback, std::vector<Value> args) {
  Terminal& t = terminal();
  // The task keeps the bare `callback` pointer, so pass only string literals or text that lives as
  // long. The rows were built before posting and show the order as it was at that step, even if it
  // has traded since.
  t.post([&t, callback, args = std::move(args)] { t.deliver(callback, args); });
}

}  // namespace tovask::sim
