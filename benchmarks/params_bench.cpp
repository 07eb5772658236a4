// Benchmark of the parameter streams (OnParam), in two stages.
//
// 1. The agent's own cost per call: OnParam as the agent's sources build it (linked into
//    this program) with one parameter channel and four listeners, called from a Lua loop
//    the way the terminal calls it. The terminal's getParamEx and getTradeDate are Lua
//    functions that hand out prepared tables, so that the terminal's own work is small
//    and measured apart: the same loop calling a Lua function that makes the same reads
//    is the baseline of the terminal's part, the loop calling an empty C function that
//    of the calls. The kernel calls go through the agent's seam to functions that count
//    and do nothing. Two cases: the watched values unchanged (five reads, no lock, no
//    wake: the counted kernel calls must be none and no record written) and changed at
//    every call (a record each: one wait, one release and a wake per listener, and the
//    ring must hold the last values). The terminal's values are texts, as getParamEx
//    gives them; a third row gives them as numbers, to show what the interpreter's
//    conversion of the texts costs (under Wine its strtod is slow). Thread CPU time and
//    interpreter lock takes per call. This figure carries over to Windows.
// 2. The kernel-call ratio: the real DLL in the simulator, its channel joined by 1 and 4
//    readers, each a thread that waits on its event and reads the ring, with the values
//    changed at every call, against a C function that makes the same kernel calls (wait
//    for the stream's mutex, set each listener's event, release the mutex). Under Wine
//    each such call is a round trip to wineserver, so this ratio mostly measures Wine.
//    Every reader must receive the last record.
//
// The exit code is 0 only when every check passed.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/params.h"
#include "config/settings.h"
#include "entry/lifecycle.h"
#include "ipc/kernel_api.h"
#include "ipc/linked_list.h"
#include "qlua/protected_call.h"
#include "simulator/terminal.h"
#include "streams/aux_info_channel.h"
#include "third_party/qlua/lock_takes.h"

namespace {

using namespace tovask;

struct Options {
  int calls = 200000;   // per round of stage 1
  int records = 10000;  // per round of stage 2
  int rounds = 5;
  int depth = 1024;
};

double threadCpuSeconds() {
  FILETIME created, exited, kernel, user;
  GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user);
  auto value = [](const FILETIME& t) { return double(uint64_t(t.dwHighDateTime) << 32 | t.dwLowDateTime) * 1e-7; };
  return value(kernel) + value(user);
}

double wallSeconds() {
  LARGE_INTEGER now, frequency;
  QueryPerformanceCounter(&now);
  QueryPerformanceFrequency(&frequency);
  return double(now.QuadPart) / double(frequency.QuadPart);
}

struct Timing {
  double wall = 1e30;
  double cpu = 1e30;
  double takes = 1e30;  // lock takes per call
  void best(const Timing& t) {
    wall = std::min(wall, t.wall);
    cpu = std::min(cpu, t.cpu);
    takes = std::min(takes, t.takes);
  }
};

// The terminal's side, in Lua: parameters as prepared tables, and the loops. `offer`
// is the value of OFFERDEPTHT; `changing` makes each call of the loop change it.
const char kTerminal[] = R"lua(
local p = {}
for _, name in ipairs({"LAST", "OFFERDEPTHT", "BIDDEPTHT", "PRICEMAX", "PRICEMIN", "NUMCONTRACTS", "CHANGETIME"}) do
  p[name] = {param_type = "1", param_value = "1", param_image = "1", result = "1"}
end
p.LAST.param_value = "250.5"
p.PRICEMAX.param_value = "275.25"
p.PRICEMIN.param_value = "225.75"
p.CHANGETIME.param_value = "101500"
params = p
-- The terminal gives texts; numbers show how much of the cost is their conversion.
function values_as(numbers)
  for _, t in pairs(p) do
    t.param_value = numbers and tonumber(t.param_value) or tostring(t.param_value)
  end
end
function getParamEx(class, sec, name) return p[name] end
local date = {date = "30.12.2026", year = 2026, month = 12, day = 30}
function getTradeDate() return date end
-- The reads of an update that finds the values unchanged, and of one that writes.
function terminal_unchanged(class, sec)
  getParamEx(class, sec, "OFFERDEPTHT") getParamEx(class, sec, "BIDDEPTHT")
  getParamEx(class, sec, "PRICEMAX") getParamEx(class, sec, "PRICEMIN")
end
function terminal_changed(class, sec)
  terminal_unchanged(class, sec)
  getParamEx(class, sec, "CHANGETIME") getTradeDate() getParamEx(class, sec, "LAST")
