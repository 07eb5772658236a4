// gateway_bench: what tovask_gateway adds to the client library, in one run. The real DLL
// serves in this program's simulator; the gateway runs in another process, and a
// WebSocket client (Beast) and the direct client library's readers in this one.
//
// 1. A book snapshot: for each refresh the terminal makes (OnQuote), the time until the
//    direct QuotesReader has read it and until the WebSocket client has its message,
//    both from the same refresh; the gateway's added latency is the median of the
//    differences. Every message must hold the book of its refresh.
// 2. An order's round trip: a new order through the direct TraderSession and one through
//    the gateway ("order" and its reply), alternating, the terminal accepting at once;
//    the added latency is the difference of the medians. Every order must be accepted.
// 3. The all-trades rate to one WebSocket client: the gateway's process is suspended
//    while the terminal makes N trades of the client library's numbered stream (the
//    agent publishes them under Wine far slower than the gateway can pass them on), then
//    resumed: the client must receive all N in order, each as the stream gives it, and
//    the rate is N over the time from the resumption to the last (the client counts the
//    records as they come and reads and checks them after). A direct DealsReader,
//    held back the same way, drains the same backlog for comparison.
//
// 4. Wine's own socket path, the floor under the first two: a bare Asio server (this
//    program started again with --floor-server, in another process), one io thread as
//    the gateway has, and a client here as the WebSocket client is: a book's frame written
//    by the io thread to the blocked client (one way, from the time stamp it carries), the
//    same handed to the io thread by another thread first (asio::post, as the gateway's
//    stream threads hand a snapshot over), and an order's frames there and back, at once
//    and handed by the io thread to another thread and back (an event one way, asio::post
//    the other, as the gateway's trading requests go). No gateway built so can add less
//    than these under Wine: they are the kernel's, Wine's and Asio's part.
//
// 0. First, the gateway's own cost, what carries over to Windows: its code for a record
//    of the tape (JSON, a client's queue, the batch), a book snapshot and an order (the
//    client's message checked, the reply made), built into this program and timed in
//    thread CPU time, without the kernel's and the network's calls.
//
// Aims under Wine: at most 100 us added per book snapshot and per order, at least 50,000
// records a second; a missed aim prints MISSED. Under Wine each kernel call, socket
// operation and completion is a round trip to wineserver. The exit code is 0 only when
// every check passed.
#include <windows.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdio>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "benchmarks/bench_support.h"
#include "client/quotes.h"
#include "gateway/client_queue.h"
#include "gateway/protocol.h"
#include "client/trader.h"
#include "client/tovask_client.h"
#include "simulator/processes.h"
#include "simulator/terminal.h"
#include "simulator/trading.h"

