// What the benchmarks share: the clocks, the best of several rounds, the timing of a Lua
// chunk run in a simulator script (wall time, the thread's CPU time, and the interpreter
// lock takes that qlua.dll counts), the command line, the real DLL loaded through a
// launcher and served to a front-end, readers on threads of their own and the kernel
// calls they are measured against, a checking front-end in another process, and the
// verdict. What the benchmarks of the agent's own cost share besides is in linked_agent.h.
#pragma once

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/tovask_client.h"
#include "simulator/terminal.h"
#include "third_party/qlua/lock_takes.h"

namespace tovask::bench {

// ---- clocks and timing ----

// CPU time of the calling thread. Wine's ticks are 10 ms: time some hundred thousand
// records or more.
inline double threadCpuSeconds() {
  FILETIME created, exited, kernel, user;
  GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user);
  auto value = [](const FILETIME& t) { return double(uint64_t(t.dwHighDateTime) << 32 | t.dwLowDateTime) * 1e-7; };
  return value(kernel) + value(user);
}

inline double wallSeconds() {
  LARGE_INTEGER now, frequency;
  QueryPerformanceCounter(&now);
  QueryPerformanceFrequency(&frequency);
  return double(now.QuadPart) / double(frequency.QuadPart);
}

// Per record (or per request); the best of the runs timed into it, each figure apart.
struct Timing {
  double wall = 1e30;
  double cpu = 1e30;
  double takes = 1e30;  // lock takes
  void best(const Timing& t) {
    wall = std::min(wall, t.wall);
    cpu = std::min(cpu, t.cpu);
    takes = std::min(takes, t.takes);
  }
};

// Runs `chunk` on the script's state, which does `count` records, and keeps the better
// figures in `best`: a fresh Timing holds this run's, one timed in every round the best
// of the rounds. False on a Lua error (printed with `what`).
inline bool timeChunk(sim::Script& script, const std::string& chunk, double count, const char* what, Timing& best) {
  std::string error;
  const unsigned long takes0 = qlua_lock_takes();
  const double cpu0 = threadCpuSeconds();
  const double wall0 = wallSeconds();
  const bool ok = script.run(chunk, &error);
  const double wall1 = wallSeconds();
  const double cpu1 = threadCpuSeconds();
  const unsigned long takes1 = qlua_lock_takes();
  if (!ok) std::fprintf(stderr, "%s: %s\n", what, error.c_str());
  best.best({(wall1 - wall0) / count, (cpu1 - cpu0) / count, double(takes1 - takes0) / count});
  return ok;
}

// ---- own cost: alternating blocks ----

// The least, the median and the greatest of some figures.
struct Spread {
  double min = 0, median = 0, max = 0;
};
Spread spreadOf(std::vector<double> values);

// One CPU tick of Wine's thread clock (10 ms), in microseconds of a per-record figure
// timed over `count` records: the resolution of one block's figure.
inline double tickMicros(double count) { return 1e4 / count; }

// The agent's own cost from blocks of agent work and of baseline work run one after the
// other: each pair gives the difference of its two blocks' figures per record, and the
// cost is the median of those differences, with their spread. A machine that is busy
// now and then moves single pairs, not the median, and shows in the spread; the best of
// each kind apart would pair the agent's quietest block with the baseline's.
class OwnCost {
 public:
  // One pair of blocks: the agent's, then (or before it) the baseline's.
  void add(const Timing& agent, const Timing& baseline) {
    agent_.push_back(agent);
    baseline_.push_back(baseline);
  }
  // The differences in thread CPU microseconds and in lock takes per record.
  Spread micros() const { return spread([](const Timing& a, const Timing& b) { return 1e6 * (a.cpu - b.cpu); }); }
  Spread takes() const { return spread([](const Timing& a, const Timing& b) { return a.takes - b.takes; }); }
  // Each kind alone, in thread CPU microseconds per record.
  Spread agentMicros() const { return spread([](const Timing& a, const Timing&) { return 1e6 * a.cpu; }); }
  Spread baselineMicros() const { return spread([](const Timing&, const Timing& b) { return 1e6 * b.cpu; }); }
  size_t pairs() const { return agent_.size(); }

