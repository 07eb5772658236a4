// Reading and writing values in a shared block, never past its end.
//
// Encoding of every shared block: little-endian numbers, no alignment, and shared
// strings of a 32-bit signed length followed by that many bytes, with no terminator.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "report/agent_error.h"
#include "report/texts.h"

namespace tovask::ipc {

// A bounded view of bytes: fixed-size records in a block are written through it.
struct ByteSpan {
  uint8_t* data = nullptr;
  uint32_t size = 0;

  template <class T>
  void store(uint32_t offset, const T& value) const {
    if (offset <= size && sizeof(T) <= size - offset) std::memcpy(data + offset, &value, sizeof(T));
  }
  template <class T>
  T load(uint32_t offset) const {
    T value{};
    if (offset <= size && sizeof(T) <= size - offset) std::memcpy(&value, data + offset, sizeof(T));
    return value;
  }
  ByteSpan sub(uint32_t offset, uint32_t length) const {
    if (offset > size) return {};
    return {data + offset, length <= size - offset ? length : size - offset};
  }
};

// A position in a block. Writers that must fit (replies) fail with "недостаточный
// размер буфера" and write nothing; readers of the front-end's data fail with
// "Неверный формат запроса" and read nothing past the end.
class BlockCursor {
 public:
  BlockCursor() = default;
  explicit BlockCursor(ByteSpan block) : block_(block) {}

  void seek(uint32_t offset) { position_ = offset <= block_.size ? offset : block_.size; }
  uint32_t position() const { return position_; }
  uint32_t room() const { return block_.size - position_; }
  ByteSpan block() const { return block_; }

  template <class T>
  void put(const T& value) {
    if (room() < sizeof(T)) fail(texts::kBufferTooSmall);
    std::memcpy(block_.data + position_, &value, sizeof(T));
    position_ += sizeof(T);
  }
  void putInt32(int32_t value) { put(value); }

  // The whole shared string, or nothing and a failure.
  void putString(const char* text);
  // The whole shared string and true, or false with the cursor where it was.
  bool tryPutString(const char* text);
  // As much of the text as fits, as a shared string; nothing when not even the length
  // fits.
  void putStringCut(const char* text);

  template <class T>
  T get() {
    if (room() < sizeof(T)) fail(texts::kMalformedRequest);
    T value;
    std::memcpy(&value, block_.data + position_, sizeof(T));
    position_ += sizeof(T);
    return value;
  }
  int32_t getInt32() { return get<int32_t>(); }

  // A shared string written by the front-end. A length of 0 or less is the empty
  // text; a length that runs past the block's end is a malformed request.
  std::string getString();
  // The same string as a view of its bytes in the block, copied nowhere: valid while
  // the block is mapped; its bytes are the front-end's and may change meanwhile.
  ByteSpan getStringSpan();

 private:
  // The text as a shared string if it fits (or, with `cut`, as much of it as fits);
  // false when it was not written.
  bool writeString(const char* text, bool cut);

  ByteSpan block_;
  uint32_t position_ = 0;
};

}  // namespace tovask::ipc
