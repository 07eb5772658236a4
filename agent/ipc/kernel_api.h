// The Windows calls that make, open, use and close the agent's kernel objects (its
// mappings, mutexes, events and threads) and its names, reached through one table, so
// that a test can make any chosen call fail and then check what the agent did and what
// it left open. The agent's code makes these calls only through kernel(). Outside the
// table are the calls that no test needs to fail: the slim reader/writer locks,
// critical sections and condition variables within the process, GetTickCount64,
// GetLastError, Sleep, RpcStringFreeA (which frees the text of uuidToString), and the
// log file, written through the C runtime. A call added to the table gets one row in
// the test double's list (TOVASK_KERNEL_SPY_CALLS, kernel_api_fake.h).
#pragma once

#include <windows.h>
#include <process.h>
#include <rpc.h>
#include <winternl.h>

namespace tovask::ipc {

struct KernelApi {
  decltype(&::CreateFileMappingA) createFileMapping = &::CreateFileMappingA;
  decltype(&::MapViewOfFile) mapViewOfFile = &::MapViewOfFile;
  decltype(&::UnmapViewOfFile) unmapViewOfFile = &::UnmapViewOfFile;
  decltype(&::VirtualQuery) virtualQuery = &::VirtualQuery;
  decltype(&::CreateMutexA) createMutex = &::CreateMutexA;
  decltype(&::OpenMutexA) openMutex = &::OpenMutexA;
  decltype(&::ReleaseMutex) releaseMutex = &::ReleaseMutex;
  decltype(&::CreateEventA) createEvent = &::CreateEventA;
  decltype(&::OpenEventA) openEvent = &::OpenEventA;
  decltype(&::SetEvent) setEvent = &::SetEvent;
  decltype(&::ResetEvent) resetEvent = &::ResetEvent;
  decltype(&::WaitForSingleObject) waitForSingleObject = &::WaitForSingleObject;
  decltype(&::WaitForMultipleObjects) waitForMultipleObjects = &::WaitForMultipleObjects;
  decltype(&::SignalObjectAndWait) signalObjectAndWait = &::SignalObjectAndWait;
  decltype(&::CloseHandle) closeHandle = &::CloseHandle;
  // The runtime's thread start (the workers, workers/worker.h); its handle is closed with
  // closeHandle.
  decltype(&::_beginthreadex) beginThread = &::_beginthreadex;
  // A worker's hold of the library while it runs: taken by the module's address, given
  // back by the thread's last call (or by freeLibrary when the thread did not start).
  decltype(&::GetModuleHandleExA) getModuleHandleEx = &::GetModuleHandleExA;
  decltype(&::FreeLibrary) freeLibrary = &::FreeLibrary;
  decltype(&::FreeLibraryAndExitThread) freeLibraryAndExitThread = &::FreeLibraryAndExitThread;
  decltype(&::UuidCreate) uuidCreate = &::UuidCreate;
  decltype(&::UuidToStringA) uuidToString = &::UuidToStringA;
  // ntdll's, for the kernel's full name of an object (ObjectNameInformation): the one
  // name that every alias of the object (Local\, Session\<n>\, none) leads to.
  decltype(&::NtQueryObject) queryObject = &::NtQueryObject;
};

KernelApi& kernel();

}  // namespace tovask::ipc
