// Benchmark of trading, in two stages.
//
// 1. The agent's own cost per record of OnOrder and OnTrade: the callbacks as the
//    agent's sources build them (linked into this program), called from a Lua loop that
//    builds a fresh row per record with the fields the terminal gives, the kernel calls
//    made to do nothing through the agent's seam; the thread's CPU time and the
//    interpreter's lock takes against the same loop handing each row to an empty C
//    function, in rounds of a block of each: the own cost is the median of the rounds'
//    differences, with their spread. With the log closed (the agent's code alone) and
//    open (its line written and flushed to a file, as deployed). Aim: 1 us or less a
//    record, the log closed (the worse of the two callbacks' medians). Then, for each
//    callback, a checking block, untimed: every record of the stream is read back when
//    the agent releases the stream's mutex and compared byte for byte with the one its
//    row must give, and the kernel calls are counted.
// 2. The round trip of a new order, from the front-end's request to its reply, between
//    two processes: the real DLL in the simulator, whose terminal accepts at once, and a
//    front-end in a child process (this program with --trader), against a bare
//    ping-pong of the same request and reply through the same kind of event pair and
//    block (--pingpong), in the same run. The ratio is taken against the ping-pong plus
//    the cost of the terminal's sendTransaction itself (a Lua loop over the same table);
//    aim: 1.2 or less. The agent's own cost per request is measured directly: the
//    worker's serving of a request (linked into this program) on a Lua thread, against
//    the same calls of a sendTransaction that accepts at once, in blocks of 200,000 (one
//    CPU tick is 0.05 us of the figure), the median of the rounds' differences.
//
// Checks that can fail: the ring holds the last records of the timed blocks of stage 1
// byte for byte; every record of the checking blocks is its row's, byte for byte, at its
// release, with one wait, one release and a SetEvent per listener a record; every
// round trip is answered StatusTransId with ids that follow one another and reach the
// terminal as TRANS_ID; every directly served request is accepted. The exit code is 0
// only when every check passed; the aims are reported, met or not.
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

#include "benchmarks/bench_support.h"
#include "benchmarks/linked_agent.h"
#include "client/trader.h"
#include "client/tovask_client.h"
#include "report/agent_log.h"
#include "ipc/listener.h"
#include "simulator/terminal.h"
#include "simulator/trading.h"
#include "tests/support/test_support.h"
#include "trading/trader_channel.h"
#include "trading/trader_input.h"

