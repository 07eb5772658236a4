// The stream of every anonymous trade that the terminal reports (all trades): one
// DealsChannel, made at loading and deleted at the end of main. Each OnAllTrade call
// appends one 120-byte all-trade record to its ring and wakes its listeners.
#pragma once

#include <cstdint>

#include "ipc/listener.h"
#include "ipc/stm_channel.h"
#include "qlua/lua.h"

namespace tovask::streams {

// The all-trade record, 120 bytes, packed little-endian.
namespace all_trade {
inline constexpr uint32_t kSize = 120;
inline constexpr uint32_t kSecCode = 0;       // short text
inline constexpr uint32_t kClassCode = 32;    // short text
inline constexpr uint32_t kDateTime = 64;     // DateTimeRecord
inline constexpr uint32_t kTradeNum = 92;     // int64
inline constexpr uint32_t kPrice = 100;       // double
inline constexpr uint32_t kQty = 108;         // int32
inline constexpr uint32_t kDirection = 112;   // int32: 1 buy, 2 sell, 0 unknown
inline constexpr uint32_t kOpenInterest = 116;  // int32
}  // namespace all_trade

// DateTimeRecord: seven int32 (year, month, day, hour, minute, second, millisecond).
inline constexpr uint32_t kDateTimeSize = 28;
// Short text field: int32 length 0..28, then 28 bytes of which the first `length` count.
inline constexpr uint32_t kShortTextSize = 32;

// Row readers for the terminal's tables; the row is at `row` on S's stack. They call
// Lua functions that may raise only on a memory error: use them inside protected bodies.
void readDateTime(lua_State* S, int row, ipc::ByteSpan dest);
void readShortText(lua_State* S, int row, const char* key, ipc::ByteSpan dest);
// A number field cut toward zero to 64 bits (0 when missing or out of range).
int64_t readInt64(lua_State* S, int row, const char* key);
double readNumber(lua_State* S, int row, const char* key);
int32_t readInteger(lua_State* S, int row, const char* key);
// Direction of an all-trade row from its flags: 1 buy, 2 sell, 0 otherwise.
int32_t directionOf(int32_t flags);
// Writes the all-trade record of the row at index 1 of S's stack (a protected body).
void fillAllTrade(lua_State* S, ipc::ByteSpan record);

class DealsChannel : public ipc::QueueChannel {
 public:
  explicit DealsChannel(int32_t depth) : QueueChannel("Deals", all_trade::kSize, depth) {}
};

// A listener of the deals stream. Deal subscriptions made under its name end with it.
class DealsListener : public ipc::Listener {
 public:
  using Listener::Listener;
};

// The process-wide channel, or null: made at loading when DealsQueueDepth is at least
// 1, deleted in main's stop sequence. Set and cleared only while no callback can run
// (before the callback gate opens, after it closes).
DealsChannel* dealsChannel();
void createDealsChannel();
void deleteDealsChannel();

// The Deals request: joins a listener and writes the reply fields after the status.
void joinDeals(ipc::BlockCursor& reply, const char* mutexName, const char* eventName);

// The terminal's callback, stored as the global OnAllTrade.
int OnAllTrade(lua_State* L);

}  // namespace tovask::streams
