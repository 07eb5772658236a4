// One-shot transfers of terminal tables to the front-end: the TnChannel base with its
// worker thread and batch protocol, and what all transfers share with main's stop.
//
// The front-end's side of one transfer, through the channel's own block and events
// (named in the list request's reply: block, request event, reply event):
//   1. wait for the reply event: the block's int32 at offset 0 is the table's row count;
//   2. set the request event, wait for the reply event: the int32 at offset 0 is the
//      number of records that follow from offset 4, back to back; 0 ends the transfer.
//      Repeat 2.
// The front-end must ask within 9 seconds of each reply, or the channel gives up and
// goes without a last message. The block alternates between the two sides by the
// events, so it needs no mutex: the worker writes it only after a request has come,
// the front-end reads it only after a reply.
//
// Threads: the dispatcher (script thread) builds a channel and starts its worker
// (workers/worker.h); from then on the channel belongs to the worker, which runs the
// transfer on a Lua thread lent by the pool and deletes the channel at its end. Every
// call into Lua on the worker runs under lua_pcall. At most kWalkingTransfers workers
// walk their tables at once, a batch at a time, in the order they asked: the others
// wait in the kernel, off the interpreter, so that the terminal thread's callbacks
// never queue behind more than that for the interpreter's lock.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "ipc/handles.h"
#include "ipc/shared_memory.h"
#include "qlua/lua.h"
#include "workers/lua_thread_pool.h"
#include "workers/worker.h"

namespace tovask::transfer {

inline constexpr uint32_t kHeaderSize = 4;
// How long the worker waits for the front-end's next request.
inline constexpr DWORD kRequestWaitMs = 9000;
// At the stop, how long a worker waiting for a request still gives a front-end that is
// reading its last batch to ask, so that it receives a proper end.
inline constexpr DWORD kStopGraceMs = 500;

// Transfers that walk their tables at once; a turn is one batch (or the first
// message's count), so that the lists take turns batch by batch. The walk is the
// interpreter's work, under its one lock, and gains nothing from more walkers: under
// Wine one walker runs some 230,000 rows a second, two at once 36,000 together and
// sixteen 700, each take of the lock handed from one waiter to the next, while the
// terminal thread's callbacks wait behind every walker (lists_bench).
inline constexpr LONG kWalkingTransfers = 1;
inline constexpr DWORD kTurnSliceMs = 50;

// writeItem's results besides a record count.
inline constexpr int32_t kNoRoom = -2;        // the row's records do not fit in the space left
inline constexpr int32_t kStopTransfer = -1;  // the row ends the transfer ("передача остановлена")

// What a transfer hands its front-end — the event pair, the block and its fresh UUID
// names — and the worker's batch read ahead (a buffer of the block's size). Made ahead
// of time for the next transfer of a list when one ends (Transfers::prepare), since a
// named block with its pages touched and two named events take most of a millisecond
// under Wine; a set so made is handed to one transfer only, and no front-end knows its
// names before that transfer's reply.
struct TransferObjects {
  // Fails as the event pair and the block do.
  explicit TransferObjects(int32_t size);
  ipc::EventPair events;
  ipc::UuidName memoryName;
  ipc::ShMemory block;
  std::vector<uint8_t> staging;
};

// What every transfer channel shares with main: the live count and the finished event
// (signalled exactly when no channel exists; the two change together under one lock),
// and the walking turns. One per process.
class Transfers {
 public:
  Transfers();  // the finished event signalled, every turn free
  Transfers(const Transfers&) = delete;
  Transfers& operator=(const Transfers&) = delete;

  // A channel comes into being (script thread). Fails with "TnChannel finished event
  // error" when the event could not be made, "TnChannel ResetEvent error".
  void enter();
  // A channel is gone (its worker, or the dispatcher when the start failed). A failure
  // to set the finished event is logged at once ("TnChannel SetEvent error") and kept
  // for the terminal message that the script thread shows (reportFailure).
  void leave();
  int32_t live() const;

  HANDLE finishedEvent() const { return finished_.get(); }

