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
//   0x00010100 StatusOk         the input is ready (before the first request); a kill accepted
//   0x00010110 StatusTransId    int32 transaction id: a new order or stop order accepted
//   0x00010000 StatusRefused    shared string: the terminal's refusal, or the agent's own
//                               (a malformed request, a Lua error, a text too long for the block)
//
// Threads: the input is made, asked (isAlive) and deleted on the script thread; its
// worker owns the block and the Lua thread between a request and its reply; the
// front-end owns the block between a reply and its next request. The two events order
// the turns; no mutex guards the block.
#pragma once

#include <atomic>
#include <cstdint>

#include "ipc/block_cursor.h"
#include "ipc/listener.h"
#include "ipc/shared_memory.h"
#include "qlua/lua.h"
#include "workers/lua_thread_pool.h"

namespace tovask::trading {

enum class TraderRequestKind : int32_t {
  NewOrder = 0x10,
  KillOrder = 0x20,
  NewStopOrder = 0x30,
  KillStopOrder = 0x40,
  Exit = 0x8003,
};

inline constexpr int32_t kStatusOk = 0x00010100;
inline constexpr int32_t kStatusTransId = 0x00010110;
inline constexpr int32_t kStatusRefused = 0x00010000;

// The smallest TraderBuffer that a Trader request accepts: it holds every reply that the
// agent writes itself, whole.
inline constexpr int32_t kMinTraderBuffer = 128;

// The transaction-id counter, one per process, seeded when the library is loaded: the
// time in seconds since 1970 taken as a signed 32-bit number, modulo 172800 (two days).
// Every transaction takes the next id by an atomic increment, kills and failures too.
int32_t transactionIdSeed(int64_t time);
int32_t nextTransactionId();

// Serves the request at offset 0 of `block` on the Lua thread L: the transaction's
// reply written over it, or, for an unknown code, the terminal message "неизвестный
// запрос трейдера" and the block left as the front-end wrote it. Nothing is read or
// written outside the block; a Lua error of sendTransaction or message is contained and
// L's stack is left as it was. False for the exit code.
bool serveTraderRequest(lua_State* L, ipc::ByteSpan block);

class TraderInput : public ipc::Listener {
 public:
  // Opens the front-end's listener objects (failing as every join does), makes the
  // block, the events and takes a Lua thread from the pool (main's state on the script
  // thread), then starts the worker. Fails with the errors of each, or "_beginthreadex
  // error"; whatever it had built is released again, the Lua thread given back.
  TraderInput(lua_State* mainState, const char* mutexName, const char* eventName);
  // Ends the worker, even one that is serving a request (it finishes that request
  // first), and gives the Lua thread back. Script thread.
  ~TraderInput() override;

  const ipc::UuidName& blockName() const { return blockName_; }
  const ipc::EventPair& events() const { return events_; }

 private:
  static unsigned __stdcall work(void* input);
  void serve() noexcept;

  ipc::UuidName blockName_;
  ipc::ShMemory block_;
  ipc::EventPair events_;
  workers::LuaThreadLease lease_;
  lua_State* const L_;  // the lent Lua thread: the worker's only Lua state
  std::atomic<bool> stop_{false};  // set by the destructor, tested by the worker after every wake
  ipc::KernelHandle worker_;
};

// The Trader request (script thread): joins a new input to the trader stream and writes
// the reply fields after the status: the stream's mutex and block names and
// TraderQueueDepth, then the input's block, request event and reply event names.
// Refused when the trader stream is off or TraderBuffer is below kMinTraderBuffer; a
// join that fails adds nothing and leaves nothing behind.
void joinTrader(ipc::BlockCursor& reply, lua_State* mainState, const char* mutexName, const char* eventName);

}  // namespace tovask::trading
