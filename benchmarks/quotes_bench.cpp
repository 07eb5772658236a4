// Benchmark of the order books: the refresh of a 20-level book, in three stages.
//
// 1. The agent's own cost per OnQuote: the order-book channel as the agent's sources build
//    it (linked into this program), with 1 and 4 listeners, refreshed by OnQuote from a
//    Lua loop while the terminal's getQuoteLevel2 builds a fresh book of 20 bids and 20
//    offers (texts, as the terminal gives them) at each call. The kernel calls go through
//    the agent's seam to functions that only count (waits succeed), so what is timed is
//    the agent's code: the thread's CPU time and the interpreter's lock takes, against a
//    baseline in the same run that makes the same calls of the terminal and of the seam
//    (getQuoteLevel2, a wait, a SetEvent per listener, a release), in rounds of a block
//    of each one after the other: the own cost is the median of the rounds' differences,
//    printed with their spread. This figure carries over to Windows; the aims are 6 us
//    (x86) or 4 us (x64) and 336 lock takes or less, "MISSED" printed when the median is
//    above. The counted kernel calls must be one wait, one release and one SetEvent per
//    listener for each refresh, and in a checking block, untimed, every refresh must
//    leave its book in the block, byte for byte, when it lets go of the mutex.
// 2. The kernel-call ratio: the real DLL in the simulator with 1 and 4 listeners, each a
//    reader thread that waits on its event and reads the book, against a C function that
//    calls getQuoteLevel2 and makes the same kernel calls on the book's own mutex. Under
//    Wine every kernel call is a round trip to wineserver, so this ratio mostly measures
//    Wine.
// 3. Whole books end to end: a reader in another process (tovask_front book --check)
//    takes every snapshot and checks that it is one whole book of a numbered stream in
//    which the counts of both sides change at every refresh, never older than the one
//    before. The checker itself is shown to refuse a torn book first.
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
#include "client/quotes.h"
#include "client/tovask_client.h"
#include "ipc/listener.h"
#include "simulator/lua_api.h"
#include "simulator/terminal.h"
#include "streams/quotes_channel.h"
#include "tests/support/test_support.h"

