// The agent's one kind of failure: an exception carrying a constant message text.
// Thrown where a Windows or terminal call fails; caught at loading, in main and around
// each request (and by the workers), which report the text.
#pragma once

namespace tovask {

struct AgentError {
  const char* text;
};

[[noreturn]] inline void fail(const char* text) { throw AgentError{text}; }

}  // namespace tovask
