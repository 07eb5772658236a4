// Benchmark of the stream of all trades, in three stages.
//
// 1. The agent's own cost per record: OnAllTrade as the agent's sources build it (linked
//    into this program), registered in a Lua state of the simulator and called from a
//    Lua loop that builds a fresh row table per record, as the terminal gives them. The
//    kernel calls go through the agent's seam to functions that do nothing (waits
//    succeed, SetEvent and ReleaseMutex return), so what is timed is the agent's code:
//    the thread's CPU time and the interpreter's lock takes against the same loop that
//    hands each row to an empty C function, in the same run: rounds of a block of each,
//    the own cost the median of the rounds' differences, with their spread. This figure
//    carries over to Windows. The ring must hold the last records written, and in a
//    checking block, untimed, every record is read back when the agent releases the ring.
// 2. The kernel-call ratio: the real DLL in the simulator with 0, 1 and 4 listeners,
//    each a reader thread that waits on its event and reads the ring, against a C
//    function that makes the same kernel calls (wait for the stream's mutex, set each
//    listener's event, release the mutex). Under Wine every such call is a round trip to
//    wineserver, so this ratio mostly measures Wine.
// 3. The loss check, end to end: a reader in another process (tovask_front deals
//    --check) checks the number and content of every record of a numbered stream
//    (client::sequenceTrade) and reports gaps. First it is held back, so that the writer
//    laps the ring: the check must report the loss. Then it keeps up: nothing may be lost.
//
// The exit code is 0 only when every check passed.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "benchmarks/bench_support.h"
#include "benchmarks/linked_agent.h"
#include "client/tovask_client.h"
#include "simulator/terminal.h"
#include "streams/deals_channel.h"

