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

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "benchmarks/bench_support.h"
#include "benchmarks/linked_agent.h"
#include "client/params.h"
#include "simulator/terminal.h"
#include "streams/aux_info_channel.h"

namespace {

using namespace tovask;

struct Options {
  int calls = 200000;   // per round of stage 1
  int records = 10000;  // per round of stage 2
  int rounds = 5;
  int depth = 1024;
};

using bench::Timing;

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

// Runs that loop, its figures per call kept in `timing` when they are better; false on a
// Lua error.
bool runLoop(sim::Script& script, const char* function, int n, long long first, Timing& timing) {
  return bench::timeChunk(script, loop(function, n, first), n, function, timing);
}

// ---- stage 1 ----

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
  bench::loadLinkedAgent(L, std::move(settings));
  lua_register(L, "agent_OnParam", streams::OnParam);
  lua_register(L, "empty_call", bench::emptyCall);

  auto* channel = new streams::AuxInfoChannel(L, "SBER", "TQBR", options.depth);
  bool ok = channel->update(L) == 0;
  streams::auxInfoChannels().add(channel);
  const bench::HeldListeners frontEnd(4);
  for (size_t i = 0; i < frontEnd.size(); ++i)
    channel->listeners.add(new ipc::Listener(frontEnd[i].mutexName().c_str(), frontEnd[i].eventName().c_str()));

  bench::IdleKernel idleKernel(bench::IdleKernel::Counting::yes);
  const std::atomic<long>& waits = bench::kernelCounts.waits;
  const std::atomic<long>& setEvents = bench::kernelCounts.setEvents;
  const std::atomic<long>& releases = bench::kernelCounts.releases;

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
      ok = runLoop(script, "agent_OnParam", options.calls, changing ? next : 0, f.agent) && ok;
      agentCalls += options.calls;
      if (changing) next += options.calls;
      ok = runLoop(script, changing ? "terminal_changed" : "terminal_unchanged", options.calls, changing ? next : 0,
                   f.terminal) &&
           ok;
      ok = runLoop(script, "empty_call", options.calls, changing ? next : 0, f.calls) && ok;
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

  idleKernel.restore();
  bench::stopLinkedAgent([] { streams::auxInfoChannels().retireAll(); });
  releaseSettings();
  script.closeState();
  return ok && last;
}

// ---- stage 2 ----

// A reader of the parameter stream on a thread of its own: it waits on its listener
// event, reads the ring on each wake and notes the offer depth of the last record.
class OfferReaderThread {
 public:
  explicit OfferReaderThread(client::AgentConnection& agent)
      : thread_(
            [&agent](std::optional<client::AuxInfoReader>& reader) {
              reader.emplace(agent, "SBER", "TQBR");
              return reader->stream().mutex();
            },
            [this, records = std::vector<client::AuxInfo>()](client::AuxInfoReader& reader) mutable {
              records.clear();
              reader.next(records, 50);
              if (!records.empty()) lastOffer_ = records.back().offerDepth;
            }) {}
  const bench::ReaderThread<client::AuxInfoReader>& thread() const { return thread_; }
  int32_t lastOffer() const { return lastOffer_; }

 private:
  std::atomic<int32_t> lastOffer_{0};  // made before the thread, which writes it
  bench::ReaderThread<client::AuxInfoReader> thread_;
};

bool kernelRatio(sim::Script& script, client::AgentConnection& frontEnd, const Options& options) {
  lua_register(script.state(), "baseline_record", bench::kernelCallsOfRecord);

  std::printf("\n2. Kernel calls under Wine: the DLL's OnParam with the values changed at every call, against\n"
              "   the same kernel calls, %d calls a round, best of %d rounds, readers that wait on their events\n",
              options.records, options.rounds);
  std::printf("   %-10s %14s %14s %8s\n", "listeners", "agent rec/s", "baseline rec/s", "ratio");
  // A channel lives while it has a listener: the rows start at one.
  std::vector<std::unique_ptr<OfferReaderThread>> readers;
  bool ok = true;
  long long next = 1000;
  for (int listeners : {1, 4}) {
    while (int(readers.size()) < listeners) {
      readers.push_back(std::make_unique<OfferReaderThread>(frontEnd));
      if (!readers.back()->thread().joined()) return false;
      bench::kernelCalls.listen(readers.back()->thread().eventName());
    }
    bench::kernelCalls.mutex = readers[0]->thread().streamMutex();
    Timing agent, base;
    for (int r = 0; r < options.rounds; ++r) {
      ok = runLoop(script, "OnParam", options.records, next, agent) && ok;
      next += options.records;
      ok = runLoop(script, "baseline_record", options.records, next, base) && ok;
    }
    bench::printRatioRow(listeners, agent, base, false);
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
  bench::kernelCalls.close();
  return ok && received;
}

int run(const Options& options) {
  sim::Terminal terminal;
  double unchangedOwn = 0, changedOwn = 0;
  bool ok = ownCost(terminal, options, unchangedOwn, changedOwn);

  sim::Script& script = terminal.newScript();
  const std::string name = "ParamsBench" + std::to_string(GetCurrentProcessId());
  if (!bench::loadAgent(script,
                        {{"AgentName", sim::Value(name)},
                         {"CommandBuffer", sim::Value(4096)},
                         {"AuxInfoQueueDepth", sim::Value(options.depth)}},
                        kTerminal))
    return 1;
  std::optional<client::AgentConnection> frontEnd = bench::serveAgent(terminal, script, name);
  if (!frontEnd) return 1;
  ok = kernelRatio(script, *frontEnd, options) && ok;
  script.stop();

  std::printf("\nFor Windows: the agent's own cost per OnParam, %.2f us with the values unchanged and %.2f us\n"
              "with a record written, is what carries over (own: against the calls alone; overhead: against\n"
              "the terminal's reads too); a record's kernel calls come on top and are cheap there.\n",
              unchangedOwn, changedOwn);
  return bench::reportChecks(ok);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!bench::parseOptions(argc, argv,
                           {{"--calls", options.calls}, {"--records", options.records}, {"--rounds", options.rounds}}))
    return bench::usage("usage: params_bench [--calls N (200000)] [--records N (10000)] [--rounds R (5)]\n");
  return run(options);
}
