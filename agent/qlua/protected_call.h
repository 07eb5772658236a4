// Lua errors and C++ exceptions kept on their own sides.
//
// A Lua error is a longjmp: it must never unwind a C++ frame that holds an object with
// a destructor, and a C++ exception must never unwind the interpreter's C frames. Every
// piece of agent code that calls Lua functions which can raise (host functions, field
// reads that may run metamethods or allocate) runs as a `body` under pcallBody or
// protectedCall. There the Lua error stops at lua_pcall, and a C++ exception thrown by
// the body is caught inside the protected call and thrown again outside it.
//
// The rule for a body: while it calls Lua, it keeps no object with a destructor alive
// in its own frames (plain values, pointers and references to objects outside are fine).
#pragma once

#include <exception>
#include <string>

#include "qlua/lua.h"

namespace tovask::qlua {

// A Lua error that a protected call caught, carried on as a C++ exception.
class LuaError : public std::exception {
 public:
  explicit LuaError(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

namespace detail {

struct Invocation {
  void (*invoke)(void* body, lua_State* L);
  void* body;
  std::exception_ptr failure;
};

// Pushes the C function that runs an Invocation without allocating, which could raise
// outside any protection. In Lua 5.3 and 5.4 a C function without upvalues is a plain
// value; in 5.1 each push makes a closure, so the agent's state keeps one in its
// registry: false for another 5.1 state, where none is kept (pcallBody then pushes a
// fresh closure, see there).
bool pushTrampoline(lua_State* L);
int trampoline(lua_State* L);
// Runs an Invocation with no arguments where pushTrampoline could not: by lua_cpcall
// (5.1), which makes its C function inside the protection.
int cpcallInvocation(lua_State* L, Invocation* invocation);

}  // namespace detail

// Slots that pcallBody takes on the caller's stack: the trampoline, the invocation, and
// the error value it may leave. Code that calls it after pushing values of its own makes
// room for them with lua_checkstack, rather than count on LUA_MINSTACK.
inline constexpr int kProtectedCallSlots = 3;

// Anchors the trampoline in the registry of L's state (done once, at loading; nothing
// to anchor after Lua 5.1).
void registerTrampoline(lua_State* L);

// Runs body(L) under lua_pcall with the top `nargs` values of L's stack as its
// arguments (indices 1..nargs inside the body); they are removed from L's stack. Returns
// the pcall status: 0, or a Lua error code with the error value left on top of L's
// stack. A C++ exception from the body is thrown again here, the stack restored.
// The call allocates nothing on Lua 5.3 and 5.4, and on Lua 5.1 in the state that
// registered the trampoline (registerTrampoline: main's, whose threads the callbacks and
// workers run on). In another 5.1 state a call with no arguments goes through
// lua_cpcall, which allocates under its own protection, but a call with arguments pushes
// a fresh closure of the trampoline first: an allocation outside any protection, whose
// memory error would be raised in the caller's frame.
template <class Body>
int pcallBody(lua_State* L, int nargs, Body& body) {
  detail::Invocation invocation{
      [](void* b, lua_State* state) { (*static_cast<Body*>(b))(state); }, &body, nullptr};
  int status;
  if (nargs == 0 && !detail::pushTrampoline(L)) {
    status = detail::cpcallInvocation(L, &invocation);
  } else {
    if (nargs > 0 && !detail::pushTrampoline(L)) lua_pushcfunction(L, detail::trampoline);
    lua_insert(L, -(nargs + 1));            // ... trampoline args
    lua_pushlightuserdata(L, &invocation);  // ... trampoline args invocation
    status = lua_pcall(L, nargs + 1, 0, 0);
  }
  if (invocation.failure) {
    if (status != 0) lua_pop(L, 1);
    std::rethrow_exception(invocation.failure);
  }
  return status;
}

// Text of the error value on top of L's stack, which it pops; a position in the agent's
// own lines of Lua (chunks named "=TovaskAgent.<name>") at its start is left out.
std::string popErrorText(lua_State* L);

// As pcallBody, but a Lua error becomes a LuaError exception (its value popped).
template <class Body>
void protectedCall(lua_State* L, Body&& body, int nargs = 0) {
  if (pcallBody(L, nargs, body) != 0) throw LuaError(popErrorText(L));
}

}  // namespace tovask::qlua
