/*
 * Records a failed Windows call with its error code and formats it for the log, as in "text
 * (CreateEventA 0x5, exit event)".
 */
#include "config/agent_error.h"

#include <windows.h>

#include <cstdio>

namespace tovask {

std::string AgentError::logText() const {
  std::string line(text);
  if (call) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%lx", static_cast<unsigned long>(lastError));
    line.append(" (").append(call).append(" ").append(code);
    if (!object.empty()) line.append(", ").append(object);
    line.append(")");
  }
  return line;
}

void failCall(const char* text, const char* call, const char* object) {
  // The error code is taken before the object's name is assigned, since that allocation could
  // change it.
  AgentError error(text, call, static_cast<uint32_t>(GetLastError()));
  if (object) error.object = object;
  throw error;
}

}  // namespace tovask
