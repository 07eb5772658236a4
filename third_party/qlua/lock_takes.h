/* How many times the interpreter lock of qlua.dll has been taken since the library
   loaded, by every thread of the process. For the benchmarks: every Lua API call that
   locks, and every return from a C function into Lua, takes it once. The agent never
   calls it (its DLL imports only the Lua interface). */
#ifndef QLUA_LOCK_TAKES_H
#define QLUA_LOCK_TAKES_H

#ifdef __cplusplus
extern "C" {
#endif

__declspec(dllimport) unsigned long qlua_lock_takes(void);

#ifdef __cplusplus
}
#endif

#endif
