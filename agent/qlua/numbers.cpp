#include "qlua/numbers.h"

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
  const double magnitude = double(digits) / kPowersOfTen[fraction > 0 ? fraction : 0];
  value = negative ? -magnitude : magnitude;
  return true;
}

double toNumber(lua_State* L, int index) {
  if (lua_type(L, index) == LUA_TSTRING) {
    size_t length = 0;
    const char* text = lua_tolstring(L, index, &length);  // a text already: no conversion, no lock
    double value = 0;
    if (plainDecimal(text, length, value)) return value;
  }
  return lua_tonumber(L, index);
}

int32_t toInteger32(lua_State* L, int index) {
  if (lua_type(L, index) == LUA_TSTRING) {
    size_t length = 0;
    const char* text = lua_tolstring(L, index, &length);
    double value = 0;
    // Only a whole number within 32 bits: the interpreter's own rounding of a fraction,
    // and of a number beyond, is left to it.
    if (plainDecimal(text, length, value) && value >= -2147483648.0 && value < 2147483648.0) {
      const auto whole = static_cast<int32_t>(value);
      if (double(whole) == value) return whole;
    }
  }
  return static_cast<int32_t>(lua_tointeger(L, index));
}

}  // namespace tovask::qlua
