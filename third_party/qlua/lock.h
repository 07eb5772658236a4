/* Forced into every Lua source of the Lua DLL (qlua.dll, lua53.dll, lua54.dll): the
   interpreter takes one process-wide recursive lock around its work, as the terminal's
   own interpreter does. Lua drops the lock while a C function runs, so a C function
   that blocks does not stop other threads from running Lua. No windows.h here: its
   macros clash with Lua's own names. */
#ifndef QLUA_LOCK_H
#define QLUA_LOCK_H

void qlua_lock(void);
void qlua_unlock(void);

#define lua_lock(L)   qlua_lock()
#define lua_unlock(L) qlua_unlock()

#endif
