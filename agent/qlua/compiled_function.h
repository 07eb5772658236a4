// A few lines of Lua that native code calls in place of a run of API calls: inside
// one lua_call the interpreter runs them under one take of its lock, where each API
// call takes and gives back the lock on its own.
//
// The function is compiled on first use in each loading of the agent (its generation)
// and kept in the registry of that loading's Lua state; later uses push it with one
// lua_rawgeti. Used from the terminal's callbacks and from the workers' threads at the
// same time: the loading's function is published as one value, by the first thread that
// made it; a thread that made one too uses its own once and takes it out again.
//
// The registry keys are negative integers of the agent's own, one per function made:
// luaL_ref is no single interpreter call, and two threads that take references at once
// (a callback here, a data source on the script thread) can be handed the same one.
#pragma once

#include <atomic>
#include <cstdint>

#include "qlua/lua.h"

namespace tovask::qlua {

class CompiledFunction {
 public:
  // `source` is a chunk that returns the function; `name` names it in Lua's messages.
  // Both are constant texts that outlive the object.
  constexpr CompiledFunction(const char* name, const char* source) : name_(name), source_(source) {}
  ~CompiledFunction();
  CompiledFunction(const CompiledFunction&) = delete;
  CompiledFunction& operator=(const CompiledFunction&) = delete;

  // Pushes the function for the agent's loading `generation` (in whose state L is),
  // compiling it when that loading has none yet. Raises only memory errors: call it
  // where no C++ object with a destructor is alive, or inside a protected body.
  void push(lua_State* L, uint32_t generation);

 private:
  // One loading's function: its registry key and its identity (lua_topointer), to
  // tell that the reference still names it in the state at hand. Never changed once
  // published, and kept until the object ends, so that a thread that read the pointer
  // can always read what it points to; one per loading of the agent in the process.
  struct Published {
    uint32_t generation;
    int key;
    const void* function;
    const Published* older;
  };
  // Compiles the function onto L's stack and, when `seen` is not yet this generation's,
  // publishes it unless another thread did first.
  void compile(lua_State* L, uint32_t generation, const Published* seen);

  const char* name_;
  const char* source_;
  std::atomic<const Published*> published_{nullptr};
};

}  // namespace tovask::qlua
