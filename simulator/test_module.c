/* sim_testmodule.dll: a Lua module for the simulator's own tests. require "sim_testmodule"
   stores C functions as globals, as the agent does, that block in and signal Win32 events
   by name. A script blocked in sim_wait holds no interpreter lock, so the terminal thread
   can run callbacks meanwhile. */
#include <windows.h>

#include "lauxlib.h"
#include "lua.h"

/* sim_wait(eventName, ms): true when the named event is set within ms milliseconds. */
static int sim_wait(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  DWORD ms = (DWORD)luaL_optinteger(L, 2, 10000);
  HANDLE event = CreateEventA(NULL, TRUE, FALSE, name);
  DWORD result;
  if (!event) return luaL_error(L, "CreateEventA(%s) failed: %d", name, (int)GetLastError());
  result = WaitForSingleObject(event, ms);
  CloseHandle(event);
  lua_pushboolean(L, result == WAIT_OBJECT_0);
  return 1;
}

/* sim_signal(eventName): sets the named event. */
static int sim_signal(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  HANDLE event = CreateEventA(NULL, TRUE, FALSE, name);
  if (!event) return luaL_error(L, "CreateEventA(%s) failed: %d", name, (int)GetLastError());
  SetEvent(event);
  CloseHandle(event);
  return 0;
}

/* sim_thread(): the id of the calling OS thread. */
static int sim_thread(lua_State* L) {
  lua_pushnumber(L, (lua_Number)GetCurrentThreadId());
  return 1;
}

__declspec(dllexport) int luaopen_sim_testmodule(lua_State* L) {
  lua_pushcfunction(L, sim_wait);
  lua_setglobal(L, "sim_wait");
  lua_pushcfunction(L, sim_signal);
  lua_setglobal(L, "sim_signal");
  lua_pushcfunction(L, sim_thread);
  lua_setglobal(L, "sim_thread");
  return 0;
}
