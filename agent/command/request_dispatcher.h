// The request dispatcher: main's loop on the script thread. It builds the command
// channel, then waits for the front-end's requests, serves each one and writes its
// reply; every 5-second wait without a request is the housekeeping tick.
#pragma once

#include <cstdint>

#include "qlua/lua.h"

namespace tovask::command {

enum class RequestKind : int32_t {
  Empty = 0x0000,
  Quotes = 0x0010,
  Deals = 0x0020,
  Subscribe = 0x0021,
  Unsubscribe = 0x0022,
  AuxInfo = 0x0030,
  Trader = 0x0080,
  Accounts = 0x0101,
  Securities = 0x0102,
  History = 0x0103,
  Exit = 0x8003,
};

namespace RequestDispatcher {
// Returns after the exit request. Fails with "Ошибка ожидания запроса" when waiting
// fails, and with the failures of building the channel.
void run(lua_State* L);
}  // namespace RequestDispatcher

// The work of a request, with its reply written after StatusOk, inside the guarded
// block: a failure of the agent's kind, a Lua error caught by a protected call or any
// other exception becomes an error reply. Returns whether the work succeeded.
template <class Work>
bool serveGuarded(Work&& work);

// The housekeeping tick: deletes what the previous tick retired, then sweeps the
// listeners whose front-end has gone.
void housekeepingTick();

}  // namespace tovask::command

#include "command/request_dispatcher_inl.h"
