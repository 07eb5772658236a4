// The Lua interface of the simulator, its program, the tests and the benchmarks, for
// the build's Lua: 5.1, 5.3 or 5.4 (TOVASK_LUA_VERSION), the terminal's interpreter in
// each kind of terminal. They are written against the API that the three versions share
// (lua_getglobal and lua_setglobal among it); the few things that differ in form are
// here, so that the code that uses them reads the same in every build.
#pragma once

#include <cstddef>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

namespace tovask::sim::lua {

// Whether the build's Lua keeps integers apart from floats (5.3, 5.4).
inline constexpr bool kIntegerSubtype = LUA_VERSION_NUM >= 503;

// Pushes the globals table (LUA_GLOBALSINDEX of Lua 5.1; in the registry after it).
inline void pushGlobals(lua_State* L) {
#if LUA_VERSION_NUM >= 502
  lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
#else
  lua_pushvalue(L, LUA_GLOBALSINDEX);
#endif
}

// Pushes the global `name`, read raw (no metamethod of the globals table runs), as the
// terminal looks its callbacks up. Raises only memory errors.
inline void rawGetGlobal(lua_State* L, const char* name) {
  pushGlobals(L);
  lua_pushstring(L, name);
  lua_rawget(L, -2);  // globals value
  lua_remove(L, -2);
}

// The length of the table (or text) at `index` without metamethods.
inline size_t rawLength(lua_State* L, int index) {
#if LUA_VERSION_NUM >= 502
  return lua_rawlen(L, index);
#else
  return lua_objlen(L, index);
#endif
}

// Calls f with the light userdata `ud` as its only argument, protected, as lua_cpcall
// of Lua 5.1 does: 0, or an error code with the error object on the stack.
inline int cpcall(lua_State* L, lua_CFunction f, void* ud) {
#if LUA_VERSION_NUM >= 502
  lua_pushcfunction(L, f);  // a plain value, no allocation
  lua_pushlightuserdata(L, ud);
  return lua_pcall(L, 1, 0, 0);
#else
  return lua_cpcall(L, f, ud);
#endif
}

// Pushes a whole number as the terminal gives one: an integer in Lua 5.3 and 5.4, a
// number in 5.1 (which has no integers, and whose lua_Integer is 32 bits wide in the
// 32-bit build).
inline void pushInteger(lua_State* L, long long n) {
#if LUA_VERSION_NUM >= 503
  lua_pushinteger(L, static_cast<lua_Integer>(n));
#else
  lua_pushnumber(L, static_cast<lua_Number>(n));
#endif
}

// Whether the value at `index` is a number of the integer subtype (never in 5.1).
inline bool isInteger(lua_State* L, int index) {
#if LUA_VERSION_NUM >= 503
  return lua_isinteger(L, index) != 0;
#else
  (void)L;
  (void)index;
  return false;
#endif
}

}  // namespace tovask::sim::lua