  // A walker's turn (worker thread): waits, in the order the walkers came, until fewer
  // than kWalkingTransfers walk; false when `worker` is stopped meanwhile. A turn taken
  // is given back by giveTurn(). In user mode, without a kernel call unless it waits;
  // a waiter looks at its worker's stop every kTurnSliceMs.
  bool takeTurn(const workers::Worker& worker);
  void giveTurn();

  // A transfer's objects for the list of `prefix` with a block of `size` bytes: the ones
  // made ahead for it, else made now (script thread).
  std::unique_ptr<TransferObjects> takeObjects(const char* prefix, int32_t size);
  // Makes the objects of the next transfer of `prefix`'s list, unless some are kept for
  // it already (a worker, at its transfer's end). Quiet when that fails: the next
  // transfer makes its own.
  void prepare(const char* prefix, int32_t size);
  size_t prepared() const;

  // main's stop: raises the stop of every worker (workers::stopAll) and waits until no
  // channel exists; then drops the objects made ahead. The count decides; the finished event only wakes the wait, which
  // runs in slices, so a finished event that could not be set never holds main. Then
  // shows a kept failure on L (main's state) and lowers the workers' stop again for a
  // later loading (workers::resume).
  void stopAll(lua_State* L);
  // Shows a kept failure to set the finished event in the terminal, once (script thread,
  // main's state).
  void reportFailure(lua_State* L);

 private:
  mutable SRWLOCK lock_ = SRWLOCK_INIT;
  int32_t live_ = 0;  // guarded by lock_, with the finished event's state
  ipc::Event finished_;
  std::atomic<bool> setFailed_{false};
  // The walking turns, under turnLock_: the walkers and the waiters in their order.
  struct TurnWaiter {
    TurnWaiter* next = nullptr;
  };
  SRWLOCK turnLock_ = SRWLOCK_INIT;
  CONDITION_VARIABLE turnChanged_ = CONDITION_VARIABLE_INIT;
  LONG walking_ = 0;
  TurnWaiter* firstWaiter_ = nullptr;
  TurnWaiter* lastWaiter_ = nullptr;
  // The objects made ahead, one set for each list at most, under spareLock_.
  struct Spare {
    const char* prefix = nullptr;
    std::unique_ptr<TransferObjects> objects;
  };
  static constexpr int kSpares = 3;
  mutable SRWLOCK spareLock_ = SRWLOCK_INIT;
  Spare spares_[kSpares];
};

Transfers& transfers();

// The stop sequence's step: raise the stop of the workers and wait for the last transfer.
void stopTransfers(lua_State* L);

class TnChannel {
 public:
  virtual ~TnChannel();
  TnChannel(const TnChannel&) = delete;
  TnChannel& operator=(const TnChannel&) = delete;

  // Starts the worker of a complete channel (the derived part and its settings set),
  // which from then on owns it. Fails with "_beginthreadex error"; the channel is then
  // deleted here.
  static void start(std::unique_ptr<TnChannel> channel);

  const char* prefix() const { return prefix_; }
  const ipc::UuidName& memoryName() const { return objects_->memoryName; }

 protected:
  // Script thread. `mainState` is main's state (for the pool); the reply fields after
  // the status (block name, request event name, reply event name) are written at
  // `reply`. Fails with the refusal of a full bound (kMaxTransfers live), with
  // "недостаточный размер буфера" for a block smaller than its header, and with the
  // failures of the block, the events, the pool and the reply; what was built is
  // released.
  TnChannel(lua_State* mainState, ipc::BlockCursor& reply, const char* prefix, int32_t size);

