// How fast the lists reach a front-end: the real DLL in the simulator over tables of
// 20,000 rows, each list through a 64 KiB block into tovask_front in another process
// (from its request to the last message, as the front-end times it), against the walk
// alone — getItem over the same table in the same run, which no transfer can beat: the
// terminal's own cost of handing the rows out. Two walks: the worker's (getItem called
// from C for each row, as the transfer's worker calls it, without reading the rows),
// and a Lua loop over getItem, the cheapest walk there is.
//
// The aim: the securities list at 0.8 of the worker's walk's rate or better. Checks
// that can fail: every list arrives whole, and the securities list is not below 0.70
// of that rate (what a transfer costs beyond the walk then is 1.7 times what the aim
// allows). The 64-bit builds walk faster, so the transfer's fixed costs (a batch's
// hand-over is some 90 us under Wine) weigh more there: they measure 0.72 to 0.81
// from run to run, the 32-bit build 0.80 to 0.87.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "benchmarks/bench_support.h"
#include "client/tovask_client.h"
#include "simulator/lua_api.h"
#include "simulator/tables.h"
#include "simulator/terminal.h"
#include "tests/support/test_support.h"

namespace {

using namespace tovask;
using sim::Value;

constexpr double kAimedRatio = 0.8;
constexpr double kLeastRatio = 0.70;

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
                       {"datetime", Value::table({{"year", Value(2026)},
                                                  {"month", Value(12)},
                                                  {"day", Value(30)},
                                                  {"hour", Value(10)},
                                                  {"min", Value(int(i / 60 % 60))},
                                                  {"sec", Value(int(i % 60))},
                                                  {"ms", Value(int(i % 1000))},
                                                  {"mcs", Value(0)},
                                                  {"week_day", Value(3)}})},
                       {"period", Value(1)},
                       {"open_interest", Value(0)},
                       {"exchange_code", Value("MOEX")},
                       {"exec_market", Value("")}});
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

  std::printf("Lists of %zu rows through 64 KiB blocks into a front-end in another process, best of %d rounds\n",
              rows, rounds);
  std::printf("%-11s %9s %8s %15s %15s %14s %7s %7s %13s\n", "list", "records", "batches", "worker walk/s",
              "Lua walk/s", "list rows/s", "ratio", "(Lua)", "agent us/row");
  bool whole = true;
  double securitiesRatio = 0;
  for (const List& list : lists) {
    walk(script, list.table, true);  // warm up
    double bestWalk = 1e9, bestLuaWalk = 1e9;
    Transfer best;
    best.seconds = 1e9;
    // Rounds alternate, so that drift of the machine falls on all alike.
    for (int r = 0; r < rounds; ++r) {
      bestWalk = std::min(bestWalk, walk(script, list.table, true));
      bestLuaWalk = std::min(bestLuaWalk, walk(script, list.table, false));
      Transfer t = transfer(name, terminal.workingFolder(), list.command);
      if (!t.ok || t.records != list.records || t.rows != rows) {
        std::fprintf(stderr, "%s: %lu records from %lu rows, wanted %lu from %zu\n", list.command, t.records, t.rows,
                     list.records, rows);
        whole = false;
        continue;
      }
      if (t.seconds < best.seconds) best = t;
    }
    if (!best.ok) continue;
    const double walkRate = double(rows) / bestWalk;
    const double luaWalkRate = double(rows) / bestLuaWalk;
    const double listRate = double(rows) / best.seconds;
    const double ratio = listRate / walkRate;
    if (std::string(list.command) == "securities") securitiesRatio = ratio;
    // What the agent and the front-end add to the worker's walk, per row.
    const double ownUs = 1e6 * (best.seconds - bestWalk) / double(rows);
    std::printf("%-11s %9lu %8lu %15.0f %15.0f %14.0f %7.2f %7.2f %13.2f\n", list.command, best.records, best.batches,
                walkRate, luaWalkRate, listRate, ratio, listRate / luaWalkRate, ownUs);
  }
  script.stop();

  std::printf("\nsecurities list at %.2f of the worker's walk's rate (aim %.2f or better: %s)\n", securitiesRatio,
              kAimedRatio, securitiesRatio >= kAimedRatio ? "met" : "not met");
  if (!whole) std::printf("FAIL: a list did not arrive whole\n");
  if (securitiesRatio < kLeastRatio) std::printf("FAIL: the securities list is below %.2f of the walk\n", kLeastRatio);
  return whole && securitiesRatio >= kLeastRatio ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 20000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 10;
  return run(rows > 0 ? size_t(rows) : 20000, rounds > 0 ? rounds : 10);
}
