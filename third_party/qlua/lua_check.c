/* lua_check: a minimal Lua host that tries this build's Lua DLL as the terminal uses it.
   Written against the API that Lua 5.1, 5.3 and 5.4 share, so that every build runs it:
   - the DLL is the Lua version of the build;
   - a module loads by require from the program's folder (the simulator's test module);
   - a C function that blocks gives the interpreter lock away, so another OS thread runs
     Lua on the same state meanwhile;
   - the lock is real: two OS threads that change one table of one state at the same
     time leave it whole;
   - lua_close gives the lock back: after one thread has closed its state, another
     thread can still run Lua;
   - lua_tointeger of a number with a fraction gives what the README lists for the
     build: the 32-bit Lua 5.1 rounds it to the nearest integer (as the FPU store of the
     terminal's 32-bit interpreter does), the 64-bit Lua 5.1 cuts it toward zero, and
     Lua 5.3 and 5.4 give 0 (not an integer).
   Prints one line per check and exits with 1 at the first failure. */
#include <windows.h>

#include <process.h>
#include <stdio.h>
#include <string.h>

#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"

#ifndef EXPECTED_VERSION
#error "EXPECTED_VERSION: the Lua version text of the build, e.g. \"Lua 5.1\""
#endif

static int failed(const char *check, const char *detail) {
  printf("FAIL: %s: %s\n", check, detail ? detail : "");
  fflush(stdout);
  return 1;
}

static void passed(const char *check) {
  printf("ok: %s\n", check);
  fflush(stdout);
}

/* Runs `chunk` on L; 0, or the error text left on the stack (popped by the caller). */
static const char *run(lua_State *L, const char *chunk) {
  if (luaL_loadstring(L, chunk) != 0 || lua_pcall(L, 0, 0, 0) != 0) return lua_tostring(L, -1);
  return NULL;
}

/* The program's folder with a trailing backslash. */
static void programFolder(char *out, DWORD size) {
  DWORD n = GetModuleFileNameA(NULL, out, size);
  while (n > 0 && out[n - 1] != '\\') --n;
  out[n] = 0;
}

static lua_State *newHost(void) {
  char folder[MAX_PATH];
  lua_State *L = luaL_newstate();
  if (!L) return NULL;
  luaL_openlibs(L);
  programFolder(folder, sizeof folder);
  lua_pushstring(L, folder);
  lua_setglobal(L, "programFolder");
  return L;
}

/* A Lua thread of the main state run by an OS thread. */
struct Worker {
  lua_State *thread;
  HANDLE gate; /* when not null: set before the worker enters Lua */
  const char *error;
  char text[256];
};

static unsigned __stdcall runWorker(void *arg) {
  struct Worker *w = (struct Worker *)arg;
  if (w->gate) WaitForSingleObject(w->gate, INFINITE);
  if (lua_pcall(w->thread, 0, 0, 0) != 0) {
    const char *e = lua_tostring(w->thread, -1);
    snprintf(w->text, sizeof w->text, "%s", e ? e : "(no text)");
    w->error = w->text;
  }
  return 0;
}

static HANDLE startWorker(lua_State *L, struct Worker *w, const char *chunk, HANDLE gate) {
  w->thread = lua_newthread(L); /* stays on L's stack, which anchors it */
  w->gate = gate;
  w->error = NULL;
  if (luaL_loadstring(w->thread, chunk) != 0) {
    w->error = lua_tostring(w->thread, -1);
    return NULL;
  }
  return (HANDLE)_beginthreadex(NULL, 0, runWorker, w, 0, NULL);
}

static int checkVersionAndRequire(lua_State *L) {
  const char *error;
  const char *version;
  lua_getglobal(L, "_VERSION");
  version = lua_tostring(L, -1);
  if (!version || strcmp(version, EXPECTED_VERSION) != 0) return failed("_VERSION is " EXPECTED_VERSION, version);
  lua_pop(L, 1);
  passed("_VERSION is " EXPECTED_VERSION);

  error = run(L,
              "package.cpath = programFolder .. '?.dll'\n"
              "require 'sim_testmodule'\n"
              "assert(type(sim_wait) == 'function' and type(sim_signal) == 'function', 'no module functions')\n"
              "moduleThread = sim_thread()\n");
  if (error) return failed("require of a module from the program folder", error);
  lua_getglobal(L, "moduleThread");
  if ((DWORD)lua_tonumber(L, -1) != GetCurrentThreadId()) return failed("the module's function runs on the caller", "");
  lua_pop(L, 1);
  passed("require of a module from the program folder");
  return 0;
}

/* The main thread runs a chunk that opens the gate of a worker and then waits in the
   module's sim_wait for the wake event; the worker, let in while the chunk runs, runs
   Lua on the same state to set that event. With the lock kept during the wait, the
   worker could not run until the chunk ended, and the wait would time out. */
