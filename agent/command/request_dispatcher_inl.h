#pragma once

#include "command/command_channel.h"
#include "config/agent_error.h"
#include "qlua/protected_call.h"

namespace tovask::command {

template <class Work>
bool serveGuarded(Work&& work) {
  try {
    ipc::BlockCursor& reply = commandChannel().commandBlock->cursor;
    reply.seek(0);
    reply.putInt32(kStatusOk);
    work(reply);
    return true;
  } catch (const AgentError& e) {
    ReplyError(e.text);
  } catch (const qlua::LuaError& e) {
    ReplyError(e.what());
  } catch (...) {
    ReplyError(nullptr);
  }
  return false;
}

}  // namespace tovask::command
