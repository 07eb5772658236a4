// Keeps the terminal thread's callbacks apart from the script thread's teardown.
//
// Everything that a callback of the terminal (OnAllTrade and the other stream
// callbacks, OnStop, OnClose) touches of the agent — the stream channels, their lists,
// the command channel — it touches while holding a pass of this gate. The script
// thread deletes such objects only after closing the gate (at stop) or after a
// synchronize (before it deletes retired items): both wait until no callback that
// could still stand on the objects is inside. A pass is a shared hold of a slim
// reader/writer lock: taking it costs two interlocked operations and no kernel call
// while nobody closes the gate.
//
// A callback never takes a second pass while it holds one.
#pragma once

#include <windows.h>

namespace tovask::ipc {

class CallbackGate {
 public:
  // A callback's hold of the gate; false when the agent is not serving (not loaded yet,
  // or stopped): the callback then leaves the agent's objects alone.
  class Pass {
   public:
    explicit Pass(CallbackGate& gate) : gate_(gate) { AcquireSRWLockShared(&gate_.lock_); }
    ~Pass() { ReleaseSRWLockShared(&gate_.lock_); }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    explicit operator bool() const { return gate_.open_; }

   private:
    CallbackGate& gate_;
  };

  // Opens the gate (at loading, before the callbacks are stored).
  void open() { setOpen(true); }
  // Closes the gate; returns when no callback holds a pass.
  void close() { setOpen(false); }
  // Returns when every callback that held a pass at the time of the call has left.
  void synchronize() {
    AcquireSRWLockExclusive(&lock_);
    ReleaseSRWLockExclusive(&lock_);
  }

 private:
  void setOpen(bool open) {
    AcquireSRWLockExclusive(&lock_);
    open_ = open;
    ReleaseSRWLockExclusive(&lock_);
  }

  SRWLOCK lock_ = SRWLOCK_INIT;
  bool open_ = false;  // written under the exclusive hold, read under a pass
};

// The process-wide gate of the agent.
CallbackGate& callbackGate();

}  // namespace tovask::ipc
