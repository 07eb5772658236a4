// The front-end's side of a listener, for the agent's unit tests: an event and a mutex
// of its own, the mutex created and held by a thread of its own (ownership belongs to a
// thread), which releases it, or ends holding it (abandoned), when told to.
#pragma once

#include <windows.h>

#include <atomic>
#include <string>
#include <thread>

#include "ipc/shared_memory.h"

namespace tovask::ipc::testing {

struct FrontEndListener {
  explicit FrontEndListener(std::string mutex = makeUuidName().c_str(), std::string event = makeUuidName().c_str())
      : mutexName(std::move(mutex)), eventName(std::move(event)) {
    event_ = CreateEventA(nullptr, FALSE, FALSE, eventName.c_str());
    owner_ = std::thread([this] {
      HANDLE mutex = CreateMutexA(nullptr, TRUE, mutexName.c_str());
      ready_ = true;
      while (!release_ && !die_) Sleep(5);
      if (release_) ReleaseMutex(mutex);
      // After a release the handle stays open, so that the mutex lives on as the
      // front-end's; after `die` the thread ends owning it: abandoned.
      done_ = true;
      while (!close_ && !die_) Sleep(5);
      CloseHandle(mutex);
    });
    while (!ready_) Sleep(1);
  }
  ~FrontEndListener() {
    release_ = true;
    close_ = true;
    if (owner_.joinable()) owner_.join();
    CloseHandle(event_);
  }
  // Gives the mutex up (`abandon`: the owning thread ends without releasing it) and
  // returns once that is done.
  void end(bool abandon) {
    (abandon ? die_ : release_) = true;
    if (abandon) owner_.join();
    while (!done_) Sleep(1);
  }
  HANDLE event() const { return event_; }

  const std::string mutexName, eventName;

 private:
  HANDLE event_;
  std::thread owner_;
  std::atomic<bool> ready_{false}, release_{false}, die_{false}, done_{false}, close_{false};
};

}  // namespace tovask::ipc::testing
