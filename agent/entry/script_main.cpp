#include <atomic>
#include <string>

#include "command/command_channel.h"
#include "command/request_dispatcher.h"
#include "config/agent_error.h"
#include "config/agent_log.h"
#include "config/settings.h"
#include "config/texts.h"
#include "entry/lifecycle.h"
#include "ipc/callback_gate.h"
#include "ipc/linked_list.h"
#include "qlua/protected_call.h"
#include "streams/deals_channel.h"

namespace tovask::entry {
namespace {

std::atomic<Phase> currentPhase{Phase::Idle};

// All of main; the Lua side of main raises nothing.
void serve(lua_State* L) noexcept {
  Phase expected = Phase::Loaded;
  if (!currentPhase.compare_exchange_strong(expected, Phase::Running)) return;

  const AgentSettings& s = settings();
  const char* name = s.agentName.c_str();
  writeLog("main started");
  callMessage(L, icons::kInfo, texts::kStarted, name);
  if (s.quikVersion < versions::kRecommended) showMessage(L, texts::kVersionAdvice, icons::kWarning);
  if (!logIsOpen()) showMessage(L, texts::kLogNotOpen, icons::kWarning);

  std::string luaReason;
  const char* reason = nullptr;
  try {
    command::RequestDispatcher::run(L);
  } catch (const AgentError& e) {
    reason = e.text;
  } catch (const qlua::LuaError& e) {
    luaReason = e.what();
    reason = luaReason.c_str();
  } catch (...) {
    reason = texts::kUnknownError;
  }

  if (!reason) {
    callMessage(L, icons::kInfo, texts::kStopped, name);
    writeLog("main stopped");
  } else {
    callMessage(L, icons::kError, texts::kStoppedBy, name, reason);
    writeLog("main stopped by error: %s", reason);
  }
  stopSequence();
}

}  // namespace

Phase phase() { return currentPhase.load(); }
void setPhase(Phase value) { currentPhase.store(value); }

void stopSequence() {
  // From here on the terminal's callbacks leave the agent's objects alone; a callback
  // still inside (writing a record, or requesting the exit) is waited for.
  ipc::callbackGate().close();
  command::destroyCommandChannel();
  // Transfers: raise the workers' stop flag and wait for the last one to end.
  // Per-security channel lists: retire every channel.
  streams::deleteDealsChannel();
  ipc::RetiredItems::purge();
  closeLog();
  releaseSettings();
  currentPhase.store(Phase::Idle);
}

int scriptMain(lua_State* L) {
  serve(L);
  return 0;
}

int OnStop(lua_State* L) {
  (void)L;
  writeLog("OnStop");
  command::requestExit();
  return 0;
}

int OnClose(lua_State* L) {
  (void)L;
  writeLog("OnClose");
  command::requestExit();
  return 0;
}

}  // namespace tovask::entry
