#include "qlua/numbers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace tovask::qlua {
namespace {

// Each text, pushed as a Lua string, must give the interpreter's own numbers bit for bit.
class Numbers : public ::testing::Test {
 protected:
  Numbers() : L(luaL_newstate()) {}
  ~Numbers() override { lua_close(L); }

  void expectSame(const std::string& text) {
    lua_pushlstring(L, text.data(), text.size());
    const double expected = lua_tonumber(L, -1);
    const auto expectedInteger = static_cast<int32_t>(lua_tointeger(L, -1));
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
                           " 12", "12 ", "", ".", "-", "1.2.3", "12a", "1,5", "inf", "nan"})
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

}  // namespace
}  // namespace tovask::qlua
