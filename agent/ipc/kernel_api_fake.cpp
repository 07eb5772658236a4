#include "ipc/kernel_api_fake.h"

namespace tovask::ipc::testing {
namespace {

constexpr NTSTATUS kStatusAccessDenied = NTSTATUS(0xC0000022);

DWORD usualError(KernelSpy::Call call) {
  switch (call) {
    case KernelSpy::Call::UuidCreate:
    case KernelSpy::Call::UuidToString: return RPC_S_UUID_NO_ADDRESS;
    case KernelSpy::Call::QueryObject: return DWORD(kStatusAccessDenied);
    default: return ERROR_ACCESS_DENIED;
  }
}

}  // namespace

KernelSpy* KernelSpy::current = nullptr;

KernelSpy::KernelSpy() : saved_(kernel()) {
  current = this;
  KernelApi& api = kernel();
  api.createFileMapping = &createFileMapping;
  api.mapViewOfFile = &mapViewOfFile;
  api.unmapViewOfFile = &unmapViewOfFile;
  api.virtualQuery = &virtualQuery;
  api.createMutex = &createMutex;
  api.openMutex = &openMutex;
  api.releaseMutex = &releaseMutex;
  api.createEvent = &createEvent;
  api.openEvent = &openEvent;
  api.setEvent = &setEvent;
  api.resetEvent = &resetEvent;
  api.waitForSingleObject = &waitForSingleObject;
  api.waitForMultipleObjects = &waitForMultipleObjects;
  api.signalObjectAndWait = &signalObjectAndWait;
  api.closeHandle = &closeHandle;
  api.beginThread = &beginThread;
  api.getModuleHandleEx = &getModuleHandleEx;
  api.freeLibrary = &freeLibrary;
  api.freeLibraryAndExitThread = &freeLibraryAndExitThread;
  api.uuidCreate = &uuidCreate;
  api.uuidToString = &uuidToString;
  api.queryObject = &queryObject;
}

KernelSpy::~KernelSpy() {
  kernel() = saved_;
  current = nullptr;
}

void KernelSpy::failCall(Call call, int nth, DWORD error) {
  std::lock_guard<std::mutex> hold(lock_);
  pending_[size_t(call)] = Pending{nth, error ? error : usualError(call)};
}

void KernelSpy::timeOutWaitsOn(HANDLE handle) {
  std::lock_guard<std::mutex> hold(lock_);
  timedOut_ = handle;
}

void KernelSpy::aroundRelease(std::function<void()> before, std::function<void()> after) {
  std::lock_guard<std::mutex> hold(lock_);
  aroundThread_ = GetCurrentThreadId();
  before_ = std::move(before);
  after_ = std::move(after);
}

int KernelSpy::calls(Call call) const {
  std::lock_guard<std::mutex> hold(lock_);
  return calls_[size_t(call)];
}

size_t KernelSpy::openObjects() const {
  std::lock_guard<std::mutex> hold(lock_);
  return handles_.size() + views_.size();
}

int KernelSpy::libraryHolds() const {
  std::lock_guard<std::mutex> hold(lock_);
  return libraryHolds_;
}

KernelSpy::ThreadStart KernelSpy::lastThreadStart() const {
  std::lock_guard<std::mutex> hold(lock_);
  return lastThreadStart_;
}

bool KernelSpy::fails(Call call, DWORD& error) {
  std::lock_guard<std::mutex> hold(current->lock_);
  ++current->calls_[size_t(call)];
  Pending& p = current->pending_[size_t(call)];
  if (p.countdown == 0 || --p.countdown != 0) return false;
  error = p.error;
  return true;
}

HANDLE KernelSpy::track(HANDLE h) {
  if (h) {
    std::lock_guard<std::mutex> hold(current->lock_);
    current->handles_.insert(h);
  }
  return h;
}

HANDLE WINAPI KernelSpy::createFileMapping(HANDLE f, LPSECURITY_ATTRIBUTES a, DWORD p, DWORD hi, DWORD lo,
                                           LPCSTR n) {
  DWORD error;
  if (fails(Call::CreateFileMapping, error)) return SetLastError(error), nullptr;
  HANDLE h = CreateFileMappingA(f, a, p, hi, lo, n);
  DWORD last = GetLastError();
  track(h);
  SetLastError(last);  // ERROR_ALREADY_EXISTS must survive the bookkeeping
  return h;
}

LPVOID WINAPI KernelSpy::mapViewOfFile(HANDLE m, DWORD access, DWORD hi, DWORD lo, SIZE_T size) {
  DWORD error;
  if (fails(Call::MapViewOfFile, error)) return SetLastError(error), nullptr;
  void* view = MapViewOfFile(m, access, hi, lo, size);
  if (view) {
    std::lock_guard<std::mutex> hold(current->lock_);
    current->views_.insert(view);
  }
  return view;
}

BOOL WINAPI KernelSpy::unmapViewOfFile(LPCVOID view) {
  DWORD error;
  if (fails(Call::UnmapViewOfFile, error)) return SetLastError(error), FALSE;  // stays mapped
  {
    std::lock_guard<std::mutex> hold(current->lock_);
    current->views_.erase(const_cast<void*>(view));
  }
  return UnmapViewOfFile(view);
}

SIZE_T WINAPI KernelSpy::virtualQuery(LPCVOID address, PMEMORY_BASIC_INFORMATION info, SIZE_T size) {
  DWORD error;
  if (fails(Call::VirtualQuery, error)) return SetLastError(error), 0;
  return VirtualQuery(address, info, size);
}

HANDLE WINAPI KernelSpy::createMutex(LPSECURITY_ATTRIBUTES a, BOOL owner, LPCSTR n) {
  DWORD error;
  if (fails(Call::CreateMutex, error)) return SetLastError(error), nullptr;
  HANDLE h = CreateMutexA(a, owner, n);
  DWORD last = GetLastError();
  track(h);
  SetLastError(last);  // ERROR_ALREADY_EXISTS must survive the bookkeeping
  return h;
}

HANDLE WINAPI KernelSpy::openMutex(DWORD access, BOOL inherit, LPCSTR n) {
  DWORD error;
  if (fails(Call::OpenMutex, error)) return SetLastError(error), nullptr;
  HANDLE h = OpenMutexA(access, inherit, n);
  DWORD last = GetLastError();
  track(h);
  SetLastError(last);
  return h;
}

BOOL WINAPI KernelSpy::releaseMutex(HANDLE h) {
  DWORD error;
  if (fails(Call::ReleaseMutex, error)) return SetLastError(error), FALSE;
  std::function<void()> before, after;
  {
    std::lock_guard<std::mutex> hold(current->lock_);
    if (current->aroundThread_ == GetCurrentThreadId()) {
      current->aroundThread_ = 0;
      before = std::move(current->before_);
      after = std::move(current->after_);
    }
  }
  if (before) before();
  const BOOL released = ReleaseMutex(h);
  const DWORD last = GetLastError();
  if (after) after();
  SetLastError(last);
  return released;
}

HANDLE WINAPI KernelSpy::createEvent(LPSECURITY_ATTRIBUTES a, BOOL manual, BOOL initial, LPCSTR n) {
  DWORD error;
  if (fails(Call::CreateEvent, error)) return SetLastError(error), nullptr;
  HANDLE h = CreateEventA(a, manual, initial, n);
  DWORD last = GetLastError();
  track(h);
  SetLastError(last);
  return h;
}

HANDLE WINAPI KernelSpy::openEvent(DWORD access, BOOL inherit, LPCSTR n) {
  DWORD error;
  if (fails(Call::OpenEvent, error)) return SetLastError(error), nullptr;
  HANDLE h = OpenEventA(access, inherit, n);
  DWORD last = GetLastError();
  track(h);
  SetLastError(last);
  return h;
}

BOOL WINAPI KernelSpy::setEvent(HANDLE h) {
  DWORD error;
  if (fails(Call::SetEvent, error)) return SetLastError(error), FALSE;
  return SetEvent(h);
}

BOOL WINAPI KernelSpy::resetEvent(HANDLE h) {
  DWORD error;
  if (fails(Call::ResetEvent, error)) return SetLastError(error), FALSE;
  return ResetEvent(h);
}

DWORD WINAPI KernelSpy::waitForSingleObject(HANDLE h, DWORD ms) {
  DWORD error;
  if (fails(Call::WaitForSingleObject, error)) return SetLastError(error), WAIT_FAILED;
  {
    std::lock_guard<std::mutex> hold(current->lock_);
    if (ms > 0 && h && h == current->timedOut_) return WAIT_TIMEOUT;
  }
  return WaitForSingleObject(h, ms);
}

DWORD WINAPI KernelSpy::waitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL all, DWORD ms) {
  DWORD error;
  if (fails(Call::WaitForMultipleObjects, error)) return SetLastError(error), WAIT_FAILED;
  return WaitForMultipleObjects(count, handles, all, ms);
}

