#include "qlua/numbers.h"

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace tovask::qlua {
namespace {

constexpr int kMaxDigits = 15;  // 10^15 < 2^53: every such digit string is exact

constexpr double kPowersOfTen[kMaxDigits + 1] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

}  // namespace

bool plainDecimal(const char* text, size_t length, double& value) {
  size_t i = 0;
  bool negative = false;
  if (i < length && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  uint64_t digits = 0;
  int count = 0;
  int fraction = -1;  // digits after the point; -1 before the point
  for (; i < length; ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      if (++count > kMaxDigits) return false;
      digits = digits * 10 + uint64_t(c - '0');
      if (fraction >= 0) ++fraction;
    } else if (c == '.' && fraction < 0) {
      fraction = 0;
    } else {
      return false;
    }
  }
  if (count == 0) return false;
  // Lua 5.3 and 5.4 read a text without a point as an integer first: "-0" is the
  // integer 0, whose number is +0, where strtod (and Lua 5.1) gives -0.
  if (kIntegerSubtype && fraction < 0 && digits == 0) negative = false;
  const double magnitude = double(digits) / kPowersOfTen[fraction > 0 ? fraction : 0];
  value = negative ? -magnitude : magnitude;
  return true;
}

#if LUA_VERSION_NUM >= 504
namespace {

// Where a text's bytes lie from the address that lua_topointer gives for the text (its
// string object, which Lua never moves and keeps while the text is on a stack); -1
// until learnTextLayout has found it. Written once at loading, before any callback
// or worker reads it.
std::atomic<std::ptrdiff_t> textOffset{-1};

// The place of the bytes of one text pushed here, or -1 where lua_tolstring does not
// give them there. The text is popped.
std::ptrdiff_t offsetOf(lua_State* L, const char* text, size_t length) {
  lua_pushlstring(L, text, length);
  size_t got = 0;
  const char* bytes = lua_tolstring(L, -1, &got);
  const char* object = static_cast<const char*>(lua_topointer(L, -1));
  const bool same = bytes && object && got == length && lua_rawlen(L, -1) == length &&
                    std::memcmp(bytes, text, length) == 0 && bytes > object && bytes - object <= 64;
  const std::ptrdiff_t offset = same ? bytes - object : -1;
  lua_pop(L, 1);
  return offset;
}

// learnTextLayout's work under protection: answers the offset, or -1.
int learnLayout(lua_State* L) {
  // Short texts (interned) and long ones are kept apart by the interpreter: both must
  // agree, an empty text and one with a zero byte among them.
  static const char kLong[] = "a text longer than any that the interpreter interns, with a \0 byte";
  const std::ptrdiff_t offset = offsetOf(L, "price", 5);
  const bool one = offset >= 0 && offsetOf(L, "", 0) == offset && offsetOf(L, kLong, sizeof kLong - 1) == offset &&
                   offsetOf(L, kLong, 50) == offset;
  lua_pushinteger(L, one ? lua_Integer(offset) : -1);
  return 1;
}

}  // namespace

bool learnTextLayout(lua_State* L) {
  if (textOffset.load(std::memory_order_acquire) >= 0) return true;
  // Under protection of its own: a push that finds no memory raises.
  if (!lua_checkstack(L, 2)) return false;
  lua_pushcfunction(L, learnLayout);  // a light C function: nothing allocated
  std::ptrdiff_t offset = -1;
  if (lua_pcall(L, 0, 1, 0) == 0) offset = std::ptrdiff_t(lua_tointeger(L, -1));
  lua_pop(L, 1);  // the answer, or the error
  if (offset < 0) return false;
  textOffset.store(offset, std::memory_order_release);
  return true;
}

const char* textBytes(lua_State* L, int index, size_t* length) {
  const std::ptrdiff_t offset = textOffset.load(std::memory_order_acquire);
  if (offset >= 0 && lua_type(L, index) == LUA_TSTRING) {
    // lua_type, lua_topointer and lua_rawlen read the stack without the lock.
    if (length) *length = size_t(lua_rawlen(L, index));
    return static_cast<const char*>(lua_topointer(L, index)) + offset;
  }
  return lua_tolstring(L, index, length);
}

#else

bool learnTextLayout(lua_State*) { return false; }

const char* textBytes(lua_State* L, int index, size_t* length) { return lua_tolstring(L, index, length); }

#endif

double toNumber(lua_State* L, int index) {
  if (lua_type(L, index) == LUA_TSTRING) {
    size_t length = 0;
    const char* text = textBytes(L, index, &length);  // a text already: no conversion
    double value = 0;
    if (plainDecimal(text, length, value)) return value;
  }
  return lua_tonumber(L, index);
}

int64_t toInteger(lua_State* L, int index) {
#if LUA_VERSION_NUM >= 503
  int isInteger = 0;
  const lua_Integer whole = lua_tointegerx(L, index, &isInteger);
  if (isInteger) return whole;
  // A float with a fraction (or a text of one), or beyond the integers: cut toward zero
  // as the 64-bit Lua 5.1 does; beyond the 64-bit range (and NaN) there is no integer.
  int isNumber = 0;
  const lua_Number value = lua_tonumberx(L, index, &isNumber);
  if (!isNumber || !(value >= -9223372036854775808.0 && value < 9223372036854775808.0)) return 0;
  return static_cast<int64_t>(value);
#else
  return static_cast<int64_t>(lua_tointeger(L, index));
#endif
}

int64_t toInt64(lua_State* L, int index) {
#if LUA_VERSION_NUM >= 503
  return toInteger(L, index);  // the integer where there is one, else the number cut
#else
  const lua_Number value = lua_tonumber(L, index);
  if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0)) return 0;
  return static_cast<int64_t>(value);