namespace {

using namespace tovask;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Json = nlohmann::json;
using tcp = asio::ip::tcp;

constexpr int32_t kDepth = 20;
constexpr double kAimAddedMicros = 100;
constexpr double kAimRate = 50000;

struct Options {
  int books = 2000;
  int orders = 1000;
  int trades = 100000;
};

double micros() { return bench::wallSeconds() * 1e6; }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The terminal's getQuoteLevel2: book book_n of depth kDepth, every bid of quantity n.
const char kBookSource[] =
    "local tostring = tostring\n"
    "function getQuoteLevel2(class, sec)\n"
    "  local n, bid, offer = book_n, {}, {}\n"
    "  for i = 1, 20 do bid[i] = {price = tostring(100 + 0.25 * i), quantity = tostring(n)} end\n"
    "  for i = 1, 20 do offer[i] = {price = tostring(200 + 0.25 * i), quantity = tostring(n + i)} end\n"
    "  return {bid_count = '20', offer_count = '20', bid = bid, offer = offer}\n"
    "end\n"
    "function Subscribe_Level_II_Quotes() return true end\n"
    "function IsSubscribed_Level_II_Quotes() return true end\n"
    "function Unsubscribe_Level_II_Quotes() return true end\n"
    "book_n = 0\n";

// The gateway's JSON of a trade, back as the client library's record.
client::AllTrade tradeOf(const Json& j) {
  client::AllTrade t;
  t.tradeNum = j.at("trade_num").get<int64_t>();
  t.secCode = j.at("sec_code").get<std::string>();
  t.classCode = j.at("class_code").get<std::string>();
  const std::string d = j.at("datetime").get<std::string>();
  std::sscanf(d.c_str(), "%d-%d-%d %d:%d:%d.%d", &t.datetime.year, &t.datetime.month, &t.datetime.day,
              &t.datetime.hour, &t.datetime.minute, &t.datetime.second, &t.datetime.millisecond);
  t.price = j.at("price").get<double>();
  t.qty = j.at("qty").get<int32_t>();
  const std::string direction = j.at("direction").get<std::string>();
  t.direction = direction == "buy" ? 1 : direction == "sell" ? 2 : 0;
  t.openInterest = j.at("open_interest").get<int32_t>();
  return t;
}

// A WebSocket client of the gateway, blocking.
class WsClient {
 public:
  WsClient(uint16_t port, const std::string& token) : ws_(io_) {
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws_.next_layer().set_option(tcp::no_delay(true));
    ws_.set_option(websocket::stream_base::decorator([token](websocket::request_type& r) {
      r.set(beast::http::field::authorization, "Bearer " + token);
    }));
    ws_.read_message_max(256 << 20);
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws");
  }
  void send(const Json& j) {
    ws_.text(true);
    ws_.write(asio::buffer(j.dump()));
  }
  std::string receiveText() {
    buffer_.clear();
    ws_.read(buffer_);
    lastBytes_ = buffer_.size();
    return beast::buffers_to_string(buffer_.data());
  }
  // The size of the last message received, its text alone.
  size_t lastBytes() const { return lastBytes_; }
  Json receive() { return Json::parse(receiveText()); }
  // The first message of `type` (and id, when given); the others on the way are dropped.
  Json until(const std::string& type, const Json& id = nullptr) {
    for (;;) {
      Json m = receive();
      if (m["type"] == "error") throw std::runtime_error("gateway error: " + m.dump());
      if (m["type"] == type && (id.is_null() || m["id"] == id)) return m;
    }
  }

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
  size_t lastBytes_ = 0;
};

// The size of a WebSocket frame of `payload` bytes: a client's is masked.
size_t frameBytes(size_t payload, bool fromClient) {
  return payload + (payload < 126 ? 2 : payload < 65536 ? 4 : 10) + (fromClient ? 4 : 0);
}

// What the floor is measured with: the sizes of the frames of the first two stages.
struct Frames {
  size_t book = 0, order = 0, reply = 0;
};

// The gateway process's CPU time so far, from its "stats".
double gatewayCpuMicros(WsClient& ws) {
  static int id = 1000;
  ws.send({{"op", "stats"}, {"id", ++id}});
  return ws.until("reply", id)["cpu_us"].get<double>();
}

using NtProcessCall = LONG(NTAPI*)(HANDLE);
NtProcessCall ntCall(const char* name) {
  return reinterpret_cast<NtProcessCall>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), name)));
}

// ---- stage 0 ----