DWORD WINAPI KernelSpy::signalObjectAndWait(HANDLE signal, HANDLE wait, DWORD ms, BOOL alertable) {
  DWORD error;
  if (fails(Call::SignalObjectAndWait, error)) return SetLastError(error), WAIT_FAILED;
  return SignalObjectAndWait(signal, wait, ms, alertable);
}

BOOL WINAPI KernelSpy::closeHandle(HANDLE h) {
  DWORD error;
  if (fails(Call::CloseHandle, error)) return SetLastError(error), FALSE;  // stays open
  {
    std::lock_guard<std::mutex> hold(current->lock_);
    current->handles_.erase(h);
  }
  return CloseHandle(h);
}

uintptr_t __cdecl KernelSpy::beginThread(void* security, unsigned stack, unsigned(__stdcall* start)(void*),
                                        void* argument, unsigned flags, unsigned* id) {
  DWORD error;
  {
    std::lock_guard<std::mutex> hold(current->lock_);
    current->lastThreadStart_ = {stack, flags};
  }
  if (fails(Call::BeginThread, error)) return SetLastError(error), 0;
  uintptr_t thread = _beginthreadex(security, stack, start, argument, flags, id);
  DWORD last = GetLastError();
  track(reinterpret_cast<HANDLE>(thread));
  SetLastError(last);
  return thread;
}

