// luaopen_TovaskAgent: the module's only export, called by the terminal's require on
// the terminal thread. It reads the settings, refuses a second agent, opens the log,
// checks the terminal version, loads every kind (the process-wide stream channels) and
// stores the callbacks as globals. It returns 0 in every outcome and never raises.
#include <windows.h>

#include "report/agent_error.h"
#include "report/agent_log.h"
#include "config/settings.h"
#include "report/texts.h"
#include "entry/kinds.h"
#include "entry/script_main.h"
#include "lifecycle/lifecycle.h"
#include "ipc/handles.h"
#include "ipc/linked_list.h"
#include "qlua/numbers.h"
#include "qlua/protected_call.h"

namespace tovask::entry {
namespace {

// The agent's own callbacks, stored after the kinds' own.
const command::CallbackRow kOwnCallbacks[] = {
    {"OnStop", OnStop},
    {"OnClose", OnClose},
    {"main", scriptMain},
};

// A mutex named BaseName exists while an agent of that name serves in that folder, in
// this process or another.
bool agentServes(const std::string& baseName) {
  ipc::KernelHandle mutex(ipc::kernel().openMutex(MUTEX_ALL_ACCESS, FALSE, baseName.c_str()));
  return bool(mutex);
}

// The __gc of the state's anchor: a state that loaded the agent and closes without
// having run main takes the agent down with it, so that nothing of the loading stays
// behind and a later loading in this process is not refused as a second agent.
int closeState(lua_State* L) {
  const auto* generation = static_cast<const uint32_t*>(lua_touserdata(L, 1));
  lifecycle::Lifecycle& life = lifecycle::process();
  if (generation && life.phase() == lifecycle::Lifecycle::Phase::Loaded && life.generation() == *generation) {
    writeLog("Lua state closed before main");
    stopSequence(L, LogEnd::Forced);
  }
  return 0;
}

// Stores the callbacks, and anchors in the registry a userdata whose __gc runs when the
// state closes.
void storeCallbacks(lua_State* L, uint32_t generation) {
  qlua::protectedCall(L, [generation](lua_State* S) {
    auto store = [S](const command::CallbackRow& c) {
      lua_pushcclosure(S, c.function, 0);
      lua_setglobal(S, c.name);  // _G[name] = callback
    };
    for (const command::Kind* kind : kinds())
      for (const command::CallbackRow& c : kind->callbacks) store(c);
    for (const command::CallbackRow& c : kOwnCallbacks) store(c);
    auto* anchor = static_cast<uint32_t*>(lua_newuserdata(S, sizeof(uint32_t)));
    *anchor = generation;
    lua_createtable(S, 0, 1);
    lua_pushcfunction(S, closeState);
    lua_setfield(S, -2, "__gc");             // metatable.__gc = closeState
    lua_setmetatable(S, -2);                 // anchor's metatable
    luaL_ref(S, LUA_REGISTRYINDEX);          // registry[ref] = anchor; popped
  });
}

void load(lua_State* L) noexcept {
  AgentSettings candidate;
  try {
    readSettings(L, candidate);
  } catch (...) {
    // The host's functions failed: there is no version or folder to go on.
    showMessageAs(L, candidate.agentName.c_str(), texts::kInitError, icons::kError);
    writeLog("Initialize error");
    return;
  }

  // One agent per process, and one per name and folder among processes.
  if (lifecycle::process().phase() != lifecycle::Lifecycle::Phase::Idle || agentServes(candidate.baseName)) {
    showMessageAs(L, candidate.agentName.c_str(), texts::kAlreadyRunning, icons::kError);
    return;
  }

  closeLog();  // a log left open by an earlier loading that failed
  installSettings(std::move(candidate));
  openLog();
  writeLog("Agent build %s, %s", qlua::kBuildName, qlua::kLuaRelease);

  const AgentSettings& s = settings();
  bool loaded = false;
  try {
    if (s.quikVersion < versions::kMinimum) fail(texts::kVersionTooOld);
    if (s.quikVersion == versions::kRefused) fail(texts::kBadVersion);
    for (const command::Kind* kind : kinds())
      if (kind->load) kind->load();
    qlua::registerTrampoline(L);
    qlua::learnTextLayout(L);
    uint32_t generation = lifecycle::process().loaded();
    loaded = true;
    storeCallbacks(L, generation);
    return;
  } catch (const AgentError& e) {
    showMessage(L, e.text, icons::kError);
    writeLog("Initialize error: %s", e.logText().c_str());
  } catch (...) {
    showMessage(L, texts::kInitError, icons::kError);
    writeLog("Initialize error");
  }
  // Nothing of a failed loading stays: no channel, no callback.
  if (loaded) lifecycle::process().beginStop();
  for (const command::Kind* kind : kinds())
    if (kind->retire) kind->retire();
  if (loaded) lifecycle::process().stopped();
}

}  // namespace
}  // namespace tovask::entry

extern "C" __declspec(dllexport) int luaopen_TovaskAgent(lua_State* L) {
  tovask::entry::load(L);
  return 0;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  if (reason == DLL_PROCESS_DETACH) tovask::forceCloseLog(reserved != nullptr);
  return TRUE;
}