namespace {

using namespace tovask;
using bench::Timing;

constexpr double kAimedOwnMicros = 1.0;
constexpr double kAimedRatio = 1.2;

struct Options {
  int records = 300000;  // per round of stage 1
  int trips = 2000;      // round trips per round of stage 2
  int requests = 200000;  // per block of the agent's own cost per request
  int rounds = 5;
  int depth = 1024;
};

// ---- stage 1: OnOrder and OnTrade ----

// The rows of record n, with the fields the terminal gives (the agent reads ten of an
// order's, eight of a trade's and its datetime).
const char kOrderRow[] =
    "{order_num = 5000000000 + n, flags = n % 8, trans_id = n, sec_code = codes[n % 8 + 1], class_code = 'TQBR',"
    " account = 'L01-00000F00', client_code = 'CL1', price = 100 + n % 1000 * 0.25, qty = n % 500 + 10,"
    " balance = n % 10, value = 0, uid = 5, reject_reason = '', brokerref = '', firmid = 'MC0000000000',"
    " datetime = {year = 2026, month = 12, day = 30, hour = 10, min = n % 60, sec = n % 60, ms = n % 1000}}";
const char kTradeRow[] =
    "{trade_num = 9000000000 + n, order_num = 5000000000 + n, flags = n % 8, price = 100 + n % 1000 * 0.25,"
    " qty = n % 500 + 1, value = 0, account = 'L01-00000F00', client_code = 'CL1', sec_code = codes[n % 8 + 1],"
    " class_code = 'TQBR', trans_id = n, firmid = 'MC0000000000',"
    " datetime = {year = 2026, month = 12, day = 30, hour = 10, min = n % 60, sec = n * 7 % 60, ms = n % 1000}}";
const char* const kCodes[8] = {"SBER", "GAZP", "LKOH", "GMKN", "SiZ6", "RIZ6", "BRF7", "VTBR"};

std::string rowLoop(const char* function, const char* row, int64_t first, int64_t last) {
  std::string codes;
  for (const char* code : kCodes) codes += std::string(codes.empty() ? "" : ", ") + '"' + code + '"';
  return "local codes = {" + codes + "}\nlocal call = " + function + "\nfor n = " + std::to_string(first) + ", " +
         std::to_string(last) + " do call(" + row + ") end";
}

// The bytes that row n of an order (`order`) or of a trade must leave in its slot: as
// many as the record's kind defines, the rest of the slot being whatever it held. The
// row's flags are n % 8: 1 active (an order's rest counts), 4 a sell (the quantities
// negative).
struct ExpectedRecord {
  uint8_t bytes[trading::record::kSize] = {};
  uint32_t used = 0;
};

void storeText(ipc::ByteSpan field, const char* text) {
  const uint32_t n = uint32_t(std::strlen(text));
  field.store<int32_t>(0, int32_t(n));
  std::memcpy(field.sub(4, n).data, text, field.sub(4, n).size);
}

ExpectedRecord expectedRecord(int64_t n, bool order) {
  ExpectedRecord e;
  const ipc::ByteSpan r{e.bytes, trading::record::kSize};
  const int32_t sign = n % 8 & 4 ? -1 : 1;
  storeText(r.sub(trading::record::kSecCode, trading::record::kCodeField), kCodes[n % 8]);
  storeText(r.sub(trading::record::kClassCode, trading::record::kCodeField), "TQBR");
  storeText(r.sub(trading::record::kAccount, trading::record::kAccountField), "L01-00000F00");
  if (order) {
    r.store<int32_t>(trading::record::kKind, trading::record::kOrder);
    r.store<int32_t>(trading::order::kTransId, int32_t(n));
    r.store<int64_t>(trading::order::kOrderNum, 5000000000 + n);
    r.store<int32_t>(trading::order::kRest, n % 8 & 1 ? sign * int32_t(n % 10) : 0);
    r.store<int32_t>(trading::order::kFilled, sign * int32_t(n % 500 + 10 - n % 10));
    storeText(r.sub(trading::order::kRejectReason, trading::order::kRejectField), "");
    e.used = trading::order::kUsed;
  } else {
    r.store<int32_t>(trading::record::kKind, trading::record::kTrade);
    r.store<int64_t>(trading::trade::kTradeNum, 9000000000 + n);
    r.store<int64_t>(trading::trade::kOrderNum, 5000000000 + n);
    const int32_t dateTime[7] = {2026, 12, 30, 10, int32_t(n % 60), int32_t(n * 7 % 60), int32_t(n % 1000)};
    for (uint32_t i = 0; i < 7; ++i) r.store<int32_t>(trading::trade::kDateTime + 4 * i, dateTime[i]);
    r.store<double>(trading::trade::kPrice, 100 + double(n % 1000) * 0.25);
    r.store<int32_t>(trading::trade::kQty, sign * int32_t(n % 500 + 1));
    e.used = trading::trade::kUsed;
  }
  return e;
}

const uint8_t* slotOf(ipc::ByteSpan block, uint32_t slot) { return block.data + 8 + slot * trading::record::kSize; }

// Whether the record at `slot` is row n's, byte for byte.
bool recordIs(const uint8_t* slot, int64_t n, bool order) {
  const ExpectedRecord e = expectedRecord(n, order);
  return std::memcmp(slot, e.bytes, e.used) == 0;
}

std::string described(const uint8_t* slot) { return client::describe(client::parseTraderRecord(slot)); }

// The ring holds the last records up to `last`, oldest first, as the rows of each n give
// them: `order` rows or trade rows.
bool ringHolds(const trading::TraderChannel& channel, int64_t last, bool order) {
  const ipc::ByteSpan block = channel.bytes();
  const int32_t depth = channel.depth();
  const int32_t next = block.load<int32_t>(4);
  for (int64_t k = std::min<int64_t>(depth, last); k >= 1; --k) {
    const int64_t n = last - k + 1;
    const uint8_t* slot = slotOf(block, uint32_t((next + depth - k) % depth));
    if (!recordIs(slot, n, order)) {
      std::printf("   ring check: the record of %lld is wrong: %s\n", static_cast<long long>(n), described(slot).c_str());
      return false;
    }
  }
  return block.load<uint32_t>(0) == uint32_t(last);
}

// The check of every record of a checking block, at each release of the stream: the
// stream's count one up, and the newest record the one the call of row `next` wrote,
// byte for byte, as a front-end woken now would read it.
struct StreamCheck {
  ipc::ByteSpan block{nullptr, 0};
  int32_t depth = 1;
  bool order = true;
  int64_t next = 0;
  long checked = 0, wrong = 0;
} streamCheck;

void checkNewestRecord() {
  StreamCheck& c = streamCheck;
  const uint32_t count = c.block.load<uint32_t>(0);
  const uint8_t* slot = slotOf(c.block, uint32_t((c.block.load<int32_t>(4) + c.depth - 1) % c.depth));
  if ((count != uint32_t(c.next) || !recordIs(slot, c.next, c.order)) && ++c.wrong <= 5)
    std::printf("   WRONG at the release of row %lld's record: the stream counts %lu, its newest record: %s\n",
                static_cast<long long>(c.next), static_cast<unsigned long>(count), described(slot).c_str());
  ++c.checked;
  ++c.next;
}

// A checking block, untimed, of `records` rows from n + 1 on, with the channel's
// listeners: every record read back at its release, and the kernel calls counted: a
// wait, a release and a SetEvent per listener for each record.
bool checkingBlock(sim::Script& script, const char* function, const char* row, bool order,
                   const trading::TraderChannel& channel, int records, int64_t& n) {
  const bench::IdleKernel counting(bench::IdleKernel::Counting::yes);
  const bench::KernelCounts& k = bench::kernelCounts;
  const long w0 = k.waits, r0 = k.releases, s0 = k.setEvents;
  streamCheck = {channel.bytes(), channel.depth(), order, n + 1};
  bench::releaseCheck = checkNewestRecord;
  Timing checking;
  bool ok = bench::timeChunk(script, rowLoop(function, row, n + 1, n + records), records, function, checking);
  bench::releaseCheck = nullptr;
  n += records;
  const long listeners = channel.listeners.count();
  const bool every = ok && streamCheck.checked == records && streamCheck.wrong == 0 &&
                     channel.bytes().load<uint32_t>(0) == uint32_t(n);
  const bool counted = k.waits - w0 == records && k.releases - r0 == records && k.setEvents - s0 == listeners * records;
  std::printf("   a checking block of %d records, %ld listeners: %ld read back at their release, %ld wrong: %s;\n"
              "   waits %ld, releases %ld, wakes %ld (expected %d, %d, %ld): %s\n",
              records, listeners, streamCheck.checked, streamCheck.wrong, every ? "ok" : "WRONG", k.waits - w0,
              k.releases - r0, k.setEvents - s0, records, records, listeners * records, counted ? "ok" : "WRONG");
  return every && counted;
}

bool ownCost(sim::Terminal& terminal, const Options& options, double& worst) {
  sim::Script& script = terminal.newScript();
  lua_State* L = script.state();
  const test::TempFolder temp;
  const std::string& folder = temp.path();
  AgentSettings settings;
  settings.agentName = "BenchTrader";
  settings.traderQueueDepth = options.depth;
  settings.logPath = folder + "\\BenchTrader.log";
  installSettings(std::move(settings));
  qlua::registerTrampoline(L);
  qlua::learnTextLayout(L);
  lua_register(L, "agent_OnOrder", trading::OnOrder);
  lua_register(L, "agent_OnTrade", trading::OnTrade);
  lua_register(L, "empty_call", bench::emptyCall);

  std::printf("1. The agent's own cost: OnOrder and OnTrade with kernel calls that do nothing, a fresh row per\n"
              "   record; %d rounds of a block of the agent's records and one of the rows alone, %d records each\n"
              "   (a third of them with the log open); the own cost is the median of the rounds' differences\n"
              "   (min / median / max), thread CPU time and lock takes per record; one CPU tick is %.3f us\n",
              options.rounds, options.records, bench::tickMicros(options.records));
  std::printf("   %-9s %-5s %-10s %10s %10s %24s %10s\n", "callback", "log", "listeners", "rows us", "agent us",
              "own us", "own takes");
  bool ok = true;
  worst = 0;
  struct Callback {
    const char* name;
    const char* function;
    const char* row;
    bool order;
  };
  struct Setup {
    bool log;
    int listeners;
    int records;
  };
  for (const Callback& c : {Callback{"OnOrder", "agent_OnOrder", kOrderRow, true},
                            Callback{"OnTrade", "agent_OnTrade", kTradeRow, false}}) {
    // A fresh ring for each callback: its records count from 1.
    lifecycle::process().loaded();
    trading::createTraderChannel();
    trading::TraderChannel& channel = *trading::traderChannel();
    const bench::HeldListeners frontEnd(4);
    bench::IdleKernel idleKernel(bench::IdleKernel::Counting::no);
    int64_t n = 0;
    for (const Setup setup : {Setup{false, 0, options.records}, Setup{false, 4, options.records},
                              Setup{true, 4, options.records / 3}}) {
      idleKernel.restore();  // a join asks the real mutex whether its front-end holds it
      while (channel.listeners.count() < setup.listeners) {
        const client::ListenerObjects& objects = frontEnd[size_t(channel.listeners.count())];
        channel.listeners.add(new ipc::Listener(objects.mutexName().c_str(), objects.eventName().c_str()));
      }
      idleKernel.idle();
      if (setup.log) openLog();
      Timing warm;
      const int warmUp = setup.records / 10;
      ok = bench::timeChunk(script, rowLoop(c.function, c.row, n + 1, n + warmUp), warmUp, c.name, warm) && ok;
      n += warmUp;
      bench::OwnCost own;
      for (int r = 0; r < options.rounds; ++r) {
        Timing agent, rows;
        ok = bench::timeChunk(script, rowLoop(c.function, c.row, n + 1, n + setup.records), setup.records, c.name,
                              agent) && ok;
        ok = bench::timeChunk(script, rowLoop("empty_call", c.row, n + 1, n + setup.records), setup.records,
                              "empty_call", rows) && ok;
        own.add(agent, rows);
        n += setup.records;
      }
      if (setup.log) closeLog();
      if (!setup.log) worst = std::max(worst, own.micros().median);
      std::printf("   %-9s %-5s %-10d %10.3f %10.3f %24s %10.1f\n", c.name, setup.log ? "open" : "none",
                  setup.listeners, own.baselineMicros().median, own.agentMicros().median,
                  bench::spreadText(own.micros(), 3).c_str(), own.takes().median);
    }
    const bool ringOk = ringHolds(channel, n, c.order);
    std::printf("   the ring holds the last %d %s records, byte for byte: %s\n", options.depth, c.name,
                ringOk ? "yes" : "NO");
    ok = ok && ringOk;
    ok = checkingBlock(script, c.function, c.row, c.order, channel, options.records, n) && ok;
    idleKernel.restore();
    bench::stopLinkedAgent(trading::deleteTraderChannel);
  }
  DeleteFileA((folder + "\\BenchTrader.log").c_str());
  RemoveDirectoryA(folder.c_str());
  releaseSettings();
  script.closeState();
  return ok;
}

// ---- stage 2: the round trip ----

// The request of every round trip.
std::vector<uint8_t> request() {
  return client::encodeNewOrder({"L01-00000F00", "CL1", "SBER", "TQBR", "B", "250.10", 10});
}

// The agent's side of the bare ping-pong: what the worker does without the Lua call.
class Echo {
 public:
  Echo()
      : block_(client::makeName()), request_(client::makeName()), reply_(client::makeName()),
        mapping_(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, block_.c_str())),
        view_(static_cast<uint8_t*>(MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, 0))),
        requestEvent_(CreateEventA(nullptr, FALSE, FALSE, request_.c_str())),
        replyEvent_(CreateEventA(nullptr, FALSE, FALSE, reply_.c_str())) {
    thread_ = std::thread([this] {
      int32_t id = 0;
      std::memcpy(view_, &trading::kStatusOk, 4);
      for (;;) {
        if (SignalObjectAndWait(replyEvent_, requestEvent_, INFINITE, FALSE) != WAIT_OBJECT_0 || stop_) return;
        const int32_t reply[2] = {trading::kStatusTransId, ++id};
        std::memcpy(view_, reply, sizeof reply);
      }
    });
  }
  ~Echo() {
    stop_ = true;
    SetEvent(requestEvent_);
    thread_.join();
    UnmapViewOfFile(view_);
    for (HANDLE h : {mapping_, requestEvent_, replyEvent_}) CloseHandle(h);
  }
  std::vector<std::string> names() const { return {block_, request_, reply_}; }

 private:
  std::string block_, request_, reply_;
  HANDLE mapping_;
  uint8_t* view_;
  HANDLE requestEvent_, replyEvent_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A front-end in a child process: its figure in us per round trip, or a negative one.
