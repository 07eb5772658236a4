#include "qlua/compiled_function.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "qlua/protected_call.h"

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

// Registry entries under integer keys that hold a function: the functions kept.
int functionReferences(lua_State* L) {
  int n = 0;
  lua_pushnil(L);
  while (lua_next(L, LUA_REGISTRYINDEX)) {  // key value
    if (lua_type(L, -2) == LUA_TNUMBER && lua_type(L, -1) == LUA_TFUNCTION) ++n;
    lua_pop(L, 1);
  }
  return n;
}

// Two threads of one state (a callback and a worker) that need the function of a new
// loading at the same moment: one of the two is published and the other taken out of
// the registry again, so each loading leaves one entry, however often the two race, and
// none is lost to the other's; the published one is pushed from then on, by either
// thread, without being made again.
TEST(CompiledFunction, ThreadsThatRaceLeaveOneReferencePerLoading) {
  CompiledFunction sum("=sum", "return function(a, b) return a + b end");
  lua_State* L = luaL_newstate();
  lua_State* threads[2] = {lua_newthread(L), lua_newthread(L)};  // kept on L's stack
  const int before = functionReferences(L);
  constexpr uint32_t kLoadings = 200;
  for (uint32_t generation = 1; generation <= kLoadings; ++generation) {
    std::atomic<int> ready{0};
    auto race = [&](lua_State* T) {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      sum.push(T, generation);
      lua_pop(T, 1);
    };
    std::thread first(race, threads[0]), second(race, threads[1]);
    first.join();
    second.join();
  }
  EXPECT_EQ(functionReferences(L) - before, int(kLoadings));

  sum.push(threads[0], kLoadings);
  const void* published = lua_topointer(threads[0], -1);
  EXPECT_EQ(callWithTwoAndThree(threads[0]), 5);
  for (int i = 0; i < 100; ++i) {
    sum.push(threads[i % 2], kLoadings);
    ASSERT_EQ(lua_topointer(threads[i % 2], -1), published) << i;
    lua_pop(threads[i % 2], 1);
  }
  EXPECT_EQ(functionReferences(L) - before, int(kLoadings));
  lua_close(L);
}

int raiseRowLost(lua_State* L) { return luaL_error(L, "row lost"); }

// An error that a function called from the agent's own lines of Lua raises reads in the
// log as that function gave it: Lua's position in those lines is left out, and nothing
// else is.
TEST(CompiledFunction, ErrorsRaisedUnderItReadAsTheCalledFunctionGaveThem) {
  CompiledFunction walk("=TovaskAgent.walk", "return function(f)\n  local v = f()\n  return v\nend");
  lua_State* L = luaL_newstate();
  walk.push(L, 1);
  lua_pushcfunction(L, raiseRowLost);
  ASSERT_NE(lua_pcall(L, 1, 0, 0), 0);
  EXPECT_EQ(popErrorText(L), "row lost");

  for (const char* text : {"script.lua:4: row lost", "TovaskAgent.walk:: row lost", "TovaskAgent.walk:12:row lost",
                           "TovaskAgent.:3", "TovaskAgent.walk"}) {
    lua_pushstring(L, text);
    EXPECT_EQ(popErrorText(L), text);
  }
  lua_pushstring(L, "TovaskAgent.walk_2:12: TovaskAgent.walk:3: row lost");
  EXPECT_EQ(popErrorText(L), "TovaskAgent.walk:3: row lost");  // one position, its own
  EXPECT_EQ(lua_gettop(L), 0);
  lua_close(L);
}

}  // namespace
}  // namespace tovask::qlua