  // The worker's steps, on the channel's Lua thread S, each inside a protected call:
  // they call Lua freely but keep no object with a destructor alive while they do.
  virtual void beforeTransfer(lua_State* S) { (void)S; }
  virtual void afterTransfer() {}  // no Lua; runs on every way out of the transfer
  virtual const char* tableName() const = 0;
  // Pushes what writeItem uses for every row (the keys of the fields it reads, its
  // reader) once for a batch, below the rows; returns how many values, at most
  // kBatchValues. See batchValue().
  virtual int pushBatchValues(lua_State* S) {
    (void)S;
    return 0;
  }
  // With the row's table on the top of S's stack: writes the row's records at
  // cursor() and returns how many (0 or more), kNoRoom when they do not fit into the
  // space left, or any other negative number to stop the transfer. Leaves the stack as
  // it found it.
  virtual int32_t writeItem(lua_State* S) = 0;

  // Walks the batch's rows from batchIndex(): there is one, and no stop has come. This
  // one calls getItem from C for each row and hands the row to writeItem; a list may
  // walk its rows in one Lua call of its own instead, ending each row with rowDone.
  // getItem and the table's name lie at itemFunction() and itemFunction() + 1, the
  // batch values above them.
  virtual void walkRows(lua_State* S);
  // A row's end, with n as writeItem gives it: brings the batch's counts on, and tells
  // whether the batch goes on with the next row (there is one, the row's records
  // fitted, no stop has come). May show a message.
  bool rowDone(lua_State* S, int32_t n);
  // A Lua walk's call for a row that it hands to writeItem whole (upvalue: the channel as
  // a TnChannel*; argument: the row): a row that is not a table ends the batch with the
  // wrong type's message, to be asked for again. Answers as walkAnswer does.
  static int writeRowCall(lua_State* L);
  // A Lua walk's answer after a row, from rowDone's: nothing while the walk goes on (no
  // push, no take of the interpreter's lock), true when it ends. Returns the results.
  static int walkAnswer(lua_State* L, bool goesOn);
  int32_t batchIndex() const { return batch_.index; }
  int itemFunction() const { return values_ - 2; }

  // Where writeItem writes: the batch read ahead, which goes into the block when the
  // front-end asks for it.
  ipc::BlockCursor& cursor() { return staging_; }
  bool stopRequested() const { return worker_.stopping(); }
  // Inside writeItem: the stack index of the i-th batch value, and of the row (the top).
  int batchValue(int i) const { return values_ + i; }
  int row() const { return row_; }
  static constexpr int kBatchValues = 16;

 private:
  enum class Delivery { Request, Timeout, Stopped };
  class Turn;

  // The channel's place in the live count, given back when the channel goes.
  class LiveHold {
   public:
    LiveHold() = default;
    ~LiveHold() {
      if (held_) transfers().leave();
    }
    void take() {
      transfers().enter();
      held_ = true;
    }

   private:
    bool held_ = false;
  };

  static unsigned __stdcall work(void* channel);
  void transfer();
  // Runs body(S) protected on the channel's Lua thread; false, with a log line, when it
  // raised a Lua error or threw.
  template <class Body>
  bool guarded(Body& body);
  // Writes and sends one batch of rows from `index`; sets `rows` to 0 when the table
  // counts as exhausted. Returns the number of records in the batch.
  int32_t fillBatch(int32_t& index, int32_t& rows);
  // Waits for the front-end's next request, up to kRequestWaitMs from `replied` (the
  // tick of the last reply).
  Delivery awaitRequest(ULONGLONG replied);
  void releaseThread();

  workers::Worker worker_{workers::Kind::Transfer};  // first: a full bound refuses before anything is made
  LiveHold live_;  // then the count, given back once all else is: main may go on then
  const char* prefix_;
  std::unique_ptr<TransferObjects> objects_;
  const ipc::EventPair& events_;
  ipc::ShMemory& block_;
  ipc::BlockCursor staging_;
  workers::PooledThread* pooled_ = nullptr;
  lua_State* thread_ = nullptr;
  int values_ = 0;            // the stack index of the first batch value, during a batch
  int row_ = 0;               // the stack index of the row, during a batch
  // The batch being read: the next row, the table's rows (0 once it counts as
  // exhausted) and the records written.
  struct Batch {
    int32_t index = 0;
    int32_t rows = 0;
    int32_t records = 0;
  } batch_;
};

}  // namespace tovask::transfer
