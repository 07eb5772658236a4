// tovask_soak: the agent under a long, steady load, with front-ends in other processes.
//
// It hosts the real DLL in the simulator, this thread being the terminal thread, and for
// the time asked for it feeds at steady rates the stream of all trades (the numbered
// trades of client::sequenceTrade), SBER's order book (the numbered books of
// client::sequenceBook) and SBER's parameters (tests/soak/soak_streams.h), and runs the
// trading callbacks of the simulator's exchange. Meanwhile soak_front processes read the
// three streams and check every record's number and content, a trader places and kills
// orders without pause, and another sends command requests. Every minute it prints the
// host's memory and handles; at the end it tells each front-end to finish, stops the
// script in order and prints the figures:
//
//   requests/s    command and trading requests answered a second, all front-ends together
//   records       stream records (snapshots of the book) the readers received and checked
//   lost          records that never reached their reader: the ring lapped it, or the
//                 records after the last one it received (the trades and parameters
//                 written that it did not receive)
//   gaps          places where a reader's numbers jumped
//   wrong         records with wrong content or out of order, replies that were not the
//                 expected ones, transactions without their answer
//   longest wait  the longest a front-end waited for a reply or a transaction's answer
//   memory, handles  the host's private bytes, working set and handle count after the
//                 warm-up (the first tenth of the run, at most a minute) and at the end
//
// --slow MS makes the terminal's sendTransaction take MS milliseconds.
//
// It passes (exit code 0) when nothing was lost, no gap and nothing wrong, every
// front-end ended with its summary, main stopped, and the host grew by at most
// --memory-bound MB of private bytes (8) and --handle-bound handles (16) from the
// warm-up to the end. Exit code 1 when a check failed, 2 on a wrong command line.
#include <windows.h>
// After windows.h.
#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/tovask_client.h"
#include "simulator/lua_api.h"
#include "simulator/processes.h"
#include "simulator/terminal.h"
#include "simulator/trading.h"
#include "tests/soak/soak_streams.h"
#include "tests/support/test_support.h"

namespace {

using namespace tovask;

struct Options {
  double seconds = 60;
  double trades = 2000;  // a second
  double books = 100;
  double params = 200;
  double memoryBoundMb = 8;
  int handleBound = 16;
  double slowMs = 0;  // how long sendTransaction takes
};

const char kUsage[] =
    "usage: tovask_soak [--minutes M | --seconds S] [--trades R (2000)] [--books R (100)] [--params R (200)]\n"
    "                   [--memory-bound MB (8)] [--handle-bound N (16)] [--slow MS (0)]\n";

constexpr int kBookDepth = 20;
constexpr int kDealsDepth = 16384;

// The terminal's own functions: the numbered books and parameters, and data sources
// that the agent may open and close.
std::string terminalLua() {
  return std::string(soak::kParamsLua) + "book_n = 0\n" + test::sequenceBookLua(kBookDepth, false, true) +
         "function CreateDataSource()\n"
         "  return {SetEmptyCallback = function() return true end, Close = function() return true end}, nil\n"
         "end\n";
}

// The events of a feed due by now at its rate, counted from its start.
class Pace {
 public:
  explicit Pace(double perSecond) : perSecond_(perSecond) {}
  int64_t due(ULONGLONG elapsedMs) {
    const auto total = static_cast<int64_t>(double(elapsedMs) * perSecond_ / 1000.0);
    const int64_t fresh = total - counted_;
    counted_ = total;
    return fresh;
  }

 private:
  double perSecond_;
  int64_t counted_ = 0;
};

struct Sample {
  double privateMb = 0, workingSetMb = 0;
  DWORD handles = 0;
};

// The committed private memory of this process, region by region (Wine leaves the
// counter of private bytes at 0).
double privateMegabytes() {
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  uint64_t bytes = 0;
  MEMORY_BASIC_INFORMATION region;
  for (const char* at = static_cast<const char*>(system.lpMinimumApplicationAddress);
       at < static_cast<const char*>(system.lpMaximumApplicationAddress) && VirtualQuery(at, &region, sizeof region);
       at = static_cast<const char*>(region.BaseAddress) + region.RegionSize)
    if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) bytes += region.RegionSize;
  return double(bytes) / (1024 * 1024);
}

