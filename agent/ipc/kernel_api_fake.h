// A test double for the kernel table: counts the kernel objects and views that the
// agent's code holds open, and makes a chosen creating call fail.
#pragma once

#include <set>

#include "ipc/kernel_api.h"

namespace tovask::ipc::testing {

class KernelSpy {
 public:
  enum class Call { CreateFileMapping, MapViewOfFile, CreateMutex, CreateEvent, UuidCreate };

  KernelSpy();   // installs itself in kernel()
  ~KernelSpy();  // restores the real table

  // Makes the `nth` (from 1) next call of `call` fail.
  void failCall(Call call, int nth = 1);
  // Handles and views created through the table and not closed yet.
  size_t openObjects() const { return handles_.size() + views_.size(); }

 private:
  static KernelSpy* current;
  KernelApi saved_;
  std::set<HANDLE> handles_;
  std::set<void*> views_;
  Call failing_ = Call::CreateFileMapping;
  int countdown_ = 0;

  bool shouldFail(Call call);
  HANDLE track(HANDLE h);
  static HANDLE WINAPI createFileMapping(HANDLE, LPSECURITY_ATTRIBUTES, DWORD, DWORD, DWORD, LPCSTR);
  static LPVOID WINAPI mapViewOfFile(HANDLE, DWORD, DWORD, DWORD, SIZE_T);
  static BOOL WINAPI unmapViewOfFile(LPCVOID);
  static HANDLE WINAPI createMutex(LPSECURITY_ATTRIBUTES, BOOL, LPCSTR);
  static HANDLE WINAPI openMutex(DWORD, BOOL, LPCSTR);
  static HANDLE WINAPI createEvent(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCSTR);
  static HANDLE WINAPI openEvent(DWORD, BOOL, LPCSTR);
  static BOOL WINAPI closeHandle(HANDLE);
  static RPC_STATUS RPC_ENTRY uuidCreate(UUID*);
};

}  // namespace tovask::ipc::testing
