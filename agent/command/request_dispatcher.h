// The request dispatcher: main's loop on the script thread. It builds the command
// channel, then waits for the front-end's requests, serves each one and writes its
// reply. Every 5 seconds, whatever the traffic, it runs the housekeeping tick.
#pragma once

#include <cstdint>
#include <memory>

#include "command/command_channel.h"
#include "command/kind.h"
#include "report/agent_error.h"
#include "protocol/tovask_protocol.h"
#include "qlua/lua.h"

namespace tovask::command {

using RequestKind = protocol::Request;

namespace RequestDispatcher {
// Builds the command channel into `channel`, which main closes in its stop, and serves
// it: the kinds' requests, and their work at each housekeeping tick. Returns after the exit request (the lifecycle's, or an Exit in the block). Fails
// with "Ошибка ожидания запроса" when waiting fails, and with the failures of building
// the channel.
void run(lua_State* L, std::unique_ptr<CommandChannel>& channel, Kinds kinds);
}  // namespace RequestDispatcher

// Serves the request in the command block (Empty and Exit, or one of the kinds'
// requests), whatever happens while it is served: a
// failure that escapes the request's own guard (a failed allocation while its
// parameters are read, or while its error reply is made) becomes its error reply and a
// log line. False for the exit request (nothing is replied then).
bool serveRequest(CommandChannel& channel, lua_State* L, Kinds kinds) noexcept;

// The work of a request, with its reply written after StatusOk, inside the guarded
// block: a failure of the agent's kind, a Lua error caught by a protected call or any
// other exception becomes an error reply. Returns whether the work succeeded.
template <class Work>
bool serveGuarded(CommandChannel& channel, Work&& work);

// Inside a catch block: the error reply of the exception in hand, made so that nothing
// escapes (a log text that cannot be made gives way to the plain text).
void replyFailure(CommandChannel& channel) noexcept;
// The error reply of a failure of the agent's kind, the same way.
void replyAgentError(CommandChannel& channel, const AgentError& e) noexcept;

// The housekeeping tick: deletes what the previous tick retired (once no callback can
// still stand on it), then runs each kind's tick (sweeping the listeners whose
// front-end has gone).
void housekeepingTick(Kinds kinds);

}  // namespace tovask::command

#include "command/request_dispatcher_inl.h"
