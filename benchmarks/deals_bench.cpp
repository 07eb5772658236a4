// How fast OnAllTrade appends records: the real DLL in the simulator, against a
// baseline that makes the same kernel calls (wait for a mutex, set each listener's
// event, release the mutex) from a C function called the same way from Lua, in the
// same run. Under Wine each kernel call is a round trip to wineserver, far slower than
// on Windows; the agent's own cost is therefore the difference per record.
//
// Then end to end: a front-end process reads the stream while the terminal writes,
// and must lose no record.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/tovask_client.h"
#include "entry/lifecycle.h"
#include "qlua/protected_call.h"
#include "simulator/terminal.h"
#include "streams/deals_channel.h"
#include "tests/support/test_support.h"

extern "C" {
#include <lua.h>
}

namespace {

using namespace tovask;

// The objects the baseline touches, as the agent's channel would.
struct Baseline {
  HANDLE mutex = nullptr;
  std::vector<HANDLE> events;
} baseline;

int baselineRecord(lua_State* L) {
  (void)L;
  WaitForSingleObject(baseline.mutex, 4000);
  for (HANDLE event : baseline.events) SetEvent(event);
  ReleaseMutex(baseline.mutex);
  return 0;
}

double seconds(const LARGE_INTEGER& from, const LARGE_INTEGER& to) {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  return double(to.QuadPart - from.QuadPart) / double(frequency.QuadPart);
}

double threadCpuSeconds() {
  FILETIME created, exited, kernel, user;
  GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user);
  auto value = [](const FILETIME& t) { return (uint64_t(t.dwHighDateTime) << 32 | t.dwLowDateTime) * 1e-7; };
  return value(kernel) + value(user);
}

struct Timing {
  double wall = 0;
  double cpu = 0;
};

// Runs `call` N times from a Lua loop on the terminal thread; the best of `rounds`.
// Thread CPU time under Wine counts the client's side of each wineserver round trip.
Timing timeLoop(sim::Script& script, const char* call, int n, int rounds) {
  std::string chunk = "local row = bench_row for i = 1, " + std::to_string(n) + " do " + call + "(row) end";
  Timing best{1e9, 1e9};
  for (int r = 0; r < rounds; ++r) {
    LARGE_INTEGER start, end;
    double cpu0 = threadCpuSeconds();
    QueryPerformanceCounter(&start);
    std::string error;
    if (!script.run(chunk, &error)) std::fprintf(stderr, "%s\n", error.c_str());
    QueryPerformanceCounter(&end);
    double cpu1 = threadCpuSeconds();
    best.wall = std::min(best.wall, seconds(start, end));
    best.cpu = std::min(best.cpu, cpu1 - cpu0);
  }
  return best;
}

