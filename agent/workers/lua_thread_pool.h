// Lua threads for the agent's worker threads (one per transfer channel and per trader
// input, workers/worker.h). Each worker calls the terminal's functions on a Lua thread
// of its own, made from main's state; making one costs a Lua object that must stay
// anchored, so every Lua thread made is kept here and lent again to the next worker.
//
// The pool belongs to one run of main: only the dispatcher's thread (the script thread)
// acquires, scans and adds; a worker's owner releases its entry when the worker no
// longer uses the Lua thread (any thread: it writes only that entry's free mark). At
// main's stop, once every worker has ended, the pool gives its anchors back and empties.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "qlua/lua.h"

namespace tovask::workers {

struct PooledThread {
  lua_State* thread = nullptr;
  int ref = 0;                   // its anchor in the registry of main's state
  std::atomic<bool> free{false};
};

class LuaThreadPool {
 public:
  // A free entry, or a new one made from `state` (main's state). Fails with "Lua
  // checkstack error" when the state's stack cannot take the new thread; a Lua error
  // (out of memory) comes out as qlua::LuaError. Script thread.
  PooledThread& acquire(lua_State* state);
  // Marks the entry free again. Any thread.
  void release(PooledThread& entry);
  // Gives every anchor back and empties the pool: main's stop, on the script thread,
  // after every worker has ended.
  void clear(lua_State* state);

  size_t size() const { return entries_.size(); }

 private:
  std::vector<std::unique_ptr<PooledThread>> entries_;  // in the order they were made
};

LuaThreadPool& luaThreadPool();

// A worker's hold of a pooled Lua thread: taken on the script thread, given back to the
// pool when the holder gives it back or ends, once its worker no longer uses the thread.
class LuaThreadLease {
 public:
  explicit LuaThreadLease(PooledThread& entry) : entry_(&entry) {}
  ~LuaThreadLease() { giveBack(); }
  LuaThreadLease(const LuaThreadLease&) = delete;
  LuaThreadLease& operator=(const LuaThreadLease&) = delete;

  lua_State* thread() const { return entry_ ? entry_->thread : nullptr; }
  // Logs "Thread %p released, stck %d"; then nothing.
  void giveBack() {
    if (entry_) luaThreadPool().release(*entry_);
    entry_ = nullptr;
  }

 private:
  PooledThread* entry_;
};

}  // namespace tovask::workers
