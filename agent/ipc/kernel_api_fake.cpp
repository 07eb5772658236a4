#include "ipc/kernel_api_fake.h"

namespace tovask::ipc::testing {

KernelSpy* KernelSpy::current = nullptr;

KernelSpy::KernelSpy() : saved_(kernel()) {
  current = this;
  KernelApi& api = kernel();
  api.createFileMapping = &createFileMapping;
  api.mapViewOfFile = &mapViewOfFile;
  api.unmapViewOfFile = &unmapViewOfFile;
  api.createMutex = &createMutex;
  api.openMutex = &openMutex;
  api.createEvent = &createEvent;
  api.openEvent = &openEvent;
  api.closeHandle = &closeHandle;
  api.uuidCreate = &uuidCreate;
}

KernelSpy::~KernelSpy() {
  kernel() = saved_;
  current = nullptr;
}

void KernelSpy::failCall(Call call, int nth) {
  failing_ = call;
  countdown_ = nth;
}

bool KernelSpy::shouldFail(Call call) {
  if (countdown_ == 0 || call != failing_) return false;
  return --countdown_ == 0;
}

HANDLE KernelSpy::track(HANDLE h) {
  if (h) handles_.insert(h);
  return h;
}

HANDLE WINAPI KernelSpy::createFileMapping(HANDLE f, LPSECURITY_ATTRIBUTES a, DWORD p, DWORD hi, DWORD lo,
                                           LPCSTR n) {
  if (current->shouldFail(Call::CreateFileMapping)) return SetLastError(ERROR_ACCESS_DENIED), nullptr;
  return current->track(CreateFileMappingA(f, a, p, hi, lo, n));
}

LPVOID WINAPI KernelSpy::mapViewOfFile(HANDLE m, DWORD access, DWORD hi, DWORD lo, SIZE_T size) {
  if (current->shouldFail(Call::MapViewOfFile)) return SetLastError(ERROR_ACCESS_DENIED), nullptr;
  void* view = MapViewOfFile(m, access, hi, lo, size);
  if (view) current->views_.insert(view);
  return view;
}

BOOL WINAPI KernelSpy::unmapViewOfFile(LPCVOID view) {
  current->views_.erase(const_cast<void*>(view));
  return UnmapViewOfFile(view);
}

HANDLE WINAPI KernelSpy::createMutex(LPSECURITY_ATTRIBUTES a, BOOL owner, LPCSTR n) {
  if (current->shouldFail(Call::CreateMutex)) return SetLastError(ERROR_ACCESS_DENIED), nullptr;
  HANDLE h = CreateMutexA(a, owner, n);
  DWORD error = GetLastError();
  current->track(h);
  SetLastError(error);  // ERROR_ALREADY_EXISTS must survive the bookkeeping
  return h;
}

HANDLE WINAPI KernelSpy::openMutex(DWORD access, BOOL inherit, LPCSTR n) {
  return current->track(OpenMutexA(access, inherit, n));
}

HANDLE WINAPI KernelSpy::createEvent(LPSECURITY_ATTRIBUTES a, BOOL manual, BOOL initial, LPCSTR n) {
  if (current->shouldFail(Call::CreateEvent)) return SetLastError(ERROR_ACCESS_DENIED), nullptr;
  return current->track(CreateEventA(a, manual, initial, n));
}

HANDLE WINAPI KernelSpy::openEvent(DWORD access, BOOL inherit, LPCSTR n) {
  return current->track(OpenEventA(access, inherit, n));
}

BOOL WINAPI KernelSpy::closeHandle(HANDLE h) {
  current->handles_.erase(h);
  return CloseHandle(h);
}

RPC_STATUS RPC_ENTRY KernelSpy::uuidCreate(UUID* uuid) {
  if (current->shouldFail(Call::UuidCreate)) return RPC_S_UUID_NO_ADDRESS;
  return UuidCreate(uuid);
}

}  // namespace tovask::ipc::testing