BOOL WINAPI KernelSpy::getModuleHandleEx(DWORD flags, LPCSTR name, HMODULE* module) {
  DWORD error;
  if (fails(Call::GetModuleHandleEx, error)) {
    if (module) *module = nullptr;
    return SetLastError(error), FALSE;
  }
  const BOOL held = GetModuleHandleExA(flags, name, module);
  if (held && !(flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT)) {
    std::lock_guard<std::mutex> hold(current->lock_);
    ++current->libraryHolds_;
  }
  return held;
}

BOOL WINAPI KernelSpy::freeLibrary(HMODULE module) {
  DWORD error;
  if (fails(Call::FreeLibrary, error)) return SetLastError(error), FALSE;  // still held
  {
    std::lock_guard<std::mutex> hold(current->lock_);
    --current->libraryHolds_;
  }
  return FreeLibrary(module);
}

void WINAPI KernelSpy::freeLibraryAndExitThread(HMODULE module, DWORD code) {
  DWORD error;
  fails(Call::FreeLibraryAndExitThread, error);  // counted; it cannot fail
  {
    std::lock_guard<std::mutex> hold(current->lock_);
    --current->libraryHolds_;
  }
  FreeLibraryAndExitThread(module, code);
}

RPC_STATUS RPC_ENTRY KernelSpy::uuidCreate(UUID* uuid) {
  DWORD error;
  if (fails(Call::UuidCreate, error)) return RPC_STATUS(error);
  return UuidCreate(uuid);
}

RPC_STATUS RPC_ENTRY KernelSpy::uuidToString(UUID* uuid, RPC_CSTR* text) {
  DWORD error;
  if (fails(Call::UuidToString, error)) return RPC_STATUS(error);
  return UuidToStringA(uuid, text);
}

NTSTATUS NTAPI KernelSpy::queryObject(HANDLE h, OBJECT_INFORMATION_CLASS kind, PVOID info, ULONG size,
                                      PULONG needed) {
  DWORD error;
  if (fails(Call::QueryObject, error)) return NTSTATUS(error);
  return NtQueryObject(h, kind, info, size, needed);
}

}  // namespace tovask::ipc::testing