double childRoundTrip(const std::vector<std::string>& args) {
  test::ChildProcess child("trader_bench.exe", args);
  if (child.wait(300000) != 0) {
    std::printf("   the front-end failed: %s\n", child.output().c_str());
    return -1;
  }
  double us = -1;
  for (const std::string& line : child.lines())
    if (line.rfind("us ", 0) == 0) us = std::atof(line.c_str() + 3);
  if (us < 0) std::printf("   the front-end gave no figure: %s\n", child.output().c_str());
  return us;
}

// --pingpong BLOCK REQUEST REPLY N: N round trips of the request through the echo.
int pingPong(const std::vector<std::string>& a) {
  client::MappedBlock block(a[0]);
  client::Handle requestEvent = client::openNamedEvent(a[1]);
  client::Handle replyEvent = client::openNamedEvent(a[2]);
  const int trips = std::atoi(a[3].c_str());
  if (!client::waitEvent(replyEvent.get(), 5000, "ready")) return 3;
  const std::vector<uint8_t> bytes = request();
  int32_t expected = 0;
  const double start = bench::wallSeconds();
  for (int i = 0; i < trips; ++i) {
    std::memcpy(block.data(), bytes.data(), bytes.size());
    SetEvent(requestEvent.get());
    if (!client::waitEvent(replyEvent.get(), 5000, "reply")) return 3;
    int32_t reply[2];
    std::memcpy(reply, block.data(), sizeof reply);
    if (reply[0] != trading::kStatusTransId || reply[1] != ++expected) return 4;
  }
  std::printf("us %.3f\n", 1e6 * (bench::wallSeconds() - start) / trips);
  return 0;
}

