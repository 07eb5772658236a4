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
  if (kernel().uuidCreate(&uuid) != RPC_S_OK || kernel().uuidToString(&uuid, &text) != RPC_S_OK || !text)
    fail("UUID generate error");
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
  if (!mapping_) fail("CreateFileMapping error");
  view_ = MappedView(kernel().mapViewOfFile(mapping_.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
  if (!view_) fail("MapViewOfFile error");
  // A mapping that existed before may be smaller than asked for: never use more than
  // the view holds.
  MEMORY_BASIC_INFORMATION region;
  if (kernel().virtualQuery(view_.get(), &region, sizeof(region)) != sizeof(region) ||
      region.RegionSize < static_cast<SIZE_T>(size))
    fail("MapViewOfFile error");
  cursor = BlockCursor(bytes());
}

LckMemory::LckMemory(const char* mappingName, const char* mutexName, int32_t size)
    : ShMemory(mappingName, size) {
  HANDLE handle = kernel().createMutex(nullptr, TRUE, mutexName);
  if (!handle) fail("CreateMutex error");
  bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
  mutex_ = Mutex(handle);
  if (existed) {
    mutex_ = Mutex();
    fail("Mutex already exist");
  }
}

EventPair::EventPair() : requestName_(makeUuidName()), replyName_(makeUuidName()) {
  request_ = Event(kernel().createEvent(nullptr, FALSE, FALSE, requestName_.c_str()));
  if (!request_) fail("CreateEvent (request) error");
  reply_ = Event(kernel().createEvent(nullptr, FALSE, FALSE, replyName_.c_str()));
  if (!reply_) fail("CreateEvent (reply) error");
}

}  // namespace tovask::ipc
