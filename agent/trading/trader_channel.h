// The stream of the agent's own trading events: one TraderChannel, made at loading right
// after the deals channel and deleted at the end of main right after it. The terminal's
// callbacks OnTransReply, OnOrder, OnTrade and OnStopOrder each turn the event's table
// into at most one 252-byte record of the ring and wake the channel's listeners, the
// front-ends' trader inputs.
#pragma once

#include <cstdint>
#include <type_traits>

#include "ipc/stm_channel.h"
#include "protocol/tovask_protocol.h"
#include "qlua/lua.h"

namespace tovask::command {
struct Kind;
}  // namespace tovask::command

namespace tovask::trading {

// The records of the stream (protocol/tovask_protocol.h).
namespace record = protocol::trader_record;
namespace trans_done = protocol::trans_done;
namespace trans_error = protocol::trans_error;
namespace order = protocol::order;
namespace trade = protocol::trade;
namespace stop_order = protocol::stop_order;

// Bits of the terminal's `flags` that the channel tests.
namespace flags {
inline constexpr int32_t kActive = 0x1;
inline constexpr int32_t kWithdrawn = 0x2;
inline constexpr int32_t kSell = 0x4;
inline constexpr int32_t kChildRejected = 0x400;  // the child order rejected by the trading system
inline constexpr int32_t kChildLimits = 0x800;    // the child order failed the limits check
}  // namespace flags

class TraderChannel : public ipc::QueueChannel {
 public:
  explicit TraderChannel(int32_t depth) : QueueChannel("Trader", record::kSize, depth) {}
};

// The process-wide channel, or null: made at loading, with a ring of depth 0 (no
// records) when TraderQueueDepth is below 1, deleted in main's stop sequence (which
// retires its listeners, the trader inputs). Set and cleared only while no callback can
// run.
TraderChannel* traderChannel();
void createTraderChannel();
void deleteTraderChannel();

// One event of a callback, read from its table before the stream is locked: the record
// as it goes into its slot, and the values of its log line. Plain bytes, so that a Lua
// error while reading skips no destructor.
struct TraderEvent {
  enum class Line { None, TransReply, Order, Trade, StopOrder, StopOrderFail };
  uint8_t bytes[record::kSize] = {};
  uint32_t used = 0;          // bytes of the record that its kind defines; 0: no record
  bool keepDateTime = false;  // a trade whose datetime was not a table: the slot keeps its bytes
  Line line = Line::None;
  int32_t transId = 0, status = 0, uid = 0, flags = 0;
  double orderNum = 0, tradeNum = 0, linkedOrder = 0;
  const char* text = nullptr;  // of a stop-order failure
};
static_assert(std::is_trivially_destructible_v<TraderEvent>, "a Lua error may jump over it");

// Readers of the event table at index 1 of L's stack, its only value, into `out`. Each
// leaves up to 20 values on the stack for the callback's return to drop, with room above
// them for one protected call; each may raise only a memory error (or, with the stack at
// its limit, a stack overflow).
void readTransReply(lua_State* L, TraderEvent& out);
void readOrder(lua_State* L, TraderEvent& out);
void readTrade(lua_State* L, TraderEvent& out);
void readStopOrder(lua_State* L, TraderEvent& out);

// The terminal's callbacks, stored as globals of these names.
int OnTransReply(lua_State* L);
int OnOrder(lua_State* L);
int OnTrade(lua_State* L);
int OnStopOrder(lua_State* L);

// The kind's row: its requests, callbacks, housekeeping and stop steps (trader_kind.cpp).
extern const command::Kind kTraderKind;

}  // namespace tovask::trading
