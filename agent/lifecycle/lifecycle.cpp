/*
 * Moves the agent through its phases under an exclusive lock that callbacks hold shared, and
 * carries an exit request in a flag plus an event that lives from beginMain to stopped.
 */
#include "lifecycle/lifecycle.h"

#include "ipc/kernel_api.h"

namespace tovask::lifecycle {

Lifecycle::CallbackPass::CallbackPass(Lifecycle& lifecycle) : lifecycle_(lifecycle) {
  // Taken even when the pass proves closed, as the destructor releases it regardless; the phase
  // cannot change meanwhile, so a relaxed load suffices.
  AcquireSRWLockShared(&lifecycle_.lock_);
  Phase phase = lifecycle_.phase_.load(std::memory_order_relaxed);
  open_ = phase == Phase::Loaded || phase == Phase::Running;
}

Lifecycle::Lifecycle() = default;

Lifecycle::~Lifecycle() {
  if (exitEvent_) ipc::kernel().closeHandle(exitEvent_);
}

void Lifecycle::setPhase(Phase phase) {
  AcquireSRWLockExclusive(&lock_);
  phase_.store(phase, std::memory_order_release);
  ReleaseSRWLockExclusive(&lock_);
}

uint32_t Lifecycle::loaded() {
  // Raised before the phase, so whoever sees Loaded sees this generation too; the first loading
  // returns 0 + 1 = 1.
  uint32_t generation = generation_.fetch_add(1, std::memory_order_acq_rel) + 1;
  setPhase(Phase::Loaded);
  return generation;
}

bool Lifecycle::beginMain() {
  AcquireSRWLockExclusive(&lock_);
  bool loaded = phase_.load(std::memory_order_relaxed) == Phase::Loaded;
  if (loaded) {
    // A stop asked for before main is kept: the event is made set.
    exitEvent_ = ipc::kernel().createEvent(nullptr, TRUE, exit_.load(std::memory_order_acquire), nullptr);
    exitEventError_ = exitEvent_ ? 0 : GetLastError();
    phase_.store(Phase::Running, std::memory_order_release);
  }
  ReleaseSRWLockExclusive(&lock_);
  return loaded;
}

void Lifecycle::beginStop() { setPhase(Phase::Stopping); }

void Lifecycle::stopped() {
  // Relies on beginStop having run: with no pass open, no callback can set the flag again.
  exit_.store(false, std::memory_order_release);
  AcquireSRWLockExclusive(&lock_);
  if (exitEvent_) ipc::kernel().closeHandle(exitEvent_);
  exitEvent_ = nullptr;
  phase_.store(Phase::Idle, std::memory_order_release);
  ReleaseSRWLockExclusive(&lock_);
}

void Lifecycle::synchronize() {
  AcquireSRWLockExclusive(&lock_);
  ReleaseSRWLockExclusive(&lock_);
}

bool Lifecycle::requestExit() {
  // Before main the event is null, and the flag alone holds the request.
  if (exit_.exchange(true, std::memory_order_acq_rel)) return false;
  // The flag first: a dispatcher woken by the event, or waking for any other reason,
  // finds it set.
  if (exitEvent_) ipc::kernel().setEvent(exitEvent_);
  return true;
}

Lifecycle& process() {
  static Lifecycle instance;
  return instance;
}

}  // namespace tovask::lifecycle
