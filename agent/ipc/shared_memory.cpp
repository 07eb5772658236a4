#include "ipc/shared_memory.h"

#include <rpc.h>

namespace tovask::ipc {

KernelApi& kernel() {
  static KernelApi api;
  return api;
}

UuidName makeUuidName() {
  UUID uuid;
  RPC_CSTR text = nullptr;
  RPC_STATUS status = kernel().uuidCreate(&uuid);
  if (status != RPC_S_OK) failCode("UUID generate error", "UuidCreate", uint32_t(status), nullptr);
  status = kernel().uuidToString(&uuid, &text);
  if (status != RPC_S_OK || !text) failCode("UUID generate error", "UuidToStringA", uint32_t(status), nullptr);
  UuidName name;
  size_t i = 0;
  for (; i < sizeof(name.text) - 1 && text[i]; ++i) {
    char c = static_cast<char>(text[i]);
    name.text[i] = (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  name.text[i] = 0;
  RpcStringFreeA(&text);
  return name;
}

ShMemory::ShMemory(const char* name, int32_t size) : size_(size) {
  if (size <= 0) fail("CreateFileMapping error");
  mapping_.reset(kernel().createFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                            static_cast<DWORD>(size), name));
  if (!mapping_) failCall("CreateFileMapping error", "CreateFileMappingA", name);
  ownMapping_.adopt(mapping_.get(), "CreateFileMapping error", name);
  view_ = MappedView(kernel().mapViewOfFile(mapping_.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
  if (!view_) failCall("MapViewOfFile error", "MapViewOfFile", name);
  // A mapping that existed before may be smaller than asked for: never use more than
  // the view holds.
  MEMORY_BASIC_INFORMATION region;
  if (kernel().virtualQuery(view_.get(), &region, sizeof(region)) != sizeof(region))
    failCall("MapViewOfFile error", "VirtualQuery", name);
  // Only a mapping that existed already can be smaller.
  if (region.RegionSize < static_cast<SIZE_T>(size))
    failCode("MapViewOfFile error", "CreateFileMappingA", ERROR_ALREADY_EXISTS, name);
  cursor = BlockCursor(bytes());
}

LckMemory::LckMemory(const char* mappingName, const char* mutexName, int32_t size)
    : ShMemory(mappingName, size) {
  HANDLE handle = kernel().createMutex(nullptr, TRUE, mutexName);
  if (!handle) failCall("CreateMutex error", "CreateMutexA", mutexName);
  bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
  mutex_ = Mutex(handle);
  if (existed) {
    mutex_ = Mutex();  // not owned: an existing mutex ignores the initial owner
    failCode("Mutex already exist", "CreateMutexA", ERROR_ALREADY_EXISTS, mutexName);
  }
  try {
    ownMutex_.adopt(mutex_.get(), "CreateMutex error", mutexName);
  } catch (...) {
    mutex_.release();  // closed free rather than abandoned
    throw;
  }
}

EventPair::EventPair() : requestName_(makeUuidName()), replyName_(makeUuidName()) {
  request_ = Event(kernel().createEvent(nullptr, FALSE, FALSE, requestName_.c_str()));
  if (!request_) failCall("CreateEvent (request) error", "CreateEventA", requestName_.c_str());
  ownRequest_.adopt(request_.get(), "CreateEvent (request) error", requestName_.c_str());
  reply_ = Event(kernel().createEvent(nullptr, FALSE, FALSE, replyName_.c_str()));
  if (!reply_) failCall("CreateEvent (reply) error", "CreateEventA", replyName_.c_str());
  ownReply_.adopt(reply_.get(), "CreateEvent (reply) error", replyName_.c_str());
}

}  // namespace tovask::ipc
