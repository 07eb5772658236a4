#include "workers/worker.h"

#include <process.h>

#include <memory>
#include <string>

#include "report/agent_error.h"
#include "report/agent_log.h"
#include "report/texts.h"

namespace tovask::workers {
namespace {

constexpr int kKinds = 2;
constexpr int kBounds[kKinds] = {kMaxTraderInputs, kMaxTransfers};
const char* const kFull[kKinds] = {texts::kTraderInputsFull, texts::kTransfersFull};
const char* const kKindNames[kKinds] = {"trader inputs", "transfers"};

// Each refusal names its bound.
static_assert(texts::endsWithNumber(texts::kTraderInputsFull, kMaxTraderInputs));
static_assert(texts::endsWithNumber(texts::kTransfersFull, kMaxTransfers));

// waitAll waits in slices, and logs every few seconds.
constexpr DWORD kWaitSliceMs = 1000;
constexpr ULONGLONG kWaitReportMs = 5000;

}  // namespace

// A thread of startParked: it runs one worker's entry after another, parked between
// them. It owns itself and deletes itself at its end.
class Carrier {
 public:
  ipc::Event stop;  // manual reset: the stop event of the worker it runs
  ipc::Event wake;  // auto reset: a worker handed to it in the park, or the park's end
  HMODULE module = nullptr;
  unsigned threadId = 0;
  // Under the roster's lock:
  Worker* job = nullptr;  // the worker to run
  Carrier* next = nullptr;  // in the park
  bool quit = false;  // main's stop has ended its park
  bool told = false;  // the thread's own: it ends because main's stop told it to
  unsigned stops = 0;  // main's stops begun when its worker was handed to it
  // Its worker was stopped: the stop event is set and the thread does not park.
  std::atomic<bool> stopped{false};

