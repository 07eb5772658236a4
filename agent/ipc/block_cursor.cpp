#include "ipc/block_cursor.h"

namespace tovask::ipc {

void BlockCursor::putString(const char* text) {
  size_t length = std::strlen(text);
  if (room() < 4 || length > room() - 4) fail(texts::kBufferTooSmall);
  put(static_cast<int32_t>(length));
  std::memcpy(block_.data + position_, text, length);
  position_ += static_cast<uint32_t>(length);
}

bool BlockCursor::tryPutString(const char* text) {
  size_t length = std::strlen(text);
  if (room() < 4 || length > room() - 4) return false;
  put(static_cast<int32_t>(length));
  std::memcpy(block_.data + position_, text, length);
  position_ += static_cast<uint32_t>(length);
  return true;
}

void BlockCursor::putStringCut(const char* text) {
  if (room() < 4) return;
  size_t length = std::strlen(text);
  if (length > room() - 4) length = room() - 4;
  put(static_cast<int32_t>(length));
  std::memcpy(block_.data + position_, text, length);
  position_ += static_cast<uint32_t>(length);
}

std::string BlockCursor::getString() {
  int32_t length = getInt32();
  if (length <= 0) return {};
  if (static_cast<uint32_t>(length) > room()) fail(texts::kMalformedRequest);
  std::string text(reinterpret_cast<const char*>(block_.data + position_), static_cast<size_t>(length));
  position_ += static_cast<uint32_t>(length);
  return text;
}

}  // namespace tovask::ipc
