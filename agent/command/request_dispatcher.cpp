#include "command/request_dispatcher.h"

#include <new>
#include <string>

#include "report/agent_log.h"
#include "report/texts.h"
#include "lifecycle/lifecycle.h"
#include "ipc/linked_list.h"
#include "streams/aux_info_channel.h"
#include "streams/data_sources.h"
#include "streams/deals_channel.h"
#include "streams/quotes_channel.h"
#include "trading/trader_channel.h"
#include "trading/trader_input.h"
#include "transfer/list_channels.h"

namespace tovask::command {
namespace {

enum class Pass { Continue, Exit };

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

// A list request: the transfer channel writes its reply fields and starts its worker.
template <class Open>
void serveList(CommandChannel& channel, lua_State* L, const char* line, Open open) {
  writeLog(line);
  serveGuarded(channel, [&](ipc::BlockCursor& reply) { open(L, reply); });
}

Pass serveOne(CommandChannel& channel, lua_State* L) {
  const int32_t code = channel.readRequest();
  std::string p[4];
  switch (static_cast<RequestKind>(code)) {
    case RequestKind::Empty:
      writeLog("Empty request");
      return Pass::Continue;  // nothing is written; the reply event alone answers
    case RequestKind::Exit:
      writeLog("Exit request");
      return Pass::Exit;
    case RequestKind::Quotes:
      if (!readParameters(channel, p, 4)) return Pass::Continue;
      writeLog("Quotes request: %s %s, %s / %s", p[2].c_str(), p[3].c_str(), p[0].c_str(), p[1].c_str());
      serveGuarded(channel, [&](ipc::BlockCursor& reply) {
        streams::joinQuotes(L, reply, p[0].c_str(), p[1].c_str(), p[2].c_str(), p[3].c_str());
      });
      return Pass::Continue;
    case RequestKind::Deals:
      if (!readParameters(channel, p, 2)) return Pass::Continue;
      writeLog("Deals request: %s / %s", p[0].c_str(), p[1].c_str());
      serveGuarded(channel, [&](ipc::BlockCursor& reply) { streams::joinDeals(reply, p[0].c_str(), p[1].c_str()); });
      return Pass::Continue;
    case RequestKind::Subscribe:
      if (!readParameters(channel, p, 3)) return Pass::Continue;
      writeLog("Subscribe request: %s %s, %s", p[0].c_str(), p[1].c_str(), p[2].c_str());
      serveGuarded(channel, [&](ipc::BlockCursor&) { streams::subscribeDeals(L, p[0], p[1], p[2]); });
      return Pass::Continue;
    case RequestKind::Unsubscribe:
      if (!readParameters(channel, p, 3)) return Pass::Continue;
      writeLog("Unsubscribe request: %s %s, %s", p[0].c_str(), p[1].c_str(), p[2].c_str());
      serveGuarded(channel, [&](ipc::BlockCursor&) { streams::unsubscribeDeals(p[0], p[1], p[2]); });
      return Pass::Continue;
    case RequestKind::AuxInfo:
      if (!readParameters(channel, p, 4)) return Pass::Continue;
      writeLog("AuxInfo request: %s %s, %s / %s", p[2].c_str(), p[3].c_str(), p[0].c_str(), p[1].c_str());
      serveGuarded(channel, [&](ipc::BlockCursor& reply) {
        streams::joinAuxInfo(L, reply, p[0].c_str(), p[1].c_str(), p[2].c_str(), p[3].c_str());
      });
      return Pass::Continue;
    case RequestKind::Trader:
      if (!readParameters(channel, p, 2)) return Pass::Continue;
      writeLog("Trader request: %s / %s", p[0].c_str(), p[1].c_str());
      serveGuarded(channel,
                   [&](ipc::BlockCursor& reply) { trading::joinTrader(reply, L, p[0].c_str(), p[1].c_str()); });
      return Pass::Continue;
    case RequestKind::Accounts:
      serveList(channel, L, "Accounts request", transfer::openAccounts);
      return Pass::Continue;
    case RequestKind::Securities:
      serveList(channel, L, "Securities request", transfer::openSecurities);
      return Pass::Continue;
    case RequestKind::History:
      serveList(channel, L, "History request", transfer::openHistory);
      return Pass::Continue;
    default:
      channel.replyError(texts::kUnknownRequest);
      return Pass::Continue;
  }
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

bool serveRequest(CommandChannel& channel, lua_State* L) noexcept {
  try {
    return serveOne(channel, L) == Pass::Continue;
  } catch (...) {
    // What escaped a request's own guard (its parameters, its log line, its error
    // reply's making): that request's error reply, and the loop goes on.
    replyFailure(channel);
    return true;
  }
}

void housekeepingTick() {
  // Callbacks that reached a retired item before it was unlinked may still stand on it.
  lifecycle::process().synchronize();
  ipc::RetiredItems::purge();
  if (streams::DealsChannel* deals = streams::dealsChannel()) deals->listeners.collect();
  if (trading::TraderChannel* trader = trading::traderChannel()) trader->listeners.collect();
  // A channel of one security collects its own listeners first; a book's channel also
  // renews a level II subscription that the terminal lost.
  streams::quotesChannels().collect();
  streams::auxInfoChannels().collect();
}

void RequestDispatcher::run(lua_State* L, std::unique_ptr<CommandChannel>& slot) {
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
        if (!serveRequest(channel, L)) return;
        channel.signalReply();
        break;
      case Wake::Timeout:
        break;
    }
    if (GetTickCount64() >= nextTick) {
      housekeepingTick();
      nextTick = GetTickCount64() + kTickMs;
    }
  }
}

}  // namespace tovask::command
