// luaopen_TovaskAgent: the module's only export, called by the terminal's require on
// the terminal thread. It reads the settings, refuses a second agent, opens the log,
// checks the terminal version, creates the process-wide stream channels and stores the
// callbacks as globals. It returns 0 in every outcome and never raises.
#include <windows.h>

#include "config/agent_error.h"
#include "config/agent_log.h"
#include "config/settings.h"
#include "config/texts.h"
#include "entry/lifecycle.h"
#include "ipc/callback_gate.h"
#include "ipc/handles.h"
#include "qlua/protected_call.h"
#include "streams/deals_channel.h"

namespace tovask::entry {
namespace {

struct Callback {
  const char* name;
  lua_CFunction function;
};

// In the order in which they are stored.
const Callback kCallbacks[] = {
    {"OnAllTrade", streams::OnAllTrade},
    {"OnStop", OnStop},
    {"OnClose", OnClose},
    {"main", scriptMain},
};

// A mutex named BaseName exists while an agent of that name serves in that folder, in
// this process or another.
bool agentServes(const std::string& baseName) {
  ipc::KernelHandle mutex(OpenMutexA(MUTEX_ALL_ACCESS, FALSE, baseName.c_str()));
  return bool(mutex);
}

void storeCallbacks(lua_State* L) {
  qlua::protectedCall(L, [](lua_State* S) {
    for (const Callback& c : kCallbacks) {
      lua_pushcclosure(S, c.function, 0);
      lua_setfield(S, LUA_GLOBALSINDEX, c.name);  // _G[name] = callback
    }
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
  if (phase() != Phase::Idle || agentServes(candidate.baseName)) {
    showMessageAs(L, candidate.agentName.c_str(), texts::kAlreadyRunning, icons::kError);
    return;
  }

  closeLog();  // a log left open by an earlier loading that failed
  installSettings(std::move(candidate));
  openLog();

  const AgentSettings& s = settings();
  try {
    if (s.quikVersion < versions::kMinimum) fail(texts::kVersionTooOld);
    if (s.quikVersion == versions::kRefused) fail(texts::kBadVersion);
    streams::createDealsChannel();
    qlua::registerTrampoline(L);
    setPhase(Phase::Loaded);
    ipc::callbackGate().open();
    storeCallbacks(L);
    return;
  } catch (const AgentError& e) {
    showMessage(L, e.text, icons::kError);
    writeLog("Initialize error: %s", e.text);
  } catch (...) {
    showMessage(L, texts::kInitError, icons::kError);
    writeLog("Initialize error");
  }
  // Nothing of a failed loading stays: no channel, no callback.
  ipc::callbackGate().close();
  streams::deleteDealsChannel();
  setPhase(Phase::Idle);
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
