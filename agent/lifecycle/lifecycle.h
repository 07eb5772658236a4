// The agent's life in the terminal process, in one owner.
//
//   Idle ──loading──▶ Loaded ──main──▶ Running ──stop──▶ Stopping ──▶ Idle
//                        └──────── state closed without main ────────┘
//
// Loading runs on the terminal thread, main and the stop on the script thread. The
// terminal thread's callbacks (the stream callbacks, OnStop, OnClose) reach the agent's
// objects only through a CallbackPass: a shared hold of a slim reader/writer lock that
// costs two interlocked operations and no kernel call. A pass is open while the phase is
// Loaded or Running; the phase changes only under the exclusive hold, so closing the
// gate (the start of the stop) waits for a callback that is inside and leaves every
// later one outside. The exit request is part of the same record: OnStop and OnClose
// set it under a pass, the dispatcher tests it on every wake.
//
// A callback never takes a second pass while it holds one.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

namespace tovask::lifecycle {

class Lifecycle {
 public:
  enum class Phase { Idle, Loaded, Running, Stopping };

  // A callback's hold; false when the agent does not serve (not loaded, or stopping):
  // the callback then leaves the agent's objects alone.
  class CallbackPass {
   public:
    explicit CallbackPass(Lifecycle& lifecycle);
    ~CallbackPass() { ReleaseSRWLockShared(&lifecycle_.lock_); }
    CallbackPass(const CallbackPass&) = delete;
    CallbackPass& operator=(const CallbackPass&) = delete;
    explicit operator bool() const { return open_; }

   private:
    Lifecycle& lifecycle_;
    bool open_;
  };

  Lifecycle();
  ~Lifecycle();
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  Phase phase() const { return phase_.load(std::memory_order_acquire); }
  // Loaded or Running, read without the lock: a callback's early way out, before it
  // reads its row; its pass decides.
  bool serving() const {
    const Phase p = phase();
    return p == Phase::Loaded || p == Phase::Running;
  }

  // Loading (terminal thread): Idle → Loaded once the channels exist. Returns the
  // generation of this loading, which the state's close later names.
  uint32_t loaded();
  uint32_t generation() const { return generation_.load(std::memory_order_acquire); }

  // main (script thread): Loaded → Running, with the exit event made; false in any
  // other phase. An event that could not be made is null, its error kept.
  bool beginMain();
  // Loaded or Running → Stopping: returns once no callback holds a pass.
  void beginStop();
  // Stopping → Idle, with the exit request cleared and the exit event closed.
  void stopped();
  // Returns once every callback that held a pass at the time of the call has left.
  void synchronize();

  // OnStop, OnClose (terminal thread, under a pass): the first request sets the flag
  // and wakes the dispatcher; later ones do nothing. True for the first.
  bool requestExit();
  bool exitRequested() const { return exit_.load(std::memory_order_acquire); }
  // Set by the first exit request: the dispatcher waits on it beside the request event.
  // Null when main is not running, or when it could not be made (exitEventError()).
  HANDLE exitEvent() const { return exitEvent_; }
  DWORD exitEventError() const { return exitEventError_; }

 private:
  void setPhase(Phase phase);

  SRWLOCK lock_ = SRWLOCK_INIT;
  std::atomic<Phase> phase_{Phase::Idle};  // changed under the exclusive hold
  std::atomic<uint32_t> generation_{0};
  std::atomic<bool> exit_{false};
  // Unnamed, manual reset; made by beginMain and closed by stopped(), each under the
  // exclusive hold, so that a callback's pass never meets it half made or closed.
  HANDLE exitEvent_ = nullptr;
  DWORD exitEventError_ = 0;
};

// The process-wide lifecycle.
Lifecycle& process();

}  // namespace tovask::lifecycle
