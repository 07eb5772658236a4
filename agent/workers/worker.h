// The agent's worker threads: one kind for the trader inputs and the list transfers.
//
// A worker runs on a thread of its own, started through the kernel seam with a small
// stack (the workers call the terminal's functions and little else), and holds the
// library for as long as its thread runs, so that the code stays mapped to its last
// instruction. It waits for its front-end's request together with a stop event of its
// own: a front-end can reset its request event, never the worker's stop, so the stop
// always reaches the worker. Its owner joins it with a bound, and logs when the bound
// passes.
//
// The live workers of each kind are bounded: a request that would make one more gets
// an error reply that names what is full (texts::kTraderInputsFull,
// texts::kTransfersFull). The bounds and their cost:
//   - 32 trader inputs: one for each window of a front-end that trades, with room to
//     spare; a trader hardly runs more than a few.
//   - 16 transfers: a front-end asks for three lists at its start; 16 serve five
//     front-ends starting at once.
// Each worker reserves kStackReserve bytes of address space for its stack (committed
// as it is used); with its block (a list's buffer or TraderBuffer, mapped in 64 KiB
// steps) and a Lua thread of some kilobytes, the 48 workers of both bounds take some
// 15 MB of the 2 GB that a 32-bit terminal has, with blocks of 64 KiB or less; the
// parked threads add their stacks' reservations, 1 MB at most.
//
// A list transfer's worker runs on a parked thread when there is one (startParked): a
// thread whose worker has ended waits, parked, for the next transfer's worker instead of
// ending, which saves the next transfer a thread's start (over a millisecond under
// Wine). At most kMaxParked threads are parked, each for kParkMs at most; a parked
// thread holds the library, its stop event and its wake event, and nothing of a
// front-end's (its last worker's objects went with that worker). main's stop ends every
// parked thread at once (stopAll), and waits for them as for every other (waitAll).
//
// Threads: a worker is made and started on the script thread (the dispatcher), stopped
// from there or by main's stop; its thread waits, serves and tests its stop. The roster
// of live workers (the bounds, main's stop) is guarded by a lock of its own.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

#include "ipc/handles.h"

namespace tovask::workers {

enum class Kind : int { TraderInput, Transfer };

inline constexpr int kMaxTraderInputs = 32;
inline constexpr int kMaxTransfers = 16;
inline constexpr unsigned kStackReserve = 256 * 1024;
inline constexpr int kMaxParked = 4;
inline constexpr DWORD kParkMs = 10000;

class Carrier;

class Worker {
 public:
  // Takes a place among the live workers of `kind`. Fails with the kind's refusal text
  // when every place is taken. Made during main's stop, it is born stopped.
  explicit Worker(Kind kind);
  // Gives the place back: its thread has ended, or never started, or this is the
  // thread's own last act (a worker deleted by its own entry).
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Makes the stop event and runs entry(argument) on a new thread, which holds the
  // library until it returns. Fails with "CreateEvent (stop) error", or with
  // "_beginthreadex error" when the library cannot be held or the thread cannot start;
  // nothing is left held or started then. Once, on the thread that made the worker.
  void start(unsigned(__stdcall* entry)(void*), void* argument, const char* name);
  // As start(), on a parked thread when there is one ("Worker unparked: thread %x, %d
  // parked"), else on a new one, which parks when the entry has returned ("Worker
  // parked: thread %x, %d parked"), unless its worker was stopped, main's stop has begun
  // or kMaxParked are parked. Not for a worker that is joined: its thread does not end
  // with it.
  void startParked(unsigned(__stdcall* entry)(void*), void* argument, const char* name);

  // Raises the stop flag and sets the stop event (any thread).
  void stop();
  bool stopping() const { return stopping_.load(std::memory_order_acquire); }

  enum class Wake { Request, Stopped, Timeout, Failed };
  // On the worker's thread: waits up to `ms` for `request` or the stop. A request that
  // is there together with the stop is taken first: the caller tests stopping() before
  // it acts on it.
  Wake wait(HANDLE request, DWORD ms) const;
  // Sets `reply` (Failed when that fails), then waits as wait() does.
  Wake deliver(const ipc::Event& reply, const ipc::Event& request, DWORD ms) const;

  // Waits up to `boundMs` for the thread to end; true when it has, or never started.
  // When the bound passes, logs "<what> worker still busy after <ms> ms: <name>".
  bool join(DWORD boundMs, const char* what, const char* name) const;

 private:
  friend class Roster;
  friend class Carrier;
  static unsigned __stdcall threadMain(void* worker);

  const Kind kind_;
  Worker* prev_ = nullptr;  // the roster's list, under its lock
  Worker* next_ = nullptr;
  std::atomic<bool> stopping_{false};
  ipc::Event stopEvent_;  // of its own thread
  HANDLE stop_ = nullptr;  // the stop event waited on: stopEvent_'s, or the carrier's
  Carrier* carrier_ = nullptr;  // the parked thread's, for startParked
  ipc::KernelHandle thread_;
  unsigned(__stdcall* entry_)(void*) = nullptr;
  void* argument_ = nullptr;
  HMODULE module_ = nullptr;
};

// main's stop (script thread): raises the stop of every live worker at once, before
// anything waits for one; a worker made afterwards is born stopped.
void stopAll();
// main's stop: returns once every worker's thread has ended, whether or not its object
// is gone; logs "Waiting for %d workers" at once and every 5 seconds while it waits.
// There is no last bound: a thread still on a Lua thread of main's state must end
// before main may return and the terminal close the state.
void waitAll();
// The end of main's stop: workers made by a later loading are not born stopped.
void resume();
// Workers of `kind` that exist (their places taken).
int live(Kind kind);
// Waits up to `ms` for a place of `kind` to be free; true when one is.
bool waitForPlace(Kind kind, DWORD ms);
// Worker threads that run, of every kind, the parked ones among them.
int running();
// Threads parked now.
int parked();

}  // namespace tovask::workers
