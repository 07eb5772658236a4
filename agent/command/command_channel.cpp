#include "command/command_channel.h"

#include <atomic>
#include <cstring>

#include "config/agent_log.h"
#include "config/settings.h"
#include "config/texts.h"
#include "ipc/callback_gate.h"

namespace tovask::command {
namespace {

// Serving state of the channel, written by the script thread and the terminal thread.
enum ServeState : int { kNotServing, kServing, kExitRequested };
std::atomic<int> serveState{kNotServing};

// The smallest command block that can hold an error reply with an empty text.
constexpr int32_t kMinimumCommandBuffer = 8;

}  // namespace

CommandChannel& commandChannel() {
  static CommandChannel channel;
  return channel;
}

void createCommandChannel() {
  const AgentSettings& s = settings();
  CommandChannel& c = commandChannel();
  c.mutexName = ipc::makeUuidName();
  c.mappingName = ipc::makeUuidName();
  if (s.commandBuffer > 0 && s.commandBuffer < kMinimumCommandBuffer) fail(texts::kBufferTooSmall);
  c.commandBlock = std::make_unique<ipc::LckMemory>(c.mappingName.c_str(), c.mutexName.c_str(), s.commandBuffer);
  c.commandBlock->bytes().store<int32_t>(0, 0);
  c.commandBlock->mutex().release();
  c.events = std::make_unique<ipc::EventPair>();
  c.rendezvousBlock = std::make_unique<ipc::LckMemory>(
      s.rendezvousName.c_str(), s.baseName.c_str(), int32_t(28 + 4 * std::strlen(c.mutexName.c_str())));
  ipc::BlockCursor& out = c.rendezvousBlock->cursor;
  out.seek(0);
  out.putInt32(7);
  out.putString(c.mutexName.c_str());
  out.putString(c.mappingName.c_str());
  out.putInt32(s.commandBuffer);
  out.putString(c.events->requestName().c_str());
  out.putString(c.events->replyName().c_str());
  out.put<uint32_t>(s.quikVersion);
}

void destroyCommandChannel() {
  CommandChannel& c = commandChannel();
  if (c.rendezvousBlock) c.rendezvousBlock->mutex().release();
  c.rendezvousBlock.reset();
  c.commandBlock.reset();
  c.events.reset();
  c.mutexName = {};
  c.mappingName = {};
  serveState.store(kNotServing);
}

bool markServing() {
  int expected = kNotServing;
  return serveState.compare_exchange_strong(expected, kServing);
}

void ReplyError(const char* text) {
  if (!text) text = texts::kRequestFailed;
  ipc::BlockCursor& out = commandChannel().commandBlock->cursor;
  out.seek(0);
  out.putInt32(kStatusError);
  out.putStringCut(text);  // a reply never runs past the block's end
  writeLog("ReplyError: %s", text);
}

void requestExit() {
  ipc::CallbackGate::Pass pass(ipc::callbackGate());
  if (!pass) return;
  int expected = kServing;
  if (!serveState.compare_exchange_strong(expected, kExitRequested)) {
    // Not serving yet: keep the request for the dispatcher. Already requested: nothing.
    if (expected == kNotServing) serveState.compare_exchange_strong(expected, kExitRequested);
    return;
  }
  CommandChannel& c = commandChannel();
  if (c.commandBlock->mutex().wait(4000) == ipc::WaitResult::Timeout)
    writeLog("Command channel lock timeout");
  // The command mutex stays taken: once the exit is requested the front-end can no
  // longer send requests.
  c.commandBlock->bytes().store<int32_t>(0, kExitCode);
  c.commandBlock->cursor.seek(0);
  c.events->request().set();
}

}  // namespace tovask::command
