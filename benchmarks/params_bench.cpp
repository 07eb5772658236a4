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
//    interpreter lock takes per call, in rounds of blocks one after the other, the own
//    cost the median of the rounds' differences with their spread. This figure carries
//    over to Windows; the aims are printed with it ("MISSED" when the median is above).
//    Then a checking block, untimed, reads back every record it writes at its release.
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
#include <cstring>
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
  int rounds = 7;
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

// The aims of the agent's own cost per call, with the values unchanged and changed.
#if defined(_WIN64)
constexpr double kUnchangedAim = 0.7, kChangedAim = 1.2;
#else
constexpr double kUnchangedAim = 1.0, kChangedAim = 2.0;
#endif

// The check of every record of a checking block, at each release of the stream: the
// newest record must be the one that call wrote, byte for byte, and the counter one up.
struct RecordCheck {
  ipc::ByteSpan block{nullptr, 0};
  int32_t depth = 1;
  long long offer = 0;  // the OFFERDEPTHT of the call that writes next
  uint32_t written = 0;
  long checked = 0, wrong = 0;
} recordCheck;

void checkNewestRecord() {
  RecordCheck& c = recordCheck;
  uint8_t expected[streams::aux_info::kSize] = {};
  const ipc::ByteSpan record{expected, streams::aux_info::kSize};
  const int32_t dateTime[7] = {2026, 12, 30, 10, 15, 0, 0};
  for (uint32_t i = 0; i < 7; ++i) record.store<int32_t>(streams::aux_info::kDateTime + 4 * i, dateTime[i]);
  record.store<double>(streams::aux_info::kLast, 250.5);
  record.store<int32_t>(streams::aux_info::kOfferDepth, int32_t(c.offer));
  record.store<int32_t>(streams::aux_info::kBidDepth, 1);
  record.store<int32_t>(streams::aux_info::kOpenInterest, 0);
  record.store<double>(streams::aux_info::kPriceMax, 275.25);
  record.store<double>(streams::aux_info::kPriceMin, 225.75);
  const int32_t newest = (c.block.load<int32_t>(4) + c.depth - 1) % c.depth;
  const bool same = c.block.load<uint32_t>(0) == ++c.written &&
                    std::memcmp(c.block.data + 8 + streams::aux_info::kSize * uint32_t(newest), expected,
                                streams::aux_info::kSize) == 0;
  if (!same && ++c.wrong <= 5) std::printf("   WRONG record of offer %lld\n", c.offer);
  ++c.checked;
  ++c.offer;
}

bool ownCost(sim::Terminal& terminal, const Options& options, bench::Spread& unchangedOwn,
             bench::Spread& changedOwn) {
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
              "   with 4 listeners, %d rounds of three blocks of %d calls each (the agent's, the terminal's\n"
              "   reads alone, the calls alone); own: the agent's block less the calls' block of its round,\n"
              "   overhead: less the terminal's; min / median / max of the rounds, thread CPU us and lock\n"
              "   takes per call; one CPU tick is %.3f us of a block's figure\n",
              options.rounds, options.calls, bench::tickMicros(options.calls));
  std::printf("   %-10s %8s %8s %8s %22s %22s %6s\n", "values", "calls", "terminal", "agent", "own", "overhead",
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
    const uint32_t written0 = block.load<uint32_t>(0);
    const long w0 = waits, s0 = setEvents, r0 = releases;
    long agentCalls = 0;
    Timing warm;
    ok = runLoop(script, "agent_OnParam", options.calls / 10, changing ? next : 0, warm) && ok;
    agentCalls += options.calls / 10;
    if (changing) next += options.calls / 10;
    bench::OwnCost own, overhead;
    for (int r = 0; r < options.rounds; ++r) {
      Timing agent, reads, calls;
      ok = runLoop(script, "agent_OnParam", options.calls, changing ? next : 0, agent) && ok;
      agentCalls += options.calls;
      if (changing) next += options.calls;
      ok = runLoop(script, changing ? "terminal_changed" : "terminal_unchanged", options.calls, changing ? next : 0,
                   reads) &&
           ok;
      ok = runLoop(script, "empty_call", options.calls, changing ? next : 0, calls) && ok;
      own.add(agent, calls);
      overhead.add(agent, reads);
    }
    std::printf("   %-10s %8.3f %8.3f %8.3f %22s %22s %6.1f\n", c.name, own.baselineMicros().median,
                overhead.baselineMicros().median, own.agentMicros().median, bench::spreadText(own.micros(), 3).c_str(),
                bench::spreadText(overhead.micros(), 3).c_str(), overhead.takes().median);
    if (!c.numbers) (changing ? changedOwn : unchangedOwn) = own.micros();
    const long records = long(block.load<uint32_t>(0) - written0);
    const long expected = changing ? agentCalls : 0;
    const bool counted = records == expected && waits - w0 == expected && releases - r0 == expected &&
                         setEvents - s0 == 4 * expected;
    std::printf("   %-10s records %ld, waits %ld, releases %ld, wakes %ld (expected %ld, %ld, %ld, %ld): %s\n", "",
                records, waits - w0, releases - r0, setEvents - s0, expected, expected, expected, 4 * expected,
                counted ? "ok" : "WRONG");
    ok = ok && counted;
  }
  // A checking block, untimed: every record it writes is read back at its release.
  recordCheck = {block, options.depth, next, block.load<uint32_t>(0)};
  bench::releaseCheck = checkNewestRecord;
  Timing checking;
  ok = runLoop(script, "agent_OnParam", options.calls, next, checking) && ok;
  bench::releaseCheck = nullptr;
  next += options.calls;
  const bool every = recordCheck.checked == options.calls && recordCheck.wrong == 0;
  std::printf("   a checking block of %d calls: %ld records read back at their release, %ld wrong: %s\n",
              options.calls, recordCheck.checked, recordCheck.wrong, every ? "ok" : "WRONG");

  idleKernel.restore();
  bench::stopLinkedAgent([] { streams::auxInfoChannels().retireAll(); });
  releaseSettings();
  script.closeState();
  return ok && every;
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
  bench::Spread unchangedOwn, changedOwn;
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

  std::printf("\nFor Windows: the agent's own cost per OnParam (against the calls alone), which carries over;\n"
              "a record's kernel calls come on top and are cheap there:\n");
  bench::checkAim("own cost, values unchanged,", unchangedOwn, kUnchangedAim);
  bench::checkAim("own cost, values changed,  ", changedOwn, kChangedAim);
  return bench::reportChecks(ok);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!bench::parseOptions(argc, argv,
                           {{"--calls", options.calls}, {"--records", options.records}, {"--rounds", options.rounds}}))
    return bench::usage("usage: params_bench [--calls N (200000)] [--records N (10000)] [--rounds R (7)]\n");
  return run(options);
}