// The handles this process holds. Wine answers GetProcessHandleCount with 0; then each
// handle value (a multiple of 4) is asked whether it is one.
DWORD handleCount() {
  DWORD count = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &count) && count > 0) return count;
  count = 0;
  DWORD flags = 0;
  for (uintptr_t h = 4; h < 0x40000; h += 4)
    if (GetHandleInformation(reinterpret_cast<HANDLE>(h), &flags)) ++count;
  return count;
}

Sample sample() {
  Sample s;
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters))
    s.workingSetMb = double(counters.WorkingSetSize) / (1024 * 1024);
  s.privateMb = privateMegabytes();
  s.handles = handleCount();
  return s;
}
void printSample(const char* when, const Sample& s) {
  std::printf("%-12s private %7.1f MB  working set %7.1f MB  handles %5lu\n", when, s.privateMb, s.workingSetMb,
              static_cast<unsigned long>(s.handles));
  std::fflush(stdout);
}

// One front-end process and the numbers of its summary line.
struct FrontEnd {
  std::string kind;
  std::unique_ptr<sim::ChildProcess> process;
  int exitCode = -1;
  std::string summary;
  // "<kind> name V name V ...": the value after `name`, or -1.
  double figure(const char* name) const {
    const std::string key = std::string(" ") + name + " ";
    const size_t at = summary.find(key);
    return at == std::string::npos ? -1 : std::atof(summary.c_str() + at + key.size());
  }
};

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) return false;
    char* end = nullptr;
    const double value = std::strtod(argv[++i], &end);
    if (*end != '\0' || !(value >= 0)) return false;
    if (option == "--minutes") o.seconds = value * 60;
    else if (option == "--seconds") o.seconds = value;
    else if (option == "--trades") o.trades = value;
    else if (option == "--books") o.books = value;
    else if (option == "--params") o.params = value;
    else if (option == "--memory-bound") o.memoryBoundMb = value;
    else if (option == "--handle-bound") o.handleBound = int(value);
    else if (option == "--slow") o.slowMs = value;
    else return false;
  }
  return o.seconds > 0;
}