bool ownCost() {
  std::printf("0. The gateway's own cost, thread CPU time, no kernel or network calls\n");
  using namespace tovask::gateway;
  bool ok = true;
  {  // the tape: a record to JSON, through a client's queue, out in batches
    constexpr int kRecords = 300000;
    ClientQueue queue(ClientQueue::Limits{4096, 1024});
    size_t bytes = 0;
    int64_t seq = 0;
    const double t0 = bench::threadCpuSeconds();
    for (int n = 1; n <= kRecords; ++n) {
      queue.pushRecord(StreamKind::Trades, ++seq, std::make_shared<const std::string>(tradeJson(client::sequenceTrade(n))));
      if (n % 256 == 0)
        while (Text m = queue.next()) bytes += m->size();
    }
    const double us = (bench::threadCpuSeconds() - t0) * 1e6 / kRecords;
    ok = ok && queue.droppedRecords() == 0 && bytes > 100u * kRecords;
    std::printf("   %-44s %10.2f us a record\n", "a trade to its JSON and out of a queue", us);
  }
  {  // a book snapshot of 20 levels a side, replacing the one that waits
    constexpr int kBooks = 100000;
    ClientQueue queue;
    const StreamKey key{StreamKind::Book, "SBER", "TQBR"};
    std::vector<client::QuotesSnapshot> books;
    for (int n = 1; n <= 64; ++n) books.push_back(client::sequenceBook(n, kDepth, true));
    size_t bytes = 0;
    const double t0 = bench::threadCpuSeconds();
    for (int n = 1; n <= kBooks; ++n) {
      queue.pushLatest(key, std::make_shared<const std::string>(bookMessage(key, n, books[n % 64])));
      if (n % 2 == 0) bytes += queue.next()->size();
    }
    const double us = (bench::threadCpuSeconds() - t0) * 1e6 / kBooks;
    ok = ok && bytes > 0;
    std::printf("   %-44s %10.2f us a snapshot\n", "a book to its message and out of a queue", us);
  }
  {  // an order: the client's message checked, the reply made
    constexpr int kOrders = 100000;
    const std::string text = R"({"op":"order","id":7,"account":"L01-00000F00","client_code":"CL1","sec_code":"SBER",)"
                             R"("class_code":"TQBR","side":"B","price":"250.10","quantity":10})";
    size_t accepted = 0;
    const double t0 = bench::threadCpuSeconds();
    for (int n = 1; n <= kOrders; ++n) {
      auto r = parseRequest(text);
      if (auto* order = std::get_if<Request>(&r))
        accepted += !replyMessage(order->op, order->id, {{"status", "accepted"}, {"trans_id", n}}).empty();
    }
    const double us = (bench::threadCpuSeconds() - t0) * 1e6 / kOrders;
    ok = ok && accepted == kOrders;
    std::printf("   %-44s %10.2f us an order\n", "an order's message checked and its reply made", us);
  }
  if (!ok) std::printf("   FAILED: a record, a book or an order went missing\n");
  std::printf("\n");
  return ok;
}

// ---- stage 1 ----

// The refresh whose book a message holds (its first bid's quantity), or -1.
int64_t bookRefresh(const Json& m) {
  const auto bids = m.find("bids");
  if (bids == m.end() || !bids->is_array() || bids->empty() || !(*bids)[0].is_array() || (*bids)[0].size() != 2 ||
      !(*bids)[0][1].is_number_integer())
    return -1;
  return (*bids)[0][1].get<int64_t>();
}