namespace {

using namespace tovask;

constexpr int32_t kDepth = 20;

// Stage 1's aims: the agent's own cost per refresh of 20 levels a side, and its lock takes.
#if defined(_WIN64)
constexpr double kAimMicros = 4;
#else
constexpr double kAimMicros = 6;
#endif
constexpr double kAimTakes = 336;

struct Options {
  int ownRefreshes = 100000;  // per block of stage 1
  int refreshes = 5000;       // per round of stage 2
  int rounds = 5;
  int e2eRefreshes = 20000;  // of stage 3
  double aimMicros = kAimMicros;
};

using bench::Timing;

// Calls `function`("TQBR", "SBER") for books first..last, its figures per refresh kept in
// `timing` when they are better; false on a Lua error.
bool runLoop(sim::Script& script, const char* function, int64_t first, int64_t last, Timing& timing) {
  const std::string chunk = std::string("local call = ") + function + "\n" + "for n = " + std::to_string(first) + ", " +
                            std::to_string(last) + " do book_n = n call('TQBR', 'SBER') end";
  return bench::timeChunk(script, chunk, double(last - first + 1), function, timing);
}

// What the terminal does for one refresh, without the agent: asks for the book and drops it.
void askForTheBook(lua_State* L) {
  lua_getglobal(L, "getQuoteLevel2");
  lua_pushvalue(L, 1);
  lua_pushvalue(L, 2);
  lua_call(L, 2, 1);
  lua_pop(L, 1);
}

// ---- stage 1: the agent's own cost ----

// The baseline of stage 1: the terminal's call and the seam's kernel calls of a refresh.
struct SeamBaseline {
  HANDLE mutex = nullptr;
  std::vector<HANDLE> events;
} seamBaseline;

int seamBaselineRefresh(lua_State* L) {
  askForTheBook(L);
  ipc::kernel().waitForSingleObject(seamBaseline.mutex, 4000);
  for (HANDLE event : seamBaseline.events) ipc::kernel().setEvent(event);
  ipc::kernel().releaseMutex(seamBaseline.mutex);
  return 0;
}

// The check of every refresh of a checking block, at each release of the book's mutex:
// the block must hold book n of the stream, byte for byte as the front-end parses it.
struct RefreshCheck {
  ipc::ByteSpan block{nullptr, 0};
  int64_t book = 0;  // the book the next refresh writes
  long checked = 0, wrong = 0;
} refreshCheck;

void checkRefresh() {
  RefreshCheck& c = refreshCheck;
  const bool same =
      client::parseQuotes(c.block.data, c.block.size, kDepth) == client::sequenceBook(c.book, kDepth, true);
  if (!same && ++c.wrong <= 5) std::printf("   WRONG book %lld\n", static_cast<long long>(c.book));
  ++c.checked;
  ++c.book;
}

// The least walk of a book that any level-by-level reading makes, with the same seam
// calls: each key of the book, each level of a side (kept on the stack to the side's
// end), each field of a level, its value looked at but not converted. The agent's own
// cost above it is what its reading adds to the walk's API calls and lock takes.
volatile int walkSink = 0;

int bareWalkRefresh(lua_State* L) {
  lua_getglobal(L, "getQuoteLevel2");
  lua_pushvalue(L, 1);
  lua_pushvalue(L, 2);
  lua_call(L, 2, 1);
  const int book = lua_gettop(L);
  int sink = 0;
  lua_pushnil(L);
  while (lua_next(L, book)) {  // book key side
    const int side = lua_gettop(L);
    if (lua_type(L, side) == LUA_TTABLE) {
      const int n = int(sim::lua::rawLength(L, side));
      lua_checkstack(L, n + 8);
      for (int i = n; i >= 1; --i) {
        lua_rawgeti(L, side, i);
        const int element = lua_gettop(L);
        if (lua_type(L, element) != LUA_TTABLE) continue;
        lua_pushnil(L);
        while (lua_next(L, element)) {
          sink += lua_type(L, -2) + lua_type(L, -1);
          lua_pop(L, 1);
        }
      }
      lua_settop(L, side);
    }
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  walkSink = sink;
  ipc::kernel().waitForSingleObject(seamBaseline.mutex, 4000);
  for (HANDLE event : seamBaseline.events) ipc::kernel().setEvent(event);
  ipc::kernel().releaseMutex(seamBaseline.mutex);
  return 0;
}

// own1: the own cost with 1 listener and one book built once, the figure of the aim.
bool ownCost(sim::Terminal& terminal, const Options& options, bench::Spread& own1, bench::Spread& takes1) {
  sim::Script& script = terminal.newScript();
  lua_State* L = script.state();
  std::string error;
  if (!script.run(test::sequenceBookLua(kDepth, true, false), &error)) {
    std::fprintf(stderr, "book source: %s\n", error.c_str());
    return false;
  }

  // What loading and a first Quotes request set up, in this program's own copy of the agent.
  AgentSettings settings;
  settings.agentName = "BenchOwn";
  settings.maxQuotesDepth = kDepth;
  settings.quikVersion = 0x080B0042;
  bench::loadLinkedAgent(L, std::move(settings));
  lua_register(L, "agent_OnQuote", streams::OnQuote);
  lua_register(L, "baseline_refresh", seamBaselineRefresh);
  lua_register(L, "bare_walk", bareWalkRefresh);
  lua_pushinteger(L, 1);
  lua_setglobal(L, "book_n");
  std::unique_ptr<streams::QuotesChannel> made;
  try {
    made = streams::QuotesChannel::create(L, "SBER", "TQBR", kDepth);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the channel was not made: %s\n", e.what());
    return false;
  } catch (...) {
    std::fprintf(stderr, "the channel was not made\n");
    return false;
  }
  streams::QuotesChannel& channel = *made;
  const bench::HeldListeners frontEnd(4);
  size_t joined = 0;
  auto addListener = [&] {
    const client::ListenerObjects& objects = frontEnd[joined++];
    channel.join(std::make_unique<ipc::Listener>(objects.mutexName().c_str(), objects.eventName().c_str()));
    seamBaseline.events.push_back(objects.event());
  };
  addListener();
  streams::quotesChannels().add(made.release());
  seamBaseline.mutex = frontEnd[0].event();  // any handle: the seam's calls only count

  bench::IdleKernel idleKernel(bench::IdleKernel::Counting::yes);
  const std::atomic<long>& waits = bench::kernelCounts.waits;
  const std::atomic<long>& sets = bench::kernelCounts.setEvents;
  const std::atomic<long>& releases = bench::kernelCounts.releases;

  std::printf("1. The agent's own cost: OnQuote refreshing a book of %d bids and %d offers, a fresh book\n"
              "   of texts per refresh, kernel calls that only count; %d rounds of a block of the agent's\n"
              "   refreshes and one of the baseline's, %d refreshes each; the own cost is the median of the\n"
              "   rounds' differences (min / median / max), thread CPU time and interpreter lock takes per\n"
              "   refresh; \"1, 1 book\": the same with one book built once and handed out at every refresh\n"
              "   (what the agent does with the same levels, without the noise of the terminal's building);\n"
              "   one CPU tick is %.3f us of a block's figure\n",
              kDepth, kDepth, options.rounds, options.ownRefreshes, bench::tickMicros(options.ownRefreshes));
  std::printf("   %-10s %12s %12s %24s %10s\n", "listeners", "baseline us", "agent us", "own us", "own takes");
  bool ok = true;
  int64_t n = 1;
  for (int listeners : {1, 4}) {
    while (int(joined) < listeners) {
      idleKernel.restore();  // a join takes the real lock, and asks the real listener mutex
      addListener();
      idleKernel.idle();
    }
    Timing warm;
    ok = runLoop(script, "agent_OnQuote", n + 1, n + options.ownRefreshes / 10, warm) && ok;
    n += options.ownRefreshes / 10;
    long agentWaits = 0, agentSets = 0, agentReleases = 0;
    bench::OwnCost own, aboveWalk, walkOwn;
    for (int r = 0; r < options.rounds; ++r) {
      Timing agent, base, walk;
      const long w0 = waits, s0 = sets, r0 = releases;
      ok = runLoop(script, "agent_OnQuote", n + 1, n + options.ownRefreshes, agent) && ok;
      agentWaits += waits - w0;
      agentSets += sets - s0;
      agentReleases += releases - r0;
      n += options.ownRefreshes;
      ok = runLoop(script, "baseline_refresh", n + 1, n + options.ownRefreshes, base) && ok;
      own.add(agent, base);
      if (listeners == 1) {
        ok = runLoop(script, "bare_walk", n + 1, n + options.ownRefreshes, walk) && ok;
        aboveWalk.add(agent, walk);
        walkOwn.add(walk, base);
      }
    }
    std::printf("   %-10d %12.3f %12.3f %24s %10.1f\n", listeners, own.baselineMicros().median,
                own.agentMicros().median, bench::spreadText(own.micros(), 3).c_str(), own.takes().median);
    if (listeners == 1) {
      std::printf("   %-10s %12.3f %12s %24s %10.1f\n", "bare walk", walkOwn.agentMicros().median, "",
                  bench::spreadText(walkOwn.micros(), 3).c_str(), walkOwn.takes().median);
      std::printf("   %-10s %12s %12s %24s %10.1f\n", "agent-walk", "", "", bench::spreadText(aboveWalk.micros(), 3).c_str(),
                  aboveWalk.takes().median);
    }
    const long refreshes = long(options.rounds) * options.ownRefreshes;
    if (agentWaits != refreshes || agentReleases != refreshes || agentSets != refreshes * listeners) {
      std::printf("   FAILED: %ld refreshes made %ld waits, %ld releases and %ld SetEvent calls\n", refreshes, agentWaits,
                  agentReleases, agentSets);
      ok = false;
    }
    if (listeners == 1) {
      takes1 = own.takes();
      // The same again with one book that the terminal built once, handed out at every
      // refresh: the fresh book's building, most of the baseline and most of its noise, is
      // left out, and what is left is the agent's reading and writing of the same 40 levels.
      if (!script.run("freshBook = getQuoteLevel2\n"
                      "local book = getQuoteLevel2('TQBR', 'SBER')\n"
                      "getQuoteLevel2 = function() return book end\n",
                      &error)) {
        std::fprintf(stderr, "one book: %s\n", error.c_str());
        return false;
      }
      bench::OwnCost onceOwn, onceWalk;
      for (int r = 0; r < options.rounds; ++r) {
        Timing agent, base, walk;
        ok = runLoop(script, "agent_OnQuote", n + 1, n + options.ownRefreshes, agent) && ok;
        n += options.ownRefreshes;
        ok = runLoop(script, "baseline_refresh", n + 1, n + options.ownRefreshes, base) && ok;
        ok = runLoop(script, "bare_walk", n + 1, n + options.ownRefreshes, walk) && ok;
        onceOwn.add(agent, base);
        onceWalk.add(walk, base);
      }
      if (!script.run("getQuoteLevel2 = freshBook\n", &error)) {
        std::fprintf(stderr, "fresh books again: %s\n", error.c_str());
        return false;
      }
      std::printf("   %-10s %12.3f %12.3f %24s %10.1f\n", "1, 1 book", onceOwn.baselineMicros().median,
                  onceOwn.agentMicros().median, bench::spreadText(onceOwn.micros(), 3).c_str(),
                  onceOwn.takes().median);
      std::printf("   %-10s %12.3f %12s %24s %10.1f\n", "bare walk", onceWalk.agentMicros().median, "",
                  bench::spreadText(onceWalk.micros(), 3).c_str(), onceWalk.takes().median);
      own1 = onceOwn.micros();
    }
  }
  // A checking block, untimed: every refresh is read back at its release. The baseline's
  // blocks ask for books but write none.
  const ipc::ByteSpan block = channel.bytes();
  refreshCheck = {block, n + 1};
  bench::releaseCheck = checkRefresh;
  Timing checking;
  ok = runLoop(script, "agent_OnQuote", n + 1, n + options.ownRefreshes, checking) && ok;
  bench::releaseCheck = nullptr;
  n += options.ownRefreshes;
  const bool every = refreshCheck.checked == options.ownRefreshes && refreshCheck.wrong == 0;
  std::printf("   a checking block of %d refreshes: %ld books read back at their release, %ld wrong: %s\n",
              options.ownRefreshes, refreshCheck.checked, refreshCheck.wrong, every ? "ok" : "WRONG");
  // The aim is judged on the one book: the fresh books' difference swings by microseconds
  // either way with the terminal's building and its garbage, and has come out below the
  // bare walk's own cost.
  bench::checkAim("own cost with 1 listener, 1 book", own1, options.aimMicros);
  bench::checkAim("own lock takes with 1 listener", takes1, kAimTakes, "takes");

  idleKernel.restore();
  bench::stopLinkedAgent([] { streams::quotesChannels().retireAll(); });
  releaseSettings();
  seamBaseline = {};
  script.closeState();
  return ok && every;
}

// ---- stage 2: the kernel-call ratio ----

// A front-end's reader of the book on a thread of its own: it waits on its listener
// event and reads the book on each wake.
class BookReaderThread : public bench::ReaderThread<client::QuotesReader> {
 public:
  explicit BookReaderThread(client::AgentConnection& agent)
      : bench::ReaderThread<client::QuotesReader>(
            [&agent](std::optional<client::QuotesReader>& reader) {
              reader.emplace(agent, "SBER", "TQBR");
              return reader->mutex();
            },
            [](client::QuotesReader& reader) {
              if (reader.wait(50)) reader.read();
            }) {}
};

// The baseline of stage 2: the terminal's call and the kernel calls of a refresh.
int kernelBaselineRefresh(lua_State* L) {
  askForTheBook(L);
  bench::kernelCalls.make();
  return 0;
}

bool kernelRatio(sim::Script& script, client::AgentConnection& frontEnd, const Options& options, int64_t& n) {
  lua_register(script.state(), "baseline_refresh", kernelBaselineRefresh);

  std::printf("\n2. Kernel calls under Wine: the DLL's OnQuote against getQuoteLevel2 and the same kernel calls,\n"
              "   %d refreshes a round, best of %d rounds, readers that wait on their events\n",
              options.refreshes, options.rounds);
  std::printf("   %-10s %14s %14s %8s %16s\n", "listeners", "agent ref/s", "baseline ref/s", "ratio", "agent takes/ref");
  std::vector<std::unique_ptr<BookReaderThread>> readers;
  bool ok = true;
  for (int listeners : {1, 4}) {
    while (int(readers.size()) < listeners) {
      readers.push_back(std::make_unique<BookReaderThread>(frontEnd));
      if (!readers.back()->joined()) return false;
      bench::kernelCalls.listen(readers.back()->eventName());
    }
    // The book's own mutex, which the readers take too.
    bench::kernelCalls.mutex = readers[0]->streamMutex();
    Timing agent, base, warm;
    ok = runLoop(script, "OnQuote", n + 1, n + options.refreshes / 10, warm) && ok;
    n += options.refreshes / 10;
    for (int r = 0; r < options.rounds; ++r) {  // alternating, so that drift falls on both alike
      ok = runLoop(script, "OnQuote", n + 1, n + options.refreshes, agent) && ok;
      n += options.refreshes;
      ok = runLoop(script, "baseline_refresh", n + 1, n + options.refreshes, base) && ok;
    }
    bench::printRatioRow(listeners, agent, base, true);
  }
  readers.clear();
  bench::kernelCalls.close();
  return ok;
}

// ---- stage 3: whole books end to end ----

bool wholeBooks(sim::Script& script, const std::string& name, const std::string& folder, const Options& options,
                int64_t& n) {
  std::printf("\n3. Whole books end to end: a reader in another process checks that every snapshot is one\n"
              "   whole book of a numbered stream whose side counts change at every refresh\n");
  // The checker refuses a book torn between two refreshes, and one older than the last.
  client::BookCheck selfTest(kDepth, false);
  client::QuotesSnapshot torn = client::sequenceBook(8, kDepth);
  torn.offers = client::sequenceBook(9, kDepth).offers;
  const bool refuses = selfTest.add(client::sequenceBook(7, kDepth)).empty() && !selfTest.add(torn).empty() &&
                       selfTest.add(client::sequenceBook(9, kDepth)).empty() &&
                       !selfTest.add(client::sequenceBook(8, kDepth)).empty();
  std::printf("   the checker refuses a torn book and an older one: %s\n", refuses ? "yes" : "NO");

  std::string error;
  if (!script.run(test::sequenceBookLua(kDepth, false, false), &error)) {
    std::fprintf(stderr, "book source: %s\n", error.c_str());
    return false;
  }
  const int64_t first = n + 1, last = n + options.e2eRefreshes;
  script.run("book_n = " + std::to_string(first));
  script.run("OnQuote('TQBR', 'SBER')");  // the book holds the stream's first book when the reader joins
  const bench::CheckedRun run = bench::runChecked(
      {"book", name, folder, "SBER", "TQBR", "--check", "--until", std::to_string(last), "--seconds", "600"}, [&] {
        Timing timing;
        return runLoop(script, "OnQuote", first, last, timing);
      });
  if (!run.joined) return false;
  n = last;
  unsigned long long snapshots = 0;
  for (const std::string& line : run.lines)
    if (line.rfind("snapshots ", 0) == 0) std::sscanf(line.c_str(), "snapshots %llu", &snapshots);
  const bool clean = run.wrote && run.exitCode == 0 && run.verdict.rfind("check ok", 0) == 0;
  std::printf("   %d refreshes in %.1f s (%.0f a second); the reader took %llu snapshots; %s\n", options.e2eRefreshes,
              run.seconds, options.e2eRefreshes / run.seconds, snapshots, run.verdict.c_str());
  if (!clean) std::printf("   FAILED: the reader did not see whole books only (exit %d)\n", run.exitCode);
  return refuses && clean;
}

int run(const Options& options) {
  sim::Terminal terminal;
  bench::Spread ownMicros, ownTakes;
  // First, while no other Lua state of the process runs: the lock count is this loop's.
  bool ok = ownCost(terminal, options, ownMicros, ownTakes);

  sim::Script& script = terminal.newScript();
  const std::string name = "QuotesBench" + std::to_string(GetCurrentProcessId());
  if (!bench::loadAgent(script,
                        {{"AgentName", sim::Value(name)},
                         {"CommandBuffer", sim::Value(4096)},
                         {"DealsQueueDepth", sim::Value(16)},
                         {"MaxQuotesDepth", sim::Value(kDepth)}},
                        test::sequenceBookLua(kDepth, true, false)))
    return 1;
  script.run("book_n = 1");
  std::optional<client::AgentConnection> frontEnd = bench::serveAgent(terminal, script, name);
  if (!frontEnd) return 1;
  // A listener that stays for the whole run keeps the book's channel between the stages.
  std::optional<client::QuotesReader> keeper;
  try {
    keeper.emplace(*frontEnd, "SBER", "TQBR");
  } catch (const client::ClientError& e) {
    std::fprintf(stderr, "the book was not joined: %s\n", e.what());
    return 1;
  }
  int64_t n = 1;  // the last book number given to the DLL's book
  ok = kernelRatio(script, *frontEnd, options, n) && ok;
  ok = wholeBooks(script, name, terminal.workingFolder(), options, n) && ok;
  keeper.reset();
  script.stop();

  std::printf("\nFor Windows: the agent's own cost, %.2f us and %.0f interpreter lock takes per refresh of a\n"
              "book of %d levels a side, is what carries over; the kernel calls (a wait, a release and one\n"
              "SetEvent per listener) come on top and are cheap there. The ratio under Wine mostly measures\n"
              "Wine's round trips.\n",
              ownMicros.median, ownTakes.median, kDepth);
  return bench::reportChecks(ok);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!bench::parseOptions(argc, argv,
                           {{"--own", options.ownRefreshes},
                            {"--refreshes", options.refreshes},
                            {"--rounds", options.rounds},
                            {"--e2e", options.e2eRefreshes},
                            {"--aim", options.aimMicros}}))
    return bench::usage("usage: quotes_bench [--own N (100000)] [--refreshes N (5000)] [--rounds R (5)]\n"
                        "                    [--e2e N (20000)] [--aim MICROSECONDS (6 on x86, 4 on x64)]\n");
  return run(options);
}
