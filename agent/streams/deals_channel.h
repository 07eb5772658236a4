// The stream of every anonymous trade that the terminal reports (all trades): one
// DealsChannel, made at loading and deleted at the end of main. Each OnAllTrade call
// appends one 120-byte all-trade record to its ring and wakes its listeners.
#pragma once

#include <cstdint>
#include <type_traits>

#include "ipc/listener.h"
#include "ipc/stm_channel.h"
#include "protocol/tovask_protocol.h"
#include "qlua/lua.h"

namespace tovask::command {
struct Kind;
}  // namespace tovask::command

namespace tovask::streams {

// The all-trade record, its date and time and its short texts (protocol/tovask_protocol.h).
namespace all_trade = protocol::all_trade;
using protocol::kDateTimeSize;
using protocol::kShortTextSize;

// Direction of an all-trade row from its flags: 1 buy, 2 sell, 0 otherwise.
int32_t directionOf(int32_t flags);

// An all-trade record read from the row before the stream is locked: plain bytes, so
// that a Lua error while reading skips no destructor.
struct AllTradeRead {
  uint8_t bytes[all_trade::kSize] = {};
  bool dateTime = false;  // false: the row's datetime was not a table; the slot keeps its bytes
};
static_assert(std::is_trivially_destructible_v<AllTradeRead>, "a Lua error may jump over it");
// Reads the all-trade row at index 1 of L's stack, the only value there, into `out`.
// A row or datetime table with a metatable is read raw, field by field; one without
// (the terminal's own rows) by a small Lua reader in one call, which gives the same
// values. Leaves up to 14 values on the stack, for the caller's return to drop, with room
// above them for one protected call (qlua::kProtectedCallSlots). May raise only a memory
// error (or, with the stack at its limit, a stack overflow).
void readAllTrade(lua_State* L, AllTradeRead& out);

class DealsChannel : public ipc::QueueChannel {
 public:
  explicit DealsChannel(int32_t depth) : QueueChannel("Deals", all_trade::kSize, depth) {}
};

// A listener of the deals stream. Deal subscriptions made under its name end with it,
// once it has joined: a join that fails takes no subscription away.
class DealsListener : public ipc::Listener {
 public:
  using Listener::Listener;
  // Script thread (the purge, or a failed join).
  ~DealsListener() override;
  // The join is made: from now on its end cancels the name's subscriptions.
  void joined() { joined_ = true; }

 private:
  bool joined_ = false;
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

// The kind's row: its requests, callbacks, housekeeping and stop steps (deals_kind.cpp).
extern const command::Kind kDealsKind;

}  // namespace tovask::streams
