#include "trading/trader_channel.h"

#include <cstring>

#include "report/agent_log.h"
#include "config/settings.h"
#include "report/texts.h"
#include "lifecycle/callback.h"
#include "lifecycle/lifecycle.h"
#include "qlua/numbers.h"
#include "qlua/row_fields.h"

namespace tovask::trading {
namespace {

TraderChannel* channel = nullptr;

// The fields of each event table, in the order of their values.
const char* const kTransReplyKeys[] = {"trans_id", "order_num", "status", "uid", "result_msg", nullptr};
const char* const kOrderKeys[] = {"trans_id", "order_num", "flags",   "uid", "sec_code", "class_code",
                                  "account",  "balance",   "qty",     "reject_reason", nullptr};
const char* const kTradeKeys[] = {"trade_num", "order_num", "price", "qty", "account", "sec_code", "class_code",
                                  "flags", nullptr};
const char* const kDateTimeKeys[] = {"year", "month", "day", "hour", "min", "sec", "ms", nullptr};
const char* const kStopOrderKeys[] = {"flags",   "trans_id", "order_num",  "linkedorder",
                                      "balance", "sec_code", "class_code", "account", nullptr};

qlua::RowFields transReplyFields("=TovaskAgent.readTransReply", kTransReplyKeys);
qlua::RowFields orderFields("=TovaskAgent.readOrder", kOrderKeys);
qlua::RowFields tradeFields("=TovaskAgent.readTrade", kTradeKeys, "datetime", kDateTimeKeys);
qlua::RowFields stopOrderFields("=TovaskAgent.readStopOrder", kStopOrderKeys);

uint32_t generation() { return lifecycle::process().generation(); }

int32_t integerAt(lua_State* L, int index) { return qlua::toInteger32(L, index); }

// Quantities are the terminal's, of any size: their arithmetic wraps rather than overflow.
int32_t wrapping(int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value))); }

ipc::ByteSpan recordOf(TraderEvent& e) { return {e.bytes, record::kSize}; }

// The three text fields that orders, trades and stop orders share, from the values at
// `secCode`, `classCode` and `account`.
void storeCodes(lua_State* L, ipc::ByteSpan r, int secCode, int classCode, int account) {
  qlua::storeText(L, secCode, r.sub(record::kSecCode, record::kCodeField));
  qlua::storeText(L, classCode, r.sub(record::kClassCode, record::kCodeField));
  qlua::storeText(L, account, r.sub(record::kAccount, record::kAccountField));
}

void transError(TraderEvent& e, int32_t transId) {
  ipc::ByteSpan r = recordOf(e);
  r.store<int32_t>(record::kKind, record::kTransError);
  r.store<int32_t>(trans_error::kTransId, transId);
  e.used = trans_error::kUsed;
}

// A stop order whose child order failed: a transaction error with the agent's own text.
void stopOrderFailure(TraderEvent& e, const char* text) {
  transError(e, e.transId);
  ipc::ByteSpan field = recordOf(e).sub(trans_error::kText, trans_error::kTextField);
  const uint32_t n = uint32_t(std::strlen(text));
  field.store<int32_t>(0, int32_t(n));
  std::memcpy(field.sub(4, n).data, text, field.sub(4, n).size);
  e.text = text;
  e.line = TraderEvent::Line::StopOrderFail;
}

// The record of an event read before the lock: the bytes its kind defines; a trade
// without a datetime keeps the slot's own datetime bytes.
ipc::QueueChannel::Record slotRecord(const TraderEvent& e) {
  if (!e.keepDateTime) return {e.bytes, e.used};
  return {e.bytes, e.used, trade::kDateTime, trade::kDateTime + protocol::kDateTimeSize};
}

