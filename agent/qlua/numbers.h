// Numbers and texts of the terminal's values, read the same way in every build.
//
// Integers. The terminal's fields that the agent stores as integers (quantities, flags,
// open interest, transaction ids, the parts of a date and time, the integer settings)
// are read with lua_tointeger. Lua 5.1 gives the number cut toward zero (the 64-bit
// interpreter) or rounded to the nearest (the 32-bit one, whose FPU store rounds);
// Lua 5.3 and 5.4 give 0 for a float with a fraction. toInteger gives in the Lua 5.3 and
// 5.4 builds what the 64-bit Lua 5.1 gives, so that the x64 builds write the same
// record bytes; the Lua 5.1 builds keep their interpreter's own conversion.
//
// Texts. Where a number counts as its text (AgentName = 12, a security code given as a
// number), Lua 5.1 writes a whole float as "12"; Lua 5.3 and 5.4 write "12.0". toText
// gives Lua 5.1's text in every build: a float as LUA_NUMBER_FMT ("%.14g") writes it,
// an integer (5.3, 5.4) as its decimal digits.
//
// Speed. The terminal gives prices and quantities as texts ("250.10", "15"), which
// lua_tonumber converts with the C library's strtod: a few hundred nanoseconds a text,
// the largest part of an order book's refresh. A plain decimal text of at most 15 digits
// is read here instead, to the same double: its digits make an integer below 2^53 and
// its fraction a power of ten below 10^16, both exact in a double, so their quotient is
// the correctly rounded value, which is strtod's. A text of at most 9 digits without a
// point is read as an integer straight away (Lua 5.1); Lua 5.3 and 5.4 read an integer
// text with a loop of their own, without strtod, and toInteger32 asks them first. Any
// other value or text goes to the interpreter's own conversion. toNumber, toInteger and
// toInteger32 never raise, and take the interpreter's lock for a text only in Lua 5.4
// before learnTextLayout (below).
#pragma once

#include <cstddef>
#include <cstdint>

#include "qlua/lua.h"

namespace tovask::qlua {

// Whether the build's interpreter rounds a number with a fraction where it is read as
// an integer: the 32-bit Lua 5.1 (its FPU store); the others cut it toward zero.
inline constexpr bool kRoundsFractions = !kIntegerSubtype && sizeof(void*) == 4;

// The value of a text made of an optional sign, digits, and an optional point with
// digits (at least one digit, at most 15 in all), as the build's lua_tonumber reads it;
// false for any other text.
bool plainDecimal(const char* text, size_t length, double& value);

// lua_tonumber(L, index).
double toNumber(lua_State* L, int index);
// lua_tointeger(L, index) as the 64-bit Lua 5.1 gives it (above): a number, or a text
// that reads as one, cut toward zero; 0 for anything else and beyond the 64-bit range.
int64_t toInteger(lua_State* L, int index);
// toInteger(L, index), cut to 32 bits.
int32_t toInteger32(lua_State* L, int index);
// A number that a record keeps in 64 bits (trade and order numbers): the number, or a
// text that reads as one, cut toward zero; 0 for anything else and beyond the 64-bit
// range. An integer of Lua 5.3 and 5.4 is taken whole, where its double would be the
// nearest one above 2^53: the number the terminal gave, which the front-end sends back
// (a kill's ORDER_KEY). Lua 5.1 holds every number as a double, taken as it stands.
int64_t toInt64(lua_State* L, int index);

// The bytes of the text at `index` (a value of type LUA_TSTRING) and their count, as
// lua_tolstring gives them, valid while the value stays on the stack. Lua 5.4's
// lua_tolstring takes the interpreter's lock even for a text; once learnTextLayout has
// found where that interpreter keeps a text's bytes, they are read without it. In 5.1
// and 5.3 lua_tolstring of a text takes no lock and is used as it stands.
const char* textBytes(lua_State* L, int index, size_t* length = nullptr);
// Finds, in L's interpreter, where a text's bytes lie from the address lua_topointer
// gives for it (Lua 5.4), checked on a short and a long text against lua_tolstring; an
// interpreter that does not keep them at one such place leaves textBytes on
// lua_tolstring. Called once at loading, before any callback; never raises. Returns
// whether textBytes reads without the lock (false in 5.1 and 5.3, which need nothing).
bool learnTextLayout(lua_State* L);

// lua_tolstring(L, index, length) with Lua 5.1's text of a number in every build. As
// lua_tolstring does, a number at `index` is replaced by its text on the stack, which
// may raise a memory error; null for a value that is neither a text nor a number.
const char* toText(lua_State* L, int index, size_t* length = nullptr);

// Room for any number's text, with its terminator.
inline constexpr size_t kNumberTextSize = 32;
// Lua 5.1's text of the number at `index` into `out`, without touching the stack and
// without raising; returns its length (0, and an empty text, when it is no number).
size_t numberText(lua_State* L, int index, char (&out)[kNumberTextSize]);

}  // namespace tovask::qlua
