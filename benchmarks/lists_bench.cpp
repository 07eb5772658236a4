// How fast the lists reach a front-end: the real DLL in the simulator over tables of
// 20,000 rows, each list through a 64 KiB block into tovask_front in another process
// (from its request to the last message, as the front-end times it), against the walk
// alone — getItem over the same table in the same run, which no transfer can beat: the
// terminal's own cost of handing the rows out. Two walks: the worker's (a Lua loop over
// getItem, as the transfer's batch calls it, without reading the rows), the cheapest
// walk there is, and getItem called from C for each row, which costs a little more.
//
// Each round times one walk and one transfer of each list (and counts the interpreter's
// lock takes of each, printed a row: the transfer's, every thread of the agent's during it,
// against the walk's); the ratio of a round is its
// walk's time to its transfer's, and the aim is a median of 0.9 or better for every
// list (MISSED otherwise, with the figures). Checks that can fail: every list arrives
// whole, and the securities list's best round is not below 0.60 of the best walk's rate.
// A transfer's cost beyond the walk is, besides the agent's reading and packing of the
// rows, what it costs whatever its rows: the request, the objects it hands over, its
// worker's start, the first message and the last, and a hand-over per batch (some
// 90 us under Wine), which weigh more in the 64-bit builds, whose walks are faster.
//
// Then the terminal thread while lists walk: 1, 4 and 16 securities lists at once from
// a front-end in another process (this program with --fetch, a thread per list), while
// the terminal thread feeds OnAllTrade at a steady pace; each callback's delay is the
// time from its place in the schedule to its return, so a terminal that falls behind
// shows as growing delays. Printed: the delays' median, 99th percentile and maximum,
// and the lists' rows a second together. Checks that can fail, against the one list of
// the same run: with 16 lists the 99th percentile delay is at most 100 times one
// list's, and the rows a second together at least a quarter of one list's. With every
// list walking at once, under Wine, the delays grew to minutes, 300,000 times one
// list's, and the rows a second fell to 700, a 300th; two walkers at once gave a fifth.
// Taking turns, the figures stay within 10 times and about the same rows a second, and
// within 40 times on a machine loaded by other work.
//
// Last, the fixed cost of a transfer: each table cut to one row, 41 transfers 20 ms
// apart from one front-end process (this program with --fixed), each timed by its steps
// as the front-end sees them — the list request's reply (the dispatcher builds the
// channel and starts its worker), the first message (the objects opened, the worker's
// row count), the batches to the last message — min, median and max of all but the
// first, which is printed apart (the front-end process's own first use of the calls).
// Under Wine, before the workers parked and the objects were made ahead, a transfer
// cost 1.5 to 2 ms so (x86-lua51 and x64-lua54 alike): the block and the events some
// 0.5 ms, the thread's start 0.25 ms on the dispatcher and some 1 ms more before the new
// thread ran; now some 0.5 ms at best.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "benchmarks/bench_support.h"
#include "client/lists.h"
#include "client/tovask_client.h"
#include "simulator/lua_api.h"
#include "simulator/tables.h"
#include "simulator/terminal.h"
#include "tests/support/test_support.h"