end
function message() end
function CreateDataSource()
  return {SetEmptyCallback = function() return true end, Close = function() return true end}, nil
end
)lua";

// A loop of `n` calls of `function` with the codes; with `first`, each call sets
// OFFERDEPTHT to a new value first (first, first + 1, ...), in every loop alike.
std::string loop(const char* function, int n, long long first) {
  std::string body = first ? "offer.param_value = i " : "";
  return "local call, offer = " + std::string(function) + ", params.OFFERDEPTHT\n" + "for i = " +
         std::to_string(first ? first : 1) + ", " + std::to_string((first ? first : 1) + n - 1) + " do " + body +
         "call('TQBR', 'SBER') end";
}

bool runLoop(sim::Script& script, const char* function, int n, long long first, Timing& timing) {
  const std::string chunk = loop(function, n, first);
  std::string error;
  const unsigned long takes0 = qlua_lock_takes();
  const double cpu0 = threadCpuSeconds();
  const double wall0 = wallSeconds();
  const bool ok = script.run(chunk, &error);
  const double wall1 = wallSeconds();
  const double cpu1 = threadCpuSeconds();
  const unsigned long takes1 = qlua_lock_takes();
  if (!ok) std::fprintf(stderr, "%s: %s\n", function, error.c_str());
  timing = {(wall1 - wall0) / n, (cpu1 - cpu0) / n, double(takes1 - takes0) / n};
  return ok;
}

int emptyCall(lua_State*) { return 0; }

// ---- stage 1 ----

std::atomic<long> waits{0}, setEvents{0}, releases{0};
DWORD WINAPI countWait(HANDLE, DWORD) {
  ++waits;
  return WAIT_OBJECT_0;
}
BOOL WINAPI countSetEvent(HANDLE) {
  ++setEvents;
  return TRUE;
}
BOOL WINAPI countRelease(HANDLE) {
  ++releases;
  return TRUE;
}

struct Figures {
  Timing agent, terminal, calls;
};

void printRow(const char* name, const Figures& f) {
  std::printf("   %-10s %12.3f %12.3f %12.3f %12.3f %12.3f %10.1f\n", name, 1e6 * f.calls.cpu, 1e6 * f.terminal.cpu,
              1e6 * f.agent.cpu, 1e6 * (f.agent.cpu - f.calls.cpu), 1e6 * (f.agent.cpu - f.terminal.cpu),
              f.agent.takes - f.terminal.takes);
}

