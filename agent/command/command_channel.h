// The command channel: the front-end's one way into the agent.
//
// - The rendezvous block, named from the agent's name and the terminal's folder
//   (RendezvousName), with its mutex (BaseName) owned by the script thread while the
//   channel exists. It publishes, from offset 0: int32 7, the command mutex name, the
//   command mapping name (shared strings), int32 CommandBuffer, the request and reply
//   event names, uint32 terminal version: 172 bytes with 36-character names.
// - The command block of CommandBuffer bytes and its mutex: the front-end holds the
//   mutex while it writes a request at offset 0 and waits for the reply, which the agent
//   writes over it from offset 0 (int32 status, then the fields or an error text).
// - The request and reply events.
//
// The script thread builds, serves and closes the channel. The terminal thread uses it
// only in requestExit (OnStop, OnClose), holding a pass of the callback gate; the stop
// sequence closes the gate before it closes the channel.
#pragma once

#include <cstdint>
#include <memory>

#include "ipc/shared_memory.h"

namespace tovask::command {

inline constexpr int32_t kStatusOk = 0x00010100;
inline constexpr int32_t kStatusError = 0x00010101;
inline constexpr int32_t kExitCode = 0x8003;

struct CommandChannel {
  ipc::UuidName mutexName;
  ipc::UuidName mappingName;
  std::unique_ptr<ipc::LckMemory> commandBlock;
  std::unique_ptr<ipc::EventPair> events;
  std::unique_ptr<ipc::LckMemory> rendezvousBlock;
};

// The process-wide channel; its parts are null until built.
CommandChannel& commandChannel();

// Builds the channel and publishes the rendezvous block (script thread). Fails with the
// texts of the blocks, mutexes and events; "Mutex already exist" on the rendezvous mutex
// means that an agent of the same name serves in the same folder.
void createCommandChannel();
// Closes whatever exists (script thread).
void destroyCommandChannel();

// Marks the channel as served, at the start of the dispatcher's loop. False when an
// exit was requested before: the dispatcher then ends at once.
bool markServing();

// Writes an error reply from offset 0: StatusError and the text (null: "Ошибка при
// обработке запроса"), cut to what the block holds; logs "ReplyError: %s".
void ReplyError(const char* text);

// Asks the dispatcher to end (OnStop, OnClose, on the terminal thread). Only the first
// call acts; one that comes before the dispatcher serves is kept, and the dispatcher
// ends as soon as it starts.
void requestExit();

}  // namespace tovask::command
