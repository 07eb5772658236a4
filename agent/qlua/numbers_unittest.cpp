#include "qlua/numbers.h"

#include "third_party/qlua/lock_takes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace tovask::qlua {
namespace {

constexpr bool kRounds = kRoundsFractions;

// The integer that the agent must read from the value on top of L's stack: the
// interpreter's own in Lua 5.1; in 5.3 and 5.4 the interpreter's integer where it has
// one, else its number cut toward zero (0 beyond the 64-bit range), as the 64-bit Lua
// 5.1 reads it. Cut to 32 bits.
int32_t integerOf(lua_State* L) {
#if LUA_VERSION_NUM >= 503
  int exact = 0;
  const lua_Integer whole = lua_tointegerx(L, -1, &exact);
  if (exact) return static_cast<int32_t>(whole);
  int isNumber = 0;
  const lua_Number value = lua_tonumberx(L, -1, &isNumber);
  if (!isNumber || !(value >= -9.2e18 && value <= 9.2e18)) return 0;
  return static_cast<int32_t>(static_cast<int64_t>(value));
#else
  return static_cast<int32_t>(lua_tointeger(L, -1));
#endif
}

// Each text, pushed as a Lua string, must give the interpreter's own numbers bit for bit.
class Numbers : public ::testing::Test {
 protected:
  Numbers() : L(luaL_newstate()) {}
  ~Numbers() override { lua_close(L); }

  void expectSame(const std::string& text) {
    lua_pushlstring(L, text.data(), text.size());
    const double expected = lua_tonumber(L, -1);
    const int32_t expectedInteger = integerOf(L);
    const double got = toNumber(L, -1);
    const int32_t gotInteger = toInteger32(L, -1);
    EXPECT_EQ(std::memcmp(&got, &expected, sizeof got), 0) << '"' << text << "\" " << got << " vs " << expected;
    EXPECT_EQ(gotInteger, expectedInteger) << '"' << text << '"';
    EXPECT_EQ(lua_type(L, -1), LUA_TSTRING) << "the text stays a text";
    lua_pop(L, 1);
  }

