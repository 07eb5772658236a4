// Owners of kernel objects: one small move-only type per kind, each closing what it
// holds in its destructor.
#pragma once

#include <windows.h>

#include <utility>

#include "ipc/kernel_api.h"

namespace tovask::ipc {

// A handle closed with CloseHandle. Null means none.
class KernelHandle {
 public:
  KernelHandle() = default;
  explicit KernelHandle(HANDLE handle) : handle_(handle) {}
  KernelHandle(KernelHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  KernelHandle& operator=(KernelHandle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.handle_, nullptr));
    return *this;
  }
  KernelHandle(const KernelHandle&) = delete;
  KernelHandle& operator=(const KernelHandle&) = delete;
  ~KernelHandle() { reset(); }

  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void reset(HANDLE handle = nullptr) {
    if (handle_) kernel().closeHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

// A mapped view, unmapped with UnmapViewOfFile.
class MappedView {
 public:
  MappedView() = default;
  explicit MappedView(void* base) : base_(base) {}
  MappedView(MappedView&& other) noexcept : base_(std::exchange(other.base_, nullptr)) {}
  MappedView& operator=(MappedView&& other) noexcept {
    if (this != &other) {
      reset();
      base_ = std::exchange(other.base_, nullptr);
    }
    return *this;
  }
  MappedView(const MappedView&) = delete;
  MappedView& operator=(const MappedView&) = delete;
  ~MappedView() { reset(); }

  void* get() const { return base_; }
  explicit operator bool() const { return base_ != nullptr; }
  void reset() {
    if (base_) kernel().unmapViewOfFile(base_);
    base_ = nullptr;
  }

 private:
  void* base_ = nullptr;
};

// Every outcome of a wait, named.
enum class WaitResult { Signalled, Abandoned, Timeout, Failed };

inline WaitResult waitFor(HANDLE handle, DWORD milliseconds) {
  switch (kernel().waitForSingleObject(handle, milliseconds)) {
    case WAIT_OBJECT_0: return WaitResult::Signalled;
    case WAIT_ABANDONED: return WaitResult::Abandoned;
    case WAIT_TIMEOUT: return WaitResult::Timeout;
    case WAIT_FAILED:
    default: return WaitResult::Failed;
  }
}

// A named or opened mutex.
class Mutex {
 public:
  Mutex() = default;
  explicit Mutex(HANDLE handle) : handle_(handle) {}
  HANDLE get() const { return handle_.get(); }
  explicit operator bool() const { return bool(handle_); }
  WaitResult wait(DWORD milliseconds) const { return waitFor(handle_.get(), milliseconds); }
  bool release() const { return kernel().releaseMutex(handle_.get()) != 0; }

 private:
  KernelHandle handle_;
};

// A named or opened event.
class Event {
 public:
  Event() = default;
  explicit Event(HANDLE handle) : handle_(handle) {}
  HANDLE get() const { return handle_.get(); }
  explicit operator bool() const { return bool(handle_); }
  bool set() const { return kernel().setEvent(handle_.get()) != 0; }
  bool reset() const { return kernel().resetEvent(handle_.get()) != 0; }
  WaitResult wait(DWORD milliseconds) const { return waitFor(handle_.get(), milliseconds); }

 private:
  KernelHandle handle_;
};

// A critical section of the agent's own, for state that two threads of the agent share
// briefly (no kernel object, no wait on anything of a front-end's while it is held).
class CriticalSection {
 public:
  CriticalSection() { InitializeCriticalSection(&section_); }
  ~CriticalSection() { DeleteCriticalSection(&section_); }
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  class Hold {
   public:
    explicit Hold(CriticalSection& lock) : lock_(lock) { EnterCriticalSection(&lock_.section_); }
    ~Hold() { LeaveCriticalSection(&lock_.section_); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    CriticalSection& lock_;
  };

 private:
  CRITICAL_SECTION section_;
};

}  // namespace tovask::ipc