bool books(sim::Script& script, const std::string& name, const std::string& folder, WsClient& ws,
           const Options& options, double& added, Frames& frames) {
  std::printf("1. A book snapshot of %d levels a side, %d refreshes: from OnQuote to the reader\n", kDepth,
              options.books);
  std::atomic<int64_t> directBook{0};
  std::atomic<double> directAt{0};
  std::atomic<bool> stop{false}, joined{false};
  bool ok = true;
  std::thread direct([&] {
    client::AgentConnection agent = client::AgentConnection::connect(name, folder);
    client::QuotesReader reader(agent, "SBER", "TQBR");
    joined = true;
    while (!stop) {
      if (!reader.wait(50)) continue;
      const client::QuotesSnapshot s = reader.read();
      const double at = micros();
      if (!s.bids.empty()) {
        directAt = at;
        directBook = s.bids.front().quantity;
      }
    }
    reader.leave();
  });
  while (!joined) Sleep(1);
  ws.send({{"op", "subscribe"}, {"stream", "book"}, {"sec_code", "SBER"}, {"class_code", "TQBR"}, {"id", 1}});
  ws.until("reply", 1);
  std::vector<double> viaDirect, viaGateway, differences;
  int wrong = 0;
  const double cpu0 = gatewayCpuMicros(ws);
  for (int n = 1; n <= options.books; ++n) {
    const double t0 = micros();
    script.run("book_n = " + std::to_string(n) + " OnQuote('TQBR', 'SBER')");
    Json m = ws.until("book");
    // A new subscriber gets the book there was at once (refresh 0), which may come after
    // the subscription's reply and the first refresh.
    if (n == 1 && bookRefresh(m) == 0) m = ws.until("book");
    const double gatewayAt = micros();
    frames.book = frameBytes(ws.lastBytes(), false);
    // Each refresh waits for the one before: nothing is coalesced, so each is this one.
    const bool right = m["bids"].size() == kDepth && m["offers"].size() == kDepth && m["bids"][0][1] == n &&
                       m["offers"][0][1] == n + kDepth && m["offers"][0][0] == 200 + 0.25 * kDepth;
    if (!right && ++wrong <= 3) std::printf("   FAILED: refresh %d gave %s\n", n, m.dump().substr(0, 200).c_str());
    const ULONGLONG deadline = GetTickCount64() + 5000;
    while (directBook < n && GetTickCount64() < deadline) YieldProcessor();
    if (directBook < n) {
      std::printf("   FAILED: the direct reader did not get refresh %d\n", n);
      ok = false;
      break;
    }
    if (n <= options.books / 10) continue;  // warming up
    viaDirect.push_back(directAt - t0);
    viaGateway.push_back(gatewayAt - t0);
    differences.push_back(gatewayAt - directAt);
  }
  const double cpu = (gatewayCpuMicros(ws) - cpu0) / options.books;
  stop = true;
  direct.join();
  ok = ok && wrong == 0;
  added = median(differences);
  std::printf("   %-44s %10.1f us (median)\n", "the client library's QuotesReader", median(viaDirect));
  std::printf("   %-44s %10.1f us (median)\n", "the gateway's WebSocket client", median(viaGateway));
  std::printf("   %-44s %10.1f us (median of the differences)%s\n", "added by the gateway", added,
              added <= kAimAddedMicros ? "" : "  MISSED");
  std::printf("   %-44s %10.1f us a snapshot\n", "the gateway's own CPU time", cpu);
  return ok;
}

// ---- stage 2 ----

bool orders(client::AgentConnection& agent, sim::TradingArea& area, WsClient& ws, const Options& options,
            double& added, Frames& frames) {
  std::printf("\n2. A new order's round trip, %d each way, the terminal accepting at once\n", options.orders);
  area.setAnswer(sim::TradingArea::Answer::AcceptQuietly);
  client::TraderSession session(agent);
  const client::NewOrder order{"L01", "CL1", "SBER", "TQBR", "B", "250.10", 1};
  const Json request = {{"op", "order"},        {"account", "L01"}, {"client_code", "CL1"}, {"sec_code", "SBER"},
                        {"class_code", "TQBR"}, {"side", "B"},      {"price", "250.10"},    {"quantity", 1}};
  std::vector<double> direct, gateway;
  int accepted = 0;
  const double cpu0 = gatewayCpuMicros(ws);
  int64_t lastId = 0;
  bool ordered = true;
  for (int i = 0; i < options.orders; ++i) {
    double t0 = micros();
    const client::TraderReply r = session.newOrder(order);
    direct.push_back(micros() - t0);
    Json req = request;
    req["id"] = i;
    t0 = micros();
    ws.send(req);
    const Json reply = ws.until("reply", i);
    gateway.push_back(micros() - t0);
    frames.order = frameBytes(req.dump().size(), true);
    frames.reply = frameBytes(ws.lastBytes(), false);
    accepted += r.status == client::kStatusTransId && reply.value("status", "") == "accepted";
    const int64_t id = reply.value("trans_id", int64_t(0));
    ordered = ordered && id > lastId && id > r.transId;  // ids count on, one per transaction
    lastId = id;
  }
  const double cpu = (gatewayCpuMicros(ws) - cpu0) / options.orders;
  session.leave();
  const bool ok = accepted == options.orders && ordered;
  if (!ok) std::printf("   FAILED: %d of %d pairs accepted, ids in order: %s\n", accepted, options.orders,
                       ordered ? "yes" : "no");
  added = median(gateway) - median(direct);
  std::printf("   %-44s %10.1f us (median)\n", "the client library's TraderSession", median(direct));
  std::printf("   %-44s %10.1f us (median)\n", "the gateway's WebSocket client", median(gateway));
  std::printf("   %-44s %10.1f us%s\n", "added by the gateway", added, added <= kAimAddedMicros ? "" : "  MISSED");
  std::printf("   %-44s %10.1f us an order\n", "the gateway's own CPU time", cpu);
  return ok;
}

