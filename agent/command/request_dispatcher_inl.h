#pragma once

#include "config/agent_error.h"
#include "qlua/protected_call.h"

namespace tovask::command {

template <class Work>
bool serveGuarded(CommandChannel& channel, Work&& work) {
  try {
    work(channel.reply());
    return true;
  } catch (const AgentError& e) {
    channel.replyError(e.replyText(), e.logText().c_str());
  } catch (const qlua::LuaError& e) {
    channel.replyError(e.what());
  } catch (...) {
    channel.replyError(nullptr);
  }
  return false;
}

}  // namespace tovask::command
