#include "qlua/lua.h"

extern "C" __declspec(dllexport) int luaopen_TovaskAgent(lua_State* L) {
  (void)L;
  return 0;
}