// ---- stage 3 ----

bool trades(sim::Script& script, const std::string& name, const std::string& folder, HANDLE gatewayProcess,
            WsClient& ws, const Options& options, double& rate) {
  std::printf("\n3. The all-trades rate to one WebSocket client: a backlog of %d trades\n", options.trades);
  const NtProcessCall suspend = ntCall("NtSuspendProcess"), resume = ntCall("NtResumeProcess");
  if (!suspend || !resume) {
    std::printf("   FAILED: NtSuspendProcess is not to be had\n");
    return false;
  }
  ws.send({{"op", "subscribe"}, {"stream", "trades"}, {"id", 3}});
  ws.until("reply", 3);

  // The direct reader, held back until the backlog is there.
  HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::atomic<bool> joined{false};
  double directSeconds = 0;
  uint64_t directReceived = 0, directLost = 0;
  std::thread direct([&] {
    client::AgentConnection agent = client::AgentConnection::connect(name, folder);
    client::DealsReader reader(agent);
    joined = true;
    WaitForSingleObject(go, INFINITE);
    const double t0 = bench::wallSeconds();
    std::vector<client::AllTrade> out;
    const ULONGLONG deadline = GetTickCount64() + 60000;
    while (directReceived + directLost < uint64_t(options.trades) && GetTickCount64() < deadline) {
      out.clear();
      directLost += reader.next(out, 100);
      directReceived += out.size();
    }
    directSeconds = bench::wallSeconds() - t0;
    reader.leave();
  });
  while (!joined) Sleep(1);

  const double cpu0 = gatewayCpuMicros(ws);
  if (suspend(gatewayProcess) != 0) {
    std::printf("   FAILED: the gateway could not be suspended\n");
    SetEvent(go);
    direct.join();
    CloseHandle(go);
    return false;
  }
  const double feed0 = bench::wallSeconds();
  std::string error;
  const bool fed = script.run(client::sequenceTradesChunk("OnAllTrade", 1, options.trades), &error);
  const double feedSeconds = bench::wallSeconds() - feed0;
  SetEvent(go);
  const double t0 = bench::wallSeconds();
  resume(gatewayProcess);
  if (!fed) std::printf("   FAILED: the feed: %s\n", error.c_str());

  // The messages are kept as they come, their records counted by a scan; read and
  // checked after the clock has stopped, so that the client's parsing is not timed.
  std::vector<std::string> frames;
  int64_t counted = 0;
  while (counted < options.trades) {
    frames.push_back(ws.receiveText());
    const std::string& f = frames.back();
    if (f.find("\"type\":\"gap\"") != std::string::npos) break;
    for (size_t at = f.find("\"trade_num\":"); at != std::string::npos; at = f.find("\"trade_num\":", at + 12)) ++counted;
  }
  const double seconds = bench::wallSeconds() - t0;
  const double cpu = gatewayCpuMicros(ws) - cpu0;
  direct.join();
  client::SequenceCheck check(1);
  std::string firstProblem;
  int64_t received = 0, gaps = 0;
  for (const std::string& f : frames) {
    const Json m = Json::parse(f);
    if (m["type"] == "gap") ++gaps;
    if (m["type"] != "trades") continue;
    for (const Json& t : m["trades"]) {
      const std::string problem = check.add(tradeOf(t));
      if (!problem.empty() && firstProblem.empty()) firstProblem = problem;
      ++received;
    }
  }
  CloseHandle(go);
  rate = received / seconds;
  const bool ok = fed && gaps == 0 && check.ok() && received == options.trades && directLost == 0;
  if (!firstProblem.empty()) std::printf("   FAILED: %s\n", firstProblem.c_str());
  if (gaps) std::printf("   FAILED: a gap message after %lld records\n", static_cast<long long>(received));
  std::printf("   %-44s %10.0f records/s\n", "the agent's publication under Wine", options.trades / feedSeconds);
  std::printf("   %-44s %10.0f records/s (%llu received, %llu lost)\n", "the client library's DealsReader",
              directReceived / directSeconds, static_cast<unsigned long long>(directReceived),
              static_cast<unsigned long long>(directLost));
  std::printf("   %-44s %10.0f records/s (%lld received in order, each as sent)%s\n",
              "the gateway to its WebSocket client", rate, static_cast<long long>(received),
              rate >= kAimRate ? "" : "  MISSED");
  std::printf("   %-44s %10.2f us a record\n", "the gateway's own CPU time", cpu / options.trades);
  return ok;
}