namespace {

using namespace tovask;
using client::Request;
using sim::dateTimeTable;
using sim::Value;

constexpr double kAimedRatio = 0.9;
// The floor, far enough below the aim that the spread of a machine's runs stays above it
// (a quiet machine's x64-lua54 has given 0.69 once), near enough that a row's cost grown
// by half (the transfer's, walk and agent together) falls well below it.
constexpr double kLeastRatio = 0.60;
constexpr int kFixedTransfers = 41;
// Between two of them the front-end waits this long: the last one's worker has parked and
// the next one's objects are made by then. Asked back to back, a transfer may find
// neither ready, and costs what a transfer did before either.
constexpr DWORD kFixedPauseMs = 20;

// walk_from_c(table): getItem for every row, called from C as the transfer's worker
// calls it (the function and the table's name pushed once, each row's result tested
// for a table and popped).
int walkFromC(lua_State* L) {
  luaL_checkstring(L, 1);
  lua_getglobal(L, "getNumberOf");
  lua_pushvalue(L, 1);
  lua_call(L, 1, 1);
  const lua_Integer rows = lua_tointeger(L, -1);
  lua_pop(L, 1);
  lua_getglobal(L, "getItem");  // 2
  int tables = 0;
  for (lua_Integer i = 0; i < rows; ++i) {
    lua_pushvalue(L, 2);
    lua_pushvalue(L, 1);
    lua_pushinteger(L, i);
    lua_call(L, 2, 1);
    tables += lua_type(L, -1) == LUA_TTABLE;
    lua_pop(L, 1);
  }
  lua_pushinteger(L, tables);
  return 1;
}

// The walk over `table`: from C as the worker calls getItem, or a Lua loop.
double walk(sim::Script& script, const char* table, bool fromC) {
  const std::string chunk =
      fromC ? std::string("walk_from_c('") + table + "')"
            : std::string("local t = '") + table +
                  "' local n = getNumberOf(t) for i = 0, n - 1 do local row = getItem(t, i) end";
  const double start = bench::wallSeconds();
  std::string error;
  if (!script.run(chunk, &error)) std::fprintf(stderr, "walk: %s\n", error.c_str());
  return bench::wallSeconds() - start;
}

struct Transfer {
  bool ok = false;
  unsigned long records = 0;
  unsigned long rows = 0;
  unsigned long batches = 0;
  double seconds = 0;
};

// One list into tovask_front in another process; its summary line gives the figures.
Transfer transfer(const std::string& agent, const std::string& folder, const char* list) {
  test::ChildProcess frontEnd("tovask_front.exe", {list, agent, folder, "--out", "NUL"});
  Transfer t;
  if (frontEnd.wait(120000) != 0) {
    std::fprintf(stderr, "%s: %s\n", list, frontEnd.output().c_str());
    return t;
  }
  const std::string output = frontEnd.output();
  const std::string prefix = std::string(list) + ": ";
  const size_t at = output.find(prefix);
  double ms = 0;
  if (at != std::string::npos &&
      std::sscanf(output.c_str() + at + prefix.size(), "%lu records from %lu rows in %lu batches, %lf ms", &t.records,
                  &t.rows, &t.batches, &ms) == 4) {
    t.ok = true;
    t.seconds = ms / 1000;
  } else {
    std::fprintf(stderr, "%s: no summary in %s\n", list, output.c_str());
  }
  return t;
}

// A row of the terminal's securities table, with the fields the terminal gives (the
// agent reads five of them).
Value securityRow(size_t i) {
  static const char* const names[] = {"Сбербанк ао", "Газпром", "ЛУКОЙЛ", "Норильский никель", "Яндекс кл.А"};
  const std::string code = "SEC" + std::to_string(i);
  return Value::table({{"code", Value(code)},
                       {"name", Value(std::string(names[i % 5]) + " " + std::to_string(i))},
                       {"short_name", Value(names[i % 5])},
                       {"class_code", Value(i % 4 ? "TQBR" : "SPBFUT")},
                       {"class_name", Value("МБ ФР: Т+ Акции и ДР")},
                       {"face_value", Value(3.0)},
                       {"face_unit", Value("SUR")},
                       {"scale", Value(2)},
                       {"mat_date", Value(0)},
                       {"lot_size", Value(10)},
                       {"isin_code", Value("RU000A0JP5V6")},
                       {"min_price_step", Value(0.01)},
                       {"bsid", Value("")},
                       {"cusip_code", Value("")},
                       {"stock_code", Value("")},
                       {"couponvalue", Value(0)},
                       {"first_currcode", Value("")},
                       {"second_currcode", Value("")},
                       {"base_active_classcode", Value("")},
                       {"base_active_seccode", Value("")},
                       {"option_strike", Value(0)},
                       {"qty_multiplier", Value(1)},
                       {"qty_scale", Value(0)}});
}

// A row of the terminal's trade_accounts table (the agent reads two fields).
Value accountRow(size_t i) {
  return Value::table({{"class_codes", Value("|TQBR|TQTF|EQOB|SPBFUT|")},
                       {"firmid", Value("MC0000000000")},
                       {"trdaccid", Value("L01-" + std::to_string(100000 + i))},
                       {"description", Value("Счёт депо")},
                       {"fullcoveredflag", Value(0)},
                       {"main_trdaccid", Value("")},
                       {"bankid_t0", Value("")},
                       {"bankid_tplus", Value("")},
                       {"trdacc_type", Value(0)},
                       {"depunitid", Value("")},
                       {"status", Value(0)},
                       {"firmuse", Value(0)},
                       {"depaccid", Value("")},
                       {"bank_acc_id", Value("")}});
}

// A row of the terminal's all_trades table (the agent reads eight fields and the date).
Value tradeRow(size_t i) {
  return Value::table({{"trade_num", Value(double(8000000000LL + i))},
                       {"flags", Value(int(1 + i % 2))},
                       {"price", Value(250.0 + double(i % 100) / 100)},
                       {"qty", Value(int(1 + i % 50))},
                       {"value", Value(2500.0)},
                       {"accruedint", Value(0)},
                       {"yield", Value(0)},
                       {"settlecode", Value("Y2")},
                       {"reporate", Value(0)},
                       {"repovalue", Value(0)},
                       {"repo2value", Value(0)},
                       {"repoterm", Value(0)},
                       {"sec_code", Value("SBER")},
                       {"class_code", Value("TQBR")},
                       {"datetime", dateTimeTable(2026, 12, 30, 10, int(i / 60 % 60), int(i % 60), int(i % 1000))
                                        .set("mcs", Value(0))
                                        .set("week_day", Value(3))},
                       {"period", Value(1)},
                       {"open_interest", Value(0)},
                       {"exchange_code", Value("MOEX")},
                       {"exec_market", Value("")}});
}

// ---- the terminal thread while lists walk ----

constexpr double kPaceSeconds = 0.005;  // the terminal's feed: one OnAllTrade every 5 ms
constexpr double kMostDelayRatio = 100;   // 16 lists' p99 delay to one list's
constexpr double kLeastRateRatio = 0.25;  // 16 lists' rows a second together to one list's

// --fetch NAME FOLDER N ROWS: N securities lists at once, a thread and a connection
// each. Prints "walking" once every list has its row count, then "done" and exits 0
// when each came whole (ROWS records).
int fetchAtOnce(const std::vector<std::string>& a) {
  const int lists = std::atoi(a[2].c_str());
  const long rows = std::atol(a[3].c_str());
  std::atomic<int> counted{0}, failed{0}, whole{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < lists; ++i) {
    threads.emplace_back([&] {
      try {
        client::AgentConnection agent = client::AgentConnection::connect(a[0], a[1]);
        client::ListTransfer transfer(agent, client::Request::Securities, 60000);
        ++counted;
        long records = 0;
        client::ListTransfer::Batch batch;
        while (transfer.next(batch)) records += batch.count;
        if (records == rows) ++whole;
      } catch (const client::ClientError& e) {
        ++failed;
        std::printf("error %s: %s\n", client::kindName(e.kind()), e.what());
        std::fflush(stdout);
      }
    });
  }
  while (counted + failed < lists) Sleep(1);
  std::printf("walking\n");
  std::fflush(stdout);
  for (std::thread& t : threads) t.join();
  std::printf("done %d of %d whole\n", whole.load(), lists);
  return whole == lists ? 0 : 3;
}

// ---- the fixed cost of a transfer ----

// --fixed NAME FOLDER LIST N: N transfers of LIST one after another over one connection,
// each timed by its steps as the front-end sees them: the list request's reply, the
// first message (the objects opened and the row count), the batches to the last
// message. One line a transfer: "fixed REQUEST FIRST BATCHES RECORDS" (ms, ms, ms).
int fetchFixed(const std::vector<std::string>& a) {
  const Request list = a[2] == "securities" ? Request::Securities
                       : a[2] == "accounts" ? Request::Accounts
                                            : Request::History;
  const int transfers = std::atoi(a[3].c_str());
  try {
    client::AgentConnection agent = client::AgentConnection::connect(a[0], a[1]);
    for (int i = 0; i < transfers; ++i) {
      const double start = bench::wallSeconds();
      const client::Reply reply = agent.request(list, {}, 60000);
      if (!reply.ok()) {
        std::printf("error status %d\n", int(reply.status));
        return 3;
      }
      client::Reader fields = reply.fields();
      client::TransferNames names;
      names.block = fields.string();
      names.requestEvent = fields.string();
      names.replyEvent = fields.string();
      const double replied = bench::wallSeconds();
      client::ListTransfer transfer(names, 60000);
      const double first = bench::wallSeconds();
      long records = 0;
      client::ListTransfer::Batch batch;
      while (transfer.next(batch)) records += batch.count;
      const double end = bench::wallSeconds();
      std::printf("fixed %.3f %.3f %.3f %ld\n", 1000 * (replied - start), 1000 * (first - replied),
                  1000 * (end - first), records);
      std::fflush(stdout);
      Sleep(kFixedPauseMs);  // as a front-end that asks for its lists in turn
    }
  } catch (const client::ClientError& e) {
    std::printf("error %s: %s\n", client::kindName(e.kind()), e.what());
    return 3;
  }
  return 0;
}

// Min, median and max of some figures.
struct Spread {
  double min = 0, median = 0, max = 0;
};
Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

struct FixedCost {
  bool whole = false;
  double firstTotal = 0;                 // the first transfer of a fresh front-end process, ms
  Spread request, first, batches, total;  // the later ones, ms
};

// `transfers` transfers of `list` (a table of one row) from one front-end process.
FixedCost fixedCost(sim::Terminal& terminal, const std::string& name, const char* list, unsigned long records,
                    int transfers) {
  test::ChildProcess frontEnd("lists_bench.exe",
                              {"--fixed", name, terminal.workingFolder(), list, std::to_string(transfers)});
  FixedCost f;
  if (frontEnd.wait(120000) != 0) {
    std::fprintf(stderr, "%s: %s\n", list, frontEnd.output().c_str());
    return f;
  }
  std::vector<double> request, first, batches, total;
  for (const std::string& line : frontEnd.lines()) {
    double r = 0, fm = 0, b = 0;
    unsigned long n = 0;
    if (std::sscanf(line.c_str(), "fixed %lf %lf %lf %lu", &r, &fm, &b, &n) != 4) continue;
    if (n != records) {
      std::fprintf(stderr, "%s: %lu records, wanted %lu\n", list, n, records);
      return f;
    }
    if (total.empty() && f.firstTotal == 0) {
      f.firstTotal = r + fm + b;
      continue;
    }
    request.push_back(r);
    first.push_back(fm);
    batches.push_back(b);
    total.push_back(r + fm + b);
  }
  f.whole = int(total.size()) == transfers - 1;
  f.request = spread(request);
  f.first = spread(first);
  f.batches = spread(batches);
  f.total = spread(total);
  return f;
}

struct Delays {
  bool whole = false;
  size_t calls = 0;
  double median = 0, p99 = 0, max = 0;  // seconds
  double seconds = 0;                   // from "walking" to the front-end's end
};

// `lists` lists at once while the terminal thread feeds OnAllTrade on its schedule.
Delays callbackDelays(sim::Terminal& terminal, const std::string& name, int lists, size_t rows) {
  std::atomic<bool> walking{false};
  test::ChildProcess frontEnd("lists_bench.exe",
                              {"--fetch", name, terminal.workingFolder(), std::to_string(lists), std::to_string(rows)},
                              [&walking](const std::string& line) {
                                if (line == "walking") walking = true;
                              });
  std::vector<double> delays;
  double walked = 0;
  double due = bench::wallSeconds();
  int64_t trade = 1;
  int code = -1;
  while ((code = frontEnd.wait(0)) == -1) {
    if (bench::wallSeconds() < due) {
      Sleep(1);
      continue;
    }
    terminal.deliver("OnAllTrade", {tradeRow(size_t(trade++))});
    const double end = bench::wallSeconds();
    if (walking) {
      if (walked == 0) walked = end;
      delays.push_back(end - due);
    }
    due += kPaceSeconds;  // not moved on: a terminal that falls behind stays behind
  }
  Delays d;
  d.whole = code == 0;
  if (!d.whole) std::fprintf(stderr, "%d lists: %s\n", lists, frontEnd.output().c_str());
  d.seconds = walked > 0 ? bench::wallSeconds() - walked : 0;
  d.calls = delays.size();
  if (delays.empty()) return d;
  std::sort(delays.begin(), delays.end());
  d.median = delays[delays.size() / 2];
  d.p99 = delays[std::min(delays.size() - 1, delays.size() * 99 / 100)];
  d.max = delays.back();
  return d;
}

int run(size_t rows, int rounds) {
  sim::Terminal terminal;
  sim::TablesArea& tables = terminal.addArea<sim::TablesArea>();
  sim::Script& script = terminal.newScript();
  tables.fill("securities", rows, securityRow);
  tables.fill("trade_accounts", rows, accountRow);
  tables.setRows("client_codes", {Value("10001"), Value("10002")});
  tables.fill("all_trades", rows, tradeRow);

  const std::string name = "ListsBench" + std::to_string(GetCurrentProcessId());
  if (!bench::loadAgent(script, {{"AgentName", Value(name)},
                                 {"CommandBuffer", Value(4096)},
                                 {"DealsQueueDepth", Value(64)},
                                 {"SecListBuffer", Value(65536)},
                                 {"AccListBuffer", Value(65536)},
                                 {"HistoryBuffer", Value(65536)},
                                 {"CList", Value::array({Value("TQBR"), Value("SPBFUT")})}}))
    return 1;
  lua_register(script.state(), "walk_from_c", walkFromC);
  if (!bench::serveAgent(terminal, script, name)) return 1;

  struct List {
    const char* command;
    const char* table;
    unsigned long records;  // what the front-end must receive
  };
  const List lists[] = {{"securities", "securities", static_cast<unsigned long>(rows)},
                        {"accounts", "trade_accounts", static_cast<unsigned long>(2 * rows)},
                        {"history", "all_trades", static_cast<unsigned long>(rows)}};

  std::printf("Lists of %zu rows through 64 KiB blocks into a front-end in another process, %d rounds: the best "
              "round's rates, and the ratio of each round (its walk's time to its transfer's) min / median / max\n",
              rows, rounds);
  std::printf("%-11s %9s %8s %14s %12s %12s %20s %7s %13s %15s\n", "list", "records", "batches", "worker walk/s",
              "C walk/s", "list rows/s", "ratio", "(C)", "agent us/row", "takes/row");
  bool whole = true;
  double securitiesRatio = 0;  // the best round's
  struct Aim {
    const char* list;
    Spread ratio;
  };
  std::vector<Aim> aims;
  for (const List& list : lists) {
    walk(script, list.table, false);  // warm up
    double bestWalk = 1e9, bestCWalk = 1e9;
    double walkTakes = 1e30, transferTakes = 1e30;  // the interpreter's lock takes a row, fewest of the rounds
    Transfer best;
    best.seconds = 1e9;
    std::vector<double> ratios;
    // Rounds alternate, so that drift of the machine falls on all alike.
    for (int r = 0; r < rounds; ++r) {
      const unsigned long takes0 = qlua_lock_takes();
      const double walked = walk(script, list.table, false);
      walkTakes = std::min(walkTakes, double(qlua_lock_takes() - takes0) / double(rows));
      bestWalk = std::min(bestWalk, walked);
      bestCWalk = std::min(bestCWalk, walk(script, list.table, true));
      const unsigned long takes1 = qlua_lock_takes();
      Transfer t = transfer(name, terminal.workingFolder(), list.command);
      transferTakes = std::min(transferTakes, double(qlua_lock_takes() - takes1) / double(rows));
      if (!t.ok || t.records != list.records || t.rows != rows) {
        std::fprintf(stderr, "%s: %lu records from %lu rows, wanted %lu from %zu\n", list.command, t.records, t.rows,
                     list.records, rows);
        whole = false;
        continue;
      }
      ratios.push_back(walked / t.seconds);
      if (t.seconds < best.seconds) best = t;
    }
    if (!best.ok) continue;
    const double walkRate = double(rows) / bestWalk;
    const double cWalkRate = double(rows) / bestCWalk;
    const double listRate = double(rows) / best.seconds;
    const Spread ratio = spread(ratios);
    if (std::string(list.command) == "securities") securitiesRatio = listRate / walkRate;
    aims.push_back({list.command, ratio});
    // What the agent and the front-end add to the worker's walk, per row.
    const double ownUs = 1e6 * (best.seconds - bestWalk) / double(rows);
    char ratioText[32];
    std::snprintf(ratioText, sizeof ratioText, "%.2f / %.2f / %.2f", ratio.min, ratio.median, ratio.max);
    char takesText[32];
    std::snprintf(takesText, sizeof takesText, "%.1f / %.1f", transferTakes, walkTakes);
    std::printf("%-11s %9lu %8lu %14.0f %12.0f %12.0f %20s %7.2f %13.2f %15s\n", list.command, best.records,
                best.batches, walkRate, cWalkRate, listRate, ratioText, listRate / cWalkRate, ownUs, takesText);
  }

  std::printf("\nThe terminal thread's OnAllTrade every %.0f ms while securities lists of %zu rows walk at once\n",
              1000 * kPaceSeconds, rows);
  std::printf("%-9s %7s %11s %11s %11s %14s\n", "lists", "calls", "median ms", "p99 ms", "max ms", "list rows/s");
  Delays one, sixteen;
  for (int lists : {1, 4, 16}) {
    const Delays d = callbackDelays(terminal, name, lists, rows);
    if (!d.whole) whole = false;
    const double rate = d.seconds > 0 ? double(rows) * lists / d.seconds : 0.0;
    std::printf("%-9d %7zu %11.2f %11.2f %11.2f %14.0f\n", lists, d.calls, 1000 * d.median, 1000 * d.p99,
                1000 * d.max, rate);
    if (lists == 1) one = d;
    if (lists == 16) sixteen = d;
  }
  // Last, each table cut to one row: what a transfer costs beyond its rows.
  std::printf("\nThe fixed cost of a transfer: a table of one row, %d transfers %d ms apart from one "
              "front-end process (ms: min / median / max of all but the first)\n",
              kFixedTransfers, int(kFixedPauseMs));
  std::printf("%-11s %10s %22s %22s %22s %22s\n", "list", "first", "request's reply", "first message",
              "batches", "whole transfer");
  tables.fill("securities", 1, securityRow);
  tables.fill("trade_accounts", 1, accountRow);
  tables.fill("all_trades", 1, tradeRow);
  auto show = [](const Spread& s) {
    char text[64];
    std::snprintf(text, sizeof text, "%6.2f /%6.2f /%6.2f", s.min, s.median, s.max);
    return std::string(text);
  };
  for (const List& list : lists) {
    const FixedCost f = fixedCost(terminal, name, list.command, list.records / rows, kFixedTransfers);
    if (!f.whole) {
      whole = false;
      continue;
    }
    std::printf("%-11s %10.2f %22s %22s %22s %22s\n", list.command, f.firstTotal, show(f.request).c_str(),
                show(f.first).c_str(), show(f.batches).c_str(), show(f.total).c_str());
  }
  script.stop();
  const double delayRatio = one.p99 > 0 ? sixteen.p99 / one.p99 : 1e9;
  const double rateRatio =
      one.seconds > 0 && sixteen.seconds > 0 ? (16 / sixteen.seconds) / (1 / one.seconds) : 0;
  std::printf("with 16 lists at once: the p99 delay %.1f times one list's (at most %.0f), the rows a second together "
              "%.2f of one list's (at least %.2f)\n",
              delayRatio, kMostDelayRatio, rateRatio, kLeastRateRatio);
  const bool responsive = delayRatio <= kMostDelayRatio && rateRatio >= kLeastRateRatio;
  if (!responsive) std::printf("FAIL: the terminal thread or the lists fall behind while 16 lists walk\n");

  std::printf("\n");
  for (const Aim& a : aims) {
    const bool met = a.ratio.median >= kAimedRatio;
    std::printf("%s%s list at %.2f of the worker's walk (median of the rounds; %.2f to %.2f), aim %.2f or better\n",
                met ? "met: " : "MISSED: ", a.list, a.ratio.median, a.ratio.min, a.ratio.max, kAimedRatio);
  }
  if (!whole) std::printf("FAIL: a list did not arrive whole\n");
  if (securitiesRatio < kLeastRatio) std::printf("FAIL: the securities list is below %.2f of the walk\n", kLeastRatio);
  return whole && responsive && securitiesRatio >= kLeastRatio ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--fetch") return fetchAtOnce({argv + 2, argv + argc});
  if (argc == 6 && std::string(argv[1]) == "--fixed") return fetchFixed({argv + 2, argv + argc});
  const long rows = argc > 1 ? std::atol(argv[1]) : 20000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 10;
  return run(rows > 0 ? size_t(rows) : 20000, rounds > 0 ? rounds : 10);
}
