// Stream channels: a shared block guarded by a named mutex (both with UUID names) and
// the list of the front-end's listeners to wake when the block changes.
//
// Writers are the terminal's callbacks on the terminal thread; they hold the block's
// mutex while they write a record and set every listener's event. What a writer had to
// leave because a front-end held the mutex, the late writer's thread writes the same way
// (ipc/late_writer.h). The front-end reads the block under the same mutex, from its own
// process. The script thread adds and sweeps listeners without the mutex (see LinkedList).
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "ipc/late_writer.h"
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

  // How a writer's wait for the block's mutex ended.
  enum class Taken { Yes, TimedOut, Failed };
  static constexpr DWORD kLockMs = 4000;
  // Takes the block's mutex for a writer, waiting at most `ms` (an abandoned mutex counts
  // as taken). A wait of more than 0 that times out logs "Channel lock timeout"; a zero
  // wait that finds the mutex held is no time-out. A failure logs "Channel lock failed: %x".
  Taken take(DWORD ms) const;
  // The format of the Lua error of a mutex not taken, with the agent's name ("%s:
  // превышено время ожидания доступа", "%s: ошибка получения доступа").
  static const char* errorFormat(Taken taken);
  // take(kLockMs): null when it is owned; else, the log line written, the format of the
  // Lua error that the writer raises.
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
  const Mutex& mutex() const { return memory_.mutex(); }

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
//
// A record whose lock times out (a front-end holding the mutex past 4 seconds) is not
// lost: it is kept, and written before the next record, or by the late writer as soon as
// the mutex is free, whichever comes first. The ring keeps `depth` of them, allocated with
// the channel: when more wait, the oldest are counted as written and not copied, which is
// what the ring would have held had each been written in its turn, so that a reader tells
// that loss from the counter, in the ring's own terms, as it tells any other.
class QueueChannel : public StmChannel {
 public:
  // depth 0 or more: a ring of depth 0 is the header alone and keeps no records (write
  // and append do nothing). Fails with the errors of the block and mutex, and of the
  // late writer's start.
  QueueChannel(const char* prefix, uint32_t recordSize, int32_t depth);

  int32_t depth() const { return depth_; }

  // A record read before the lock: its bytes [0, size) go into the slot, but for
  // [keepFrom, keepTo), which the slot keeps (a trade's date and time that the terminal
  // did not give), and so do the slot's bytes from `size` on (those that the record's kind
  // does not define).
  struct Record {
    const uint8_t* bytes;
    uint32_t size;
    uint32_t keepFrom = 0;
    uint32_t keepTo = 0;
  };

  // Appends one record: locks (at most 4 seconds), writes the records that waited and
  // then this one, advances the header, wakes the listeners, unlocks. Returns 0, or a Lua
  // error status with the lock's error value on top of L; no listener is woken then. On a
  // time-out the record is kept (`kept`, when given, is set) and written later, as above;
  // on a failure it is lost. Makes no Lua call but that error's push, so the caller may
  // hold objects with destructors; allocates nothing.
  int write(lua_State* L, const Record& record, bool* kept = nullptr);

  // Records kept and not yet written (any thread).
  uint32_t waitingRecords() const { return keptCount_.load(std::memory_order_acquire); }

 private:
  struct Parts {
    uint32_t size = 0, keepFrom = 0, keepTo = 0;
  };

  int32_t nextSlot() const;
  ByteSpan slotAt(int32_t slot) const;
  ByteSpan takeSlot();
  // Counts `records` written and moves the next slot past them (under the mutex).
  void advance(uint32_t records);
  // Counts the record taken by takeSlot, wakes the listeners and unlocks.
  void commit();
  static void copyRecord(const Record& record, ByteSpan slot);
  // Keeps a record whose lock timed out (terminal thread, without the mutex).
  void keep(const Record& record);
  // Under the mutex: the kept records into the ring, oldest first; false when none waited.
  bool writeKept();
  // The late writer's, with the mutex owned by its thread.
  static void writeLate(void* self);

  uint32_t recordSize_;
  int32_t depth_;
  int32_t slot_ = 0;  // the slot being filled; under the mutex
  // The kept records, a ring of `depth` of their own: the terminal thread adds to it
  // without the mutex, whoever holds the mutex empties it; both under keptLock_.
  CriticalSection keptLock_;
  std::vector<uint8_t> kept_;
  std::vector<Parts> keptParts_;
  uint32_t keptEnd_ = 0;                // where the next kept record goes
  std::atomic<uint32_t> keptCount_{0};  // kept since the last write; may pass depth
  LateWrite late_;                      // last: destroyed first
};

// Size of a queue block of `depth` records (0 or more), or -1 when it does not fit in
// 32 bits or the depth is negative.
int32_t queueBlockSize(uint32_t recordSize, int32_t depth);

}  // namespace tovask::ipc