// ---- stage 4: the floor ----

// A request to the floor server: its header, then request - 8 bytes of filler. The
// answer is `reply` bytes, the server's QueryPerformanceCounter at its first 8.
struct FloorHeader {
  char kind;  // 'w' written by the io thread at once, 'h' by another thread's hand-over
  char unused[3];
  uint16_t request;
  uint16_t reply;
};
static_assert(sizeof(FloorHeader) == 8);
constexpr size_t kFloorBuffer = 65536;

int64_t counter() {
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return t.QuadPart;
}

// The server: one connection, served as the gateway serves (an io_context of one
// thread, asynchronous reads and writes, TCP_NODELAY), and a thread that hands its
// answers to the io thread through asio::post, woken by an event as a stream thread is.
int floorServer() {
  asio::io_context io(1);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::printf("floor server on port %u\n", unsigned(acceptor.local_endpoint().port()));
  std::fflush(stdout);
  tcp::socket socket(io);
  acceptor.accept(socket);
  socket.set_option(tcp::no_delay(true));
  std::vector<char> in(kFloorBuffer), out;
  size_t have = 0;
  HANDLE wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  std::atomic<bool> stop{false};
  // The io thread waits for the other thread's hand-over with nothing of its own to do.
  auto work = asio::make_work_guard(io);
  std::function<void()> read;
  auto write = [&](int64_t stamp) {
    std::memcpy(out.data(), &stamp, sizeof stamp);
    asio::async_write(socket, asio::buffer(out), [&](beast::error_code ec, size_t) {
      if (!ec) read();
    });
  };
  std::thread handing([&] {
    while (!stop)
      if (WaitForSingleObject(wake, 250) == WAIT_OBJECT_0 && !stop) {
        const int64_t stamp = counter();
        asio::post(io, [&write, stamp] { write(stamp); });
      }
  });
  read = [&] {
    socket.async_read_some(asio::buffer(in.data() + have, in.size() - have), [&](beast::error_code ec, size_t n) {
      if (ec) return io.stop();  // the client is done
      have += n;
      FloorHeader h;
      if (have < sizeof h) return read();
      std::memcpy(&h, in.data(), sizeof h);
      if (h.request < sizeof h || h.reply < sizeof(int64_t)) return io.stop();  // a wrong client: the end
      if (have < h.request) return read();
      have = 0;
      out.assign(h.reply, 'x');
      // The other thread is woken as the gateway's trading thread is for a request.
      if (h.kind == 'h') SetEvent(wake);
      else write(counter());
    });
  };
  read();
  io.run();
  stop = true;
  SetEvent(wake);
  handing.join();
  CloseHandle(wake);
  return 0;
}

