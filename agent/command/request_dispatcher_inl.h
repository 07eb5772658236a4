/*
 * Turns whatever a request's work throws into an error reply that overwrites the StatusOk already
 * written.
 */
#pragma once

#include <string>

#include "report/agent_error.h"
#include "qlua/protected_call.h"

namespace tovask::command {

inline void replyAgentError(CommandChannel& channel, const AgentError& e) noexcept {
  try {
    const std::string line = e.logText();
    channel.replyError(e.replyText(), line.c_str());
  } catch (...) {
    // Making the joined line allocates and may throw; e.text is used without building a string.
    channel.replyError(e.replyText(), e.text);
  }
}

template <class Work>
bool serveGuarded(CommandChannel& channel, Work&& work) {
  try {
    work(channel.reply());
    return true;
  } catch (...) {
    replyFailure(channel);
  }
  return false;
}

}  // namespace tovask::command
