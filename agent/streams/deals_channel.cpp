#include "streams/deals_channel.h"

#include <cstring>
#include <memory>

#include "report/agent_log.h"
#include "config/settings.h"
#include "report/texts.h"
#include "lifecycle/callback.h"
#include "lifecycle/lifecycle.h"
#include "qlua/compiled_function.h"
#include "qlua/numbers.h"
#include "qlua/protected_call.h"
#include "qlua/row_fields.h"
#include "streams/data_sources.h"

namespace tovask::streams {
namespace {

using qlua::readDateTime;
using qlua::readInt64;
using qlua::readInteger;
using qlua::readNumber;
using qlua::readShortText;
using qlua::storeShortText;

DealsChannel* channel = nullptr;

// The fields of an all-trade row other than datetime, then those of its datetime, in
// the order of the reader's results.
constexpr int kRowValues = 7;
constexpr int kDateTimeValues = 7;

// The reader of a row and its datetime, both tables without a metatable: there a field
// read by the interpreter gives what a raw read gives. Called with the row alone when
// its datetime is not a table.
qlua::CompiledFunction allTradeReader("=TovaskAgent.readAllTrade", R"lua(
return function(row, datetime)
  if datetime then
    return row.sec_code, row.class_code, row.trade_num, row.price, row.qty, row.flags, row.open_interest,
           datetime.year, datetime.month, datetime.day, datetime.hour, datetime.min, datetime.sec, datetime.ms
  end
  return row.sec_code, row.class_code, row.trade_num, row.price, row.qty, row.flags, row.open_interest
end
)lua");

// The record of the row at index 1 read raw, field by field.
void readRaw(lua_State* L, AllTradeRead& out) {
  ipc::ByteSpan record{out.bytes, all_trade::kSize};
  readShortText(L, 1, "sec_code", record.sub(all_trade::kSecCode, kShortTextSize));
  readShortText(L, 1, "class_code", record.sub(all_trade::kClassCode, kShortTextSize));
  out.dateTime = readDateTime(L, 1, record.sub(all_trade::kDateTime, kDateTimeSize));
  record.store<int64_t>(all_trade::kTradeNum, readInt64(L, 1, "trade_num"));
  record.store<double>(all_trade::kPrice, readNumber(L, 1, "price"));
  record.store<int32_t>(all_trade::kQty, readInteger(L, 1, "qty"));
  record.store<int32_t>(all_trade::kDirection, directionOf(readInteger(L, 1, "flags")));
  record.store<int32_t>(all_trade::kOpenInterest, readInteger(L, 1, "open_interest"));
}

// The record from the reader's results at 1..14 of L's stack.
void storeValues(lua_State* L, AllTradeRead& out) {
  ipc::ByteSpan record{out.bytes, all_trade::kSize};
  storeShortText(L, 1, record.sub(all_trade::kSecCode, kShortTextSize));
  storeShortText(L, 2, record.sub(all_trade::kClassCode, kShortTextSize));
  record.store<int64_t>(all_trade::kTradeNum, qlua::toInt64(L, 3));
  record.store<double>(all_trade::kPrice, lua_tonumber(L, 4));
  record.store<int32_t>(all_trade::kQty, qlua::toInteger32(L, 5));
  record.store<int32_t>(all_trade::kDirection, directionOf(qlua::toInteger32(L, 6)));
  record.store<int32_t>(all_trade::kOpenInterest, qlua::toInteger32(L, 7));
  if (out.dateTime) {
    for (int i = 0; i < kDateTimeValues; ++i)
      record.store<int32_t>(all_trade::kDateTime + 4 * i, qlua::toInteger32(L, kRowValues + 1 + i));
  }
}

// The record of a row read before the lock: without a datetime the slot keeps its own
// datetime bytes.
ipc::QueueChannel::Record recordOf(const AllTradeRead& row) {
  if (row.dateTime) return {row.bytes, all_trade::kSize};
  return {row.bytes, all_trade::kSize, all_trade::kDateTime, all_trade::kDateTime + kDateTimeSize};
}

// OnAllTrade's work under the pass, once the row was read. Makes no Lua call that can
// raise. Returns 0, or a Lua error status with the error value on top of L.
int appendAllTrade(lua_State* L, const AllTradeRead& row) {
  if (!channel) return 0;
  if (!row.dateTime) showWrongType(L, "*", texts::kDateTime);
  return channel->write(L, recordOf(row));
}

}  // namespace

int32_t directionOf(int32_t flags) {
  switch (flags & 3) {
    case 1: return 2;  // sell
    case 2: return 1;  // buy
    default: return 0;
  }
}

void readAllTrade(lua_State* L, AllTradeRead& out) {
  // Seven interpreter calls for a row of the terminal: the room, two metatable tests, the
  // datetime field, the reader's push, its move under its arguments, the call. The room:
  // the row, its datetime, the reader's values, and a protected call after them.
  luaL_checkstack(L, 2 + kRowValues + kDateTimeValues + qlua::kProtectedCallSlots, nullptr);
  if (lua_getmetatable(L, 1)) {  // row, metatable
    lua_settop(L, 1);
    readRaw(L, out);
    return;
  }
  lua_getfield(L, 1, "datetime");  // row, datetime (raw: the row has no metatable)
  out.dateTime = lua_type(L, 2) == LUA_TTABLE;
  if (out.dateTime && lua_getmetatable(L, 2)) {  // row, datetime, metatable
    lua_settop(L, 1);
    readRaw(L, out);
    return;
  }
  if (!out.dateTime) lua_settop(L, 1);  // row
  allTradeReader.push(L, lifecycle::process().generation());
  lua_insert(L, 1);  // reader, row[, datetime]
  lua_call(L, out.dateTime ? 2 : 1, kRowValues + kDateTimeValues);
  storeValues(L, out);
}

DealsChannel* dealsChannel() { return channel; }

void createDealsChannel() {
  int32_t depth = settings().dealsQueueDepth;
  if (depth < 1) {
    writeLog("DealsQueueDepth %d is below 1: the deals stream is off", depth);
    return;
  }
  channel = new DealsChannel(depth);
}

void deleteDealsChannel() {
  delete channel;
  channel = nullptr;
}

void joinDeals(ipc::BlockCursor& reply, const char* mutexName, const char* eventName) {
  if (!channel) fail(texts::kDealsOff);
  // The listener first: a join that cannot be made fails before the reply is written,
  // and one whose reply does not fit adds nothing.
  auto listener = std::make_unique<DealsListener>(mutexName, eventName);
  reply.putString(channel->mutexName().c_str());
  reply.putString(channel->memoryName().c_str());
  reply.putInt32(channel->depth());
  channel->listeners.add(listener.get());
  listener.release()->joined();
}

DealsListener::~DealsListener() {
  if (joined_) unsubscribeAllDeals(name());
}

int OnAllTrade(lua_State* L) {
  // The row is read before the pass: the front-end waits for the stream's mutex only
  // while the record is copied.
  auto read = [](lua_State* S, AllTradeRead& row) {
    const bool isRow = lua_gettop(S) == 1 && lua_type(S, 1) == LUA_TTABLE;
    if (isRow) readAllTrade(S, row);
    return isRow;
  };
  return lifecycle::terminalCallback<AllTradeRead>(L, "OnAllTrade", read, appendAllTrade);
}

}  // namespace tovask::streams