// --trader NAME FOLDER N: N new orders through a trading session of the agent.
int trader(const std::vector<std::string>& a) {
  try {
    client::AgentConnection agent = client::AgentConnection::connect(a[0], a[1]);
    client::TraderSession session(agent);
    const int trips = std::atoi(a[2].c_str());
    const std::vector<uint8_t> bytes = request();
    int32_t first = 0, last = 0;
    const double start = bench::wallSeconds();
    for (int i = 0; i < trips; ++i) {
      const client::TraderReply reply = session.send(bytes);
      if (reply.status != client::kStatusTransId || (i > 0 && reply.transId != last + 1)) {
        std::printf("reply %d: status 0x%08lx id %ld after %ld\n", i, static_cast<unsigned long>(uint32_t(reply.status)),
                    long(reply.transId), long(last));
        return 4;
      }
      if (i == 0) first = reply.transId;
      last = reply.transId;
    }
    std::printf("us %.3f\nids %ld %ld\n", 1e6 * (bench::wallSeconds() - start) / trips, long(first), long(last));
    return 0;
  } catch (const client::ClientError& e) {
    std::printf("error %s: %s\n", client::kindName(e.kind()), e.what());
    return 2;
  }
}

// The terminal's sendTransaction alone, per call, with a table like the one the agent
// builds (made once: building it is the agent's work).
bool sendTransactionCost(sim::Script& script, int count, Timing& timing) {
  const std::string chunk =
      "local send = sendTransaction\n"
      "local t = {TRANS_ID = '123456', ACCOUNT = 'L01-00000F00', CLIENT_CODE = 'CL1', SECCODE = 'SBER',"
      " CLASSCODE = 'TQBR', ACTION = 'NEW_ORDER', OPERATION = 'B', PRICE = '250.10', QUANTITY = '10'}\n"
      "for i = 1, " + std::to_string(count) + " do send(t) end";
  return bench::timeChunk(script, chunk, count, "sendTransaction", timing);
}