namespace {

using namespace tovask;

struct Options {
  int ownRecords = 500000;  // per round of stage 1
  int records = 20000;      // per round of stage 2
  int rounds = 7;
  int e2eRecords = 50000;  // of the phase of stage 3 that may lose nothing
  int depth = 1024;        // the launcher's DealsQueueDepth
};

using bench::Timing;

// Runs the loop of trades first..last through `function`, its figures kept in `timing`
// when they are better; false on a Lua error.
bool runLoop(sim::Script& script, const char* function, int64_t first, int64_t last, Timing& timing) {
  return bench::timeChunk(script, client::sequenceTradesChunk(function, first, last), double(last - first + 1), function, timing);
}

// ---- stage 1: the agent's own cost ----

// Checks that the ring holds the last trades up to `last`, in order, byte for byte as
// the numbered stream gives them.
bool ringHolds(const streams::DealsChannel& channel, int64_t last) {
  const ipc::ByteSpan block = channel.bytes();
  const int32_t depth = channel.depth();
  const int32_t next = block.load<int32_t>(4);
  const int64_t count = std::min<int64_t>(depth, last);
  client::SequenceCheck check(last - count + 1);
  for (int64_t k = count; k >= 1; --k) {
    const uint32_t slot = uint32_t((next + depth - k) % depth);
    std::string problem = check.add(client::parseAllTrade(block.data + 8 + slot * streams::all_trade::kSize));
    if (!problem.empty()) {
      std::printf("  ring check: %s\n", problem.c_str());
      return false;
    }
  }
  return check.ok() && block.load<uint32_t>(0) == uint32_t(last);
}

// The check of every record of a checking block: the release that follows a record's
// writing (a seam call that does nothing else) reads the newest record of the ring.
struct DealsCheck {
  ipc::ByteSpan block{nullptr, 0};
  int32_t depth = 1;
  std::optional<client::SequenceCheck> check;
  long checked = 0, wrong = 0;
} dealsCheck;

BOOL WINAPI checkingRelease(HANDLE) {
  DealsCheck& c = dealsCheck;
  const uint32_t newest = uint32_t((c.block.load<int32_t>(4) + c.depth - 1) % c.depth);
  const std::string problem =
      c.check->add(client::parseAllTrade(c.block.data + 8 + newest * streams::all_trade::kSize));
  if (!problem.empty() && ++c.wrong <= 5) std::printf("   WRONG: %s\n", problem.c_str());
  ++c.checked;
  return TRUE;
}

bool ownCost(sim::Terminal& terminal, const Options& options, bench::Spread& ownMicros, bench::Spread& ownTakes) {
  sim::Script& script = terminal.newScript();
  lua_State* L = script.state();

  // What the agent's loading sets up, in this program's own copy of the agent.
  AgentSettings settings;
  settings.agentName = "BenchOwn";
  settings.dealsQueueDepth = options.depth;
  bench::loadLinkedAgent(L, std::move(settings));
  streams::createDealsChannel();
  streams::DealsChannel& channel = *streams::dealsChannel();
  lua_register(L, "agent_OnAllTrade", streams::OnAllTrade);
  lua_register(L, "empty_call", bench::emptyCall);

  const bench::HeldListeners frontEnd(4);
  size_t joined = 0;
  bench::IdleKernel idleKernel(bench::IdleKernel::Counting::no);

  std::printf("1. The agent's own cost: OnAllTrade with kernel calls that do nothing, a fresh row per\n"
              "   record; %d rounds of a block of the agent's records and one of the rows alone, %d records\n"
              "   each; the own cost is the median of the rounds' differences (min / median / max), thread\n"
              "   CPU time and lock takes per record; one CPU tick is %.3f us of a block's figure\n",
              options.rounds, options.ownRecords, bench::tickMicros(options.ownRecords));
  std::printf("   %-10s %12s %12s %24s %10s\n", "listeners", "rows us", "agent us", "own us", "own takes");
  bool ok = true;
  int64_t n = 0;
  for (int listeners : {0, 4}) {
    idleKernel.restore();  // a join asks the real mutex whether its front-end holds it
    for (; int(joined) < listeners; ++joined)
      channel.listeners.add(
          new streams::DealsListener(frontEnd[joined].mutexName().c_str(), frontEnd[joined].eventName().c_str()));
    idleKernel.idle();
    Timing warm;  // the warm-up's figures, a tenth of a block, are not kept
    ok = runLoop(script, "agent_OnAllTrade", n + 1, n + options.ownRecords / 10, warm) && ok;
    n += options.ownRecords / 10;
    bench::OwnCost own;
    for (int r = 0; r < options.rounds; ++r) {
      Timing agent, rows;
      ok = runLoop(script, "agent_OnAllTrade", n + 1, n + options.ownRecords, agent) && ok;
      ok = runLoop(script, "empty_call", n + 1, n + options.ownRecords, rows) && ok;  // the same rows
      own.add(agent, rows);
      n += options.ownRecords;
    }
    std::printf("   %-10d %12.3f %12.3f %24s %10.1f\n", listeners, own.baselineMicros().median,
                own.agentMicros().median, bench::spreadText(own.micros(), 3).c_str(), own.takes().median);
    if (listeners == 0) {
      ownMicros = own.micros();
      ownTakes = own.takes();
    }
  }
  const bool ringOk = ringHolds(channel, n);
  std::printf("   the ring holds the last %d trades written, byte for byte: %s\n", options.depth,
              ringOk ? "yes" : "NO");
  // A checking block, untimed: every record is read back at its release.
  dealsCheck.block = channel.bytes();
  dealsCheck.depth = channel.depth();
  dealsCheck.check.emplace(n + 1);
  ipc::kernel().releaseMutex = checkingRelease;
  Timing checking;
  ok = runLoop(script, "agent_OnAllTrade", n + 1, n + options.ownRecords, checking) && ok;
  idleKernel.idle();
  n += options.ownRecords;
  const bool every = dealsCheck.checked == options.ownRecords && dealsCheck.wrong == 0 && dealsCheck.check->ok();
  std::printf("   a checking block of %d records: %ld read back at their release, %ld wrong: %s\n",
              options.ownRecords, dealsCheck.checked, dealsCheck.wrong, every ? "ok" : "WRONG");
  ok = ok && every;

  idleKernel.restore();
  bench::stopLinkedAgent(streams::deleteDealsChannel);
  releaseSettings();
  script.closeState();
  return ok && ringOk;
}

// ---- stage 2: the kernel-call ratio ----

// A front-end's reader of the deals stream on a thread of its own: it waits on its
// listener event and reads the ring on each wake.
class DealsReaderThread : public bench::ReaderThread<client::DealsReader> {
 public:
  explicit DealsReaderThread(client::AgentConnection& agent)
      : bench::ReaderThread<client::DealsReader>(
            [&agent](std::optional<client::DealsReader>& reader) {
              reader.emplace(agent);
              return reader->stream().mutex();
            },
            [records = std::vector<std::vector<uint8_t>>()](client::DealsReader& reader) mutable {
              if (reader.stream().wait(reader.listener().event(), 50)) reader.stream().read(records);
            }) {}
};

bool kernelRatio(sim::Script& script, client::AgentConnection& frontEnd, const Options& options, int64_t& n) {
  lua_register(script.state(), "baseline_record", bench::kernelCallsOfRecord);
  HANDLE ownMutex = CreateMutexA(nullptr, FALSE, nullptr);

  std::printf("\n2. Kernel calls under Wine: the DLL against the same kernel calls, %d records a round,\n"
              "   best of %d rounds, readers that wait on their events\n",
              options.records, options.rounds);
  std::printf("   %-10s %14s %14s %8s %16s\n", "listeners", "agent rec/s", "baseline rec/s", "ratio",
              "agent takes/rec");
  std::vector<std::unique_ptr<DealsReaderThread>> readers;
  bool ok = true;
  Timing warm;
  ok = runLoop(script, "OnAllTrade", n + 1, n + options.records / 10, warm) && ok;
  n += options.records / 10;
  for (int listeners : {0, 1, 4}) {
    while (int(readers.size()) < listeners) {
      readers.push_back(std::make_unique<DealsReaderThread>(frontEnd));
      if (!readers.back()->joined()) return false;
      bench::kernelCalls.listen(readers.back()->eventName());
    }
    // The stream's own mutex, which the readers take too; none to share without them.
    bench::kernelCalls.mutex = readers.empty() ? ownMutex : readers[0]->streamMutex();
    Timing agent, base;
    for (int r = 0; r < options.rounds; ++r) {  // alternating, so that drift falls on both alike
      ok = runLoop(script, "OnAllTrade", n + 1, n + options.records, agent) && ok;
      n += options.records;
      ok = runLoop(script, "baseline_record", n + 1, n + options.records, base) && ok;
    }
    bench::printRatioRow(listeners, agent, base, true);
  }
  readers.clear();
  bench::kernelCalls.close();
  CloseHandle(ownMutex);
  return ok;
}

// ---- stage 3: the loss check end to end ----

struct CheckedRun : bench::CheckedRun {
  unsigned long long received = 0, lost = 0;  // as the reader counted them
};

// Writes trades first..first+count-1 while a reader in another process checks them.
CheckedRun checkedRun(sim::Script& script, const std::string& name, const std::string& folder, int64_t first,
                      int count, double delay) {
  CheckedRun run{bench::runChecked(
      {"deals", name, folder, "--check", std::to_string(first), "--count", std::to_string(count), "--delay",
       std::to_string(delay), "--seconds", "600"},
      [&] {
        Timing timing;
        return runLoop(script, "OnAllTrade", first, first + count - 1, timing);
      })};
  for (const std::string& line : run.lines)
    if (line.rfind("received ", 0) == 0) std::sscanf(line.c_str(), "received %llu lost %llu", &run.received, &run.lost);
  return run;
}

bool lossCheck(sim::Script& script, const std::string& name, const std::string& folder, const Options& options,
               int64_t& n) {
  std::printf("\n3. Loss check end to end: a reader in another process checks every record's number and\n"
              "   content, with a ring of %d records\n",
              options.depth);
  bool ok = true;

  // Held back for 3 seconds while the writer laps the ring four times: the check must fail.
  const int lapping = 4 * options.depth;
  CheckedRun held = checkedRun(script, name, folder, n + 1, lapping, 3.0);
  n += lapping;
  const bool lapped = held.seconds < 3.0;
  const bool caught = held.exitCode == 4 && held.lost > 0 && held.received + held.lost == unsigned(lapping) &&
                      held.verdict.rfind("check failed", 0) == 0 && held.verdict.find("disagrees") == std::string::npos;
  std::printf("   held back 3 s: %llu of %d received, %llu lost; %s\n", held.received, lapping, held.lost,
              held.verdict.c_str());
  if (!lapped)
    std::printf("   FAILED: the writing took %.1f s, so the reader was not held back while it lapped the ring\n",
                held.seconds);
  else if (!caught)
    std::printf("   FAILED: the check did not report the lapped records as lost (exit %d)\n", held.exitCode);
  else
    std::printf("   the check fails as it must when records are lost\n");
  ok = ok && lapped && caught;

  // Keeping up: every record must come, in order and intact.
  CheckedRun live = checkedRun(script, name, folder, n + 1, options.e2eRecords, 0);
  n += options.e2eRecords;
  const bool clean = live.exitCode == 0 && live.lost == 0 && live.received == unsigned(options.e2eRecords) &&
                     live.verdict.rfind("check ok", 0) == 0;
  std::printf("   keeping up: %llu of %d received, %llu lost, %.0f rec/s; %s\n", live.received, options.e2eRecords,
              live.lost, live.received / live.seconds, live.verdict.c_str());
  if (!clean) std::printf("   FAILED: the reader did not receive every record intact (exit %d)\n", live.exitCode);
  return ok && clean;
}

int run(const Options& options) {
  sim::Terminal terminal;
  bench::Spread ownMicros, ownTakes;
  // First, while no other Lua state of the process runs: the lock count is this loop's.
  bool ok = ownCost(terminal, options, ownMicros, ownTakes);

  sim::Script& script = terminal.newScript();
  const std::string name = "Bench" + std::to_string(GetCurrentProcessId());
  if (!bench::loadAgent(script, {{"AgentName", sim::Value(name)},
                                 {"CommandBuffer", sim::Value(4096)},
                                 {"DealsQueueDepth", sim::Value(options.depth)}}))
    return 1;
  std::optional<client::AgentConnection> frontEnd = bench::serveAgent(terminal, script, name);
  if (!frontEnd) return 1;
  int64_t n = 0;  // the last trade number written to the DLL's stream
  ok = kernelRatio(script, *frontEnd, options, n) && ok;
  ok = lossCheck(script, name, terminal.workingFolder(), options, n) && ok;
  script.stop();

  std::printf("\nFor Windows: the agent's own cost, %.2f us and %.0f interpreter lock takes per record, is\n"
              "what carries over; the kernel calls (a wait, a release and one SetEvent per listener) come\n"
              "on top and are cheap there. The ratio under Wine mostly measures Wine's round trips.\n",
              ownMicros.median, ownTakes.median);
  return bench::reportChecks(ok);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!bench::parseOptions(argc, argv,
                           {{"--own", options.ownRecords},
                            {"--records", options.records},
                            {"--rounds", options.rounds},
                            {"--e2e", options.e2eRecords},
                            {"--depth", options.depth, 1024}}))
    return bench::usage("usage: deals_bench [--own N (500000)] [--records N (20000)] [--rounds R (7)]\n"
                        "                   [--e2e N (50000)] [--depth D (1024)]\n");
  return run(options);
}
