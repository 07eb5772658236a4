// A few lines of Lua that native code calls in place of a run of API calls: inside
// one lua_call the interpreter runs them under one take of its lock, where each API
// call takes and gives back the lock on its own.
//
// The function is compiled on first use in each loading of the agent (its generation)
// and kept in the registry of that loading's Lua state; later uses push it with one
// lua_rawgeti. Used from the terminal's callbacks; two threads that make it at the same
// time only make it twice.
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
  CompiledFunction(const CompiledFunction&) = delete;
  CompiledFunction& operator=(const CompiledFunction&) = delete;

  // Pushes the function for the agent's loading `generation` (in whose state L is),
  // compiling it when that loading has none yet. Raises only memory errors: call it
  // where no C++ object with a destructor is alive, or inside a protected body.
  void push(lua_State* L, uint32_t generation);

 private:
  void compile(lua_State* L, uint32_t generation);

  const char* name_;
  const char* source_;
  // generation << 32 | registry reference (0: none yet); the function's identity, to
  // tell that the reference still names it.
  std::atomic<uint64_t> key_{0};
  std::atomic<const void*> function_{nullptr};
};

}  // namespace tovask::qlua
