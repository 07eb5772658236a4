// The agent's one kind of failure: an exception carrying a constant message text, which
// the terminal's messages and the front-end's error replies show. Thrown where a Windows
// or terminal call fails; caught at loading, in main and around each request (and by the
// workers), which report the text. A failure of a Windows call also carries the call,
// its GetLastError and the name of the object concerned, for the log.
#pragma once

#include <cstdint>
#include <string>

namespace tovask {

struct AgentError {
  explicit AgentError(const char* message, const char* failedCall = nullptr, uint32_t error = 0)
      : text(message), call(failedCall), lastError(error) {}

  const char* text;
  const char* call = nullptr;  // the failing call, e.g. "CreateFileMappingA"
  uint32_t lastError = 0;      // its GetLastError
  std::string object;          // the object's name (may come from the front-end)
  // The error reply's text when it differs from `text` (it names what failed).
  std::string reply;

  // What the log line says: the text, then "(call 0x.., object)" when there is a call,
  // or "(object)" when there is only an object.
  std::string logText() const;
  const char* replyText() const { return reply.empty() ? text : reply.c_str(); }
};

[[noreturn]] inline void fail(const char* text) { throw AgentError(text); }
// A failed Windows call: takes GetLastError at once.
[[noreturn]] void failCall(const char* text, const char* call, const char* object);
// A failed call that reports its error itself (an RPC status, an NTSTATUS).
[[noreturn]] void failCode(const char* text, const char* call, uint32_t code, const char* object);

}  // namespace tovask