bool ownCost(sim::Terminal& terminal, const Options& options, double& unchangedOwn, double& changedOwn) {
  sim::Script& script = terminal.newScript();
  lua_State* L = script.state();
  std::string error;
  if (!script.run(kTerminal, &error)) {
    std::fprintf(stderr, "terminal: %s\n", error.c_str());
    return false;
  }
  AgentSettings settings;
  settings.agentName = "BenchOwn";
  settings.auxInfoQueueDepth = options.depth;
  settings.quikVersion = versions::kNewOpenInterest;  // data sources, no OldOI
  installSettings(std::move(settings));
  entry::lifecycle().loaded();
  qlua::registerTrampoline(L);
  lua_pushcfunction(L, streams::OnParam);
  lua_setglobal(L, "agent_OnParam");
  lua_pushcfunction(L, emptyCall);
  lua_setglobal(L, "empty_call");

  auto* channel = new streams::AuxInfoChannel(L, "SBER", "TQBR", options.depth);
  bool ok = channel->update(L) == 0;
  streams::auxInfoChannels().add(channel);
  std::vector<std::unique_ptr<client::ListenerObjects>> frontEnd;
  for (int i = 0; i < 4; ++i) {
    frontEnd.push_back(std::make_unique<client::ListenerObjects>());
    channel->listeners.add(new ipc::Listener(frontEnd.back()->mutexName().c_str(), frontEnd.back()->eventName().c_str()));
  }

  const ipc::KernelApi real = ipc::kernel();
  ipc::kernel().waitForSingleObject = countWait;
  ipc::kernel().setEvent = countSetEvent;
  ipc::kernel().releaseMutex = countRelease;

  std::printf("1. The agent's own cost: OnParam with kernel calls that count and do nothing, one channel\n"
              "   with 4 listeners, %d calls a round, best of %d rounds; thread CPU us and lock takes per call\n",
              options.calls, options.rounds);
  std::printf("   %-10s %12s %12s %12s %12s %12s %10s\n", "values", "calls", "terminal", "agent", "own", "overhead",
              "takes");
  const ipc::ByteSpan block = channel->bytes();
  long long next = 1000;  // OFFERDEPTHT values of the changing rounds
  struct Case {
    const char* name;
    bool changing;
    bool numbers;
  };
  for (Case c : {Case{"unchanged", false, false}, Case{"numbers", false, true}, Case{"changed", true, false}}) {
    const bool changing = c.changing;
    script.run(c.numbers ? "values_as(true)" : "values_as(false)");
    Figures f;
    const uint32_t written0 = block.load<uint32_t>(0);
    const long w0 = waits, s0 = setEvents, r0 = releases;
    long agentCalls = 0;
    Timing warm;
    ok = runLoop(script, "agent_OnParam", options.calls / 10, changing ? next : 0, warm) && ok;
    agentCalls += options.calls / 10;
    if (changing) next += options.calls / 10;
    for (int r = 0; r < options.rounds; ++r) {
      Timing a, t, c;
      ok = runLoop(script, "agent_OnParam", options.calls, changing ? next : 0, a) && ok;
      agentCalls += options.calls;
      if (changing) next += options.calls;
      ok = runLoop(script, changing ? "terminal_changed" : "terminal_unchanged", options.calls, changing ? next : 0, t) &&
           ok;
      ok = runLoop(script, "empty_call", options.calls, changing ? next : 0, c) && ok;
      f.agent.best(a);
      f.terminal.best(t);
      f.calls.best(c);
    }
    printRow(c.name, f);
    if (!c.numbers) (changing ? changedOwn : unchangedOwn) = 1e6 * (f.agent.cpu - f.calls.cpu);
    const long records = long(block.load<uint32_t>(0) - written0);
    const long expected = changing ? agentCalls : 0;
    const bool counted = records == expected && waits - w0 == expected && releases - r0 == expected &&
                         setEvents - s0 == 4 * expected;
    std::printf("   %-10s records %ld, waits %ld, releases %ld, wakes %ld (expected %ld, %ld, %ld, %ld): %s\n", "",
                records, waits - w0, releases - r0, setEvents - s0, expected, expected, expected, 4 * expected,
                counted ? "ok" : "WRONG");
    ok = ok && counted;
  }
  // The newest record holds the last value written.
  const int32_t nextSlot = block.load<int32_t>(4);
  const int32_t newest = (nextSlot + options.depth - 1) % options.depth;
  const int32_t lastOffer = block.load<int32_t>(8 + 64 * uint32_t(newest) + streams::aux_info::kOfferDepth);
  const bool last = lastOffer == int32_t(next - 1);
  std::printf("   the newest record holds the last value, %lld: %s\n", next - 1, last ? "yes" : "NO");

  ipc::kernel() = real;
  entry::lifecycle().beginStop();
  streams::auxInfoChannels().retireAll();
  ipc::RetiredItems::purge();
  entry::lifecycle().stopped();
  releaseSettings();
  frontEnd.clear();
  script.closeState();
  return ok && last;
}

// ---- stage 2 ----

// A reader of the parameter stream on a thread of its own: it joins, waits on its
// listener event and reads the ring on each wake until told to stop.
class ReaderThread {
 public:
  explicit ReaderThread(client::AgentConnection& agent) {
    thread_ = std::thread([this, &agent] {
      std::optional<client::AuxInfoReader> reader;
      try {
        reader.emplace(agent, "SBER", "TQBR");
        eventName_ = reader->listener().eventName();
        mutex_ = reader->stream().mutex();
      } catch (const client::ClientError& e) {
        std::fprintf(stderr, "reader: %s\n", e.what());
      }
      joined_ = true;
      std::vector<client::AuxInfo> records;
      while (reader && !stop_) {
        records.clear();
        reader->next(records, 50);
        if (!records.empty()) lastOffer_ = records.back().offerDepth;
      }
      if (reader) reader->leave();
    });
    while (!joined_) Sleep(1);
  }
  ~ReaderThread() { stopReading(); }
  void stopReading() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool joined() const { return !eventName_.empty(); }
  const std::string& eventName() const { return eventName_; }
  HANDLE streamMutex() const { return mutex_; }
  int32_t lastOffer() const { return lastOffer_; }

 private:
  std::thread thread_;
  std::atomic<bool> joined_{false}, stop_{false};
  std::atomic<int32_t> lastOffer_{0};
  std::string eventName_;
  HANDLE mutex_ = nullptr;
};

struct Baseline {
  HANDLE mutex = nullptr;
  std::vector<HANDLE> events;
} baseline;