// serve_requests(n): the worker's serving of n requests on this Lua thread, linked from
// the agent's sources; the front-end's write of each request into the block included.
struct Served {
  std::vector<uint8_t> block = std::vector<uint8_t>(4096);
  std::vector<uint8_t> request;
  int accepted = 0;
} served;

int serveRequests(lua_State* L) {
  const lua_Integer n = luaL_checkinteger(L, 1);
  const ipc::ByteSpan block{served.block.data(), uint32_t(served.block.size())};
  for (lua_Integer i = 0; i < n; ++i) {
    std::memcpy(served.block.data(), served.request.data(), served.request.size());
    trading::serveTraderRequest(L, block);
    served.accepted += block.load<int32_t>(0) == trading::kStatusTransId;
  }
  return 0;
}

bool roundTrip(sim::Terminal& terminal, sim::TradingArea& area, const Options& options, double& ratio) {
  sim::Script& script = terminal.newScript();
  const std::string name = "BenchTrader" + std::to_string(GetCurrentProcessId());
  if (!bench::loadAgent(script, {{"AgentName", sim::Value(name)},
                                 {"CommandBuffer", sim::Value(4096)},
                                 {"TraderBuffer", sim::Value(4096)},
                                 {"TraderQueueDepth", sim::Value(options.depth)}}) ||
      !bench::serveAgent(terminal, script, name))
    return false;
  area.setAnswer(sim::TradingArea::Answer::AcceptQuietly);

  std::printf("\n2. The round trip of a new order between two processes, %d a round, best of %d rounds,\n"
              "   against a bare ping-pong of the same request and reply, and the terminal's sendTransaction\n",
              options.trips, options.rounds);
  bool ok = true;
  double pingUs = 1e30, traderUs = 1e30;
  const std::string trips = std::to_string(options.trips);
  for (int r = 0; r < options.rounds; ++r) {  // alternating, so that drift falls on both alike
    {
      Echo echo;
      std::vector<std::string> args = {"--pingpong"};
      for (const std::string& n : echo.names()) args.push_back(n);
      args.push_back(trips);
      const double us = childRoundTrip(args);
      ok = ok && us > 0;
      if (us > 0) pingUs = std::min(pingUs, us);
    }
    const size_t before = area.transactionCount();
    const double us = childRoundTrip({"--trader", name, terminal.workingFolder(), trips});
    ok = ok && us > 0;
    if (us > 0) traderUs = std::min(traderUs, us);
    // Every request reached the terminal, with the id its reply gave.
    const std::vector<sim::Transaction> sent = area.transactions();
    const bool reached = sent.size() == before + size_t(options.trips) &&
                         std::stol(sent.back().field("TRANS_ID").value_or("0")) -
                                 std::stol(sent[before].field("TRANS_ID").value_or("0")) ==
                             options.trips - 1;
    if (!reached) std::printf("   FAILED: the terminal did not receive every request with its id\n");
    ok = ok && reached;
  }
  script.stop();

  // The terminal's own cost, and the agent's, measured directly in this process.
  AgentSettings settings;
  settings.agentName = "BenchTrader";
  installSettings(std::move(settings));
  sim::Script& direct = terminal.newScript();
  lua_register(direct.state(), "serve_requests", serveRequests);
  served.request = request();
  const int count = options.trips * 10;
  Timing sendOnly;
  for (int r = 0; r < options.rounds; ++r) ok = sendTransactionCost(direct, count, sendOnly) && ok;
  // The agent's own cost per request: blocks of requests served against blocks of the
  // same calls of sendTransaction alone, one after the other, with a sendTransaction
  // that accepts at once and keeps nothing (the terminal's, which keeps every
  // transaction, would not hold the blocks this needs). Enough requests a block that one
  // CPU tick is at most 0.05 us of the figure.
  const int requests = std::max(options.requests, count);
  direct.run("sendTransaction = function() return '' end");
  bench::OwnCost agentOwn;
  for (int r = 0; r < options.rounds; ++r) {
    Timing agent, sends;
    ok = bench::timeChunk(direct, "serve_requests(" + std::to_string(requests) + ")", requests, "serve_requests",
                          agent) &&
         ok;
    ok = sendTransactionCost(direct, requests, sends) && ok;
    agentOwn.add(agent, sends);
  }
  releaseSettings();
  const bool allAccepted = served.accepted == requests * options.rounds;
  if (!allAccepted) std::printf("   FAILED: %d of %d requests served directly were accepted\n", served.accepted,
                                requests * options.rounds);
  ok = ok && allAccepted;

  const double sendUs = 1e6 * sendOnly.wall;
  ratio = traderUs / (pingUs + sendUs);
  std::printf("   %-44s %10.2f us\n", "bare ping-pong of the events", pingUs);
  std::printf("   %-44s %10.2f us\n", "sendTransaction of the terminal", sendUs);
  std::printf("   %-44s %10.2f us\n", "trader round trip", traderUs);
  std::printf("   %-44s %10.2f\n", "ratio to the ping-pong plus sendTransaction", ratio);
  std::printf("   %-44s %s us (min / median / max), %.1f lock takes; %d requests a block, one CPU tick %.3f us\n",
              "the agent's own cost per request", bench::spreadText(agentOwn.micros()).c_str(),
              agentOwn.takes().median, requests, bench::tickMicros(requests));
  return ok;
}

