/*
 * Publishes the shared memory through which the front-end finds the agent, and carries requests
 * and replies. One cursor serves both directions: a request is read from offset 0 and its reply
 * overwrites the same bytes, so parameters must be taken out before the reply starts. The
 * rendezvous block is filled last, once the mutex, block and events it names exist.
 */
#include "command/command_channel.h"

#include <cstring>

#include "report/agent_log.h"
#include "config/settings.h"
#include "report/texts.h"

namespace tovask::command {
namespace {

// The smallest command block that can hold an error reply with an empty text.
constexpr int32_t kMinimumCommandBuffer = 8;

// Only sizes 1 to 7 are refused here; zero and negative ones go on to the base constructor.
int32_t checkedSize(int32_t size) {
  if (size > 0 && size < kMinimumCommandBuffer) fail(texts::kBufferTooSmall);
  return size;
}

}  // namespace

CommandChannel::Block::Block(const char* mappingName, const char* mutexName, int32_t size)
    : LckMemory(mappingName, mutexName, checkedSize(size)) {
  bytes().store<int32_t>(0, 0);
  mutex().release();
}

// The rendezvous size is three 4-byte integers, four 4-byte lengths and four names of equal
// length: 12 + 16 + 4 * 36 = 172.
CommandChannel::CommandChannel()
    : mutexName_(ipc::makeUuidName()),
      mappingName_(ipc::makeUuidName()),
      block_(mappingName_.c_str(), mutexName_.c_str(), settings().commandBuffer),
      rendezvous_(settings().rendezvousName.c_str(), settings().baseName.c_str(),
                  int32_t(28 + 4 * std::strlen(mutexName_.c_str()))) {
  const AgentSettings& s = settings();
  ipc::BlockCursor& out = rendezvous_.cursor;
  out.seek(0);
  out.putInt32(7);
  out.putString(mutexName_.c_str());
  out.putString(mappingName_.c_str());
  out.putInt32(s.commandBuffer);
  out.putString(events_.requestName().c_str());
  out.putString(events_.replyName().c_str());
  out.put<uint32_t>(s.quikVersion);
}

CommandChannel::~CommandChannel() { rendezvous_.mutex().release(); }

int32_t CommandChannel::readRequest() {
  block_.cursor.seek(0);
  return block_.cursor.getInt32();
}

ipc::BlockCursor& CommandChannel::reply() {
  block_.cursor.seek(0);
  block_.cursor.putInt32(kStatusOk);
  return block_.cursor;
}

// Rewinding first replaces a reply that was already partly written.
void CommandChannel::replyError(const char* text, const char* logText) {
  if (!text) text = texts::kRequestFailed;
  ipc::BlockCursor& out = block_.cursor;
  out.seek(0);
  out.putInt32(kStatusError);
  out.putStringCut(text);  // a reply never runs past the block's end
  writeLog("ReplyError: %s", logText ? logText : text);
}

}  // namespace tovask::command
