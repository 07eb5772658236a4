/* The interpreter lock of the Lua DLL: a critical section made when the library loads, and
   a count of its takes for the benchmarks (lock_takes.h). */
#include <windows.h>

#define LUA_CORE
#include "lua.h"

#include "lock.h"

static CRITICAL_SECTION interpreter_lock;
static unsigned long lock_takes; /* changed only while the lock is held */

void qlua_lock(void) {
  EnterCriticalSection(&interpreter_lock);
  ++lock_takes;
}

/* Read without the lock: a benchmark reads it while no other thread runs Lua. */
__declspec(dllexport) unsigned long qlua_lock_takes(void) { return lock_takes; }

void qlua_unlock(void) { LeaveCriticalSection(&interpreter_lock); }

/* Lua's own lua_close (renamed when lstate.c is built) takes the lock and, the state
   being gone, never gives it back; with one lock for every state of the process, that
   would stop every other state's threads for good. */
void qlua_lstate_close(lua_State *L);

LUA_API void lua_close(lua_State *L) {
  qlua_lstate_close(L);
  qlua_unlock();
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) InitializeCriticalSection(&interpreter_lock);
  /* Not deleted at detach: a thread of a terminating process may still own it. */
  return TRUE;
}
