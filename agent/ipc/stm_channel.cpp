/*
 * Appends fixed-size records to a ring in shared memory under a named mutex and wakes the
 * listeners. A write takes the mutex, flushes records kept earlier, fills the next slot, advances
 * the header, notifies and unlocks. When its wait times out, the record goes to a private ring
 * under a second lock, and either the next write or the late writer's callback moves it into the
 * shared ring, both through the same method and with the mutex held.
 */
#include "ipc/stm_channel.h"

#include <algorithm>
#include <cstring>

#include "report/agent_log.h"
#include "config/settings.h"
#include "report/texts.h"

namespace tovask::ipc {

StmChannel::StmChannel(const char* prefix, int32_t size)
    : prefix_(prefix),
      memoryName_(makeUuidName()),
      mutexName_(makeUuidName()),
      memory_(memoryName_.c_str(), mutexName_.c_str(), size) {
  writeLog("%sChannel created: %d, %s / %s", prefix_, size, mutexName_.c_str(), memoryName_.c_str());
}

StmChannel::~StmChannel() {
  // Runs after the derived class's members, the late writer's registration among them, are
  // destroyed.
  listeners.retireAll();
  writeLog("%sChannel deleted: %s", prefix_, mutexName_.c_str());
}

StmChannel::Taken StmChannel::take(DWORD ms) const {
  switch (memory_.mutex().wait(ms)) {
    case WaitResult::Signalled:
    // Windows gives an abandoned mutex to the waiter, so the caller owns it and must release it as
    // usual.
    case WaitResult::Abandoned:
      return Taken::Yes;
    case WaitResult::Timeout:
      if (ms > 0) writeLog("Channel lock timeout");
      return Taken::TimedOut;
    case WaitResult::Failed:
      break;
  }
  writeLog("Channel lock failed: %x", int(GetLastError()));
  return Taken::Failed;
}

const char* StmChannel::errorFormat(Taken taken) {
  return taken == Taken::TimedOut ? texts::kLockTimeout : texts::kLockFailed;
}

const char* StmChannel::tryLock() const {
  const Taken taken = take(kLockMs);
  return taken == Taken::Yes ? nullptr : errorFormat(taken);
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
  // lua_pushfstring can itself raise when memory runs out, so even building the message needs the
  // protected call.
  return qlua::pcallBody(L, 0, raise);  // the body throws nothing: no exception comes back
}

int32_t queueBlockSize(uint32_t recordSize, int32_t depth) {
  // Computed in 64 bits: 16-byte records at depth 0x7FFFFFFF would overflow an int32_t and pass
  // for a small size.
  int64_t size = 8 + int64_t(recordSize) * depth;
  return depth >= 0 && size <= INT32_MAX ? int32_t(size) : -1;
}

// The base is built first, so a size of -1 fails there, before a negative depth could size the
// vectors.
QueueChannel::QueueChannel(const char* prefix, uint32_t recordSize, int32_t depth)
    : StmChannel(prefix, queueBlockSize(recordSize, depth)),
      recordSize_(recordSize),
      depth_(depth),
      kept_(size_t(recordSize) * size_t(depth)),
      keptParts_(size_t(depth)),
      late_(mutex(), writeLate, this) {
  ByteSpan header = bytes();
  header.store<uint32_t>(0, 0);
  header.store<int32_t>(4, 0);
  unlock();
}

int32_t QueueChannel::nextSlot() const {
  // The header lies in memory that the front-end can write: a next slot out of range
  // starts the ring again rather than send a record outside the block.
  const int32_t next = bytes().load<int32_t>(4);
  return next >= 0 && next < depth_ ? next : 0;
}

ByteSpan QueueChannel::slotAt(int32_t slot) const { return bytes().sub(8 + uint32_t(slot) * recordSize_, recordSize_); }

ByteSpan QueueChannel::takeSlot() {
  slot_ = nextSlot();
  return slotAt(slot_);
}

void QueueChannel::advance(uint32_t records) {
  ByteSpan header = bytes();
  header.store<uint32_t>(0, header.load<uint32_t>(0) + records);
  // The sum is 64-bit so that it cannot wrap before the modulo. With depth 3, next slot 2 and 2
  // records, the result is (2 + 2) % 3 = 1.
  header.store<int32_t>(4, int32_t((uint64_t(nextSlot()) + records % uint32_t(depth_)) % uint32_t(depth_)));
}

void QueueChannel::commit() {
  advance(1);
  notifyListeners();
  unlock();
}

void QueueChannel::copyRecord(const Record& record, ByteSpan slot) {
  const uint32_t size = std::min(record.size, slot.size);
  const uint32_t from = std::min(record.keepFrom, size);
  // Clamping to [from, size] keeps both copies in bounds. With size 16 and a kept range of 4 to 8,
  // bytes 0-3 and 8-15 are copied; an empty range at 0 copies everything.
  const uint32_t to = std::clamp(record.keepTo, from, size);
  std::memcpy(slot.data, record.bytes, from);
  std::memcpy(slot.data + to, record.bytes + to, size - to);
}

int QueueChannel::write(lua_State* L, const Record& record, bool* kept) {
  // Also guards the modulo in advance and the indexing in keep, which need a depth of at least 1.
  if (depth_ < 1) return 0;
  const Taken taken = take(kLockMs);
  if (taken != Taken::Yes) {
    if (taken == Taken::TimedOut) {
      keep(record);
      if (kept) *kept = true;
    }
    return lockError(L, errorFormat(taken));
  }
  // This does not notify: the commit below wakes the listeners once for the whole batch.
  if (waitingRecords()) writeKept();  // in their order, before this one
  copyRecord(record, takeSlot());
  commit();
  return 0;
}

void QueueChannel::keep(const Record& record) {
  CriticalSection::Hold hold(keptLock_);
  const uint32_t at = keptEnd_;
  const uint32_t size = std::min(record.size, recordSize_);
  std::memcpy(kept_.data() + size_t(at) * recordSize_, record.bytes, size);
  keptParts_[at] = {size, record.keepFrom, record.keepTo};
  keptEnd_ = at + 1 == uint32_t(depth_) ? 0 : at + 1;
  keptCount_.fetch_add(1, std::memory_order_release);
  late_.waiting();
}

bool QueueChannel::writeKept() {
  CriticalSection::Hold hold(keptLock_);
  const uint32_t n = keptCount_.load(std::memory_order_relaxed);
  if (n == 0) return false;
  const uint32_t depth = uint32_t(depth_);
  const uint32_t copied = std::min(n, depth);
  // Records that the ring would have overwritten with the later ones: counted only.
  advance(n - copied);
  for (uint32_t i = 0; i < copied; ++i) {
    // keptEnd_ is one past the newest record, so stepping back by `copied` finds the oldest
    // survivor. With depth 3 and five kept from the start, keptEnd_ is 2: two are only counted,
    // and places 2, 0, 1 give records 3, 4, 5.
    const uint32_t at = (keptEnd_ + depth - copied + i) % depth;
    const Parts& parts = keptParts_[at];
    copyRecord({kept_.data() + size_t(at) * recordSize_, parts.size, parts.keepFrom, parts.keepTo}, takeSlot());
    advance(1);
  }
  keptCount_.store(0, std::memory_order_release);
  late_.written();
  return true;
}

void QueueChannel::writeLate(void* self) {
  auto* channel = static_cast<QueueChannel*>(self);
  // Nothing is left when a write emptied the ring first, and then no listener is woken. Unlike
  // commit, this leaves the mutex owned.
  if (channel->writeKept()) channel->notifyListeners();
}

}  // namespace tovask::ipc
