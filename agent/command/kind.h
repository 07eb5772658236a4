// What one kind of stream or channel brings to the agent, declared in its own files:
// the requests it serves, the terminal callbacks it takes, its work at loading, at each
// housekeeping tick and in the stop. The table of every kind (entry/kinds.cpp) states
// their order once; the dispatcher, the loading and the stop sequence walk it.
//
// Every member may be empty. Rows are constant data: a kind's row is made at compile
// time and lives as long as the program.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "command/command_channel.h"
#include "protocol/tovask_protocol.h"
#include "qlua/lua.h"

namespace tovask::command {

// The most shared-string parameters that a request takes.
inline constexpr int kMaxParameters = 4;

// A request of the command block that a kind serves. The dispatcher reads `parameters`
// shared strings after the code (a malformed request gets its error reply there), then
// calls `serve` with them on the script thread, in main's state: it writes the
// request's log line and serves it (serveGuarded), its reply written after the status.
struct RequestRow {
  protocol::Request code;
  int parameters;
  void (*serve)(CommandChannel& channel, lua_State* L, const std::string* p);
};

// A terminal callback that loading stores as the global `name`.
struct CallbackRow {
  const char* name;
  lua_CFunction function;
};

struct Kind {
  const char* name;
  std::span<const RequestRow> requests;
  std::span<const CallbackRow> callbacks;
  // Loading (terminal thread), before the callbacks are stored: the kind's process-wide
  // objects; fails with the agent's error. Undone by `retire` when the loading fails.
  void (*load)() = nullptr;
  // The housekeeping tick (script thread), after the purge of what the tick before
  // retired: sweeps the kind's listeners whose front-end has gone.
  void (*tick)() = nullptr;
  // The stop sequence (script thread), in its three steps: after every worker is told
  // to stop and before their threads are waited for; once no worker runs, the kind's
  // channels deleted or retired; after the purge of every retired item.
  void (*stopWorkers)(lua_State* L) = nullptr;
  void (*retire)() = nullptr;
  void (*afterPurge)() = nullptr;
};

// The kinds in the order in which every walk takes them.
using Kinds = std::span<const Kind* const>;

}  // namespace tovask::command
