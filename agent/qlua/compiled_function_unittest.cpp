#include "qlua/compiled_function.h"

#include <gtest/gtest.h>

namespace tovask::qlua {
namespace {

int decoy(lua_State*) { return 0; }

// Calls the function on top of L with 2 and 3; its result, or -1.
lua_Integer callWithTwoAndThree(lua_State* L) {
  lua_pushinteger(L, 2);
  lua_pushinteger(L, 3);
  if (lua_pcall(L, 2, 1, 0) != 0) {
    lua_pop(L, 1);
    return -1;
  }
  lua_Integer result = lua_tointeger(L, -1);
  lua_pop(L, 1);
  return result;
}

// The function is made once per loading and state, and a registry reference that in
// another state names something else is never taken for it.
TEST(CompiledFunction, OnePerLoadingAndStateAndNeverAnotherValue) {
  CompiledFunction sum("=sum", "return function(a, b) return a + b end");
  lua_State* first = luaL_newstate();
  lua_State* second = luaL_newstate();

  sum.push(first, 1);
  const void* made = lua_topointer(first, -1);
  EXPECT_EQ(callWithTwoAndThree(first), 5);
  sum.push(first, 1);
  EXPECT_EQ(lua_topointer(first, -1), made);  // kept, not made again
  lua_pop(first, 1);

  // A state of the same loading whose registry holds another function under the same
  // references (a fresh state numbers them alike).
  for (int i = 0; i < 4; ++i) {
    lua_pushcfunction(second, decoy);
    luaL_ref(second, LUA_REGISTRYINDEX);
  }
  sum.push(second, 1);
  EXPECT_NE(lua_tocfunction(second, -1), decoy);
  EXPECT_EQ(callWithTwoAndThree(second), 5);

  // A later loading makes its own.
  sum.push(first, 2);
  EXPECT_NE(lua_topointer(first, -1), made);
  EXPECT_EQ(callWithTwoAndThree(first), 5);
  EXPECT_EQ(lua_gettop(first), 0);
  EXPECT_EQ(lua_gettop(second), 0);

  lua_close(second);
  lua_close(first);
}

}  // namespace
}  // namespace tovask::qlua