void writeLine(const TraderEvent& e) {
  switch (e.line) {
    case TraderEvent::Line::None:
      return;
    case TraderEvent::Line::TransReply:
      writeLog("TransReply T%d, OrderId = %f, Status = %d, UId = %d", e.transId, e.orderNum, e.status, e.uid);
      return;
    case TraderEvent::Line::Order:
      writeLog("Order T%d, %f, Flags = %x, UId = %d", e.transId, e.orderNum, e.flags, e.uid);
      return;
    case TraderEvent::Line::Trade:
      writeLog("Trade %f, OrderId = %f", e.tradeNum, e.orderNum);
      return;
    case TraderEvent::Line::StopOrder:
      writeLog("StopOrder T%d, %f, ChildId = %f, Flags = %x", e.transId, e.orderNum, e.linkedOrder, e.flags);
      return;
    case TraderEvent::Line::StopOrderFail:
      writeLog("StopOrderFail T%d, %s", e.transId, e.text);
      return;
  }
}

// A callback's work under the pass, once its table was read. Makes no Lua call that
// can raise. Returns 0, or a Lua error status with the error value on top of L.
int appendEvent(lua_State* L, const TraderEvent& e) {
  if (e.keepDateTime) showWrongType(L, "*", texts::kDateTime);
  if (channel && e.used) {
    // A record that its lock's time-out kept is written later: its line is written
    // now; the failed lock's error leaves without it.
    bool kept = false;
    if (int status = channel->write(L, slotRecord(e), &kept)) {
      if (kept) writeLine(e);
      return status;
    }
  }
  writeLine(e);  // the stream's mutex is free again
  return 0;
}

// A callback whose one argument is the event's table, read before the pass by `read`.
template <void (*read)(lua_State*, TraderEvent&)>
int handle(lua_State* L, const char* callback) {
  auto readTable = [](lua_State* S, TraderEvent& event) {
    const bool isTable = lua_gettop(S) == 1 && lua_type(S, 1) == LUA_TTABLE;
    if (isTable) read(S, event);
    return isTable;
  };
  return lifecycle::terminalCallback<TraderEvent>(L, callback, readTable, appendEvent);
}

}  // namespace

void readTransReply(lua_State* L, TraderEvent& e) {
  const int v = transReplyFields.push(L, 1, generation()).first;
  e.transId = integerAt(L, v);
  e.orderNum = lua_tonumber(L, v + 1);
  e.status = integerAt(L, v + 2);
  e.uid = integerAt(L, v + 3);
  e.line = TraderEvent::Line::TransReply;
  if (e.uid == 0) return;  // not this terminal's user: logged, not written
  ipc::ByteSpan r = recordOf(e);
  if (e.status == 3) {  // executed
    r.store<int32_t>(record::kKind, record::kTransDone);
    r.store<int32_t>(trans_done::kTransId, e.transId);
    r.store<int64_t>(trans_done::kOrderNum, qlua::toInt64(L, v + 1));
    e.used = trans_done::kUsed;
    return;
  }
  transError(e, e.transId);
  qlua::storeText(L, v + 4, r.sub(trans_error::kText, trans_error::kTextField));
}

void readOrder(lua_State* L, TraderEvent& e) {
  const int v = orderFields.push(L, 1, generation()).first;
  e.transId = integerAt(L, v);
  e.orderNum = lua_tonumber(L, v + 1);
  e.flags = integerAt(L, v + 2);
  e.uid = integerAt(L, v + 3);
  e.line = TraderEvent::Line::Order;
  if (e.uid == 0) return;
  ipc::ByteSpan r = recordOf(e);
  r.store<int32_t>(record::kKind, record::kOrder);
  storeCodes(L, r, v + 4, v + 5, v + 6);
  r.store<int32_t>(order::kTransId, e.transId);
  r.store<int64_t>(order::kOrderNum, qlua::toInt64(L, v + 1));
  const int64_t balance = qlua::toInteger(L, v + 7);
  const int64_t qty = qlua::toInteger(L, v + 8);
  const int64_t sign = e.flags & flags::kSell ? -1 : 1;
  r.store<int32_t>(order::kRest, e.flags & flags::kActive ? wrapping(sign * balance) : 0);
  r.store<int32_t>(order::kFilled, wrapping(sign * (qty - balance)));
  qlua::storeText(L, v + 9, r.sub(order::kRejectReason, order::kRejectField));
  e.used = order::kUsed;
}