  lua_State* L;
};

TEST_F(Numbers, TextsGiveTheInterpretersNumbers) {
  for (const char* text : {"0", "-0", "+5", "15", "007", "250.10", "0.1", "0.3", "-12.75", "1.", ".5", "123456789012345",
                           "0.000000000000001", "99999.99999", "2147483647", "2147483648", "-2147483648",
                           "-2147483649", "4294967296", "15.5", "15.49", "-15.5", "1234567890123456", "1e5", "0x10",
                           " 12", "12 ", "", ".", "-", "1.2.3", "12a", "1,5", "inf", "nan",
                           "999999999", "-999999999", "1000000000", "0000000007", "+0", "-", "+"})
    expectSame(text);
  expectSame(std::string("12\0" "34", 5));
}

TEST_F(Numbers, PricesAndQuantitiesAsTheTerminalWritesThem) {
  std::mt19937 random(20261230);
  char text[40];
  for (int i = 0; i < 20000; ++i) {
    const int decimals = int(random() % 7);
    const double value = double(random() % 100000000) / 100.0 + double(random() % 1000);
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    expectSame(text);
    std::snprintf(text, sizeof text, "%u", unsigned(random()));
    expectSame(text);
  }
}

TEST_F(Numbers, OtherValuesGoToTheInterpreter) {
  lua_pushnumber(L, 2.5);
  EXPECT_EQ(toNumber(L, -1), 2.5);
  lua_pushnil(L);
  EXPECT_EQ(toNumber(L, -1), 0);
  EXPECT_EQ(toInteger32(L, -1), 0);
  lua_pushboolean(L, 1);
  EXPECT_EQ(toNumber(L, -1), 0);
  lua_pushinteger(L, 7);
  EXPECT_EQ(toInteger32(L, -1), 7);
  EXPECT_EQ(lua_type(L, -1), LUA_TNUMBER);
  lua_settop(L, 0);
}

// A quantity of 2.7, flags of 5.0: what the agent stores in every build (the rounding
// of the 32-bit Lua 5.1 aside), whether the number is a float, an integer (5.3, 5.4) or
// a text.
TEST_F(Numbers, IntegersOfFloatsAreCutTowardZero) {
  struct Case {
    double value;
    int64_t cut;
    int64_t rounded;  // the 32-bit Lua 5.1
  };
  const Case cases[] = {
      {2.0, 2, 2},     {2.7, 2, 3},   {2.5, 2, 2},   {3.5, 3, 4},
      {-2.7, -2, -3},  {-0.5, 0, 0},  {5.0, 5, 5},   {1e9 + 0.75, 1000000000, 1000000001},
      {-2147483648.0, -2147483648, -2147483648},
  };
  for (const Case& c : cases) {
    const int64_t expected = kRounds ? c.rounded : c.cut;
    lua_pushnumber(L, c.value);
    EXPECT_EQ(toInteger(L, -1), expected) << c.value;
    EXPECT_EQ(toInteger32(L, -1), static_cast<int32_t>(expected)) << c.value;
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", c.value);
    lua_pushstring(L, text);
    EXPECT_EQ(toInteger(L, -1), expected) << '"' << text << '"';
    EXPECT_EQ(toInteger32(L, -1), static_cast<int32_t>(expected)) << '"' << text << '"';
    lua_settop(L, 0);
  }
  if (!kRounds) {
    // Beyond 32 bits the 64-bit integer, cut to 32 bits as the record's field takes it.
    lua_pushnumber(L, 4294967301.5);
    EXPECT_EQ(toInteger(L, -1), 4294967301);
    EXPECT_EQ(toInteger32(L, -1), 5);
    // Beyond the 64-bit range, and not a number at all: no integer.
    for (double beyond : {1e19, -1e19, 1e300, HUGE_VAL, std::nan("")}) {
      lua_pushnumber(L, beyond);
      EXPECT_EQ(toInteger32(L, -1), 0) << beyond;
    }
    lua_settop(L, 0);
  }
#if LUA_VERSION_NUM >= 503
  // An integer of Lua 5.3 and 5.4 is taken whole, also beyond 2^53.
  lua_pushinteger(L, (lua_Integer(1) << 62) + 1);
  EXPECT_EQ(toInteger(L, -1), (int64_t(1) << 62) + 1);
  lua_pushinteger(L, -7);
  EXPECT_EQ(toInteger32(L, -1), -7);
  lua_settop(L, 0);
#endif
}

// Trade and order numbers: a number cut toward zero to 64 bits; an integer of Lua 5.3
// and 5.4 whole, beyond 2^53 too, where its double would be another number (2^53 + 1
// has none: it would give 2^53). Lua 5.1 has only the double: the terminal's integer
// there is the float of its value.
TEST_F(Numbers, Int64OfTradeAndOrderNumbers) {
  enum class Kind { Float, Integer, Text };
  struct Case {
    Kind kind;
    double number;
    int64_t integer;
    const char* text;
    int64_t lua51, lua53;  // what each kind of build reads
  };
  constexpr int64_t k2p53 = int64_t(1) << 53;
  const Case cases[] = {
      {Kind::Float, 5000000123.0, 0, nullptr, 5000000123, 5000000123},
      {Kind::Float, 5000000123.75, 0, nullptr, 5000000123, 5000000123},
      {Kind::Float, -2.5, 0, nullptr, -2, -2},
      {Kind::Float, 9007199254740994.0, 0, nullptr, k2p53 + 2, k2p53 + 2},
      {Kind::Integer, 0, k2p53 + 1, nullptr, k2p53, k2p53 + 1},
      {Kind::Integer, 0, (int64_t(1) << 62) + 1, nullptr, int64_t(1) << 62, (int64_t(1) << 62) + 1},
      {Kind::Integer, 0, -(k2p53 + 1), nullptr, -k2p53, -(k2p53 + 1)},
      {Kind::Text, 0, 0, "9007199254740993", k2p53, k2p53 + 1},
      {Kind::Text, 0, 0, "5000000123.5", 5000000123, 5000000123},
      {Kind::Text, 0, 0, "12abc", 0, 0},
      {Kind::Float, 9223372036854775808.0, 0, nullptr, 0, 0},  // 2^63: beyond
      {Kind::Float, -9223372036854775808.0, 0, nullptr, INT64_MIN, INT64_MIN},
      {Kind::Float, std::nan(""), 0, nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    std::string name;
    switch (c.kind) {
      case Kind::Float:
        lua_pushnumber(L, c.number);
        name = "float " + std::to_string(c.number);
        break;
      case Kind::Integer:
#if LUA_VERSION_NUM >= 503
        lua_pushinteger(L, lua_Integer(c.integer));
#else
        lua_pushnumber(L, lua_Number(c.integer));
#endif
        name = "integer " + std::to_string(c.integer);
        break;
      case Kind::Text:
        lua_pushstring(L, c.text);
        name = std::string("text ") + c.text;
        break;
    }
    EXPECT_EQ(toInt64(L, -1), kIntegerSubtype ? c.lua53 : c.lua51) << name;
    lua_pop(L, 1);
  }
  lua_pushnil(L);
  EXPECT_EQ(toInt64(L, -1), 0);
  lua_pop(L, 1);
}

// A number that counts as its text gives the text Lua 5.1 writes for it, in every
// build: a whole float without ".0".
TEST_F(Numbers, TextsOfNumbersAreLua51s) {
  const std::pair<double, const char*> floats[] = {
      {12.0, "12"},       {12.5, "12.5"},   {-3.0, "-3"},       {0.1, "0.1"},     {1.0 / 3, "0.33333333333333"},
      {1e15, "1e+15"},    {123456789012346.0, "1.2345678901235e+14"},  {12345678901234.0, "12345678901234"},
      {-0.0, "-0"},       {2e-7, "2e-07"},  {5000000123.0, "5000000123"},
  };
  for (const auto& [value, expected] : floats) {
    lua_pushnumber(L, value);
    char text[kNumberTextSize];
    EXPECT_EQ(numberText(L, -1, text), std::strlen(expected)) << value;
    EXPECT_STREQ(text, expected);
    EXPECT_EQ(lua_type(L, -1), LUA_TNUMBER) << "numberText leaves the value";
    size_t length = 0;
    const char* converted = toText(L, -1, &length);
    ASSERT_NE(converted, nullptr);
    EXPECT_EQ(std::string(converted, length), expected);
    EXPECT_EQ(lua_type(L, -1), LUA_TSTRING) << "toText converts in place, as lua_tolstring";
    lua_pop(L, 1);
  }
#if LUA_VERSION_NUM >= 503
  const std::pair<lua_Integer, const char*> integers[] = {
      {12, "12"}, {-5, "-5"}, {0, "0"}, {lua_Integer(1) << 53, "9007199254740992"},
      {LUA_MININTEGER, "-9223372036854775808"}, {LUA_MAXINTEGER, "9223372036854775807"},
  };
  for (const auto& [value, expected] : integers) {
    lua_pushinteger(L, value);
    char text[kNumberTextSize];
    numberText(L, -1, text);
    EXPECT_STREQ(text, expected);
    EXPECT_STREQ(toText(L, -1), expected);
    lua_pop(L, 1);
  }
#endif
  // A text stays the text it is, "12.0" too; a value of another kind has none.
  lua_pushstring(L, "12.0");
  EXPECT_STREQ(toText(L, -1), "12.0");
  lua_pushnil(L);
  EXPECT_EQ(toText(L, -1), nullptr);
  char text[kNumberTextSize];
  EXPECT_EQ(numberText(L, -1, text), 0u);
  EXPECT_STREQ(text, "");
  lua_newtable(L);
  EXPECT_EQ(toText(L, -1), nullptr);
  lua_settop(L, 0);
}

// textBytes gives lua_tolstring's bytes and count for every kind of text the interpreter
// keeps (short, interned ones and long ones, empty, with zero bytes), and in Lua 5.4,
// once the layout is learned, reads them without the interpreter's lock.
TEST_F(Numbers, TextBytesAreLuaTolstringsWithoutTheLock) {
  EXPECT_EQ(learnTextLayout(L), LUA_VERSION_NUM >= 504);
  EXPECT_EQ(learnTextLayout(L), LUA_VERSION_NUM >= 504) << "a second loading finds it learned";
  const std::string zeros("price\0\0 of 250.10\0", 20);
  for (const std::string& text : {std::string(), std::string("250.10"), std::string(40, 'x'), std::string(41, 'y'),
                                  zeros, std::string(1 << 20, 'z') + zeros}) {
    lua_pushlstring(L, text.data(), text.size());
    size_t expectedLength = 0;
    const char* expected = lua_tolstring(L, -1, &expectedLength);
    const unsigned long takes = qlua_lock_takes();
    size_t length = 99;
    const char* bytes = textBytes(L, -1, &length);
    const char* again = textBytes(L, -1);
    const unsigned long taken = qlua_lock_takes() - takes;
    EXPECT_EQ(bytes, expected) << text.size() << " bytes";
    EXPECT_EQ(again, expected);
    EXPECT_EQ(length, expectedLength);
    EXPECT_EQ(std::string(bytes, length), text);
    EXPECT_EQ(taken, 0u) << "lock takes for a text of " << text.size() << " bytes";
    lua_pop(L, 1);
  }
  // A price read as a number through them: no lock either.
  lua_pushliteral(L, "250.10");
  const unsigned long takes = qlua_lock_takes();
  EXPECT_EQ(toNumber(L, -1), 250.10);
  EXPECT_EQ(qlua_lock_takes() - takes, 0u);
  lua_pop(L, 1);
}

}  // namespace
}  // namespace tovask::qlua
