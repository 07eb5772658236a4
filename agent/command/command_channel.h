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
// One room with one door: the channel, its block and its cursor belong to the script
// thread, which builds it, serves it (the dispatcher) and closes it (the end of main).
// No other thread touches it; the stop reaches the dispatcher through the lifecycle's
// exit request. Every read and write stays inside the block.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ipc/shared_memory.h"
#include "protocol/tovask_protocol.h"

namespace tovask::command {

using protocol::kStatusError;
using protocol::kStatusOk;
inline constexpr int32_t kExitCode = int32_t(protocol::Request::Exit);

class CommandChannel {
 public:
  // Builds the channel and publishes the rendezvous block. Fails with the texts of the
  // blocks, mutexes and events; "Mutex already exist" on the rendezvous mutex means that
  // an agent of the same name serves in the same folder.
  CommandChannel();
  // Releases the rendezvous mutex, then closes everything.
  ~CommandChannel();
  CommandChannel(const CommandChannel&) = delete;
  CommandChannel& operator=(const CommandChannel&) = delete;

  const ipc::Event& requestEvent() const { return events_.request(); }
  // Tells the front-end that its reply is in the block.
  void signalReply() const { events_.reply().set(); }

  // The request code at offset 0; the parameters follow.
  int32_t readRequest();
  // The next parameter: a shared string. A length of 0 or less is the empty text; one
  // that runs past the block fails with "Неверный формат запроса".
  std::string readParameter() { return block_.cursor.getString(); }

  // Starts a reply at offset 0 with StatusOk; the caller writes its fields through the
  // cursor, which fails with "недостаточный размер буфера" rather than leave the block.
  ipc::BlockCursor& reply();
  // An error reply from offset 0: StatusError and the text (null: "Ошибка при обработке
  // запроса"), cut to what the block holds. Logs "ReplyError: %s" with `logText`, or
  // the text when there is none.
  void replyError(const char* text, const char* logText = nullptr);

  const ipc::LckMemory& block() const { return block_; }

 private:
  // The command block, its header (int32 0) written and its mutex given up for the
  // front-end before the rest of the channel is built.
  struct Block : ipc::LckMemory {
    Block(const char* mappingName, const char* mutexName, int32_t size);
  };

  ipc::UuidName mutexName_;
  ipc::UuidName mappingName_;
  Block block_;
  ipc::EventPair events_;
  ipc::LckMemory rendezvous_;
};

}  // namespace tovask::command
