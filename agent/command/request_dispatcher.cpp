#include "command/request_dispatcher.h"

#include <new>
#include <string>

#include "report/agent_log.h"
#include "report/texts.h"
#include "lifecycle/lifecycle.h"
#include "ipc/linked_list.h"

namespace tovask::command {
namespace {

// What the loop does after a request.
enum class Next { Continue, Exit };

constexpr DWORD kTickMs = 5000;

// Reads `count` shared-string parameters that follow the request code; a malformed
// request gets its error reply here.
bool readParameters(CommandChannel& channel, std::string* params, int count) {
  try {
    for (int i = 0; i < count; ++i) params[i] = channel.readParameter();
    return true;
  } catch (const AgentError& e) {
    channel.replyError(e.text);
    return false;
  }
}

// The row of the request `code` among the kinds' rows, or null.
const RequestRow* findRequest(Kinds kinds, int32_t code) {
  for (const Kind* kind : kinds)
    for (const RequestRow& row : kind->requests)
      if (int32_t(row.code) == code) return &row;
  return nullptr;
}

Next serveOne(CommandChannel& channel, lua_State* L, Kinds kinds) {
  const int32_t code = channel.readRequest();
  std::string p[kMaxParameters];
  switch (static_cast<RequestKind>(code)) {
    case RequestKind::Empty:
      writeLog("Empty request");
      return Next::Continue;  // nothing is written; the reply event alone answers
    case RequestKind::Exit:
      writeLog("Exit request");
      return Next::Exit;
    default:
      break;
  }
  const RequestRow* row = findRequest(kinds, code);
  if (!row) {
    channel.replyError(texts::kUnknownRequest);
    return Next::Continue;
  }
  if (!readParameters(channel, p, row->parameters)) return Next::Continue;
  row->serve(channel, L, p);
  return Next::Continue;
}

enum class Wake { Request, Exit, Timeout };

// Waits for the front-end's request or the lifecycle's exit request, whichever comes
// first; the exit wins when both are there.
Wake waitForRequest(const CommandChannel& channel, DWORD milliseconds) {
  HANDLE handles[2] = {lifecycle::process().exitEvent(), channel.requestEvent().get()};
  DWORD result = ipc::kernel().waitForMultipleObjects(2, handles, FALSE, milliseconds);
  // The flag is tested on every wake: a request and the exit may have come together.
  if (lifecycle::process().exitRequested()) return Wake::Exit;
  if (result == WAIT_TIMEOUT) return Wake::Timeout;
  if (result == WAIT_OBJECT_0 + 1) return Wake::Request;
  fail(texts::kWaitFailed);
}

}  // namespace

void replyFailure(CommandChannel& channel) noexcept {
  try {
    throw;
  } catch (const AgentError& e) {
    replyAgentError(channel, e);
  } catch (const qlua::LuaError& e) {
    channel.replyError(e.what());
  } catch (const std::bad_alloc&) {
    channel.replyError(nullptr, "out of memory");
  } catch (...) {
    channel.replyError(nullptr);
  }
}

bool serveRequest(CommandChannel& channel, lua_State* L, Kinds kinds) noexcept {
  try {
    return serveOne(channel, L, kinds) == Next::Continue;
  } catch (...) {
    // What escaped a request's own guard (its parameters, its log line, its error
    // reply's making): that request's error reply, and the loop goes on.
    replyFailure(channel);
    return true;
  }
}

void housekeepingTick(Kinds kinds) {
  // Callbacks that reached a retired item before it was unlinked may still stand on it.
  lifecycle::process().synchronize();
  ipc::RetiredItems::purge();
  for (const Kind* kind : kinds)
    if (kind->tick) kind->tick();
}

void RequestDispatcher::run(lua_State* L, std::unique_ptr<CommandChannel>& slot, Kinds kinds) {
  // Without the exit event no stop could reach the loop: main does not serve.
  if (!lifecycle::process().exitEvent())
    failCode(texts::kExitEventFailed, "CreateEventA", lifecycle::process().exitEventError(), "exit event");
  slot = std::make_unique<CommandChannel>();
  CommandChannel& channel = *slot;
  // The tick runs on a deadline, so that steady requests cannot starve it.
  ULONGLONG nextTick = GetTickCount64() + kTickMs;
  for (;;) {
    writeLog("stck %d, mem %d", lua_gettop(L), lua_gc(L, LUA_GCCOUNT, 0));
    ULONGLONG now = GetTickCount64();
    switch (waitForRequest(channel, now < nextTick ? DWORD(nextTick - now) : 0)) {
      case Wake::Exit:
        writeLog("Exit request");
        return;
      case Wake::Request:
        if (!serveRequest(channel, L, kinds)) return;
        channel.signalReply();
        break;
      case Wake::Timeout:
        break;
    }
    if (GetTickCount64() >= nextTick) {
      housekeepingTick(kinds);
      nextTick = GetTickCount64() + kTickMs;
    }
  }
}

}  // namespace tovask::command