void readTrade(lua_State* L, TraderEvent& e) {
  const qlua::RowFields::Values values = tradeFields.push(L, 1, generation());
  const int v = values.first;
  e.tradeNum = lua_tonumber(L, v);
  e.orderNum = lua_tonumber(L, v + 1);
  e.line = TraderEvent::Line::Trade;
  ipc::ByteSpan r = recordOf(e);
  r.store<int32_t>(record::kKind, record::kTrade);
  r.store<int64_t>(trade::kTradeNum, qlua::toInt64(L, v));
  r.store<int64_t>(trade::kOrderNum, qlua::toInt64(L, v + 1));
  r.store<double>(trade::kPrice, lua_tonumber(L, v + 2));
  const int64_t qty = qlua::toInteger(L, v + 3);
  storeCodes(L, r, v + 5, v + 6, v + 4);
  const int32_t tradeFlags = integerAt(L, v + 7);
  r.store<int32_t>(trade::kQty, wrapping(tradeFlags & flags::kSell ? -qty : qty));
  if (values.sub) {
    for (int i = 0; i < tradeFields.subCount(); ++i)
      r.store<int32_t>(trade::kDateTime + 4 * uint32_t(i), integerAt(L, v + tradeFields.count() + i));
  }
  e.keepDateTime = !values.sub;
  e.used = trade::kUsed;
}

void readStopOrder(lua_State* L, TraderEvent& e) {
  const int v = stopOrderFields.push(L, 1, generation()).first;
  e.flags = integerAt(L, v);
  e.transId = integerAt(L, v + 1);
  e.orderNum = lua_tonumber(L, v + 2);
  e.linkedOrder = lua_tonumber(L, v + 3);
  // A failed child order first, whatever the other bits say; rejected before limits.
  if (e.flags & flags::kChildRejected) return stopOrderFailure(e, texts::kStopOrderChildRejected);
  if (e.flags & flags::kChildLimits) return stopOrderFailure(e, texts::kStopOrderChildLimits);
  int64_t balance = 0;
  if (e.flags & flags::kActive) {
    balance = qlua::toInteger(L, v + 4);
    if (e.flags & flags::kSell) balance = -balance;
  } else if (e.linkedOrder == 0 && !(e.flags & flags::kWithdrawn)) {
    return;  // inactive, not withdrawn, no child order: nothing written, nothing logged
  }
  ipc::ByteSpan r = recordOf(e);
  r.store<int32_t>(record::kKind, record::kStopOrder);
  storeCodes(L, r, v + 5, v + 6, v + 7);
  r.store<int32_t>(stop_order::kTransId, e.transId);
  r.store<int64_t>(stop_order::kOrderNum, qlua::toInt64(L, v + 2));
  r.store<int32_t>(stop_order::kBalance, wrapping(balance));
  r.store<int64_t>(stop_order::kLinkedOrder, qlua::toInt64(L, v + 3));
  e.used = stop_order::kUsed;
  e.line = TraderEvent::Line::StopOrder;
}

TraderChannel* traderChannel() { return channel; }

void createTraderChannel() {
  int32_t depth = settings().traderQueueDepth;
  if (depth < 1) {
    // Trading goes on: the front-ends join a ring without slots and hear no events.
    writeLog("TraderQueueDepth %d is below 1: the trader stream keeps no records", depth);
    depth = 0;
  }
  channel = new TraderChannel(depth);
}

void deleteTraderChannel() {
  delete channel;
  channel = nullptr;
}

int OnTransReply(lua_State* L) { return handle<readTransReply>(L, "OnTransReply"); }
int OnOrder(lua_State* L) { return handle<readOrder>(L, "OnOrder"); }
int OnTrade(lua_State* L) { return handle<readTrade>(L, "OnTrade"); }
int OnStopOrder(lua_State* L) { return handle<readStopOrder>(L, "OnStopOrder"); }

}  // namespace tovask::trading
