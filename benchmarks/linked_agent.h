// What the benchmarks of the agent's own cost share: this program's own copy of the agent
// (its sources linked in), set up in a simulator script's state as the agent's loading
// sets it up and stopped as the agent stops, and kernel calls for the agent's seam that
// do nothing, so that what is timed is the agent's code.
#pragma once

#include <windows.h>

#include <atomic>
#include <utility>

#include "config/settings.h"
#include "lifecycle/lifecycle.h"
#include "ipc/kernel_api.h"
#include "ipc/linked_list.h"
#include "qlua/numbers.h"
#include "qlua/protected_call.h"

namespace tovask::bench {

// What the agent's loading sets up: the settings, the lifecycle's loading and the
// trampoline in `L`, the state of the script that calls the agent's callbacks.
inline void loadLinkedAgent(lua_State* L, AgentSettings settings) {
  installSettings(std::move(settings));
  lifecycle::process().loaded();
  qlua::registerTrampoline(L);
  qlua::learnTextLayout(L);
}

// The agent's stop: the lifecycle's stop around `dropChannels` (which deletes or retires
// the channels of the benchmark), then the retired items purged. The settings stay.
template <class DropChannels>
void stopLinkedAgent(DropChannels dropChannels) {
  lifecycle::process().beginStop();
  dropChannels();
  ipc::RetiredItems::purge();
  lifecycle::process().stopped();
}

// How many calls the counting kernel calls of IdleKernel took (any thread).
struct KernelCounts {
  std::atomic<long> waits{0}, setEvents{0}, releases{0};
};
inline KernelCounts kernelCounts;

// While set, the counting ReleaseMutex calls it after counting: the agent has written
// its record or its book and lets go of the stream, so a check sees exactly what a
// front-end would read next. Set only around blocks that check, never timed ones.
inline void (*releaseCheck)() = nullptr;

// While it lives (or until restore()), the agent's seam makes kernel calls that do
// nothing: waits succeed, SetEvent and ReleaseMutex return. Counted ones count each call
// in kernelCounts too, for a check of how many the agent made.
class IdleKernel {
 public:
  enum class Counting { no, yes };
  explicit IdleKernel(Counting counting) : real_(ipc::kernel()), counting_(counting) { idle(); }
  ~IdleKernel() { restore(); }
  IdleKernel(const IdleKernel&) = delete;
  IdleKernel& operator=(const IdleKernel&) = delete;

  // The calls that do nothing, again after restore().
  void idle() {
    ipc::KernelApi& kernel = ipc::kernel();
    if (counting_ == Counting::yes) {
      kernel.waitForSingleObject = countWait;
      kernel.setEvent = countSetEvent;
      kernel.releaseMutex = countRelease;
    } else {
      kernel.waitForSingleObject = waitSucceeds;
      kernel.setEvent = doesNothing;
      kernel.releaseMutex = doesNothing;
    }
  }
  // The real calls, as they were before.
  void restore() { ipc::kernel() = real_; }

 private:
  static DWORD WINAPI waitSucceeds(HANDLE, DWORD) { return WAIT_OBJECT_0; }
  static BOOL WINAPI doesNothing(HANDLE) { return TRUE; }
  static DWORD WINAPI countWait(HANDLE, DWORD) {
    kernelCounts.waits.fetch_add(1, std::memory_order_relaxed);
    return WAIT_OBJECT_0;
  }
  static BOOL WINAPI countSetEvent(HANDLE) {
    kernelCounts.setEvents.fetch_add(1, std::memory_order_relaxed);
    return TRUE;
  }
  static BOOL WINAPI countRelease(HANDLE) {
    kernelCounts.releases.fetch_add(1, std::memory_order_relaxed);
    if (releaseCheck) releaseCheck();
    return TRUE;
  }

  const ipc::KernelApi real_;
  const Counting counting_;
};

}  // namespace tovask::bench
