// The order books: one QuotesChannel per security (security code and class code) that
// a front-end asked for, each holding one snapshot of the book that the terminal gives
// (getQuoteLevel2), rewritten in place whenever the terminal reports a change (OnQuote).
//
// The block, for D = MaxQuotesDepth: 8 + 24 D bytes in two halves of H = 4 + 12 D bytes.
//   offset 0      int32 offer count n (0..D), then n QuoteEntry
//   offset H      int32 bid count m (0..D), then m QuoteEntry
// QuoteEntry, 12 bytes packed: double price, int32 quantity. Each half lists the side in
// the reverse of the terminal's array (its first entry is the array's last element).
// Bytes of a half behind its last entry carry no meaning.
//
// Threads: the dispatcher (script thread) makes a channel, joins listeners to it, sweeps
// it on the housekeeping tick and deletes it; OnQuote (terminal thread, under a pass of
// the lifecycle) finds it in the list and refreshes it; the late writer (ipc/late_writer.h)
// publishes a book that a refresh found locked; the front-end reads the block under the
// channel's mutex from its own process.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ipc/block_cursor.h"
#include "ipc/listener.h"
#include "ipc/stm_channel.h"
#include "protocol/tovask_protocol.h"
#include "qlua/lua.h"
#include "streams/security_channels.h"

namespace tovask::command {
struct Kind;
}  // namespace tovask::command

namespace tovask::streams {

// One entry of a book's half (protocol/tovask_protocol.h).
namespace quote_entry = protocol::quote_entry;

// Bytes of an order-book block of `depth` entries a side, or -1 when there is no such
// block (a negative depth, or one whose block would not fit in 32 bits).
int32_t quotesBlockSize(int32_t depth);

// Whether the terminal's level II subscription functions are called: from 6.15.1.17 on.
// Older terminals give their books to getQuoteLevel2 all the same.
bool level2Gate();

class QuotesChannel : public ipc::StmChannel, public SecurityItem {
 public:
  // Script thread, with main's state L (kept for the subscription calls and the joins'
  // lock). Subscribes to the security's level II quotes behind the gate (a refusal fails
  // with "Ошибка заказа данных"), starts with both sides empty and refreshes the block
  // from the terminal's book. The channel is not listed yet. A Lua error of the
  // terminal's functions comes out as qlua::LuaError, with nothing left subscribed.
  static std::unique_ptr<QuotesChannel> create(lua_State* L, const char* secCode, const char* classCode,
                                               int32_t depth);
  // Unsubscribes behind the gate ("Unsubscribe quotes: %s %s"); the listeners are
  // retired by the stream base.
  ~QuotesChannel() override;

  // Reads the terminal's book with S and rewrites the sides it holds, then wakes every
  // listener. A body for a protected call on S: it raises the terminal's Lua errors and
  // the lock's failure ("%s: ошибка получения доступа"). The book is read before the lock
  // is taken, so that neither a Lua error nor a message of the terminal falls while the
  // front-end waits for the block; the lock is taken once for both sides, and never
  // waited for: a book is a snapshot that the next one replaces, so a refresh that finds
  // the mutex held by a front-end leaves its book to be published by the next refresh,
  // or by the late writer as soon as the mutex is free (or abandoned), whichever comes
  // first. The terminal's thread never waits for a front-end's book. Allocates nothing.
  //
  // Called by the thread that owns the reading area: the script thread until the channel
  // is listed, the terminal thread afterwards.
  void refresh(lua_State* S);

  // Script thread: joins a listener under the block's lock (the lock's Lua error, raised
  // in the kept state, comes out as qlua::LuaError and nothing is joined). Returns the
  // number of entries that the block holds, offer count plus bid count; when it is above
  // 0 the caller wakes the new listener, so that it reads the present book at once.
  int64_t join(std::unique_ptr<ipc::Listener> listener);

  // The housekeeping tick (script thread): sweeps the listeners; a channel with one left
  // lives on, and renews its level II subscription behind the gate when the terminal
  // has lost it ("Resubscribe quotes for %s %s failed" when it cannot).
  bool isAlive() override;

  int32_t depth() const { return depth_; }
  int32_t blockSize() const { return quotesBlockSize(depth_); }

 private:
  QuotesChannel(lua_State* L, const char* secCode, const char* classCode, int32_t depth);

  // Fills the reading area from the book table at `book` of S; the halves written.
  struct Sides {
    bool offer = false, bid = false;
  };
  Sides readBook(lua_State* S, int book);
  // Writes the side at the top of S's stack into the half at `half` of the reading area;
  // the texts "price" and "quantity" lie at `price` and `price + 1` of S's stack.
  void readSide(lua_State* S, uint32_t half, int price);
  // Copies the half at `half` of `from` (its count, then its entries) into `to`.
  void copyHalf(ipc::ByteSpan to, ipc::ByteSpan from, uint32_t half) const;
  ipc::ByteSpan readingArea() { return {reading_.data(), uint32_t(reading_.size())}; }
  // Under the mutex (terminal thread): the halves of this refresh and those that waited,
  // into the block; then wakes the listeners and unlocks.
  void publish(Sides sides);
  // The mutex held by a front-end (terminal thread): the halves of this refresh wait.
  void defer(Sides sides);
  // The late writer's, with the mutex owned by its thread: the halves that waited.
  static void writeLate(void* self);
  void renewSubscription();

  lua_State* L_;  // main's state
  int32_t depth_;
  uint32_t half_;  // H, the offset of the bid half
  // The book as read from the terminal, laid out as the block, copied into the block
  // under its lock; what an entry's missing field leaves is what the agent last wrote
  // there, and a half that a result lacks holds the newest one read. Made once with the
  // channel; the thread that refreshes alone uses it.
  std::vector<uint8_t> reading_;
  // The halves that a refresh found locked, as the block will hold them: the terminal
  // thread writes them without the mutex, whoever publishes them holds it; both under
  // waitLock_.
  ipc::CriticalSection waitLock_;
  std::vector<uint8_t> waiting_;
  Sides waitingSides_;
  ipc::LateWrite late_;  // last: destroyed first
};

// The process-wide list of order-book channels (see SecurityChannels for its threads).
SecurityChannels<QuotesChannel>& quotesChannels();

// The Quotes request (script thread, main's state L): joins a listener to the book of
// the security, making its channel on the first request, and writes the reply fields
// after the status: the channel's mutex name, its block name, the block's size in bytes.
// The listener is built first: a join refused for its names makes no channel. A
// MaxQuotesDepth that gives no block is refused.
void joinQuotes(lua_State* L, ipc::BlockCursor& reply, const char* mutexName, const char* eventName,
                const char* secCode, const char* classCode);

// The terminal's callback, stored as the global OnQuote: OnQuote(class code, security
// code) refreshes that security's channel, if there is one.
int OnQuote(lua_State* L);

// The kind's row: its requests, callbacks, housekeeping and stop steps (quotes_kind.cpp).
extern const command::Kind kQuotesKind;

}  // namespace tovask::streams
