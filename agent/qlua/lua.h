// The terminal's Lua interface for C++ code: Lua 5.1 (qlua.dll), 5.3 (lua53.dll) or 5.4
// (lua54.dll), as the build chooses (TOVASK_LUA_VERSION).
//
// The agent is written against the API that the three versions share; the globals are
// read and set with lua_getglobal and lua_setglobal, which each version has (in 5.1 as
// lua_getfield and lua_setfield on LUA_GLOBALSINDEX), metamethods and all. Where the
// versions differ in name or in behaviour, the agent calls the helpers of this folder
// instead, so that the rest of it reads and behaves the same in every build:
//   - the length of a table: rawLength below;
//   - numbers read as integers, and numbers taken as texts: qlua/numbers.h;
//   - protected calls of C++ bodies: qlua/protected_call.h.
#pragma once

#include <cstddef>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#if LUA_VERSION_NUM != 501 && LUA_VERSION_NUM != 503 && LUA_VERSION_NUM != 504
#error "the agent is written for Lua 5.1, 5.3 and 5.4"
#endif

namespace tovask::qlua {

// Whether the build's Lua keeps integers apart from floats (5.3, 5.4).
inline constexpr bool kIntegerSubtype = LUA_VERSION_NUM >= 503;

// The build's name, its machine and the Lua it binds to, as the install's folders are
// named ("x86-lua51", "x64-lua51", "x64-lua53", "x64-lua54"), and that Lua's release as
// its headers give it ("Lua 5.1.5").
#if defined(_WIN64)
#define TOVASK_BUILD_MACHINE "x64"
#else
#define TOVASK_BUILD_MACHINE "x86"
#endif
#if LUA_VERSION_NUM == 501
inline constexpr const char* kBuildName = TOVASK_BUILD_MACHINE "-lua51";
#elif LUA_VERSION_NUM == 503
inline constexpr const char* kBuildName = TOVASK_BUILD_MACHINE "-lua53";
#else
inline constexpr const char* kBuildName = TOVASK_BUILD_MACHINE "-lua54";
#endif
#undef TOVASK_BUILD_MACHINE
inline constexpr const char* kLuaRelease = LUA_RELEASE;

// The length of the table (or text) at `index` without metamethods: lua_objlen in 5.1,
// lua_rawlen after it.
inline size_t rawLength(lua_State* L, int index) {
#if LUA_VERSION_NUM >= 502
  return lua_rawlen(L, index);
#else
  return lua_objlen(L, index);
#endif
}

}  // namespace tovask::qlua