int run(const Options& o) {
  sim::Terminal terminal;
  sim::TradingArea& trading = terminal.addArea<sim::TradingArea>();  // a market of its own: any security
  // Only the last records: a long run would keep every transaction and order.
  trading.keepTransactions(256);
  trading.market().keepDoneOrders(256);
  trading.setDelay(DWORD(o.slowMs));  // a slow terminal, when asked for
  sim::Script& script = terminal.newScript();
  const std::string name = "Soak" + std::to_string(GetCurrentProcessId());
  std::string error;
  if (!script.run(terminalLua(), &error) ||
      !script.run(sim::launcherScript({{"AgentName", sim::Value(name)},
                                       {"CommandBuffer", sim::Value(4096)},
                                       {"DealsQueueDepth", sim::Value(kDealsDepth)},
                                       {"MaxQuotesDepth", sim::Value(kBookDepth)},
                                       {"AuxInfoQueueDepth", sim::Value(4096)},
                                       {"TraderBuffer", sim::Value(4096)},
                                       {"TraderQueueDepth", sim::Value(1024)}}),
                  &error) ||
      !script.hasMain()) {
    std::printf("the agent did not load: %s\n", error.c_str());
    return 1;
  }
  script.startMain();
  const bool serving = test::eventually([&] {
    try {
      client::AgentConnection::connect(name, terminal.workingFolder());
      return true;
    } catch (const client::ClientError&) {
      return false;
    }
  });
  if (!serving) {
    std::printf("the agent does not serve\n");
    return 1;
  }

  const std::string doneName = "Local\\" + name + ".done";
  HANDLE done = CreateEventA(nullptr, TRUE, FALSE, doneName.c_str());
  const std::string& folder = terminal.workingFolder();
  std::vector<FrontEnd> fronts;
  auto start = [&](const std::string& kind, std::vector<std::string> extra) {
    std::vector<std::string> args{kind, name, folder, doneName};
    args.insert(args.end(), extra.begin(), extra.end());
    FrontEnd f;
    f.kind = kind;
    f.process = std::make_unique<sim::ChildProcess>("soak_front.exe", args);
    fronts.push_back(std::move(f));
  };
  start("deals", {});
  start("book", {"SBER", "TQBR"});
  start("params", {"SBER", "TQBR"});
  start("trader", {"L01-00000F00", "SBER", "TQBR"});
  start("requests", {});
  for (FrontEnd& f : fronts) {
    // Joining takes the dispatcher and, for the trader, the terminal thread's callbacks.
    while (!f.process->waitForLine("joined", 10) && f.process->wait(0) == -1) terminal.runPosted();
    if (f.process->wait(0) != -1) {
      std::printf("the %s front-end ended before it joined:\n%s\n", f.kind.c_str(), f.process->output().c_str());
      SetEvent(done);
      script.stop();
      return 1;
    }
  }
  std::printf("soak of %.0f s: %.0f trades, %.0f books and %.0f parameter updates a second; front-ends in other "
              "processes: deals, book, params, trader, requests\n",
              o.seconds, o.trades, o.books, o.params);
  // A sample takes a while (the handles are asked one by one under Wine): it is taken on
  // a thread of its own, while this one goes on serving the terminal's callbacks.
  std::future<Sample> pending;
  std::string pendingWhen;
  auto sampleLater = [&](std::string when) {
    pendingWhen = std::move(when);
    pending = std::async(std::launch::async, sample);
  };
  auto sampleReady = [&]() -> std::optional<Sample> {
    if (!pending.valid() || pending.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      return std::nullopt;
    Sample s = pending.get();
    printSample(pendingWhen.c_str(), s);
    return s;
  };
  auto sampleNow = [&](std::string when) {
    sampleLater(std::move(when));
    std::optional<Sample> s;
    while (!(s = sampleReady())) terminal.runPosted(10);
    return *s;
  };
  sampleNow("joined");

  // The feeds, on this thread, which is the terminal's.
  Pace trades(o.trades), books(o.books), params(o.params);
  int64_t tradeN = 0, bookN = 0, paramN = 0;
  bool fed = true;
  const ULONGLONG begin = GetTickCount64();
  const ULONGLONG totalMs = ULONGLONG(o.seconds * 1000);
  const ULONGLONG warmMs = std::min<ULONGLONG>(totalMs / 10, 60000);
  std::optional<Sample> warm;
  ULONGLONG nextPrint = 60000;
  for (ULONGLONG elapsed = 0; elapsed < totalMs && fed; elapsed = GetTickCount64() - begin) {
    if (const int64_t n = trades.due(elapsed); n > 0) {
      fed = script.run(client::sequenceTradesChunk("OnAllTrade", tradeN + 1, tradeN + n), &error) && fed;
      tradeN += n;
    }
    for (int64_t n = books.due(elapsed); n > 0 && fed; --n)
      fed = script.run("book_n = " + std::to_string(++bookN) + " OnQuote('TQBR', 'SBER')", &error);
    for (int64_t n = params.due(elapsed); n > 0 && fed; --n)
      fed = script.run("params_n = " + std::to_string(++paramN) + " OnParam('TQBR', 'SBER')", &error);
    terminal.runPosted();  // the exchange's callbacks of the trader's orders
    if (std::optional<Sample> s = sampleReady(); s && pendingWhen == "warmed up") warm = s;
    if (!pending.valid() && !warm && elapsed >= warmMs) {
      sampleLater("warmed up");
    } else if (!pending.valid() && elapsed >= nextPrint) {
      char when[32];
      std::snprintf(when, sizeof when, "minute %llu", elapsed / 60000);
      sampleLater(when);
      nextPrint += 60000;
    }
    Sleep(5);
  }
  const double seconds = double(GetTickCount64() - begin) / 1000;
  if (!fed) std::printf("a callback failed: %s\n", error.c_str());
  while (pending.valid())
    if (std::optional<Sample> s = sampleReady(); s && pendingWhen == "warmed up") warm = s;
    else terminal.runPosted(10);
  if (!warm) warm = sampleNow("warmed up");
  const Sample end = sampleNow("end");

  // The front-ends finish: each reads what is left and prints its summary.
  SetEvent(done);
  bool allEnded = true;
  for (FrontEnd& f : fronts) {
    const ULONGLONG waitBegin = GetTickCount64();
    while ((f.exitCode = f.process->wait(10)) == -1 && GetTickCount64() - waitBegin < 60000) terminal.runPosted();
    for (const std::string& line : f.process->lines()) {
      if (line.rfind(f.kind + " ", 0) == 0) f.summary = line;
      if (line.rfind("problem: ", 0) == 0 || line.rfind("error: ", 0) == 0 || line.rfind("slow: ", 0) == 0)
        std::printf("  [%s] %s\n", f.kind.c_str(), line.c_str());
    }
    std::printf("  %-8s exit %d: %s\n", f.kind.c_str(), f.exitCode, f.summary.empty() ? "(no summary)" : f.summary.c_str());
    allEnded = allEnded && f.exitCode != -1 && !f.summary.empty();
  }
  const bool stopped = script.stop();
  CloseHandle(done);
  // What the agent said of the run, before the terminal removes its folder: a lock that
  // a writer waited for until its time-out (the record kept and written later), error
  // replies, error messages.
  const std::vector<std::string> log = test::logLines(folder + "\\" + name + ".log");
  const size_t lockTimeouts = test::countStarting(log, "Channel lock timeout");
  const size_t errorReplies = test::countStarting(log, "ReplyError");
  size_t errorMessages = 0;
  for (const sim::Message& m : terminal.messages()) errorMessages += m.icon == 3;

  auto of = [&](const char* kind) -> const FrontEnd& {
    return *std::find_if(fronts.begin(), fronts.end(), [&](const FrontEnd& f) { return f.kind == kind; });
  };
  const FrontEnd &deals = of("deals"), &book = of("book"), &param = of("params"), &trader = of("trader"),
                 &requests = of("requests");
  // Lost: what the ring lost, and what was written after the last record received.
  const double dealsLost = deals.figure("lost") + double(tradeN) - deals.figure("last");
  const double paramsLost = param.figure("lost") + double(paramN) - param.figure("last");
  const double records = deals.figure("records") + book.figure("snapshots") + param.figure("records") +
                         trader.figure("records");
  const double lost = dealsLost + paramsLost + trader.figure("lost");
  const double gaps = deals.figure("gaps") + param.figure("gaps");
  const double wrong = deals.figure("wrong") + book.figure("wrong") + param.figure("wrong") + trader.figure("wrong") +
                       requests.figure("wrong") + (book.figure("last") == double(bookN) ? 0 : 1);
  const double answered = trader.figure("requests") + requests.figure("requests");
  const double longest = std::max(trader.figure("longest-ms"), requests.figure("longest-ms"));
  const double memoryGrowth = end.privateMb - warm->privateMb;
  const long handleGrowth = long(end.handles) - long(warm->handles);

  std::printf("\nwritten: %lld trades, %lld books (the reader saw up to %.0f), %lld parameter updates, %zu "
              "transactions\n",
              static_cast<long long>(tradeN), static_cast<long long>(bookN), book.figure("last"),
              static_cast<long long>(paramN), trading.transactionCount());
  std::printf("requests/s   %.0f (%.0f requests in %.0f s)\n", answered / seconds, answered, seconds);
  std::printf("records      %.0f\n", records);
  std::printf("lost         %.0f\n", lost);
  std::printf("gaps         %.0f\n", gaps);
  std::printf("wrong        %.0f\n", wrong);
  std::printf("longest wait %.0f ms\n", longest);
  std::printf("memory       private %.1f MB -> %.1f MB (%+.1f MB, bound %.0f MB), working set %.1f MB -> %.1f MB\n",
              warm->privateMb, end.privateMb, memoryGrowth, o.memoryBoundMb, warm->workingSetMb, end.workingSetMb);
  std::printf("handles      %lu -> %lu (%+ld, bound %d)\n", static_cast<unsigned long>(warm->handles),
              static_cast<unsigned long>(end.handles), handleGrowth, o.handleBound);
  std::printf("main stopped %s\n", stopped ? "yes" : "NO");
  std::printf("the agent   %zu lock time-outs, %zu error replies, %zu error messages; the trader's longest reply "
              "%.0f ms, answer on the stream %.0f ms\n",
              lockTimeouts, errorReplies, errorMessages, trader.figure("reply-ms"), trader.figure("answer-ms"));

  const bool pass = fed && allEnded && stopped && lost == 0 && gaps == 0 && wrong == 0 && records > 0 &&
                    answered > 0 && memoryGrowth <= o.memoryBoundMb && handleGrowth <= o.handleBound;
  std::printf("%s\n", pass ? "soak passed" : "SOAK FAILED");
  return pass ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  return run(options);
}
