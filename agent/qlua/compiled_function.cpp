#include "qlua/compiled_function.h"

#include <cstring>
#include <new>

namespace tovask::qlua {
namespace {

// The keys handed out, one per function made in the process: -1, -2, ... Lua keeps no
// value of its own under a negative integer key of the registry.
std::atomic<int> keysMade{0};

}  // namespace

CompiledFunction::~CompiledFunction() {
  const Published* p = published_.load(std::memory_order_acquire);
  while (p) {
    const Published* older = p->older;
    delete p;
    p = older;
  }
}

void CompiledFunction::push(lua_State* L, uint32_t generation) {
  const Published* seen = published_.load(std::memory_order_acquire);
  if (seen && seen->generation == generation) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, seen->key);  // registry[key]
    if (lua_type(L, -1) == LUA_TFUNCTION && lua_topointer(L, -1) == seen->function) return;
    lua_pop(L, 1);  // another state of the same loading: a function of its own, unpublished
  }
  compile(L, generation, seen);
}

void CompiledFunction::compile(lua_State* L, uint32_t generation, const Published* seen) {
  // The source is the agent's own and compiles; only memory can fail here.
  if (luaL_loadbuffer(L, source_, std::strlen(source_), name_) != 0) lua_error(L);
  lua_call(L, 0, 1);  // the chunk returns the function
  if (seen && seen->generation == generation) return;
  const void* function = lua_topointer(L, -1);
  const int key = -1 - keysMade.fetch_add(1, std::memory_order_relaxed);
  lua_pushvalue(L, -1);
  lua_rawseti(L, LUA_REGISTRYINDEX, key);  // registry[key] = function; popped
  // Once per loading: the record outlives every reader.
  const Published* made = new (std::nothrow) Published{generation, key, function, seen};
  if (made && published_.compare_exchange_strong(seen, made, std::memory_order_acq_rel)) return;
  // Another thread published this loading's first, or no room for the record: this one
  // is used once, and leaves the registry (a nil over an existing key allocates nothing).
  delete made;
  lua_pushnil(L);
  lua_rawseti(L, LUA_REGISTRYINDEX, key);
}

}  // namespace tovask::qlua