#endif
}

namespace {

// A text of an optional sign and 1 to 9 digits, the terminal's quantities and depths,
// read straight as an integer: what plainDecimal and the cast below give for it.
bool plainInteger(const char* text, size_t length, int32_t& value) {
  size_t i = 0;
  bool negative = false;
  if (i < length && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  if (i == length || length - i > 9) return false;
  int32_t digits = 0;
  for (; i < length; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    digits = digits * 10 + (c - '0');
  }
  value = negative ? -digits : digits;
  return true;
}

}  // namespace

int32_t toInteger32(lua_State* L, int index) {
#if LUA_VERSION_NUM >= 503
  // A number or a text that is an integer: the interpreter reads an integer text with a
  // loop of its own (no strtod) and without its lock, where lua_tolstring of Lua 5.4
  // takes the lock even for a text.
  int isInteger = 0;
  const lua_Integer whole = lua_tointegerx(L, index, &isInteger);
  if (isInteger) return static_cast<int32_t>(whole);
#endif
  if (lua_type(L, index) == LUA_TSTRING) {
    size_t length = 0;
    const char* text = textBytes(L, index, &length);
    int32_t whole = 0;
    if (plainInteger(text, length, whole)) return whole;
    double value = 0;
    // Only a whole number within 32 bits: the interpreter's own rounding of a fraction,
    // and of a number beyond, is left to it.
    if (plainDecimal(text, length, value) && value >= -2147483648.0 && value < 2147483648.0) {
      const auto whole = static_cast<int32_t>(value);
      if (double(whole) == value) return whole;
    }
  }
  return static_cast<int32_t>(toInteger(L, index));
}

size_t numberText(lua_State* L, int index, char (&out)[kNumberTextSize]) {
  out[0] = 0;
  if (lua_type(L, index) != LUA_TNUMBER) return 0;
#if LUA_VERSION_NUM >= 503
  if (lua_isinteger(L, index)) {
    // The decimal digits, as lua_tolstring writes an integer.
    const lua_Integer value = lua_tointeger(L, index);
    unsigned long long magnitude = value < 0 ? 0ull - static_cast<unsigned long long>(value)
                                             : static_cast<unsigned long long>(value);
    char digits[24];
    size_t n = 0;
    do {
      digits[n++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude);
    size_t length = 0;
    if (value < 0) out[length++] = '-';
    while (n) out[length++] = digits[--n];
    out[length] = 0;
    return length;
  }
#endif
  // LUA_NUMBER_FMT of Lua 5.1, which lua_tolstring of 5.1 uses; 5.3 and 5.4 add ".0"
  // to a whole float's text after it.
  const int length = std::snprintf(out, kNumberTextSize, "%.14g", static_cast<double>(lua_tonumber(L, index)));
  return length > 0 ? static_cast<size_t>(length) : 0;
}

const char* toText(lua_State* L, int index, size_t* length) {
#if LUA_VERSION_NUM >= 503
  if (lua_type(L, index) == LUA_TNUMBER && !lua_isinteger(L, index)) {
    char text[kNumberTextSize];  // no destructor: the push may raise
    const size_t n = numberText(L, index, text);
    const int at = lua_absindex(L, index);
    lua_pushlstring(L, text, n);
    lua_replace(L, at);  // the number's place holds its text, as in Lua 5.1
  }
#endif
  return textBytes(L, index, length);
}

}  // namespace tovask::qlua