struct Floor {
  double written = 0, handed = 0, roundTrip = 0, handedTrip = 0;
};

bool socketFloor(size_t bookFrame, size_t orderFrame, size_t replyFrame, int count, Floor& floor) {
  std::printf("\n4. Wine's own socket path, the floor: a bare Asio server in another process, %d each\n", count);
  sim::ChildProcess server("gateway_bench.exe", {"--floor-server"});
  if (!server.waitForLine("floor server on port", 30000)) {
    std::printf("   FAILED: the floor server did not start:\n%s\n", server.output().c_str());
    return false;
  }
  uint16_t port = 0;
  for (const std::string& line : server.lines())
    if (line.rfind("floor server on port ", 0) == 0) port = uint16_t(std::stoi(line.substr(21)));
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  const double tick = 1e6 / double(frequency.QuadPart);
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  socket.set_option(tcp::no_delay(true));
  std::vector<char> request, reply;
  bool ok = true;
  // One request and its answer: the microseconds from the server's stamp to the whole
  // answer here, and from the request.
  struct Times {
    double fromStamp, fromRequest;
  };
  auto exchange = [&](char kind, size_t requestBytes, size_t replyBytes) {
    const FloorHeader h{kind, {}, uint16_t(requestBytes), uint16_t(replyBytes)};
    request.assign(requestBytes, 'x');
    std::memcpy(request.data(), &h, sizeof h);
    reply.resize(replyBytes);
    const int64_t sent = counter();
    asio::write(socket, asio::buffer(request));
    asio::read(socket, asio::buffer(reply));
    const int64_t received = counter();
    int64_t stamp = 0;
    std::memcpy(&stamp, reply.data(), sizeof stamp);
    if (stamp < sent || stamp > received) ok = false;  // the clocks are one, and the answer comes after the request
    return Times{double(received - stamp) * tick, double(received - sent) * tick};
  };
  std::vector<double> written, handed, trips, handedTrips;
  try {
    for (int i = 0; i < count + count / 10; ++i) {
      const Times w = exchange('w', 64, bookFrame), h = exchange('h', 64, bookFrame),
                  e = exchange('w', orderFrame, replyFrame), t = exchange('h', orderFrame, replyFrame);
      if (i < count / 10) continue;  // warming up
      written.push_back(w.fromStamp);
      handed.push_back(h.fromStamp);
      trips.push_back(e.fromRequest);
      handedTrips.push_back(t.fromRequest);
    }
  } catch (const std::exception& e) {
    std::printf("   FAILED: %s\n", e.what());
    return false;
  }
  if (!ok) std::printf("   FAILED: an answer's time stamp was not between its request and its receipt\n");
  floor = {median(written), median(handed), median(trips), median(handedTrips)};
  std::printf("   %-44s %10.1f us (median)\n", ("a book's frame, " + std::to_string(bookFrame) + " bytes, one way").c_str(),
              floor.written);
  std::printf("   %-44s %10.1f us (median)\n", "the same, handed to the io thread first", floor.handed);
  std::printf("   %-44s %10.1f us (median)\n",
              ("an order's frames, " + std::to_string(orderFrame) + " and " + std::to_string(replyFrame) + " bytes").c_str(),
              floor.roundTrip);
  std::printf("   %-44s %10.1f us (median)\n", "the same, handed to a thread and back", floor.handedTrip);
  std::printf("   %-44s %10.1f us, %.1f both ways\n", "a hand-over between threads", floor.handed - floor.written,
              floor.handedTrip - floor.roundTrip);
  return ok;
}

