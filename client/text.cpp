#include "client/text.h"

#include <io.h>

#include <algorithm>
#include <vector>

namespace tovask::client {
namespace {

// Windows-1251 0x80..0xBF as UTF-16; 0xC0..0xFF are А..я, U+0410..U+044F in order.
constexpr wchar_t kHigh[64] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  // 0x80
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  // 0x88
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 0x90
    0x0098, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  // 0x98
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  // 0xA0
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  // 0xA8
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  // 0xB0
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  // 0xB8
};

// The UTF-8 bytes of each byte of Windows-1251, made once.
struct Utf8Table {
  char bytes[256][3];
  unsigned char length[256];

  Utf8Table() {
    for (int b = 0; b < 256; ++b) {
      const unsigned c = b < 0x80 ? unsigned(b) : b < 0xC0 ? unsigned(kHigh[b - 0x80]) : 0x0410u + unsigned(b - 0xC0);
      char* out = bytes[b];
      if (c < 0x80) {
        out[0] = char(c);
        length[b] = 1;
      } else if (c < 0x800) {
        out[0] = char(0xC0 | (c >> 6));
        out[1] = char(0x80 | (c & 0x3F));
        length[b] = 2;
      } else {
        out[0] = char(0xE0 | (c >> 12));
        out[1] = char(0x80 | ((c >> 6) & 0x3F));
        out[2] = char(0x80 | (c & 0x3F));
        length[b] = 3;
      }
    }
  }
};

const Utf8Table& table() {
  static const Utf8Table t;
  return t;
}

// WriteConsoleW is given at most this many UTF-16 units a call: old consoles refuse
// a write larger than their 64 KiB buffer.
constexpr size_t kConsoleChunk = 8192;

}  // namespace

void appendUtf8FromCp1251(std::string& out, std::string_view cp1251) {
  const Utf8Table& t = table();
  for (const char ch : cp1251) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80)
      out += ch;
    else
      out.append(t.bytes[b], t.length[b]);
  }
}

std::string utf8FromCp1251(std::string_view cp1251) {
  std::string out;
  out.reserve(cp1251.size() * 2);
  appendUtf8FromCp1251(out, cp1251);
  return out;
}

TextWriter::TextWriter(FILE* stream) : stream_(stream) {
  const intptr_t os = _get_osfhandle(_fileno(stream));
  const auto handle = reinterpret_cast<HANDLE>(os);
  DWORD mode = 0;
  if (os != -1 && handle && GetConsoleMode(handle, &mode)) console_ = handle;
}

bool TextWriter::write(std::string_view utf8) {
  if (!console_) {
    const bool whole = std::fwrite(utf8.data(), 1, utf8.size(), stream_) == utf8.size();
    return std::fflush(stream_) == 0 && whole;
  }
  std::fflush(stream_);  // what the C stream holds comes first
  if (utf8.empty()) return true;
  const int units = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
  if (units <= 0) return false;
  std::vector<wchar_t> wide(static_cast<size_t>(units));
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), wide.data(), units);
  for (size_t at = 0; at < wide.size();) {
    size_t n = std::min(kConsoleChunk, wide.size() - at);
    // Never between the two halves of a surrogate pair.
    if (at + n < wide.size() && wide[at + n - 1] >= 0xD800 && wide[at + n - 1] <= 0xDBFF) --n;
    DWORD written = 0;
    if (!WriteConsoleW(console_, wide.data() + at, DWORD(n), &written, nullptr) || written == 0) return false;
    at += written;
  }
  return true;
}

}  // namespace tovask::client
