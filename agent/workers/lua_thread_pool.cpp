#include "workers/lua_thread_pool.h"

#include "report/agent_error.h"
#include "report/agent_log.h"
#include "qlua/protected_call.h"

namespace tovask::workers {
namespace {

// The Lua thread's address in the pool's log lines: the 32-bit build writes the text
// of "%x", the 64-bit builds the whole address in the same form.
uintptr_t address(const lua_State* thread) { return reinterpret_cast<uintptr_t>(thread); }

}  // namespace

PooledThread& LuaThreadPool::acquire(lua_State* state) {
  for (size_t i = 0; i < entries_.size(); ++i) {
    PooledThread& entry = *entries_[i];
    if (!entry.free.load(std::memory_order_acquire)) continue;
    entry.free.store(false, std::memory_order_relaxed);
    writeLog("Using thread %d / %d, %p, stck %d", int(i), int(entries_.size()), address(entry.thread),
             lua_gettop(entry.thread));
    return entry;
  }

  auto entry = std::make_unique<PooledThread>();
  entries_.reserve(entries_.size() + 1);  // nothing can fail once the thread is anchored
  PooledThread* made = entry.get();
  bool roomy = true;
  auto make = [made, &roomy](lua_State* S) {
    if (!lua_checkstack(S, 5)) {
      roomy = false;
      return;
    }
    // The new thread is anchored on the stack until luaL_ref has anchored it in the
    // registry, so the collector is left as the script set it.
    made->thread = lua_newthread(S);
    made->ref = luaL_ref(S, LUA_REGISTRYINDEX);  // registry[ref] = thread; popped
  };
  if (qlua::pcallBody(state, 0, make) != 0) throw qlua::LuaError(qlua::popErrorText(state));
  if (!roomy) fail("Lua checkstack error");
  entries_.push_back(std::move(entry));
  writeLog("LuaThread created, %p. Pool size: %d", address(made->thread), int(entries_.size()));
  return *made;
}

void LuaThreadPool::release(PooledThread& entry) {
  writeLog("Thread %p released, stck %d", address(entry.thread), lua_gettop(entry.thread));
  entry.free.store(true, std::memory_order_release);
}

void LuaThreadPool::clear(lua_State* state) {
  if (entries_.empty()) return;
  try {
    qlua::protectedCall(state, [this](lua_State* S) {
      for (const std::unique_ptr<PooledThread>& entry : entries_) luaL_unref(S, LUA_REGISTRYINDEX, entry->ref);
    });
  } catch (...) {
    // The anchors stay with the state, which frees them when it closes.
  }
  entries_.clear();
}

LuaThreadPool& luaThreadPool() {
  static LuaThreadPool pool;
  return pool;
}

}  // namespace tovask::workers