int baselineRecord(lua_State*) {
  WaitForSingleObject(baseline.mutex, 4000);
  for (HANDLE event : baseline.events) SetEvent(event);
  ReleaseMutex(baseline.mutex);
  return 0;
}

bool kernelRatio(sim::Script& script, client::AgentConnection& frontEnd, const Options& options) {
  lua_State* L = script.state();
  lua_pushcfunction(L, baselineRecord);
  lua_setglobal(L, "baseline_record");

  std::printf("\n2. Kernel calls under Wine: the DLL's OnParam with the values changed at every call, against\n"
              "   the same kernel calls, %d calls a round, best of %d rounds, readers that wait on their events\n",
              options.records, options.rounds);
  std::printf("   %-10s %14s %14s %8s\n", "listeners", "agent rec/s", "baseline rec/s", "ratio");
  // A channel lives while it has a listener: the rows start at one.
  std::vector<std::unique_ptr<ReaderThread>> readers;
  bool ok = true;
  long long next = 1000;
  for (int listeners : {1, 4}) {
    while (int(readers.size()) < listeners) {
      readers.push_back(std::make_unique<ReaderThread>(frontEnd));
      if (!readers.back()->joined()) return false;
      baseline.events.push_back(OpenEventA(EVENT_MODIFY_STATE, FALSE, readers.back()->eventName().c_str()));
    }
    baseline.mutex = readers[0]->streamMutex();
    Timing agent, base;
    for (int r = 0; r < options.rounds; ++r) {
      Timing a, b;
      ok = runLoop(script, "OnParam", options.records, next, a) && ok;
      next += options.records;
      ok = runLoop(script, "baseline_record", options.records, next, b) && ok;
      agent.best(a);
      base.best(b);
    }
    std::printf("   %-10d %14.0f %14.0f %7.1f%%\n", listeners, 1 / agent.wall, 1 / base.wall,
                100.0 * base.wall / agent.wall);
  }
  // The last value written by the agent reaches every reader.
  const int32_t last = int32_t(next - 1);
  bool received = true;
  for (auto& reader : readers) {
    for (int i = 0; i < 200 && reader->lastOffer() != last; ++i) Sleep(10);
    received = received && reader->lastOffer() == last;
  }
  std::printf("   every reader received the last record (offer %ld): %s\n", long(last), received ? "yes" : "NO");
  readers.clear();
  for (HANDLE event : baseline.events) CloseHandle(event);
  baseline = {};
  return ok && received;
}

int run(const Options& options) {
  sim::Terminal terminal;
  double unchangedOwn = 0, changedOwn = 0;
  bool ok = ownCost(terminal, options, unchangedOwn, changedOwn);

  sim::Script& script = terminal.newScript();
  const std::string name = "ParamsBench" + std::to_string(GetCurrentProcessId());
  std::string error;
  if (!script.run(kTerminal, &error) ||
      !script.run(sim::launcherScript({{"AgentName", sim::Value(name)},
                                       {"CommandBuffer", sim::Value(4096)},
                                       {"AuxInfoQueueDepth", sim::Value(options.depth)}}),
                  &error) ||
      !script.hasMain()) {
    std::fprintf(stderr, "the agent did not load: %s\n", error.c_str());
    return 1;
  }
  script.startMain();
  std::optional<client::AgentConnection> frontEnd;
  for (int i = 0; i < 500 && !frontEnd; ++i) {
    try {
      frontEnd.emplace(client::AgentConnection::connect(name, terminal.workingFolder()));
    } catch (const client::ClientError&) {
      Sleep(10);
    }
  }
  if (!frontEnd) {
    std::fprintf(stderr, "the agent does not serve\n");
    return 1;
  }
  ok = kernelRatio(script, *frontEnd, options) && ok;
  script.stop();

  std::printf("\nFor Windows: the agent's own cost per OnParam, %.2f us with the values unchanged and %.2f us\n"
              "with a record written, is what carries over (own: against the calls alone; overhead: against\n"
              "the terminal's reads too); a record's kernel calls come on top and are cheap there.\n",
              unchangedOwn, changedOwn);
  std::printf("%s\n", ok ? "all checks passed" : "CHECKS FAILED");
  return ok ? 0 : 1;
}

int usage() {
  std::fprintf(stderr, "usage: params_bench [--calls N (200000)] [--records N (10000)] [--rounds R (5)]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    const int value = std::atoi(argv[++i]);
    if (value < 1) return usage();
    if (arg == "--calls")
      options.calls = value;
    else if (arg == "--records")
      options.records = value;
    else if (arg == "--rounds")
      options.rounds = value;
    else
      return usage();
  }
  return run(options);
}
