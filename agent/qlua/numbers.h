// Numbers of the terminal's values as lua_tonumber and lua_tointeger give them, faster
// for the texts that the terminal writes.
//
// The terminal gives prices and quantities as texts ("250.10", "15"), which lua_tonumber
// converts with the C library's strtod: a few hundred nanoseconds a text, the largest
// part of an order book's refresh. A plain decimal text of at most 15 digits is read
// here instead, to the same double: its digits make an integer below 2^53 and its
// fraction a power of ten below 10^16, both exact in a double, so their quotient is the
// correctly rounded value, which is strtod's. Any other value or text goes to the
// interpreter's own conversion. Neither takes the interpreter's lock or raises.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qlua/lua.h"

namespace tovask::qlua {

// The value of a text made of an optional sign, digits, and an optional point with
// digits (at least one digit, at most 15 in all); false for any other text.
bool plainDecimal(const char* text, size_t length, double& value);

// lua_tonumber(L, index).
double toNumber(lua_State* L, int index);
// lua_tointeger(L, index), cut to 32 bits.
int32_t toInteger32(lua_State* L, int index);

}  // namespace tovask::qlua