int run(const Options& options) {
  sim::Terminal terminal;
  sim::TradingArea& area = terminal.addArea<sim::TradingArea>();
  double ownMicros = 0;
  // First, while no other Lua state of the process runs: the lock count is this loop's.
  bool ok = ownCost(terminal, options, ownMicros);
  double ratio = 0;
  ok = roundTrip(terminal, area, options, ratio) && ok;

  std::printf("\nAims: OnOrder and OnTrade at %.2f us a record or less, log closed (%.3f: %s); the round trip at\n"
              "%.1f of the ping-pong plus sendTransaction or less (%.2f: %s). Under Wine each kernel call is a\n"
              "round trip to wineserver: the own costs carry over to Windows, the ratio mostly measures Wine.\n",
              kAimedOwnMicros, ownMicros, ownMicros <= kAimedOwnMicros ? "met" : "MISSED", kAimedRatio, ratio,
              ratio <= kAimedRatio ? "met" : "MISSED");
  return bench::reportChecks(ok);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--pingpong" && args.size() == 5) return pingPong({args.begin() + 1, args.end()});
  if (!args.empty() && args[0] == "--trader" && args.size() == 4) return trader({args.begin() + 1, args.end()});
  Options options;
  if (!bench::parseOptions(args,
                           {{"--records", options.records},
                            {"--trips", options.trips},
                            {"--requests", options.requests},
                            {"--rounds", options.rounds}}))
    return bench::usage("usage: trader_bench [--records N (300000)] [--trips N (2000)] [--requests N (200000)]\n"
                        "                    [--rounds R (5)]\n");
  return run(options);
}
