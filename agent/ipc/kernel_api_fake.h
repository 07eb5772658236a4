// A test double for the kernel table: counts the kernel objects and views that the
// agent's code holds open, counts the calls, and makes chosen calls of the table fail.
#pragma once

#include <windows.h>

#include <array>
#include <functional>
#include <mutex>
#include <set>

#include "ipc/kernel_api.h"

namespace tovask::ipc::testing {

class KernelSpy {
 public:
  // One per entry of the table.
  enum class Call {
    CreateFileMapping,
    MapViewOfFile,
    UnmapViewOfFile,
    VirtualQuery,
    CreateMutex,
    OpenMutex,
    ReleaseMutex,
    CreateEvent,
    OpenEvent,
    SetEvent,
    ResetEvent,
    WaitForSingleObject,
    WaitForMultipleObjects,
    SignalObjectAndWait,
    CloseHandle,
    BeginThread,
    GetModuleHandleEx,
    FreeLibrary,
    FreeLibraryAndExitThread,
    UuidCreate,
    UuidToString,
    QueryObject,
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

  static HANDLE WINAPI createFileMapping(HANDLE, LPSECURITY_ATTRIBUTES, DWORD, DWORD, DWORD, LPCSTR);
  static LPVOID WINAPI mapViewOfFile(HANDLE, DWORD, DWORD, DWORD, SIZE_T);
  static BOOL WINAPI unmapViewOfFile(LPCVOID);
  static SIZE_T WINAPI virtualQuery(LPCVOID, PMEMORY_BASIC_INFORMATION, SIZE_T);
  static HANDLE WINAPI createMutex(LPSECURITY_ATTRIBUTES, BOOL, LPCSTR);
  static HANDLE WINAPI openMutex(DWORD, BOOL, LPCSTR);
  static BOOL WINAPI releaseMutex(HANDLE);
  static HANDLE WINAPI createEvent(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCSTR);
  static HANDLE WINAPI openEvent(DWORD, BOOL, LPCSTR);
  static BOOL WINAPI setEvent(HANDLE);
  static BOOL WINAPI resetEvent(HANDLE);
  static DWORD WINAPI waitForSingleObject(HANDLE, DWORD);
  static DWORD WINAPI waitForMultipleObjects(DWORD, const HANDLE*, BOOL, DWORD);
  static DWORD WINAPI signalObjectAndWait(HANDLE, HANDLE, DWORD, BOOL);
  static BOOL WINAPI closeHandle(HANDLE);
  static uintptr_t __cdecl beginThread(void*, unsigned, unsigned(__stdcall*)(void*), void*, unsigned, unsigned*);
  static BOOL WINAPI getModuleHandleEx(DWORD, LPCSTR, HMODULE*);
  static BOOL WINAPI freeLibrary(HMODULE);
  static void WINAPI freeLibraryAndExitThread(HMODULE, DWORD);
  static RPC_STATUS RPC_ENTRY uuidCreate(UUID*);
  static RPC_STATUS RPC_ENTRY uuidToString(UUID*, RPC_CSTR*);
  static NTSTATUS NTAPI queryObject(HANDLE, OBJECT_INFORMATION_CLASS, PVOID, ULONG, PULONG);
};

}  // namespace tovask::ipc::testing
