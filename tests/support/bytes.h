// Little-endian bytes as a front-end writes them, and readers of the bytes the agent
// wrote: shared by the end-to-end tests and the fuzzers.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tovask::test {

// A request built field by field: 32- and 64-bit numbers, texts (length, then bytes)
// and raw bytes.
class Bytes {
 public:
  Bytes& int32(int32_t v) { return append(&v, 4); }
  Bytes& int64(int64_t v) { return append(&v, 8); }
  Bytes& string(const std::string& s) {
    int32(int32_t(s.size()));
    return raw(s);
  }
  Bytes& raw(const std::string& s) { return append(s.data(), s.size()); }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  std::vector<uint8_t>& bytes() { return bytes_; }
  size_t size() const { return bytes_.size(); }
  std::vector<uint8_t> take() const { return bytes_; }
  operator std::vector<uint8_t>() const { return bytes_; }

 private:
  Bytes& append(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + size);
    return *this;
  }
  std::vector<uint8_t> bytes_;
};

// The value whose bytes begin at `p` (which need not be aligned).
template <class T>
T load(const uint8_t* p) {
  T value;
  std::memcpy(&value, p, sizeof(T));
  return value;
}

// The value at `offset` of `bytes`, or zero when it does not fit.
template <class T>
T at(const std::vector<uint8_t>& bytes, size_t offset) {
  T value{};
  if (offset + sizeof(T) <= bytes.size()) std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

}  // namespace tovask::test