 private:
  template <class Figure>
  Spread spread(Figure figure) const {
    std::vector<double> values;
    for (size_t i = 0; i < agent_.size(); ++i) values.push_back(figure(agent_[i], baseline_[i]));
    return spreadOf(std::move(values));
  }
  std::vector<Timing> agent_, baseline_;
};

// "min / median / max" of a spread, with `decimals` each.
std::string spreadText(const Spread& s, int decimals = 2);

// An aim of a figure (the median of its spread) at `aim` or less: prints `what` with the
// spread and "met", or "MISSED" with the figures; returns whether it was met.
bool checkAim(const char* what, const Spread& figure, double aim, const char* unit = "us");

// A C function that does nothing: what a loop costs that hands each row to C.
inline int emptyCall(lua_State*) { return 0; }

// ---- the command line ----

// An option "--name N" of a benchmark's command line, N a whole number of at least 1,
// stored in `value` (at most `most`).
struct Option {
  Option(const char* name, int& value, int most = INT_MAX)
      : name(name), set([&value, most](int n) { value = std::min(n, most); }) {}
  Option(const char* name, double& value) : name(name), set([&value](int n) { value = n; }) {}
  const char* name;
  std::function<void(int)> set;
};

// Reads the arguments as options "--name N", in any order; false on anything else.
bool parseOptions(const std::vector<std::string>& args, std::initializer_list<Option> options);
inline bool parseOptions(int argc, char** argv, std::initializer_list<Option> options) {
  return parseOptions(std::vector<std::string>(argv + 1, argv + argc), options);
}
// Prints `text` to stderr; the exit code of a wrong command line, 2.
int usage(const char* text);

// ---- the real DLL in the simulator ----

using LauncherSettings = std::vector<std::pair<std::string, sim::Value>>;

// Loads the real DLL in `script` through a launcher with `settings`, after `terminal`
// (Lua of the terminal's own functions the agent needs, run first when given). False,
// with the reason printed, when the agent did not load.
bool loadAgent(sim::Script& script, const LauncherSettings& settings, const std::string& terminal = "");
// Starts the loaded agent's main and connects to agent `name` as a front-end once it
// serves; nothing, with a line printed, when it does not within 10 s.
std::optional<client::AgentConnection> serveAgent(sim::Terminal& terminal, sim::Script& script,
                                                  const std::string& name);

// ---- front-ends of the agent linked in ----

// The listener objects of front-ends that hold their mutexes on a thread of their own,
// as a front-end in another process does: a join asks whether another owner holds the
// mutex, and refuses one that nobody holds, or that the joining thread itself owns.
// Made, held and released on that thread; the names and the event handles may be used
// anywhere while the object lives.
class HeldListeners {
 public:
  explicit HeldListeners(int count) {
    thread_ = std::thread([this, count] {
      for (int i = 0; i < count; ++i) objects_.push_back(std::make_unique<client::ListenerObjects>());
      ready_ = true;
      while (!stop_) Sleep(5);
      objects_.clear();  // released on the thread that owns them
    });
    while (!ready_) Sleep(1);
  }
  ~HeldListeners() {
    stop_ = true;
    thread_.join();
  }
  HeldListeners(const HeldListeners&) = delete;
  HeldListeners& operator=(const HeldListeners&) = delete;

  const client::ListenerObjects& operator[](size_t i) const { return *objects_[i]; }
  size_t size() const { return objects_.size(); }

 private:
  std::vector<std::unique_ptr<client::ListenerObjects>> objects_;  // written before ready_
  std::atomic<bool> ready_{false}, stop_{false};
  std::thread thread_;
};

