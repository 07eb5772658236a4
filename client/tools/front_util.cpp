#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "client/tools/front.h"

namespace tovask::front {
namespace {

std::vector<Command>& table() {
  static std::vector<Command> commands;
  return commands;
}

std::string convert(const std::string& text, UINT from, UINT to) {
  if (text.empty()) return {};
  const int wide = MultiByteToWideChar(from, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (wide <= 0) return text;
  std::wstring w(static_cast<size_t>(wide), L'\0');
  MultiByteToWideChar(from, 0, text.data(), static_cast<int>(text.size()), w.data(), wide);
  const int narrow = WideCharToMultiByte(to, 0, w.data(), wide, nullptr, 0, nullptr, nullptr);
  if (narrow <= 0) return text;
  std::string out(static_cast<size_t>(narrow), '\0');
  WideCharToMultiByte(to, 0, w.data(), wide, out.data(), narrow, nullptr, nullptr);
  return out;
}

}  // namespace

Commands::Commands(std::initializer_list<Command> commands) {
  table().insert(table().end(), commands.begin(), commands.end());
}

const std::vector<Command>& commands() { return table(); }

void line(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string utf8(const std::string& cp1251) { return convert(cp1251, 1251, CP_UTF8); }
std::string cp1251(const std::string& utf8) { return convert(utf8, CP_UTF8, 1251); }

long long integer(const std::string& text, const char* what) {
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 0);  // decimal, or 0x hex
  if (text.empty() || *end != '\0') throw UsageError{std::string("bad ") + what + ": " + text};
  return v;
}

double seconds(const std::string& text) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || v < 0) throw UsageError{"bad seconds: " + text};
  return v;
}

std::string hex(const std::vector<uint8_t>& bytes, size_t limit) {
  std::string out;
  char b[4];
  for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
    std::snprintf(b, sizeof b, i ? " %02x" : "%02x", bytes[i]);
    out += b;
  }
  return out;
}

}  // namespace tovask::front
