#include "ipc/stm_channel.h"

#include "config/agent_log.h"
#include "config/settings.h"
#include "config/texts.h"

namespace tovask::ipc {

StmChannel::StmChannel(const char* prefix, int32_t size)
    : prefix_(prefix),
      memoryName_(makeUuidName()),
      mutexName_(makeUuidName()),
      memory_(memoryName_.c_str(), mutexName_.c_str(), size) {
  writeLog("%sChannel created: %d, %s / %s", prefix_, size, mutexName_.c_str(), memoryName_.c_str());
}

StmChannel::~StmChannel() {
  listeners.retireAll();
  writeLog("%sChannel deleted: %s", prefix_, mutexName_.c_str());
}

const char* StmChannel::tryLock() const {
  switch (memory_.mutex().wait(4000)) {
    case WaitResult::Signalled:
    case WaitResult::Abandoned:
      return nullptr;
    case WaitResult::Timeout:
      writeLog("Channel lock timeout");
      return texts::kLockTimeout;
    case WaitResult::Failed:
      break;
  }
  writeLog("Channel lock failed: %x", int(GetLastError()));
  return texts::kLockFailed;
}

void StmChannel::lock(lua_State* L) const {
  if (const char* error = tryLock()) {
    lua_pushfstring(L, error, settings().agentName.c_str());
    lua_error(L);
  }
}

int StmChannel::lockError(lua_State* L, const char* format) {
  auto raise = [format](lua_State* S) {
    lua_pushfstring(S, format, settings().agentName.c_str());
    lua_error(S);
  };
  return qlua::pcallBody(L, 0, raise);  // the body throws nothing: no exception comes back
}

int32_t queueBlockSize(uint32_t recordSize, int32_t depth) {
  int64_t size = 8 + int64_t(recordSize) * depth;
  return depth >= 0 && size <= INT32_MAX ? int32_t(size) : -1;
}

QueueChannel::QueueChannel(const char* prefix, uint32_t recordSize, int32_t depth)
    : StmChannel(prefix, queueBlockSize(recordSize, depth)), recordSize_(recordSize), depth_(depth) {
  ByteSpan header = bytes();
  header.store<uint32_t>(0, 0);
  header.store<int32_t>(4, 0);
  unlock();
}

ByteSpan QueueChannel::takeSlot() {
  // The header lies in memory that the front-end can write: a next slot out of range
  // starts the ring again rather than send a record outside the block.
  int32_t next = bytes().load<int32_t>(4);
  slot_ = next >= 0 && next < depth_ ? next : 0;
  return bytes().sub(8 + uint32_t(slot_) * recordSize_, recordSize_);
}

void QueueChannel::commit() {
  ByteSpan header = bytes();
  header.store<uint32_t>(0, header.load<uint32_t>(0) + 1);
  header.store<int32_t>(4, slot_ >= depth_ - 1 ? 0 : slot_ + 1);
  notifyListeners();
  unlock();
}

}  // namespace tovask::ipc
