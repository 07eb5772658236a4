#include "qlua/compiled_function.h"

#include <cstring>

namespace tovask::qlua {

void CompiledFunction::push(lua_State* L, uint32_t generation) {
  const uint64_t key = key_.load(std::memory_order_acquire);
  const int ref = int(uint32_t(key));
  if (ref > 0 && uint32_t(key >> 32) == generation) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref);  // registry[ref]
    if (lua_type(L, -1) == LUA_TFUNCTION && lua_topointer(L, -1) == function_.load(std::memory_order_relaxed))
      return;
    lua_pop(L, 1);  // made by a racing thread, or not in this state: make our own
  }
  compile(L, generation);
}

void CompiledFunction::compile(lua_State* L, uint32_t generation) {
  // The source is the agent's own and compiles; only memory can fail here.
  if (luaL_loadbuffer(L, source_, std::strlen(source_), name_) != 0) lua_error(L);
  lua_call(L, 0, 1);  // the chunk returns the function
  lua_pushvalue(L, -1);
  const void* function = lua_topointer(L, -1);
  const int ref = luaL_ref(L, LUA_REGISTRYINDEX);  // registry[ref] = function; popped
  function_.store(function, std::memory_order_relaxed);
  key_.store(uint64_t(generation) << 32 | uint32_t(ref), std::memory_order_release);
}

}  // namespace tovask::qlua
