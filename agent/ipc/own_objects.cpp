#include "ipc/own_objects.h"

#include <cstdint>
#include <set>
#include <vector>

#include "report/agent_error.h"
#include "ipc/kernel_api.h"

namespace tovask::ipc {
namespace {

constexpr LONG kStatusInfoLengthMismatch = LONG(0xC0000004);
constexpr LONG kStatusBufferTooSmall = LONG(0xC0000023);
constexpr LONG kStatusBufferOverflow = LONG(0x80000005);
constexpr LONG kStatusNameNotFound = LONG(0xC0000034);
// Kernel names are at most 32767 UTF-16 units.
constexpr ULONG kLargestAnswer = sizeof(OBJECT_NAME_INFORMATION) + 65536;

// Shared holds for lookups, exclusive ones for changes.
SRWLOCK lock = SRWLOCK_INIT;

std::multiset<std::wstring>& names() {
  static std::multiset<std::wstring> entered;  // one entry per live object of the agent
  return entered;
}

struct Exclusive {
  Exclusive() { AcquireSRWLockExclusive(&lock); }
  ~Exclusive() { ReleaseSRWLockExclusive(&lock); }
};

struct Shared {
  Shared() { AcquireSRWLockShared(&lock); }
  ~Shared() { ReleaseSRWLockShared(&lock); }
};

// One query into `buffer`; the name is copied out only when it lies inside the buffer.
LONG query(HANDLE handle, void* buffer, ULONG size, ULONG& needed, std::wstring& name) {
  needed = 0;
  LONG status = kernel().queryObject(handle, ObjectNameInformation, buffer, size, &needed);
  if (status < 0) return status;
  const auto* info = static_cast<const OBJECT_NAME_INFORMATION*>(buffer);
  const auto* begin = static_cast<const uint8_t*>(buffer);
  const auto* text = reinterpret_cast<const uint8_t*>(info->Name.Buffer);
  const size_t bytes = info->Name.Length;
  if (bytes == 0 || !text) return kStatusNameNotFound;
  if (text < begin || text > begin + size || bytes > size_t(begin + size - text)) return kStatusBufferOverflow;
  name.assign(info->Name.Buffer, bytes / sizeof(wchar_t));
  return 0;
}

}  // namespace

LONG kernelName(HANDLE handle, std::wstring& name) {
  name.clear();
  alignas(8) uint8_t local[1024];
  ULONG needed = 0;
  LONG status = query(handle, local, sizeof local, needed, name);
  const bool tooSmall =
      status == kStatusInfoLengthMismatch || status == kStatusBufferTooSmall || status == kStatusBufferOverflow;
  if (!tooSmall || needed <= sizeof local || needed > kLargestAnswer) return status;
  std::vector<uint64_t> large((needed + 7) / 8);
  return query(handle, large.data(), ULONG(large.size() * 8), needed, name);
}

OwnObject::~OwnObject() {
  if (kernelName_.empty()) return;
  Exclusive hold;
  auto at = names().find(kernelName_);
  if (at != names().end()) names().erase(at);
}

void OwnObject::adopt(HANDLE handle, const char* text, const char* name) {
  std::wstring full;
  if (LONG status = kernelName(handle, full)) failCode(text, "NtQueryObject", uint32_t(status), name);
  Exclusive hold;
  names().insert(full);
  kernelName_ = std::move(full);
}

Ownership ownershipOf(HANDLE handle, LONG& status) {
  std::wstring full;
  status = kernelName(handle, full);
  if (status) return Ownership::Unknown;
  Shared hold;
  return names().count(full) ? Ownership::Agent : Ownership::Foreign;
}

size_t ownObjectCount() {
  Shared hold;
  return names().size();
}

}  // namespace tovask::ipc
