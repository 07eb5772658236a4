#include "streams/deals_channel.h"

#include <cstring>
#include <memory>

#include "config/agent_log.h"
#include "config/settings.h"
#include "config/texts.h"
#include "entry/lifecycle.h"

namespace tovask::streams {
namespace {

DealsChannel* channel = nullptr;

// Pushes row[key] (raw access).
void pushField(lua_State* S, int row, const char* key) {
  lua_pushstring(S, key);
  lua_rawget(S, row);
}

// All of OnAllTrade but the raising of its Lua error. Returns 0, or a Lua error status
// with the error value on top of L.
int appendAllTrade(lua_State* L) noexcept {
  try {
    entry::Lifecycle::Pass pass(entry::lifecycle());
    if (!pass) return 0;
    if (lua_gettop(L) != 1 || lua_type(L, 1) != LUA_TTABLE) {
      showWrongType(L, "OnAllTrade", texts::kInputParameters);
      return 0;
    }
    if (!channel) return 0;
    return channel->append(L, 1, fillAllTrade);
  } catch (...) {
    writeLog("OnAllTrade: unexpected failure");
    return 0;
  }
}

}  // namespace

void readDateTime(lua_State* S, int row, ipc::ByteSpan dest) {
  static const char* const keys[] = {"year", "month", "day", "hour", "min", "sec", "ms"};
  pushField(S, row, "datetime");
  if (lua_type(S, -1) == LUA_TTABLE) {
    for (uint32_t i = 0; i < 7; ++i) {
      lua_pushstring(S, keys[i]);
      lua_rawget(S, -2);
      dest.store<int32_t>(4 * i, static_cast<int32_t>(lua_tointeger(S, -1)));
      lua_pop(S, 1);
    }
  } else {
    showWrongType(S, "*", texts::kDateTime);
  }
  lua_pop(S, 1);
}

void readShortText(lua_State* S, int row, const char* key, ipc::ByteSpan dest) {
  pushField(S, row, key);
  size_t length = 0;
  const char* text = lua_isstring(S, -1) ? lua_tolstring(S, -1, &length) : nullptr;
  uint32_t n = 0;
  if (text) {
    const uint32_t capacity = kShortTextSize - 4;
    n = length < capacity ? uint32_t(length) : capacity;
    if (const void* zero = std::memchr(text, 0, n)) n = uint32_t(static_cast<const char*>(zero) - text);
    std::memcpy(dest.sub(4, n).data, text, dest.sub(4, n).size);
  }
  dest.store<int32_t>(0, int32_t(n));
  lua_pop(S, 1);
}

int64_t readInt64(lua_State* S, int row, const char* key) {
  double value = readNumber(S, row, key);
  // Outside the 64-bit range (or not a number) the conversion would be undefined.
  return value > -9.2e18 && value < 9.2e18 ? static_cast<int64_t>(value) : 0;
}

double readNumber(lua_State* S, int row, const char* key) {
  pushField(S, row, key);
  double value = lua_tonumber(S, -1);
  lua_pop(S, 1);
  return value;
}

int32_t readInteger(lua_State* S, int row, const char* key) {
  pushField(S, row, key);
  int32_t value = static_cast<int32_t>(lua_tointeger(S, -1));
  lua_pop(S, 1);
  return value;
}

int32_t directionOf(int32_t flags) {
  switch (flags & 3) {
    case 1: return 2;  // sell
    case 2: return 1;  // buy
    default: return 0;
  }
}

void fillAllTrade(lua_State* S, ipc::ByteSpan record) {
  readShortText(S, 1, "sec_code", record.sub(all_trade::kSecCode, kShortTextSize));
  readShortText(S, 1, "class_code", record.sub(all_trade::kClassCode, kShortTextSize));
  readDateTime(S, 1, record.sub(all_trade::kDateTime, kDateTimeSize));
  record.store<int64_t>(all_trade::kTradeNum, readInt64(S, 1, "trade_num"));
  record.store<double>(all_trade::kPrice, readNumber(S, 1, "price"));
  record.store<int32_t>(all_trade::kQty, readInteger(S, 1, "qty"));
  record.store<int32_t>(all_trade::kDirection, directionOf(readInteger(S, 1, "flags")));
  record.store<int32_t>(all_trade::kOpenInterest, readInteger(S, 1, "open_interest"));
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
  listener.release();
}

int OnAllTrade(lua_State* L) {
  if (appendAllTrade(L) != 0) return lua_error(L);  // nothing with a destructor lives here
  return 0;
}

}  // namespace tovask::streams