  static unsigned __stdcall main(void* carrier);
};

// The live workers, one list for every kind, the threads that run and the parked ones.
// Every field is guarded by lock_; changes of `running_` and of the list wake waitAll.
class Roster {
 public:
  void enter(Worker& w) {
    const int kind = int(w.kind_);
    AcquireSRWLockExclusive(&lock_);
    const bool full = live_[kind] >= kBounds[kind];
    if (!full) {
      ++live_[kind];
      w.next_ = head_;
      if (head_) head_->prev_ = &w;
      head_ = &w;
      if (stopping_) w.stopping_.store(true, std::memory_order_release);
    }
    ReleaseSRWLockExclusive(&lock_);
    if (full) {
      writeLog("Workers full: %d %s", kBounds[kind], kKindNames[kind]);
      fail(kFull[kind]);
    }
  }
  void leave(Worker& w) {
    AcquireSRWLockExclusive(&lock_);
    --live_[int(w.kind_)];
    if (w.prev_) w.prev_->next_ = w.next_;
    else head_ = w.next_;
    if (w.next_) w.next_->prev_ = w.prev_;
    ReleaseSRWLockExclusive(&lock_);
    WakeAllConditionVariable(&changed_);
  }
  void started() {
    AcquireSRWLockExclusive(&lock_);
    ++running_;
    ReleaseSRWLockExclusive(&lock_);
  }
  // The thread's last step before it gives the library back; `told`: a parked thread
  // that main's stop told to end.
  void ended(bool told = false) {
    AcquireSRWLockExclusive(&lock_);
    --running_;
    if (told) --told_;
    ReleaseSRWLockExclusive(&lock_);
    WakeAllConditionVariable(&changed_);
  }
  void stopAll() {
    AcquireSRWLockExclusive(&lock_);
    stopping_ = true;
    for (Worker* w = head_; w; w = w->next_) w->stop();  // a worker leaves only under the lock
    ++stops_;
    const int ended = parkedCount_;
    told_ += ended;
    for (Carrier* c = parked_; c; c = c->next) {
      c->quit = true;
      c->wake.set();
    }
    parked_ = nullptr;
    parkedCount_ = 0;
    ReleaseSRWLockExclusive(&lock_);
    if (ended > 0) writeLog("Parked threads told to end: %d", ended);
  }
  // A parked carrier for `w`, which it runs once woken; null when none is parked.
  Carrier* unpark(Worker& w) {
    AcquireSRWLockExclusive(&lock_);
    Carrier* c = parked_;
    if (c) {
      parked_ = c->next;
      c->next = nullptr;
      // The worker knows its carrier and stop event before the carrier can see it: a
      // carrier woken early (a wake left over) runs the job as soon as it is set.
      w.carrier_ = c;
      w.stop_ = c->stop.get();
      c->job = &w;
      c->stops = stops_;
      --parkedCount_;
    }
    const int left = parkedCount_;
    ReleaseSRWLockExclusive(&lock_);
    if (c) writeLog("Worker unparked: thread %x, %d parked", c->threadId, left);
    return c;
  }
  // Main's stops begun so far, for a carrier about to be handed its first worker.
  unsigned stops() {
    AcquireSRWLockShared(&lock_);
    const unsigned n = stops_;
    ReleaseSRWLockShared(&lock_);
    return n;
  }
  // Parks `c` after its worker has ended; false when it must end instead. A stop that
  // began since the worker was handed over ends the thread even when it is over by now:
  // a worker that had left the roster before the stop could not be stopped, and its
  // thread, parking after the stop's end, would hold main's wait for every thread.
  bool park(Carrier& c) {
    AcquireSRWLockExclusive(&lock_);
    const bool parks = !stopping_ && c.stops == stops_ && !c.stopped.load(std::memory_order_acquire) &&
                       parkedCount_ < kMaxParked;
    if (parks) {
      c.job = nullptr;
      c.next = parked_;
      parked_ = &c;
      ++parkedCount_;
    }
    const int count = parkedCount_;
    ReleaseSRWLockExclusive(&lock_);
    if (parks) writeLog("Worker parked: thread %x, %d parked", c.threadId, count);
    return parks;
  }
  // In the park: the next worker for `c`, or null when it must end (main's stop, or
  // kParkMs without a worker: it leaves the park then).
  Worker* awaitJob(Carrier& c) {
    const ULONGLONG deadline = GetTickCount64() + kParkMs;
    for (;;) {
      AcquireSRWLockExclusive(&lock_);
      Worker* job = c.job;
      const bool quit = c.quit;
      bool end = quit;
      const ULONGLONG now = GetTickCount64();
      if (!job && !end && now >= deadline) {
        Carrier** at = &parked_;
        while (*at && *at != &c) at = &(*at)->next;
        if (*at) {
          *at = c.next;
          --parkedCount_;
        }
        end = true;
      }
      ReleaseSRWLockExclusive(&lock_);
      if (job) return job;
      if (end) {
        if (quit)
          c.told = true;
        else
          writeLog("Parked thread ended: %x, idle %d ms", c.threadId, int(kParkMs));
        return nullptr;
      }
      // A wake left over from a hand-over that the time-out had already seen is taken
      // here and looked at again.
      if (c.wake.wait(DWORD(deadline - now)) == ipc::WaitResult::Failed) Sleep(kWaitSliceMs);
    }
  }
  int parked() {
    AcquireSRWLockShared(&lock_);
    const int n = parkedCount_;
    ReleaseSRWLockShared(&lock_);
    return n;
  }
  void resume() {
    AcquireSRWLockExclusive(&lock_);
    stopping_ = false;
    ReleaseSRWLockExclusive(&lock_);
  }
  void waitAll() {
    AcquireSRWLockExclusive(&lock_);
    // The parked threads told to end are waited for without a word: they end at once.
    if (running_ > told_) writeLog("Waiting for %d workers", running_ - told_);
    ULONGLONG report = GetTickCount64() + kWaitReportMs;
    while (running_ > 0) {
      SleepConditionVariableSRW(&changed_, &lock_, kWaitSliceMs, 0);
      if (running_ > 0 && GetTickCount64() >= report) {
        writeLog("Waiting for %d workers", running_);
        report = GetTickCount64() + kWaitReportMs;
      }
    }
    ReleaseSRWLockExclusive(&lock_);
  }
  bool waitForPlace(Kind kind, DWORD ms) {
    const ULONGLONG deadline = GetTickCount64() + ms;
    AcquireSRWLockExclusive(&lock_);
    bool free;
    while (!(free = live_[int(kind)] < kBounds[int(kind)])) {
      const ULONGLONG now = GetTickCount64();
      if (now >= deadline) break;
      SleepConditionVariableSRW(&changed_, &lock_, DWORD(deadline - now), 0);
    }
    ReleaseSRWLockExclusive(&lock_);
    return free;
  }
  int live(Kind kind) {
    AcquireSRWLockShared(&lock_);
    const int n = live_[int(kind)];
    ReleaseSRWLockShared(&lock_);
    return n;
  }
  int running() {
    AcquireSRWLockShared(&lock_);
    const int n = running_;
    ReleaseSRWLockShared(&lock_);
    return n;
  }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
  CONDITION_VARIABLE changed_ = CONDITION_VARIABLE_INIT;
  Worker* head_ = nullptr;
  int live_[kKinds] = {};
  int running_ = 0;
  bool stopping_ = false;
  Carrier* parked_ = nullptr;
  int parkedCount_ = 0;
  unsigned stops_ = 0;  // main's stops begun, each stopAll
  int told_ = 0;  // of running_: parked threads that main's stop told to end
};

namespace {

// Lives as long as the library: a worker's last steps may come after main has returned.
Roster& roster() {
  static Roster instance;
  return instance;
}

}  // namespace

Worker::Worker(Kind kind) : kind_(kind) { roster().enter(*this); }

Worker::~Worker() { roster().leave(*this); }

void Worker::start(unsigned(__stdcall* entry)(void*), void* argument, const char* name) {
  stopEvent_ = ipc::Event(ipc::kernel().createEvent(nullptr, TRUE, FALSE, nullptr));
  if (!stopEvent_) failCall(texts::kStopEventFailed, "CreateEventA", name);
  stop_ = stopEvent_.get();
  if (stopping()) stopEvent_.set();  // born stopped
  // The module of this code, held until the thread's last call gives it back.
  HMODULE module = nullptr;
  if (!ipc::kernel().getModuleHandleEx(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                       reinterpret_cast<LPCSTR>(&Worker::threadMain), &module))
    failCall(texts::kThreadStartFailed, "GetModuleHandleExA", name);
  entry_ = entry;
  argument_ = argument;
  module_ = module;
  roster().started();
  const uintptr_t thread = ipc::kernel().beginThread(nullptr, kStackReserve, &Worker::threadMain, this,
                                                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (!thread) {
    const DWORD error = GetLastError();
    roster().ended();
    ipc::kernel().freeLibrary(module);
    module_ = nullptr;
    failCode(texts::kThreadStartFailed, "_beginthreadex", error, name);
  }
  thread_.reset(reinterpret_cast<HANDLE>(thread));
}

void Worker::startParked(unsigned(__stdcall* entry)(void*), void* argument, const char* name) {
  entry_ = entry;
  argument_ = argument;
  if (Carrier* c = roster().unpark(*this)) {
    // Its stop event is not set: a carrier whose worker was stopped does not park, and
    // none parks once main's stop has begun. unpark gave this worker its carrier_ and
    // stop_.
    if (stopping()) stop();  // born stopped
    c->wake.set();
    return;
  }
  auto carrier = std::make_unique<Carrier>();
  carrier->stopped.store(stopping(), std::memory_order_relaxed);  // born stopped
  carrier->stop = ipc::Event(ipc::kernel().createEvent(nullptr, TRUE, stopping(), nullptr));
  if (!carrier->stop) failCall(texts::kStopEventFailed, "CreateEventA", name);
  carrier->wake = ipc::Event(ipc::kernel().createEvent(nullptr, FALSE, FALSE, nullptr));
  if (!carrier->wake) failCall(texts::kStopEventFailed, "CreateEventA (wake)", name);
  if (!ipc::kernel().getModuleHandleEx(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                       reinterpret_cast<LPCSTR>(&Carrier::main), &carrier->module))
    failCall(texts::kThreadStartFailed, "GetModuleHandleExA", name);
  carrier->job = this;
  carrier->stops = roster().stops();  // while this worker is in the roster: a later stop stops it
  carrier_ = carrier.get();
  stop_ = carrier->stop.get();
  roster().started();
  const uintptr_t thread = ipc::kernel().beginThread(nullptr, kStackReserve, &Carrier::main, carrier.get(),
                                                     STACK_SIZE_PARAM_IS_A_RESERVATION, &carrier->threadId);
  if (!thread) {
    const DWORD error = GetLastError();
    roster().ended();
    ipc::kernel().freeLibrary(carrier->module);
    carrier_ = nullptr;
    stop_ = nullptr;
    failCode(texts::kThreadStartFailed, "_beginthreadex", error, name);
  }
  const ipc::KernelHandle handle(reinterpret_cast<HANDLE>(thread));  // nobody joins it: closed at once
  carrier.release();  // its thread's now
}

unsigned __stdcall Carrier::main(void* argument) {
  auto* carrier = static_cast<Carrier*>(argument);
  const HMODULE module = carrier->module;
  for (Worker* worker = carrier->job; worker;) {
    // The entry may delete the worker: what it needs is copied first.
    unsigned (__stdcall* const entry)(void*) = worker->entry_;
    void* const entryArgument = worker->argument_;
    entry(entryArgument);
    worker = roster().park(*carrier) ? roster().awaitJob(*carrier) : nullptr;
  }
  const bool told = carrier->told;
  delete carrier;
  // The last call is taken from the kernel table before the thread counts as ended:
  // from then on its owner may change the table (a test's spy comes and goes).
  const auto exitThread = ipc::kernel().freeLibraryAndExitThread;
  roster().ended(told);
  exitThread(module, 0);
  return 0;  // not reached
}

unsigned __stdcall Worker::threadMain(void* argument) {
  auto* worker = static_cast<Worker*>(argument);
  // The entry may delete the worker: what comes after it is copied first.
  const HMODULE module = worker->module_;
  unsigned (__stdcall* const entry)(void*) = worker->entry_;
  void* const entryArgument = worker->argument_;
  const unsigned result = entry(entryArgument);
  const auto exitThread = ipc::kernel().freeLibraryAndExitThread;  // as in Carrier::main
  roster().ended();
  exitThread(module, result);
  return result;  // not reached
}

void Worker::stop() {
  stopping_.store(true, std::memory_order_release);
  if (carrier_) carrier_->stopped.store(true, std::memory_order_release);
  // Not started yet: the start sets the event it takes.
  if (stop_ && !ipc::kernel().setEvent(stop_)) writeLog("Worker stop event not set: %x", int(GetLastError()));
}

Worker::Wake Worker::wait(HANDLE request, DWORD ms) const {
  HANDLE handles[2] = {request, stop_};
  switch (ipc::kernel().waitForMultipleObjects(2, handles, FALSE, ms)) {
    case WAIT_OBJECT_0:
      return Wake::Request;
    case WAIT_OBJECT_0 + 1:
      return Wake::Stopped;
    case WAIT_TIMEOUT:
      return Wake::Timeout;
    case WAIT_FAILED:
    default:
      return Wake::Failed;
  }
}

Worker::Wake Worker::deliver(const ipc::Event& reply, const ipc::Event& request, DWORD ms) const {
  if (!reply.set()) return Wake::Failed;
  return wait(request.get(), ms);
}

bool Worker::join(DWORD boundMs, const char* what, const char* name) const {
  if (!thread_) return true;
  switch (ipc::waitFor(thread_.get(), boundMs)) {
    case ipc::WaitResult::Signalled:
      return true;
    case ipc::WaitResult::Timeout:
      writeLog("%s worker still busy after %d ms: %s", what, int(boundMs), name);
      return false;
    case ipc::WaitResult::Abandoned:
    case ipc::WaitResult::Failed:
      break;
  }
  writeLog("%s worker join failed: %x, %s", what, int(GetLastError()), name);
  return false;
}

void stopAll() { roster().stopAll(); }
void waitAll() { roster().waitAll(); }
void resume() { roster().resume(); }
int live(Kind kind) { return roster().live(kind); }
bool waitForPlace(Kind kind, DWORD ms) { return roster().waitForPlace(kind, ms); }
int running() { return roster().running(); }
int parked() { return roster().parked(); }

}  // namespace tovask::workers
