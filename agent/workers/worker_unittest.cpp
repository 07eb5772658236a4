// The worker kind on its own: its start through the kernel seam and its small stack,
// its hold of the library, the bounds of each kind, a stop that no reset of the
// front-end's event can keep from a worker, and a join with a bound.
#include "workers/worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "report/agent_error.h"
#include "report/agent_log.h"
#include "config/settings.h"
#include "report/texts.h"
#include "ipc/kernel_api_fake.h"
#include "tests/support/test_support.h"

namespace tovask::workers {
namespace {

using ipc::testing::KernelSpy;

// What a worker's thread did, for the test's thread to read once the thread has ended.
struct Probe {
  Worker* worker = nullptr;
  ipc::Event request{CreateEventA(nullptr, FALSE, FALSE, nullptr)};
  std::atomic<bool> entered{false};
  std::atomic<Worker::Wake> wake{Worker::Wake::Timeout};
  SIZE_T stackReserved = 0;
};

// The size of the region reserved for the calling thread's stack.
SIZE_T stackReservation() {
  MEMORY_BASIC_INFORMATION info{};
  VirtualQuery(&info, &info, sizeof info);
  const auto* base = static_cast<const char*>(info.AllocationBase);
  SIZE_T size = 0;
  for (const char* at = base; VirtualQuery(at, &info, sizeof info) && info.AllocationBase == base;
       at += info.RegionSize)
    size += info.RegionSize;
  return size;
}

// A worker's entry: waits for its request or its stop.
unsigned __stdcall waitForRequest(void* argument) {
  auto* probe = static_cast<Probe*>(argument);
  probe->stackReserved = stackReservation();
  probe->entered = true;
  probe->wake = probe->worker->wait(probe->request.get(), INFINITE);
  return 0;
}

// A transfer's worker as a channel's entry has it: the entry deletes its worker (with
// the channel) and returns; `released` holds it between the two, as a preemption might.
struct Late {
  Worker* worker = nullptr;
  ipc::Event gone{CreateEventA(nullptr, TRUE, FALSE, nullptr)};
  ipc::Event released{CreateEventA(nullptr, TRUE, FALSE, nullptr)};
};
unsigned __stdcall deleteWorkerThenWait(void* argument) {
  auto* late = static_cast<Late*>(argument);
  delete late->worker;
  late->gone.set();
  late->released.wait(INFINITE);
  return 0;
}

class Workers : public ::testing::Test {
 protected:
  Workers() : folder(temp.path()) {
    AgentSettings s;
    s.agentName = "Wk1";
    s.logPath = folder + "\\Wk1.log";
    s.baseName = "Wk1$test";
    installSettings(std::move(s));
    openLog();
  }
  ~Workers() override {
    EXPECT_TRUE(test::eventually([] { return running() == 0; }));
    closeLog();
    releaseSettings();
  }
  std::vector<std::string> log() const { return test::logLines(folder + "\\Wk1.log"); }

