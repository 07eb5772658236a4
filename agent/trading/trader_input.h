// A front-end's trading input: its Trader request joins it to the trader stream and
// gives it a request block of its own (TraderBuffer bytes), an event pair and a worker
// thread that turns each request into a QLua transaction (sendTransaction) on a Lua
// thread lent by the pool, and writes the reply over the request.
//
// Request block, from offset 0 (little-endian; strings are shared strings):
//   0x10 NewOrder       ACCOUNT CLIENT_CODE SECCODE CLASSCODE OPERATION PRICE, int32 QUANTITY
//   0x20 KillOrder      SECCODE CLASSCODE, int64 order number
//   0x30 NewStopOrder   ACCOUNT CLIENT_CODE SECCODE CLASSCODE OPERATION STOPPRICE PRICE,
//                       int32 QUANTITY
//   0x40 KillStopOrder  SECCODE CLASSCODE, int64 stop order number
//   0x8003 Exit         ends the worker, no reply
// Reply, over the request:
//   0x00010100 StatusOk         the input is ready (before the first request); a kill
//                               accepted, then its int32 transaction id
//   0x00010110 StatusTransId    int32 transaction id: a new order or stop order accepted
//   0x00010000 StatusRefused    shared string: the terminal's refusal, or the agent's own
//                               (a malformed request, a Lua error, a text too long for the block)
//
// Threads: the input is made, asked (isAlive) and deleted on the script thread; its
// worker (workers/worker.h) owns the block and the Lua thread between a request and its
// reply; the front-end owns the block between a reply and its next request. The two
// events order the turns; no mutex guards the block. The worker waits for the request
// and for its own stop, which the input raises when its front-end is found gone, when
// it is deleted, and main's stop for every input at once: a request that comes after
// the stop is refused unsent ("агент остановлен: заявка не отправлена"), and one in hand
// is answered first. What the worker uses (the block, the events, the Lua thread, its
// place among the inputs) is shared by the input and the worker's thread, and the last
// of the two deletes it: an input found gone lets go of it at once, an input deleted
// waits for the thread a second at most, and the sweep never waits for a worker.
#pragma once

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "report/texts.h"
#include "ipc/block_cursor.h"
#include "ipc/listener.h"
#include "ipc/shared_memory.h"
#include "protocol/tovask_protocol.h"
#include "qlua/lua.h"
#include "workers/lua_thread_pool.h"
#include "workers/worker.h"

namespace tovask::trading {

using TraderRequestKind = protocol::TraderRequest;
using protocol::kStatusOk;
using protocol::kStatusRefused;
using protocol::kStatusTransId;

// The smallest TraderBuffer that a Trader request accepts: the agent's longest reply of
// its own (StatusRefused, the length and the longest of its refusal texts) fits whole;
// every request is shorter (the exit code is 4 bytes, a kill with empty texts 20).
namespace detail {
constexpr int32_t longest(std::initializer_list<const char*> texts) {
  size_t most = 0;
  for (const char* t : texts) most = std::max(most, std::char_traits<char>::length(t));
  return int32_t(most);
}
}  // namespace detail
inline constexpr int32_t kMinTraderBuffer =
    8 + detail::longest({texts::kTraderReplyTooLong, texts::kMalformedRequest, texts::kRequestFailed,
                         texts::kTraderStopped});

// The transaction-id counter, one per process, seeded when the library is loaded: the
// time in seconds since 1970 taken as a signed 32-bit number, modulo 172800 (two days).
// Every transaction takes the next id by an atomic increment, kills and failures too.
int32_t transactionIdSeed(int64_t time);
int32_t nextTransactionId();

// How long deleting an input waits for its worker (a worker that is still in the
// terminal's sendTransaction then ends on its own, its reply written, and frees what it
// used), and a full join for a place.
inline constexpr DWORD kJoinBoundMs = 1000;

// Serves the request at offset 0 of `block` on the Lua thread L: the transaction's
// reply written over it, or, for an unknown code, the terminal message "неизвестный
// запрос трейдера" and the block left as the front-end wrote it. A transaction whose
// `worker` is stopping is refused unsent (it spends its id). Nothing is read or written
// outside the block; a Lua error of sendTransaction or message is contained and L's
// stack is left as it was. False for the exit code.
bool serveTraderRequest(lua_State* L, ipc::ByteSpan block, const workers::Worker* worker = nullptr);

class TraderInput : public ipc::Listener {
 public:
  // Opens the front-end's listener objects (failing as every join does), takes a place
  // among the live inputs (kMaxTraderInputs), makes the block, the events and takes a
  // Lua thread from the pool (main's state on the script thread), then starts the
  // worker. Fails with the errors of each, or "_beginthreadex error"; whatever it had
  // built is released again, the Lua thread given back.
  TraderInput(lua_State* mainState, const char* mutexName, const char* eventName);
  // Stops the worker, which finishes a request in hand first, and waits for it
  // kJoinBoundMs at most. Script thread.
  ~TraderInput() override;
  TraderInput(const TraderInput&) = delete;
  TraderInput& operator=(const TraderInput&) = delete;

  // The listener's answer; a front-end found gone stops the worker at once and lets go
  // of what it uses, so that its thread, its Lua thread and its place go with the
  // worker's end, not at the input's deletion. The input keeps its names no longer.
  bool isAlive() override;

  const ipc::UuidName& blockName() const;
  const ipc::EventPair& events() const;

 private:
  class Desk;
  Desk* desk_;  // shared with the worker's thread; null once let go of
};

// The Trader request (script thread): joins a new input to the trader stream and writes
// the reply fields after the status: the stream's mutex and block names and its depth,
// then the input's block, request event and reply event names. When kMaxTraderInputs
// live, the inputs whose front-end has gone are swept at once, and a place is waited
// for kJoinBoundMs at most (a gone input's worker gives its place back as it ends);
// refused when the inputs are still full or TraderBuffer is below kMinTraderBuffer. A
// join that fails adds nothing and leaves nothing behind.
void joinTrader(ipc::BlockCursor& reply, lua_State* mainState, const char* mutexName, const char* eventName);

}  // namespace tovask::trading