// ---- the kernel-call ratio ----

// A front-end's reader of a stream on a thread of its own: on that thread it joins
// (`join` makes the reader and gives the stream's mutex, a handle of the reader's), then
// calls `poll` (a wait of up to 50 ms on its listener event, a read on a wake) until told
// to stop, and leaves.
template <class Reader>
class ReaderThread {
 public:
  using Join = std::function<HANDLE(std::optional<Reader>&)>;
  using Poll = std::function<void(Reader&)>;
  ReaderThread(Join join, Poll poll) {
    thread_ = std::thread([this, join = std::move(join), poll = std::move(poll)] {
      std::optional<Reader> reader;
      try {
        mutex_ = join(reader);
        eventName_ = reader->listener().eventName();
      } catch (const client::ClientError& e) {
        std::fprintf(stderr, "reader: %s\n", e.what());
      }
      joined_ = true;
      while (reader && !stop_) poll(*reader);
      if (reader) reader->leave();
    });
    while (!joined_) Sleep(1);
  }
  ~ReaderThread() {
    stop_ = true;
    thread_.join();
  }
  ReaderThread(const ReaderThread&) = delete;
  ReaderThread& operator=(const ReaderThread&) = delete;

  bool joined() const { return !eventName_.empty(); }
  const std::string& eventName() const { return eventName_; }
  HANDLE streamMutex() const { return mutex_; }  // valid while the reader lives

 private:
  std::thread thread_;
  std::atomic<bool> joined_{false}, stop_{false};
  std::string eventName_;  // written by the reader's thread before joined_, then read only
  HANDLE mutex_ = nullptr;
};

// The baseline of a kernel-call ratio: the kernel calls the agent makes for one record of
// a stream (a wait for the stream's mutex, a SetEvent for each listener, the release),
// made for real. The mutex is borrowed; the events are opened by listen() and closed by
// close().
struct KernelCalls {
  HANDLE mutex = nullptr;
  std::vector<HANDLE> events;

  void listen(const std::string& eventName) {
    events.push_back(OpenEventA(EVENT_MODIFY_STATE, FALSE, eventName.c_str()));
  }
  void make() const {
    WaitForSingleObject(mutex, 4000);
    for (HANDLE event : events) SetEvent(event);
    ReleaseMutex(mutex);
  }
  void close() {
    for (HANDLE event : events) CloseHandle(event);
    *this = {};
  }
};

// The program's baseline, which the C functions of its Lua loops make.
inline KernelCalls kernelCalls;

// baseline_record(row): the kernel calls of one record.
inline int kernelCallsOfRecord(lua_State*) {
  kernelCalls.make();
  return 0;
}

// A row of a kernel-call ratio's table: the agent's rate and the baseline's, the ratio,
// and with `takes` the agent's lock takes beyond the baseline's.
void printRatioRow(int listeners, const Timing& agent, const Timing& baseline, bool takes);

// ---- a checking front-end in another process ----

// What a front-end in another process that checks what it reads said of a writing.
struct CheckedRun {
  bool joined = false;   // it said "joined": the writing ran
  bool wrote = false;    // the writing ran without a Lua error
  double seconds = 0;    // of the writing
  int exitCode = -1;     // -1 when it did not end in time
  std::string verdict;   // its "check ok ..." or "check failed ..." line
  std::vector<std::string> lines;  // all it printed
};

// Starts tovask_front with `args` (a command with --check) and --done EVENT, waits until
// it has joined, times `write`, sets the event, and waits for the front-end's end (up to
// 2 minutes: it reads once more and ends). Prints each of its "check: " lines, and its
// output when it did not join.
CheckedRun runChecked(const std::vector<std::string>& args, const std::function<bool()>& write);

// ---- the verdict ----

// Prints whether every check passed; the exit code, 0 only then.
int reportChecks(bool ok);

}  // namespace tovask::bench
