/*
 * Converts text between Windows-1251 and UTF-8 and turns outside text, numbers and dates into
 * forms for output lines, CSV and JSON. Both conversions read one table, filled on first use and
 * only read afterwards; the other functions share no state, so calls may come in any order.
 * Trouble is reported in the returned value: an empty optional for text that cannot be converted,
 * "null" for a number that is not finite.
 */
#include "gateway/text.h"

#include <windows.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tovask::gateway {
namespace {

// Windows-1251 from 0x80: the UTF-16 of each byte, by the system's table of the code page.
struct Cp1251Table {
  wchar_t wide[128];
  Cp1251Table() {
    for (int b = 0x80; b < 0x100; ++b) {
      const char byte = static_cast<char>(b);
      wchar_t w = 0;
      // A byte without a mapping becomes U+FFFD, which the search in cp1251() skips, so no such
      // byte is ever produced from UTF-8.
      if (MultiByteToWideChar(1251, 0, &byte, 1, &w, 1) != 1 || w == 0) w = 0xFFFD;
      wide[b - 0x80] = w;
    }
  }
};

const Cp1251Table& table() {
  static const Cp1251Table t;
  return t;
}

// There is no four-byte form because callers pass one UTF-16 unit, at most 0xFFFF. U+0421 gives
// 0xC0 | 0x10 = D0, then 0x80 | 0x21 = A1.
void appendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string utf8(std::string_view cp1251) {
  std::string out;
  out.reserve(cp1251.size());
  const Cp1251Table& t = table();
  // The loop variable is unsigned so that bytes from 0x80 up stay positive and index the table at
  // 0..127.
  for (unsigned char b : cp1251) {
    if (b < 0x80) out += static_cast<char>(b);
    else appendUtf8(out, t.wide[b - 0x80]);
  }
  return out;
}

std::optional<std::string> cp1251(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  const Cp1251Table& t = table();
  for (size_t i = 0; i < utf8.size();) {
    const unsigned char b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    // Two or three bytes: every character of Windows-1251 lies below U+10000.
    uint32_t c = 0;
    size_t length = 0;
    if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F;
      length = 2;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F;
      length = 3;
    } else {
      return std::nullopt;
    }
    // Checked before the continuation bytes are read, since a sequence cut short would lead past
    // the end of the view.
    if (i + length > utf8.size()) return std::nullopt;
    for (size_t k = 1; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(utf8[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      c = c << 6 | (next & 0x3F);
    }
    // E0 90 A1 decodes to 0x421 just as D0 A1 does; without this test the longer spelling would be
    // accepted too.
    if ((length == 2 && c < 0x80) || (length == 3 && c < 0x800)) return std::nullopt;  // overlong
    int found = -1;
    for (int k = 0; k < 128; ++k)
      if (t.wide[k] == c && c != 0xFFFD) {
        found = k;
        break;
      }
    if (found < 0) return std::nullopt;
    out += static_cast<char>(0x80 + found);
    i += length;
  }
  return out;
}

std::string printable(std::string_view text, size_t limit) {
  std::string out;
  // The limit counts input bytes; with escapes the result can be four times as long, plus the
  // dots.
  const size_t n = std::min(text.size(), limit);
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The backslash is escaped as well, so a \x in the result always comes from an escape and not
    // from the text.
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  if (text.size() > limit) out += "...";
  return out;
}

std::string csvField(std::string_view text) {
  const bool formula = !text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@');
  // A number is no formula, though it may begin with a minus.
  bool numeric = false;
  if (formula && text.size() > 1) {
    char* end = nullptr;
    // strtod needs a terminated string, which a view does not promise.
    const std::string copy(text);
    std::strtod(copy.c_str(), &end);
    // "-3.5" is read to its end and stays plain; "-1+1" stops at the plus and counts as a formula.
    // A leading plus is never excused, so "+5" gets the apostrophe.
    numeric = end && *end == '\0' && text[0] == '-';
  }
  const bool quote = text.find_first_of(",\"\r\n") != std::string_view::npos || (formula && !numeric);
  if (!quote) return std::string(text);
  std::string out = "\"";
  if (formula && !numeric) out += '\'';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string number(double value) {
  if (!std::isfinite(value)) return "null";
  // The shortest text that reads back as the same double (fixed or exponent, the shorter).
  char buffer[32];
  // to_chars ignores the locale and writes no terminator, so the string is built from the range up
  // to end.
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return error == std::errc() ? std::string(buffer, end) : "null";
}

std::string dateTime(const client::DateTime& t) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04ld-%02ld-%02ld %02ld:%02ld:%02ld.%03ld", long(t.year), long(t.month),
                long(t.day), long(t.hour), long(t.minute), long(t.second), long(t.millisecond));
  return buffer;
}

bool equalConstantTime(std::string_view a, std::string_view b) {
  // Every byte of the longer text is looked at, whatever the first difference.
  const size_t n = std::max(a.size(), b.size());
  // The lengths must count separately: a missing byte is compared as 0, so "ab" and "ab" plus a
  // NUL would otherwise be equal.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

}  // namespace tovask::gateway
