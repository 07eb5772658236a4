// A test double for the kernel table: counts the kernel objects and views that the
// agent's code holds open, counts the calls, and makes chosen calls of the table fail.
#pragma once

#include <windows.h>

#include <array>
#include <functional>
#include <mutex>
#include <set>

#include "ipc/kernel_api.h"

// The double's row for each entry of the kernel table: the spy's name of the call, the
// entry, how a failing call fails, the error it fails with when the test names none,
// and what the double does beside the real call (KernelSpy's Failure and effects). A
// call added to the table is one row here; an entry without its row fails the build.
#define TOVASK_KERNEL_SPY_CALLS(X)                                                               \
  X(CreateFileMapping, createFileMapping, LastError, ERROR_ACCESS_DENIED, Opens)                 \
  X(MapViewOfFile, mapViewOfFile, LastError, ERROR_ACCESS_DENIED, Maps)                          \
  X(UnmapViewOfFile, unmapViewOfFile, LastError, ERROR_ACCESS_DENIED, Unmaps)                    \
  X(VirtualQuery, virtualQuery, LastError, ERROR_ACCESS_DENIED, Passes)                          \
  X(CreateMutex, createMutex, LastError, ERROR_ACCESS_DENIED, Opens)                             \
  X(OpenMutex, openMutex, LastError, ERROR_ACCESS_DENIED, Opens)                                 \
  X(ReleaseMutex, releaseMutex, LastError, ERROR_ACCESS_DENIED, Releases)                        \
  X(CreateEvent, createEvent, LastError, ERROR_ACCESS_DENIED, Opens)                             \
  X(OpenEvent, openEvent, LastError, ERROR_ACCESS_DENIED, Opens)                                 \
  X(SetEvent, setEvent, LastError, ERROR_ACCESS_DENIED, Passes)                                  \
  X(ResetEvent, resetEvent, LastError, ERROR_ACCESS_DENIED, Passes)                              \
  X(WaitForSingleObject, waitForSingleObject, WaitFailed, ERROR_ACCESS_DENIED, TimesOut)         \
  X(WaitForMultipleObjects, waitForMultipleObjects, WaitFailed, ERROR_ACCESS_DENIED, Passes)     \
  X(SignalObjectAndWait, signalObjectAndWait, WaitFailed, ERROR_ACCESS_DENIED, Passes)           \
  X(CloseHandle, closeHandle, LastError, ERROR_ACCESS_DENIED, Closes)                            \
  X(BeginThread, beginThread, LastError, ERROR_ACCESS_DENIED, StartsThread)                      \
  X(GetModuleHandleEx, getModuleHandleEx, LastError, ERROR_ACCESS_DENIED, TakesLibrary)          \
  X(FreeLibrary, freeLibrary, LastError, ERROR_ACCESS_DENIED, GivesLibraryBack)                  \
  X(FreeLibraryAndExitThread, freeLibraryAndExitThread, Never, 0, GivesLibraryBack)              \
  X(UuidCreate, uuidCreate, Status, RPC_S_UUID_NO_ADDRESS, Passes)                               \
  X(UuidToString, uuidToString, Status, RPC_S_UUID_NO_ADDRESS, Passes)                           \
  X(QueryObject, queryObject, Status, kStatusAccessDenied, Passes)

namespace tovask::ipc::testing {

// ntdll's STATUS_ACCESS_DENIED (ntstatus.h does not mix with windows.h).
inline constexpr DWORD kStatusAccessDenied = 0xC0000022;

class KernelSpy {
 public:
  // One per entry of the table.
  enum class Call {
#define TOVASK_KERNEL_SPY_CALL(name, ...) name,
    TOVASK_KERNEL_SPY_CALLS(TOVASK_KERNEL_SPY_CALL)
#undef TOVASK_KERNEL_SPY_CALL
    Count_
  };

  KernelSpy();   // installs itself in kernel()
  ~KernelSpy();  // restores the real table

  // Makes the `nth` (from 1) next call of `call` fail; failures of several calls may
  // wait at once. A failing call does nothing but fail as the real one does: a null
  // handle, FALSE, 0 or WAIT_FAILED with `error` as GetLastError, or `error` as its
  // result for the calls that return a status (UuidCreate, UuidToString, QueryObject);
  // a failing BeginThread returns 0 and starts no thread. FreeLibraryAndExitThread never
  // fails (it does not return).
  // An `error` of 0 is the call's usual one: ERROR_ACCESS_DENIED, RPC_S_UUID_NO_ADDRESS
  // or STATUS_ACCESS_DENIED.
  void failCall(Call call, int nth = 1, DWORD error = 0);
  // While set, a wait on `handle` through WaitForSingleObject with a time-out above 0
  // returns WAIT_TIMEOUT at once, as if the time had run out (null: none). Zero waits and
  // WaitForMultipleObjects wait as they are.
  void timeOutWaitsOn(HANDLE handle);
  // The next ReleaseMutex made by the calling thread runs `before`, the release, then
  // `after`, on that thread.
  void aroundRelease(std::function<void()> before, std::function<void()> after);
  // Calls of `call` made through the table since the spy was installed, failed or not.
  int calls(Call call) const;
  // Handles and views created or opened through the table and not closed yet.
  size_t openObjects() const;
  // Holds of a library taken through the table (GetModuleHandleEx) and not given back
  // (FreeLibrary, FreeLibraryAndExitThread).
  int libraryHolds() const;
  // The stack size and the flags of the last BeginThread call.
  struct ThreadStart {
    unsigned stack = 0;
    unsigned flags = 0;
  };
  ThreadStart lastThreadStart() const;

 private:
  static constexpr size_t kCalls = size_t(Call::Count_);
  struct Pending {
    int countdown = 0;
    DWORD error = 0;
  };
  // How a failing call fails.
  enum class Failure {
    LastError,   // with its zero (a null handle or view, FALSE, 0), the error as GetLastError
    WaitFailed,  // with WAIT_FAILED, the error as GetLastError
    Status,      // with the error as its result
    Never,       // counted only
  };
  // What a call does beside the real one (kernel_api_fake.cpp).
  struct Passes;
  struct Opens;
  struct Closes;
  struct Maps;
  struct Unmaps;
  struct Releases;
  struct TimesOut;
  struct StartsThread;
  struct TakesLibrary;
  struct GivesLibraryBack;
  // A function of the exact type of a table entry, calling convention included.
  template <class Entry>
  struct Wrapper;

  static KernelSpy* current;
  KernelApi saved_;
  mutable std::mutex lock_;  // the agent's threads call through the table at once
  std::set<HANDLE> handles_;
  std::set<void*> views_;
  std::array<Pending, kCalls> pending_{};
  std::array<int, kCalls> calls_{};
  int libraryHolds_ = 0;
  ThreadStart lastThreadStart_;
  HANDLE timedOut_ = nullptr;
  DWORD aroundThread_ = 0;  // 0: no hook
  std::function<void()> before_, after_;

  // Counts the call; true, with the error to report, when it is to fail.
  static bool fails(Call call, DWORD& error);
  static HANDLE track(HANDLE h);
  // One call through the double: counts it, fails it when it is to fail, else makes the
  // real call with the row's effect around it.
  template <Call C, auto Entry, Failure F, class Effect, class R, class... A>
  static R spied(A... a);
};

}  // namespace tovask::ipc::testing