int run(const Options& options) {
  sim::Terminal terminal;
  sim::TradingArea& area = terminal.addArea<sim::TradingArea>();
  sim::Script& script = terminal.newScript();
  const std::string name = "BenchGateway" + std::to_string(GetCurrentProcessId());
  if (!bench::loadAgent(script,
                        {{"AgentName", sim::Value(name)},
                         {"CommandBuffer", sim::Value(4096)},
                         {"DealsQueueDepth", sim::Value(std::max(options.trades, 1024))},
                         {"MaxQuotesDepth", sim::Value(kDepth)},
                         {"TraderBuffer", sim::Value(4096)},
                         {"TraderQueueDepth", sim::Value(256)}},
                        kBookSource))
    return bench::reportChecks(false);
  std::optional<client::AgentConnection> agent = bench::serveAgent(terminal, script, name);
  if (!agent) return bench::reportChecks(false);

  const sim::TempFolder tokenFolder;  // removed once the gateway has ended
  const std::string tokenFile = tokenFolder.path() + "\\gateway.token";
  std::optional<uint16_t> port;
  std::string token;
  std::optional<sim::ChildProcess> gateway;
  gateway.emplace("tovask_gateway.exe",
                  std::vector<std::string>{name, terminal.workingFolder(), "--port", "0", "--trading", "--token-file",
                                           tokenFile, "--rate", "100000", "--burst", "100000", "--queue", "1048576"});
  if (!gateway->waitForLine("agent serving", 30000)) {
    std::printf("the gateway did not start:\n%s\n", gateway->output().c_str());
    return bench::reportChecks(false);
  }
  const std::regex url(R"(dashboard: http://[^/]+:(\d+)/\?token=([0-9a-f]+))");
  for (const std::string& line : gateway->lines()) {
    std::smatch m;
    if (std::regex_search(line, m, url)) {
      port = uint16_t(std::stoi(m[1]));
      token = m[2];
    }
  }
  if (!port) return bench::reportChecks(false);
  std::printf("gateway_bench: the gateway in another process, the client library and a WebSocket client here\n\n");

  bool ok = ownCost();
  double bookAdded = 0, orderAdded = 0, rate = 0;
  Frames frames;
  Floor floor;
  try {
    WsClient ws(*port, token);
    ok = books(script, name, terminal.workingFolder(), ws, options, bookAdded, frames) && ok;
    ok = orders(*agent, area, ws, options, orderAdded, frames) && ok;
    ok = trades(script, name, terminal.workingFolder(), gateway->process(), ws, options, rate) && ok;
  } catch (const std::exception& e) {
    std::printf("FAILED: %s\n", e.what());
    ok = false;
  }
  ok = frames.book && frames.order && frames.reply && socketFloor(frames.book, frames.order, frames.reply, options.orders, floor) && ok;
  std::printf("\nAims under Wine: at most %.0f us added per book snapshot (%.1f: %s; Wine's socket path alone %.1f,\n"
              "%.1f with the hand-over) and per order (%.1f: %s; Wine's socket path alone %.1f, %.1f with the\n"
              "hand-overs), at least %.0f records a second to one client (%.0f: %s).\n",
              kAimAddedMicros, bookAdded, bookAdded <= kAimAddedMicros ? "met" : "MISSED", floor.written, floor.handed,
              orderAdded, orderAdded <= kAimAddedMicros ? "met" : "MISSED", floor.roundTrip, floor.handedTrip, kAimRate,
              rate, rate >= kAimRate ? "met" : "MISSED");
  std::printf("Beyond Wine's socket path and the hand-overs, the gateway adds %.1f us per book snapshot and %.1f\n"
              "per order.\n",
              bookAdded - floor.handed, orderAdded - floor.handedTrip);
  gateway.reset();
  script.stop();
  return bench::reportChecks(ok);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--floor-server") return floorServer();
  Options options;
  if (!bench::parseOptions(argc, argv,
                           {{"--books", options.books}, {"--orders", options.orders}, {"--trades", options.trades}}))
    return bench::usage("usage: gateway_bench [--books N (2000)] [--orders N (1000)] [--trades N (100000)]\n");
  return run(options);
}
