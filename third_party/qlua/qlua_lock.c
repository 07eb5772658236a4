/* The interpreter lock of qlua.dll: a critical section made when the library loads. */
#include <windows.h>

#include "lock.h"

static CRITICAL_SECTION interpreter_lock;

void qlua_lock(void) { EnterCriticalSection(&interpreter_lock); }

void qlua_unlock(void) { LeaveCriticalSection(&interpreter_lock); }

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) InitializeCriticalSection(&interpreter_lock);
  /* Not deleted at detach: a thread of a terminating process may still own it. */
  return TRUE;
}