  const test::TempFolder temp;  // removed after the destructor has closed the log
  const std::string folder;
};

// A worker's thread reserves kStackReserve for its stack, not the program's default (2
// MiB in this program, often 1 MiB in a terminal's), and holds the library from its
// start to its last call. Wine reserves 1 MiB at least for any thread.
TEST_F(Workers, ThreadOfASmallStackThatHoldsTheLibrary) {
  KernelSpy spy;
  Probe probe;
  {
    Worker worker(Kind::Transfer);
    probe.worker = &worker;
    worker.start(&waitForRequest, &probe, "probe");
    ASSERT_TRUE(test::eventually([&] { return probe.entered.load(); }));
    EXPECT_EQ(spy.libraryHolds(), 1);
    EXPECT_EQ(running(), 1);
    probe.request.set();
    EXPECT_TRUE(worker.join(10000, "Probe", "probe"));
  }
  EXPECT_EQ(probe.wake.load(), Worker::Wake::Request);
  EXPECT_EQ(spy.lastThreadStart().stack, kStackReserve);
  EXPECT_TRUE(spy.lastThreadStart().flags & STACK_SIZE_PARAM_IS_A_RESERVATION);
  EXPECT_GE(probe.stackReserved, SIZE_T(kStackReserve));
  EXPECT_LE(probe.stackReserved, std::max<SIZE_T>(kStackReserve, 1024 * 1024));
  EXPECT_EQ(spy.calls(KernelSpy::Call::BeginThread), 1);
  EXPECT_EQ(spy.calls(KernelSpy::Call::FreeLibraryAndExitThread), 1);
  EXPECT_EQ(spy.libraryHolds(), 0);
  EXPECT_EQ(running(), 0);
  EXPECT_EQ(spy.openObjects(), 0u);
}

// A start that fails leaves nothing held, open or running, and says why.
TEST_F(Workers, StartThatFailsLeavesNothing) {
  struct Case {
    const char* name;
    KernelSpy::Call call;
    const char* text;
  };
  const Case cases[] = {
      {"stop_event", KernelSpy::Call::CreateEvent, texts::kStopEventFailed},
      {"library", KernelSpy::Call::GetModuleHandleEx, texts::kThreadStartFailed},
      {"thread", KernelSpy::Call::BeginThread, texts::kThreadStartFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KernelSpy spy;
    spy.failCall(c.call);
    Probe probe;
    {
      Worker worker(Kind::TraderInput);
      probe.worker = &worker;
      try {
        worker.start(&waitForRequest, &probe, "probe");
        ADD_FAILURE() << "started";
      } catch (const AgentError& e) {
        EXPECT_STREQ(e.text, c.text);
      }
      EXPECT_TRUE(worker.join(0, "Probe", "probe"));  // nothing to wait for
    }
    EXPECT_FALSE(probe.entered.load());
    EXPECT_EQ(spy.libraryHolds(), 0);
    EXPECT_EQ(spy.openObjects(), 0u);
    EXPECT_EQ(running(), 0);
    EXPECT_EQ(live(Kind::TraderInput), 0);
  }
}

// Each kind has its bound, refused with a text that names what is full; a place given
// back is taken again, and one kind's bound leaves the other's alone.
TEST_F(Workers, BoundsOfEachKind) {
  struct Case {
    Kind kind;
    int bound;
    const char* refusal;
  };
  const Case cases[] = {{Kind::TraderInput, kMaxTraderInputs, "превышено число торговых входов: не более 32"},
                        {Kind::Transfer, kMaxTransfers, "превышено число передач списков: не более 16"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bound);
    std::vector<std::unique_ptr<Worker>> made;
    for (int i = 0; i < c.bound; ++i) made.push_back(std::make_unique<Worker>(c.kind));
    EXPECT_EQ(live(c.kind), c.bound);
    try {
      Worker extra(c.kind);
      ADD_FAILURE() << "one more than the bound";
    } catch (const AgentError& e) {
      EXPECT_STREQ(e.text, c.refusal);
    }
    const Kind other = c.kind == Kind::Transfer ? Kind::TraderInput : Kind::Transfer;
    Worker ofTheOther(other);
    made.pop_back();
    Worker again(c.kind);
    EXPECT_EQ(live(c.kind), c.bound);
  }
  EXPECT_EQ(live(Kind::TraderInput), 0);
  EXPECT_EQ(live(Kind::Transfer), 0);
  const std::vector<std::string> lines = log();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Workers full: 32 trader inputs"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Workers full: 16 transfers"), 1);
}

// The stop reaches a worker whatever a front-end does with its request event: one
// that keeps resetting it cannot keep the worker waiting. stopAll stops every worker
// at once, and one made afterwards is born stopped, until resume().
TEST_F(Workers, StopReachesAWorkerWhoseRequestEventIsKeptReset) {
  Probe probe;
  auto worker = std::make_unique<Worker>(Kind::TraderInput);
  probe.worker = worker.get();
  worker->start(&waitForRequest, &probe, "probe");
  ASSERT_TRUE(test::eventually([&] { return probe.entered.load(); }));
  std::atomic<bool> jamming{true};
  std::thread jam([&] {
    while (jamming) probe.request.reset();
  });
  stopAll();
  EXPECT_TRUE(worker->join(10000, "Probe", "probe"));
  waitAll();
  jamming = false;
  jam.join();
  EXPECT_EQ(probe.wake.load(), Worker::Wake::Stopped);
  EXPECT_TRUE(worker->stopping());
  worker.reset();

  Worker born(Kind::Transfer);
  EXPECT_TRUE(born.stopping());
  resume();
  Worker later(Kind::Transfer);
  EXPECT_FALSE(later.stopping());
}

// A thread whose worker had gone before main's stop, and that comes to park only after
// the stop has ended, ends instead: the stop could not reach a worker that was gone, and
// a thread parked then would hold main's wait for every thread for its park.
TEST_F(Workers, ThreadThatWasBetweenItsWorkerAndItsParkAtTheStopEnds) {
  Late late;
  late.worker = new Worker(Kind::Transfer);
  late.worker->startParked(&deleteWorkerThenWait, &late, "late");
  ASSERT_EQ(late.gone.wait(test::kPatienceMs), ipc::WaitResult::Signalled);
  EXPECT_EQ(live(Kind::Transfer), 0);
  stopAll();
  resume();
  late.released.set();
  ASSERT_TRUE(test::eventually([] { return running() == 0; }));
  EXPECT_EQ(parked(), 0);
  EXPECT_EQ(test::countStarting(log(), "Worker parked: "), 0u);
  EXPECT_EQ(test::countStarting(log(), "Parked thread ended: "), 0u);
}

// A join whose bound passes says so in the log and leaves the worker running.
TEST_F(Workers, JoinWithABoundThatPasses) {
  Probe probe;
  Worker worker(Kind::Transfer);
  probe.worker = &worker;
  worker.start(&waitForRequest, &probe, "probe-block");
  EXPECT_FALSE(worker.join(50, "Probe", "probe-block"));
  EXPECT_EQ(running(), 1);
  const std::vector<std::string> lines = log();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Probe worker still busy after 50 ms: probe-block"), lines.end());
  worker.stop();
  EXPECT_TRUE(worker.join(10000, "Probe", "probe-block"));
  EXPECT_EQ(probe.wake.load(), Worker::Wake::Stopped);
}

}  // namespace
}  // namespace tovask::workers
