// Writes that a stream's writer on the terminal thread had to leave because a front-end
// held the stream's mutex: a ring's records that waited out the lock's time-out, the
// newest order book that a refresh found locked. One thread of the agent, the late
// writer, waits for the mutex of every stream that has something waiting and writes it
// as soon as the mutex is free (or abandoned, which counts as taken), so that nothing
// waits for the terminal's next callback, which may come much later or never.
//
// Threads: a stream registers its LateWrite when it is made and unregisters it when it
// is deleted (loading, the script thread, the stop), the late writer's thread starting
// with the first registration and ending with the last. The stream's writer marks and
// clears what waits, under the stream's own guard. The late writer writes under a pass
// of the lifecycle, as the callbacks do, so that the listeners it wakes are not deleted
// under it; it never waits for anything while it holds the stream's mutex.
#pragma once

#include <windows.h>

#include <atomic>

#include "ipc/handles.h"

namespace tovask::ipc {

class LateWrite {
 public:
  // `write(stream)` runs on the late writer's thread with `mutex` owned by that thread:
  // it writes what waits and wakes the stream's listeners, allocating nothing and calling
  // no Lua; the late writer then releases the mutex. Declare the LateWrite after every
  // member that `write` uses, so that it is destroyed before them. Fails with
  // "_beginthreadex error" when the late writer's thread cannot be started.
  LateWrite(const Mutex& mutex, void (*write)(void* stream), void* stream);
  // Once it returns the late writer neither waits on the mutex nor writes the stream.
  ~LateWrite();
  LateWrite(const LateWrite&) = delete;
  LateWrite& operator=(const LateWrite&) = delete;

  // Something waits (the stream's writer, under the stream's guard): wakes the late
  // writer, once, the first time. No allocation, one SetEvent.
  void waiting();
  // Nothing waits any more (whoever wrote it, under the stream's mutex and guard).
  void written() { waiting_.store(false, std::memory_order_release); }
  bool isWaiting() const { return waiting_.load(std::memory_order_acquire); }

 private:
  friend class LateWriter;
  HANDLE mutex_;
  void (*write_)(void*);
  void* stream_;
  std::atomic<bool> waiting_{false};
  LateWrite* next_ = nullptr;  // in the late writer's list, under its lock
};

// How often the late writer looks again when more streams wait than one wait can name
// (MAXIMUM_WAIT_OBJECTS less its wake event): those beyond are tried in turn.
inline constexpr DWORD kLateWriteRetryMs = 10;

// Returns once no write of the late writer is under way. RetiredItems::purge calls it:
// the late writer walks a stream's listeners outside any pass of the lifecycle, and a
// walk that begins after this cannot reach an item retired before it.
void synchronizeLateWrites();

// For tests: whether the late writer's thread runs, and how many streams are registered.
bool lateWriterRunning();
int lateWriteCount();

}  // namespace tovask::ipc