static int checkLockFreeInCFunction(lua_State *L) {
  static const char check[] = "a blocking C function lets other threads run Lua";
  struct Worker w;
  const char *error;
  int top = lua_gettop(L);
  char gateName[64], wakeName[64], chunk[200];
  HANDLE gate, wake, worker;
  snprintf(gateName, sizeof gateName, "lua_check-gate-%lu", (unsigned long)GetCurrentProcessId());
  snprintf(wakeName, sizeof wakeName, "lua_check-wake-%lu", (unsigned long)GetCurrentProcessId());
  /* Both events exist before either side uses them: a signal is never lost. */
  gate = CreateEventA(NULL, TRUE, FALSE, gateName);
  wake = CreateEventA(NULL, TRUE, FALSE, wakeName);
  snprintf(chunk, sizeof chunk, "sim_signal('%s')", wakeName);
  worker = startWorker(L, &w, chunk, gate);
  if (!gate || !wake || !worker) return failed(check, w.error ? w.error : "no event or thread");
  snprintf(chunk, sizeof chunk, "sim_signal('%s') woke = sim_wait('%s', 10000)", gateName, wakeName);
  error = run(L, chunk);
  WaitForSingleObject(worker, INFINITE);
  CloseHandle(worker);
  CloseHandle(gate);
  CloseHandle(wake);
  if (error) return failed(check, error);
  if (w.error) return failed(check, w.error);
  lua_getglobal(L, "woke");
  if (!lua_toboolean(L, -1)) return failed(check, "the wait timed out");
  lua_settop(L, top);
  passed(check);
  return 0;
}

/* Two OS threads fill one table and build strings at once; each call of a C function
   (tostring, sim_thread) hands the lock over, so they interleave all the time. Between
   the length and the store no C function runs: under the lock each store is whole. */
static int checkLockIsReal(lua_State *L) {
  enum { kRounds = 20000 };
  static const char chunk[] =
      "for i = 1, 20000 do\n"
      "  local v = tostring(i) .. ':' .. sim_thread()\n"
      "  shared[#shared + 1] = v\n"
      "  local s = {} for k = 1, 4 do s[k] = k end\n"
      "end\n";
  struct Worker w[2];
  HANDLE workers[2];
  const char *error = run(L, "shared = {}");
  int top = lua_gettop(L);
  int i;
  long long length;
  char detail[64];
  if (error) return failed("the interpreter lock keeps one state whole", error);
  for (i = 0; i < 2; ++i) {
    workers[i] = startWorker(L, &w[i], chunk, NULL);
    if (!workers[i]) return failed("the interpreter lock keeps one state whole", w[i].error);
  }
  if (WaitForMultipleObjects(2, workers, TRUE, 120000) != WAIT_OBJECT_0)
    return failed("the interpreter lock keeps one state whole", "the workers did not end");
  for (i = 0; i < 2; ++i) {
    CloseHandle(workers[i]);
    if (w[i].error) return failed("the interpreter lock keeps one state whole", w[i].error);
  }
  lua_settop(L, top);
  error = run(L, "length = #shared");
  if (error) return failed("the interpreter lock keeps one state whole", error);
  lua_getglobal(L, "length");
  length = (long long)lua_tonumber(L, -1);
  lua_pop(L, 1);
  if (length != 2 * kRounds) {
    snprintf(detail, sizeof detail, "%lld entries instead of %d", length, 2 * kRounds);
    return failed("the interpreter lock keeps one state whole", detail);
  }
  passed("the interpreter lock keeps one state whole");
  return 0;
}

static unsigned __stdcall useAndCloseState(void *arg) {
  lua_State *L = newHost();
  (void)arg;
  if (!L) return 1;
  if (run(L, "local t = {} for i = 1, 100 do t[i] = tostring(i) end")) return 2;
  lua_close(L);
  return 0;
}

/* A state closed on one thread; then a state used on another. With the lock kept by
   the first (ended) thread, the second would wait for good. */
static int checkCloseGivesLockBack(void) {
  HANDLE threads[2];
  DWORD code = 0;
  int i;
  for (i = 0; i < 2; ++i) {
    threads[i] = (HANDLE)_beginthreadex(NULL, 0, useAndCloseState, NULL, 0, NULL);
    if (WaitForSingleObject(threads[i], 10000) != WAIT_OBJECT_0)
      return failed("lua_close gives the interpreter lock back", "a later state waits for the lock");
    GetExitCodeThread(threads[i], &code);
    CloseHandle(threads[i]);
    if (code != 0) return failed("lua_close gives the interpreter lock back", "a state could not run");
  }
  passed("lua_close gives the interpreter lock back");
  return 0;
}

static int checkIntegerOfFraction(lua_State *L) {
  static const char check[] = "lua_tointeger of 2.7, 2.5 and -2.7";
#if LUA_VERSION_NUM >= 503
  static const long long expected[] = {0, 0, 0};
#elif defined(__i386__)
  static const long long expected[] = {3, 2, -3};
#else
  static const long long expected[] = {2, 2, -2};
#endif
  static const double values[] = {2.7, 2.5, -2.7};
  char detail[80];
  int i;
  for (i = 0; i < 3; ++i) {
    long long got;
    lua_pushnumber(L, values[i]);
    got = (long long)lua_tointeger(L, -1);
    lua_pop(L, 1);
    if (got != expected[i]) {
      snprintf(detail, sizeof detail, "%g gives %lld, not %lld", values[i], got, expected[i]);
      return failed(check, detail);
    }
  }
  snprintf(detail, sizeof detail, "%s gives %lld, %lld and %lld", check, expected[0], expected[1], expected[2]);
  passed(detail);
  return 0;
}

int main(void) {
  lua_State *L = newHost();
  if (!L) return failed("luaL_newstate", "no state");
  if (checkVersionAndRequire(L) || checkIntegerOfFraction(L) || checkLockFreeInCFunction(L) || checkLockIsReal(L))
    return 1;
  lua_close(L);
  if (checkCloseGivesLockBack()) return 1;
  printf("%s: every check passed\n", EXPECTED_VERSION);
  return 0;
}
