/*
 * Moves the agent through its phases under a slim reader/writer lock: a Pass holds it shared, and
 * a phase change takes it exclusively and so waits for the passes inside. The expected order is
 * loaded, beginMain, beginStop, stopped. An exit request, a flag plus an event, lasts from
 * requestExit until stopped clears it.
 */
#include "entry/lifecycle.h"

#include "ipc/kernel_api.h"

namespace tovask::entry {

Lifecycle::Pass::Pass(Lifecycle& lifecycle) : lifecycle_(lifecycle) {
  AcquireSRWLockShared(&lifecycle_.lock_);
  Phase phase = lifecycle_.phase_.load(std::memory_order_relaxed);
  open_ = phase == Phase::Loaded || phase == Phase::Running;
}

// Manual-reset: once set, it stays signalled until stopped() resets it.
Lifecycle::Lifecycle() : exitEvent_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}

Lifecycle::~Lifecycle() {
  if (exitEvent_) CloseHandle(exitEvent_);
}

void Lifecycle::setPhase(Phase phase) {
  AcquireSRWLockExclusive(&lock_);
  phase_.store(phase, std::memory_order_release);
  ReleaseSRWLockExclusive(&lock_);
}

uint32_t Lifecycle::loaded() {
  // Counted before the phase is published, so a thread that sees Loaded finds the new generation.
  uint32_t generation = generation_.fetch_add(1, std::memory_order_acq_rel) + 1;
  setPhase(Phase::Loaded);
  return generation;
}

bool Lifecycle::beginMain() {
  AcquireSRWLockExclusive(&lock_);
  bool loaded = phase_.load(std::memory_order_relaxed) == Phase::Loaded;
  if (loaded) phase_.store(Phase::Running, std::memory_order_release);
  ReleaseSRWLockExclusive(&lock_);
  return loaded;
}

void Lifecycle::beginStop() { setPhase(Phase::Stopping); }

void Lifecycle::stopped() {
  // Cleared before Idle, or the next loading would begin with the old exit request.
  exit_.store(false, std::memory_order_release);
  if (exitEvent_) ipc::kernel().resetEvent(exitEvent_);
  setPhase(Phase::Idle);
}

void Lifecycle::synchronize() {
  AcquireSRWLockExclusive(&lock_);
  ReleaseSRWLockExclusive(&lock_);
}

bool Lifecycle::requestExit() {
  if (exit_.exchange(true, std::memory_order_acq_rel)) return false;
  // The flag first: a dispatcher woken by the event, or waking for any other reason,
  // finds it set.
  if (exitEvent_) ipc::kernel().setEvent(exitEvent_);
  return true;
}

Lifecycle& lifecycle() {
  static Lifecycle instance;
  return instance;
}

}  // namespace tovask::entry
