#include "entry/script_main.h"

#include <memory>
#include <string>

#include "command/command_channel.h"
#include "command/request_dispatcher.h"
#include "report/agent_error.h"
#include "report/agent_log.h"
#include "config/settings.h"
#include "report/texts.h"
#include "entry/kinds.h"
#include "lifecycle/lifecycle.h"
#include "ipc/linked_list.h"
#include "qlua/protected_call.h"
#include "workers/lua_thread_pool.h"
#include "workers/worker.h"

namespace tovask::entry {
namespace {

// All of main, on the script thread; the Lua side of main raises nothing.
void serve(lua_State* L) noexcept {
  if (!lifecycle::process().beginMain()) return;

  const AgentSettings& s = settings();
  const char* name = s.agentName.c_str();
  writeLog("main started");
  callMessage(L, icons::kInfo, texts::kStarted, name);
  callMessage(L, icons::kInfo, texts::kBuildFormat, name, qlua::kBuildName, qlua::kLuaRelease);
  if (s.quikVersion < versions::kRecommended) showMessage(L, texts::kVersionAdvice, icons::kWarning);
  if (!logIsOpen()) showMessage(L, texts::kLogNotOpen, icons::kWarning);

  std::unique_ptr<command::CommandChannel> channel;
  std::string reasonText;
  const char* reason = nullptr;
  const char* logReason = nullptr;
  try {
    command::RequestDispatcher::run(L, channel, kinds());
  } catch (const AgentError& e) {
    reason = e.text;
    try {
      reasonText = e.logText();
      logReason = reasonText.c_str();
    } catch (...) {
      // No memory for the details: the text alone.
    }
  } catch (const qlua::LuaError& e) {
    try {
      reasonText = e.what();
      reason = reasonText.c_str();
    } catch (...) {
      reason = texts::kUnknownError;
    }
  } catch (...) {
    reason = texts::kUnknownError;
  }

  if (!reason) {
    callMessage(L, icons::kInfo, texts::kStopped, name);
    writeLog("main stopped");
  } else {
    callMessage(L, icons::kError, texts::kStoppedBy, name, reason);
    writeLog("main stopped by error: %s", logReason ? logReason : reason);
  }
  // The command channel first: its first step gives the rendezvous mutex up.
  channel.reset();
  stopSequence(L);
}

void exitRequest(const char* callback) {
  writeLog("%s", callback);
  lifecycle::Lifecycle::CallbackPass pass(lifecycle::process());
  if (pass) lifecycle::process().requestExit();
}

}  // namespace

void stopSequence(lua_State* L, LogEnd logEnd) {
  // From here on the terminal's callbacks leave the agent's objects alone; a callback
  // still inside (writing a record) is waited for.
  lifecycle::process().beginStop();
  // Every worker told at once, before anything waits for one: from here on no new
  // transaction reaches the terminal, and every list ends. Then the transfers waited
  // for, then every worker's thread: a trader input's request in hand is answered
  // meanwhile, and no worker runs on a Lua thread of the state when main returns.
  workers::stopAll();
  for (const command::Kind* kind : kinds())
    if (kind->stopWorkers) kind->stopWorkers(L);
  workers::waitAll();
  // Every channel deleted or retired, in the kinds' order (the trader inputs, whose
  // workers have ended, with the trading stream).
  for (const command::Kind* kind : kinds())
    if (kind->retire) kind->retire();
  // The purge deletes the parameter channels (closing their data sources), the deals
  // listeners (ending their subscriptions) and the trader inputs.
  ipc::RetiredItems::purge();
  for (const command::Kind* kind : kinds())
    if (kind->afterPurge) kind->afterPurge();
  // Every worker has ended: the Lua threads lent to them are given back to the state.
  workers::luaThreadPool().clear(L);
  if (logEnd == LogEnd::Forced)
    forceCloseLog(false);
  else
    closeLog();
  releaseSettings();
  lifecycle::process().stopped();
  workers::resume();
}

int scriptMain(lua_State* L) {
  serve(L);
  return 0;
}

int OnStop(lua_State*) {
  exitRequest("OnStop");
  return 0;
}

int OnClose(lua_State*) {
  exitRequest("OnClose");
  return 0;
}

}  // namespace tovask::entry
