#include "ipc/late_writer.h"

#include "report/agent_error.h"
#include "report/agent_log.h"
#include "report/texts.h"

namespace tovask::ipc {
namespace {

class Hold {
 public:
  explicit Hold(CRITICAL_SECTION& lock) : lock_(lock) { EnterCriticalSection(&lock_); }
  ~Hold() { LeaveCriticalSection(&lock_); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  CRITICAL_SECTION& lock_;
};

}  // namespace

// The thread and its list of streams. `lock_` guards the list, the wait's bookkeeping
// and every write the thread makes (so that RetiredItems::purge, by taking it, waits for
// a walk over listeners to end); `startStop_` orders the starts and stops of the thread.
class LateWriter {
 public:
  static LateWriter& instance() {
    static LateWriter* writer = new LateWriter;  // never destroyed: the unload joins nothing
    return *writer;
  }

  void add(LateWrite* w) {
    Hold order(startStop_);
    if (!thread_) start();
    Hold hold(lock_);
    w->next_ = head_;
    head_ = w;
    ++count_;
  }

  void remove(LateWrite* w) {
    Hold order(startStop_);
    bool last = false;
    {
      Hold hold(lock_);
      for (LateWrite** at = &head_; *at; at = &(*at)->next_) {
        if (*at == w) {
          *at = w->next_;
          --count_;
          break;
        }
      }
      // A wait that began before the unlinking may name w's mutex: wait until it ends.
      // Any later one does not.
      if (inWait_) {
        const unsigned round = round_;
        while (inWait_ && round_ == round) {
          kernel().setEvent(wake_.get());
          SleepConditionVariableCS(&left_, &lock_, INFINITE);
        }
      }
      last = count_ == 0;
      if (last) {
        stop_ = true;
        kernel().setEvent(wake_.get());
      }
    }
    if (!last) return;
    kernel().waitForSingleObject(thread_.get(), INFINITE);
    thread_.reset();
    wake_.reset();
  }

  void wake() { kernel().setEvent(wake_.get()); }

  // Returns once no write of the thread is under way.
  void synchronize() { Hold hold(lock_); }

  bool running() {
    Hold order(startStop_);
    return bool(thread_);
  }
  int count() {
    Hold hold(lock_);
    return count_;
  }

 private:
  LateWriter() {
    InitializeCriticalSection(&lock_);
    InitializeCriticalSection(&startStop_);
    InitializeConditionVariable(&left_);
  }

  void start() {
    wake_.reset(kernel().createEvent(nullptr, FALSE, FALSE, nullptr));  // auto-reset
    if (!wake_) failCall(texts::kLateWriterEventFailed, "CreateEventA", "late writer");
    stop_ = false;
    const uintptr_t thread = kernel().beginThread(nullptr, 0, run, this, 0, nullptr);
    if (!thread) {
      const DWORD error = GetLastError();
      wake_.reset();
      failCode(texts::kThreadStartFailed, "_beginthreadex", error, "late writer");
    }
    thread_.reset(reinterpret_cast<HANDLE>(thread));
  }

  static unsigned __stdcall run(void* self) {
    static_cast<LateWriter*>(self)->loop();
    return 0;
  }

  // Writes the stream of `index` whose mutex the thread owns, then releases the mutex.
  // Under lock_.
  void writeOwned(LateWrite* w) {
    if (w->isWaiting()) w->write_(w->stream_);
    kernel().releaseMutex(w->mutex_);
  }

  void loop() {
    HANDLE handles[MAXIMUM_WAIT_OBJECTS];
    LateWrite* streams[MAXIMUM_WAIT_OBJECTS];
    bool failedBefore = false;
    for (;;) {
      DWORD n = 1;
      bool more = false;
      {
        Hold hold(lock_);
        if (stop_) return;
        handles[0] = wake_.get();
        for (LateWrite* w = head_; w; w = w->next_) {
          if (!w->isWaiting()) continue;
          if (n == MAXIMUM_WAIT_OBJECTS) {
            more = true;
            break;
          }
          streams[n] = w;
          handles[n++] = w->mutex_;
        }
        inWait_ = true;
        ++round_;
      }
      // Taking a mutex through the wait owns it: a front-end that releases it, or ends
      // holding it (abandoned), hands it to this thread.
      const DWORD r = kernel().waitForMultipleObjects(n, handles, FALSE, more ? kLateWriteRetryMs : INFINITE);
      Hold hold(lock_);
      inWait_ = false;
      WakeAllConditionVariable(&left_);
      // A stream unlinked during the wait is not deleted before this hold ends: its
      // mutex is released all the same.
      if (r > WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + n) {
        writeOwned(streams[r - WAIT_OBJECT_0]);
      } else if (r > WAIT_ABANDONED_0 && r < WAIT_ABANDONED_0 + n) {
        writeOwned(streams[r - WAIT_ABANDONED_0]);
      } else if (r == WAIT_TIMEOUT) {
        // More streams wait than one wait names: each is tried without waiting.
        for (LateWrite* w = head_; w; w = w->next_) {
          if (!w->isWaiting()) continue;
          const WaitResult taken = waitFor(w->mutex_, 0);
          if (taken == WaitResult::Signalled || taken == WaitResult::Abandoned) writeOwned(w);
        }
      } else if (r == WAIT_FAILED) {
        // A handle that cannot be waited on: the next wait, after a pause, names the same
        // ones unless their streams wrote or went meanwhile.
        if (!failedBefore) writeLog("Late writer wait failed: %x", int(GetLastError()));
        failedBefore = true;
        SleepConditionVariableCS(&left_, &lock_, kLateWriteRetryMs);
        continue;
      }
      failedBefore = false;
    }
  }

  CRITICAL_SECTION lock_;
  CRITICAL_SECTION startStop_;
  CONDITION_VARIABLE left_;  // the thread has left a wait
  LateWrite* head_ = nullptr;
  int count_ = 0;
  bool inWait_ = false;
  unsigned round_ = 0;  // waits begun
  bool stop_ = false;
  KernelHandle wake_;
  KernelHandle thread_;
};

LateWrite::LateWrite(const Mutex& mutex, void (*write)(void* stream), void* stream)
    : mutex_(mutex.get()), write_(write), stream_(stream) {
  LateWriter::instance().add(this);
}

LateWrite::~LateWrite() { LateWriter::instance().remove(this); }

void LateWrite::waiting() {
  if (!waiting_.exchange(true, std::memory_order_acq_rel)) LateWriter::instance().wake();
}

void synchronizeLateWrites() { LateWriter::instance().synchronize(); }
bool lateWriterRunning() { return LateWriter::instance().running(); }
int lateWriteCount() { return LateWriter::instance().count(); }

}  // namespace tovask::ipc