int run(int records, int rounds) {
  sim::Terminal terminal;
  sim::Script& script = terminal.newScript();
  const std::string name = "Bench" + std::to_string(GetCurrentProcessId());
  std::string error;
  if (!script.run(sim::launcherScript({{"AgentName", sim::Value(name)},
                                       {"CommandBuffer", sim::Value(4096)},
                                       {"DealsQueueDepth", sim::Value(records + 16)}}),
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

  lua_State* L = script.state();
  sim::Value::table({{"sec_code", sim::Value("SBER")},
                     {"class_code", sim::Value("TQBR")},
                     {"trade_num", sim::Value(5000000123.0)},
                     {"price", sim::Value(250.5)},
                     {"qty", sim::Value(10)},
                     {"flags", sim::Value(1)},
                     {"open_interest", sim::Value(0)},
                     {"datetime", sim::Value::table({{"year", sim::Value(2026)},
                                                     {"month", sim::Value(12)},
                                                     {"day", sim::Value(30)},
                                                     {"hour", sim::Value(10)},
                                                     {"min", sim::Value(0)},
                                                     {"sec", sim::Value(1)},
                                                     {"ms", sim::Value(2)}})}})
      .push(L);
  lua_setglobal(L, "bench_row");
  lua_pushcfunction(L, baselineRecord);
  lua_setglobal(L, "baseline_record");
  baseline.mutex = CreateMutexA(nullptr, FALSE, nullptr);

  std::printf("OnAllTrade, %d records a round, best of %d rounds\n", records, rounds);
  std::printf("%-10s %14s %14s %7s %16s %16s\n", "listeners", "agent rec/s", "baseline rec/s", "ratio",
              "agent us/rec", "agent cpu us/rec");
  std::vector<std::unique_ptr<client::DealsReader>> readers;
  timeLoop(script, "OnAllTrade", records / 10, 1);  // warm up
  for (int listeners : {0, 1, 4}) {
    while (int(readers.size()) < listeners) {
      readers.push_back(std::make_unique<client::DealsReader>(*frontEnd));
      baseline.events.push_back(OpenEventA(EVENT_MODIFY_STATE, FALSE, readers.back()->listener().eventName().c_str()));
    }
    // Rounds alternate, so that drift of the machine falls on both alike.
    Timing agent{1e9, 1e9}, base{1e9, 1e9};
    for (int r = 0; r < rounds; ++r) {
      Timing a = timeLoop(script, "OnAllTrade", records, 1);
      Timing b = timeLoop(script, "baseline_record", records, 1);
      agent = {std::min(agent.wall, a.wall), std::min(agent.cpu, a.cpu)};
      base = {std::min(base.wall, b.wall), std::min(base.cpu, b.cpu)};
    }
    std::printf("%-10d %14.0f %14.0f %6.1f%% %16.2f %16.2f\n", listeners, records / agent.wall, records / base.wall,
                100.0 * base.wall / agent.wall, 1e6 * (agent.wall - base.wall) / records,
                1e6 * (agent.cpu - base.cpu) / records);
  }
  readers.clear();

  // The agent's own work on a record without the kernel calls: the gate's pass, the
  // protected call and the reading of the row into a record (what the DLL does in
  // OnAllTrade between taking and releasing the stream's mutex), built from the same
  // sources into this program.
  {
    const int n = 200000;
    uint8_t record[streams::all_trade::kSize];
    lua_getglobal(L, "bench_row");
    LARGE_INTEGER start, end;
    double cpu0 = threadCpuSeconds();
    QueryPerformanceCounter(&start);
    for (int i = 0; i < n; ++i) {
      entry::Lifecycle::Pass pass(entry::lifecycle());
      lua_pushvalue(L, -1);
      auto fill = [&record](lua_State* S) { streams::fillAllTrade(S, {record, sizeof(record)}); };
      qlua::pcallBody(L, 1, fill);
    }
    QueryPerformanceCounter(&end);
    double cpu1 = threadCpuSeconds();
    lua_pop(L, 1);
    std::printf("\nagent's work per record without kernel calls: %.3f us wall, %.3f us cpu\n",
                1e6 * seconds(start, end) / n, 1e6 * (cpu1 - cpu0) / n);
  }

  // End to end: a reader in another process.
  test::ChildProcess reader("tovask_front.exe", {"deals", name, terminal.workingFolder(), "--count",
                                                 std::to_string(records), "--seconds", "300"});
  if (!reader.waitForLine("joined")) {
    std::fprintf(stderr, "the reader did not join: %s\n", reader.output().c_str());
    return 1;
  }
  LARGE_INTEGER start, end;
  QueryPerformanceCounter(&start);
  timeLoop(script, "OnAllTrade", records, 1);
  reader.wait(300000);
  QueryPerformanceCounter(&end);
  unsigned received = 0, lost = 0;
  std::string output = reader.output();
  size_t at = output.find("received ");
  if (at != std::string::npos) std::sscanf(output.c_str() + at, "received %u lost %u", &received, &lost);
  std::printf("\nend to end, reader in another process: %u of %d records received, %u lost, %.0f rec/s\n", received,
              records, lost, received / seconds(start, end));

  script.stop();
  return received == unsigned(records) && lost == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int records = argc > 1 ? std::atoi(argv[1]) : 20000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  return run(records, rounds);
}
