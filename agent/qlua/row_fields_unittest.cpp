#include "qlua/row_fields.h"

#include <gtest/gtest.h>

#include <string>

namespace tovask::qlua {
namespace {

const char* const kKeys[] = {"a", "b", "c", nullptr};
const char* const kSubKeys[] = {"x", "y", nullptr};

class Rows : public ::testing::Test {
 protected:
  Rows() : L(luaL_newstate()) { luaL_openlibs(L); }
  ~Rows() override { lua_close(L); }

  // The values that `fields` pushes for the row made by the Lua expression `row`, as
  // text ("nil" for nil); the sub-table's after a "|" when it was a table.
  std::string read(RowFields& fields, const char* row) {
    lua_settop(L, 0);
    EXPECT_EQ(luaL_dostring(L, (std::string("return ") + row).c_str()), 0) << row;
    const RowFields::Values v = fields.push(L, 1, 1);
    const int n = fields.count() + (v.sub ? fields.subCount() : 0);
    EXPECT_EQ(v.first + n - 1, lua_gettop(L));
    std::string out;
    for (int i = 0; i < n; ++i) {
      if (i == fields.count()) out += "|";
      const int at = v.first + i;
      out += lua_isnil(L, at) ? "nil" : lua_isstring(L, at) ? lua_tostring(L, at) : luaL_typename(L, at);
      out += " ";
    }
    lua_settop(L, 0);
    return out;
  }

  lua_State* L;
};

// The compiled reader and the raw reads give the same values; a metamethod is never
// asked.
TEST_F(Rows, TheSameValuesWithAndWithoutMetatables) {
  RowFields flat("=test.flat", kKeys);
  RowFields nested("=test.nested", kKeys, "s", kSubKeys);
  const char* asks = "{__index = function() error('asked') end}";
  struct Case {
    RowFields* fields;
    std::string row;
    std::string values;
  };
  const Case cases[] = {
      {&flat, "{a = 1, b = 'two', c = true}", "1 two boolean "},
      {&flat, "setmetatable({a = 1, c = 3}, " + std::string(asks) + ")", "1 nil 3 "},
      {&flat, "setmetatable({}, {__index = {a = 9}, __metatable = false})", "nil nil nil "},
      {&nested, "{a = 1, s = {x = 5, y = 6}}", "1 nil nil |5 6 "},
      {&nested, "{a = 1, s = 'no table'}", "1 nil nil "},
      {&nested, "{a = 1}", "1 nil nil "},
      {&nested, "{a = 1, s = setmetatable({x = 5}, " + std::string(asks) + ")}", "1 nil nil |5 nil "},
      {&nested, "setmetatable({a = 1, s = {y = 6}}, " + std::string(asks) + ")", "1 nil nil |nil 6 "},
  };
  for (const Case& c : cases) EXPECT_EQ(read(*c.fields, c.row.c_str()), c.values) << c.row;
}

}  // namespace
}  // namespace tovask::qlua
