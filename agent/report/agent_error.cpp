/*
 * Turns a failure into its log text and throws failures that carry a call and its code; failCall
 * only fetches GetLastError and leaves the throwing to failCode.
 */
#include "report/agent_error.h"

#include <windows.h>

#include <cstdio>

namespace tovask {

std::string AgentError::logText() const {
  std::string line(text);
  if (call) {
    char code[16];
    // At most "0x", eight digits and the zero, 11 bytes; code 5 gives "0x5".
    std::snprintf(code, sizeof code, "0x%lx", static_cast<unsigned long>(lastError));
    line.append(" (").append(call).append(" ").append(code);
    if (!object.empty()) line.append(", ").append(object);
    line.append(")");
  } else if (!object.empty()) {
    line.append(" (").append(object).append(")");
  }
  return line;
}

void failCall(const char* text, const char* call, const char* object) {
  failCode(text, call, static_cast<uint32_t>(GetLastError()), object);
}

void failCode(const char* text, const char* call, uint32_t code, const char* object) {
  AgentError error(text, call, code);
  if (object) error.object = object;
  throw error;
}

}  // namespace tovask
