// The Lua 5.1 interface of the terminal's interpreter (qlua.dll), for C++ code.
#pragma once

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}
