#include "command/request_dispatcher.h"

#include <string>

#include "config/agent_log.h"
#include "config/texts.h"
#include "ipc/linked_list.h"
#include "streams/deals_channel.h"

namespace tovask::command {
namespace {

enum class Pass { Continue, Exit };

// Reads `count` shared-string parameters that follow the request code.
bool readParameters(ipc::BlockCursor& in, std::string* params, int count) {
  try {
    for (int i = 0; i < count; ++i) params[i] = in.getString();
    return true;
  } catch (const AgentError& e) {
    ReplyError(e.text);
    return false;
  }
}

Pass serveRequest() {
  ipc::BlockCursor& in = commandChannel().commandBlock->cursor;
  in.seek(0);
  const int32_t code = in.getInt32();
  std::string p[4];
  switch (static_cast<RequestKind>(code)) {
    case RequestKind::Empty:
      writeLog("Empty request");
      return Pass::Continue;  // nothing is written; the reply event alone answers
    case RequestKind::Exit:
      writeLog("Exit request");
      return Pass::Exit;
    case RequestKind::Deals:
      if (!readParameters(in, p, 2)) return Pass::Continue;
      writeLog("Deals request: %s / %s", p[0].c_str(), p[1].c_str());
      serveGuarded([&](ipc::BlockCursor& reply) { streams::joinDeals(reply, p[0].c_str(), p[1].c_str()); });
      return Pass::Continue;
    default:
      ReplyError(texts::kUnknownRequest);
      return Pass::Continue;
  }
}

}  // namespace

void housekeepingTick() {
  ipc::RetiredItems::purge();
  if (streams::DealsChannel* deals = streams::dealsChannel()) deals->listeners.collect();
}

void RequestDispatcher::run(lua_State* L) {
  createCommandChannel();
  if (!markServing()) {
    writeLog("Exit request");  // asked to stop before serving began
    return;
  }
  CommandChannel& channel = commandChannel();
  for (;;) {
    writeLog("stck %d, mem %d", lua_gettop(L), lua_gc(L, LUA_GCCOUNT, 0));
    switch (channel.events->request().wait(5000)) {
      case ipc::WaitResult::Signalled:
        if (serveRequest() == Pass::Exit) return;
        channel.events->reply().set();
        break;
      case ipc::WaitResult::Timeout:
        housekeepingTick();
        break;
      case ipc::WaitResult::Abandoned:
      case ipc::WaitResult::Failed:
        fail(texts::kWaitFailed);
    }
  }
}

}  // namespace tovask::command
