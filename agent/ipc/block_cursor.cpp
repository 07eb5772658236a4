/*
 * Writes and reads length-prefixed strings at the cursor. Each direction checks the room left
 * before it touches the text and then moves the position past it.
 */
#include "ipc/block_cursor.h"

namespace tovask::ipc {

bool BlockCursor::writeString(const char* text, bool cut) {
  size_t length = std::strlen(text);
  if (room() < 4) return false;
  // The check above keeps room() - 4 from wrapping. With 10 bytes left, an 8-byte text is refused
  // or, with cut, stored as its first 6.
  if (length > room() - 4) {
    if (!cut) return false;
    length = room() - 4;
  }
  put(static_cast<int32_t>(length));
  std::memcpy(block_.data + position_, text, length);
  position_ += static_cast<uint32_t>(length);
  return true;
}

void BlockCursor::putString(const char* text) {
  if (!writeString(text, false)) fail(texts::kBufferTooSmall);
}

bool BlockCursor::tryPutString(const char* text) { return writeString(text, false); }

void BlockCursor::putStringCut(const char* text) { writeString(text, true); }

std::string BlockCursor::getString() {
  ByteSpan text = getStringSpan();
  return std::string(reinterpret_cast<const char*>(text.data), text.size);
}

ByteSpan BlockCursor::getStringSpan() {
  int32_t length = getInt32();
  // The 4 length bytes are already consumed here, even for an empty text.
  if (length <= 0) return {block_.data + position_, 0};
  if (static_cast<uint32_t>(length) > room()) fail(texts::kMalformedRequest);
  ByteSpan text{block_.data + position_, static_cast<uint32_t>(length)};
  position_ += static_cast<uint32_t>(length);
  return text;
}

}  // namespace tovask::ipc
