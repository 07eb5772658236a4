// Stream channels: a shared block guarded by a named mutex (both with UUID names) and
// the list of the front-end's listeners to wake when the block changes.
//
// Writers are the terminal's callbacks on the terminal thread; they hold the block's
// mutex while they write a record and set every listener's event. The front-end reads
// the block under the same mutex, from its own process. The script thread adds and
// sweeps listeners without the mutex (see LinkedList).
#pragma once

#include <cstdint>

#include "ipc/linked_list.h"
#include "ipc/listener.h"
#include "ipc/shared_memory.h"
#include "qlua/protected_call.h"

namespace tovask::ipc {

class StmChannel {
 public:
  // Builds the block with its mutex owned by the calling thread: the derived
  // constructor writes the header and then releases the mutex.
  StmChannel(const char* prefix, int32_t size);
  virtual ~StmChannel();
  StmChannel(const StmChannel&) = delete;
  StmChannel& operator=(const StmChannel&) = delete;

  // Takes the block's mutex for a writer, waiting at most 4 seconds (an abandoned
  // mutex counts as taken). Null when it is owned; on a time-out or failure, the log
  // line written, the format of the Lua error that the writer raises with the agent's
  // name ("%s: превышено время ожидания доступа", "%s: ошибка получения доступа").
  const char* tryLock() const;
  // As tryLock, but a time-out or failure raises that Lua error on L and does not
  // return: call it only inside a protected body.
  void lock(lua_State* L) const;
  void unlock() const { memory_.mutex().release(); }
  // Pushes the Lua error of a failed tryLock with the agent's name, under protection,
  // and returns its status (the error value on top of L). Makes no call that raises.
  static int lockError(lua_State* L, const char* format);

  // Sets the event of every listener, in list order (under the mutex).
  void notifyListeners() const {
    for (LinkedList::Item* item = listeners.head(); item; item = item->next())
      static_cast<Listener*>(item)->notify();
  }

  const UuidName& mutexName() const { return mutexName_; }
  const UuidName& memoryName() const { return memoryName_; }
  ByteSpan bytes() const { return memory_.bytes(); }

  LinkedList listeners;  // of Listener items

 protected:
  const char* prefix_;

 private:
  UuidName memoryName_;
  UuidName mutexName_;
  LckMemory memory_;
};

// The ring of fixed-size records shared by the deals, parameter and trader streams:
//   offset 0  uint32 records written since the channel was made (mod 2^32)
//   offset 4  int32  slot that the next record takes
//   offset 8  `depth` slots of `recordSize` bytes
// The writer never waits for readers; a reader that falls more than `depth` records
// behind finds the oldest unread ones overwritten and tells so from the counter.
class QueueChannel : public StmChannel {
 public:
  // depth 0 or more: a ring of depth 0 is the header alone and keeps no records (write
  // and append do nothing). Fails with the errors of the block and mutex.
  QueueChannel(const char* prefix, uint32_t recordSize, int32_t depth);

  int32_t depth() const { return depth_; }

  // Appends one record already read into memory: locks, calls copy(slot), which
  // makes no Lua call, advances the header, wakes the listeners, unlocks. Returns 0,
  // or a Lua error status with the lock's error value on top of L; the record then is
  // not written and no listener is woken. Makes no Lua call but that error's push, so
  // the caller may hold objects with destructors; allocates nothing.
  template <class Copy>
  int write(lua_State* L, Copy&& copy);

  // Appends one record read from Lua under the mutex: locks, calls fill(L, slot) with
  // the row at index 1 of the protected body's stack, advances the header, wakes the
  // listeners, unlocks. Returns 0, or a Lua error status with the error value on top
  // of L (the lock's time-out or failure, or an error while the row was read); the
  // record then is not counted and no listener is woken. Allocates nothing.
  template <class Fill>
  int append(lua_State* L, int rowIndex, Fill& fill);

 private:
  ByteSpan takeSlot();
  // Counts the record taken by takeSlot, wakes the listeners and unlocks.
  void commit();

  uint32_t recordSize_;
  int32_t depth_;
  int32_t slot_ = 0;  // the slot being filled; terminal thread, under the mutex
};

template <class Copy>
int QueueChannel::write(lua_State* L, Copy&& copy) {
  if (depth_ < 1) return 0;
  if (const char* error = tryLock()) return lockError(L, error);
  copy(takeSlot());
  commit();
  return 0;
}

template <class Fill>
int QueueChannel::append(lua_State* L, int rowIndex, Fill& fill) {
  if (depth_ < 1) return 0;
  bool locked = false;
  auto body = [this, &fill, &locked](lua_State* S) {
    lock(S);
    locked = true;
    fill(S, takeSlot());
    locked = false;
    commit();
  };
  lua_pushvalue(L, rowIndex);
  struct Unlock {
    const QueueChannel& channel;
    bool& locked;
    ~Unlock() {
      if (locked) channel.unlock();
    }
  } unlockOnError{*this, locked};
  return qlua::pcallBody(L, 1, body);
}

// Size of a queue block of `depth` records (0 or more), or -1 when it does not fit in
// 32 bits or the depth is negative.
int32_t queueBlockSize(uint32_t recordSize, int32_t depth);

}  // namespace tovask::ipc
