/*
 * Serves the dashboard, downloadable lists and WebSocket streams, all on one thread that runs the
 * io_context. A Listener takes a socket and hands it to an HttpSession, which checks Host, Origin
 * and token and then answers or passes the stream on to a WsSession. The WsSession limits and
 * parses messages, and the Hub answers them itself or gives them to a worker. Workers run on their
 * own threads, so their results are posted back to the server's thread before they touch sessions
 * or subscriptions. Sessions stay alive through the shared pointers held by their pending
 * handlers.
 */
#include "gateway/server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>

#include "gateway/client_queue.h"
#include "gateway/dashboard_files.h"
#include "gateway/security.h"
#include "gateway/text.h"

namespace tovask::gateway {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr auto kHttpTimeout = std::chrono::seconds(15);
constexpr size_t kHeaderLimit = 8 * 1024;
constexpr size_t kBodyLimit = 16 * 1024;
// Strikes add up over the whole life of a connection: the first 20 messages over the rate are
// answered with an error, and the 21st closes it.
constexpr int kMaxStrikes = 20;  // requests over the rate before the client is closed
constexpr int kSendBuffer = 128 * 1024;

// IPv6 needs brackets to keep the port apart: ::1 with port 8642 becomes [::1]:8642.
std::string endpointText(const tcp::endpoint& e) {
  const std::string a = e.address().to_string();
  return (e.address().is_v6() ? "[" + a + "]" : a) + ":" + std::to_string(e.port());
}

class Hub;

// ---- a WebSocket client ----

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(Hub& hub, uint64_t id, beast::tcp_stream stream, std::string peer);
  void run(http::request<http::string_body> request);
  uint64_t id() const { return id_; }
  ClientQueue& queue() { return queue_; }
  // Queues a control message and writes; closes a client that does not read them.
  void sendControl(Text message);
  void kick();
  // Closes with a WebSocket close code and a reason the client sees.
  void close(websocket::close_code code, const std::string& reason);
  std::set<StreamKey>& subscriptions() { return subscriptions_; }
  size_t& inFlight() { return inFlight_; }
  // Closes a client whose write has waited longer than the options' stallSeconds: it
  // does not read.
  void sweep(std::chrono::steady_clock::time_point now);
  const std::string& peer() const { return peer_; }

 private:
  void read();
  void onRead(beast::error_code ec, size_t bytes);
  void onWrite(beast::error_code ec, Text message);
  bool takeToken();
  void finish(const std::string& why);

  Hub& hub_;
  uint64_t id_;
  websocket::stream<beast::tcp_stream> ws_;
  std::string peer_;
  beast::flat_buffer buffer_;
  ClientQueue queue_;
  // True while a write or the closing handshake is under way. Beast allows one write at a time on
  // a stream, so kick() starts nothing while this is set.
  bool writing_ = false;
  std::chrono::steady_clock::time_point writeStarted_;
  // Set once by close(). From then on no request is served and no message is queued, but control
  // messages already waiting are still written before the close frame.
  bool closing_ = false;
  // Set once by finish(): the session has left the hub and its socket is closed.
  bool finished_ = false;
  websocket::close_reason closeReason_;
  std::set<StreamKey> subscriptions_;
  // Requests handed to a worker and not yet answered. Hub::handle counts up and Hub::answer counts
  // down, both on the server's thread.
  size_t inFlight_ = 0;
  // The rate: a bucket of `burst` messages that fills at `rate` a second.
  double tokens_;
  std::chrono::steady_clock::time_point refilled_ = std::chrono::steady_clock::now();
  int strikes_ = 0;
};

// ---- what every session shares: streams, workers, the agent's state ----

class Hub : public Sink {
 public:
  // Options and output are kept as references, so both must outlive the hub.
  Hub(asio::io_context& io, const ServerOptions& options, const Output& out)
      : io_(io), options_(options), out_(out), trades_(options.target, *this),
        trading_(options.target, *this, options.trading), requests_(options.target), monitor_(options.target, *this) {}

  void start() {
    monitor_.start();
    trades_.start();
    trading_.start();
    requests_.start();
  }
  // Every worker is told to stop before the first is joined, so they wind down side by side and
  // the wait is that of the slowest, not the sum. Called after the io_context has stopped running,
  // when no handler can change these maps.
  void stopWorkers() {
    for (Worker* w : std::initializer_list<Worker*>{&monitor_, &trades_, &trading_, &requests_}) w->stop();
    for (auto& [key, worker] : security_) worker->stop();
    for (auto& w : retired_) w->stop();
    for (Worker* w : std::initializer_list<Worker*>{&monitor_, &trades_, &trading_, &requests_}) w->join();
    for (auto& [key, worker] : security_) worker->join();
    for (auto& w : retired_) w->join();
  }
  void sweep() {
    const auto now = std::chrono::steady_clock::now();
    // The sessions are collected first because a stalled one calls finish(), which erases it from
    // sessions_ and would upset a loop running over that map.
    std::vector<std::shared_ptr<WsSession>> all;
    for (auto& [id, weak] : sessions_)
      if (auto s = weak.lock()) all.push_back(s);
    for (auto& s : all) s->sweep(now);
  }
  // Joins the threads of the streams that nobody follows any more.
  void reap() {
    retired_.erase(std::remove_if(retired_.begin(), retired_.end(),
                                  [](const std::unique_ptr<SecurityWorker>& w) {
                                    // A thread that is still running is left for the next round,
                                    // so that join() does not hold up the server's thread.
                                    if (!w->finished()) return false;
                                    w->join();
                                    return true;
                                  }),
                   retired_.end());
  }

  const ServerOptions& options() const { return options_; }
  void print(const std::string& line) { out_(line); }
  RequestWorker& requests() { return requests_; }

  size_t clients() const { return sessions_.size(); }
  // Open HTTP connections, counted by HttpSession's constructor and destructor. One that became a
  // WebSocket leaves this count and appears in clients() instead.
  size_t connections = 0;

  void add(const std::shared_ptr<WsSession>& s) {
    sessions_[s->id()] = s;
    // The agent's state is thus the first message queued for a new client; later changes arrive
    // through agentState().
    s->sendControl(agentMessage());
  }
  void remove(WsSession& s) {
    // dropSubscriber changes only the hub's own maps, so the session's set can be walked here and
    // cleared afterwards.
    for (const StreamKey& key : s.subscriptions()) dropSubscriber(key, s.id());
    s.subscriptions().clear();
    sessions_.erase(s.id());
  }

  void handle(WsSession& s, const Request& r);

  // Sink: on the workers' threads, so each is carried to the server's thread.
  void records(StreamKind kind, std::vector<RecordItem> items, std::function<void()> done) override {
    asio::post(io_, [this, kind, items = std::move(items), done = std::move(done)] {
      // These streams belong to no single security, so both codes of the key stay empty.
      const StreamKey key{kind, {}, {}};
      for (uint64_t id : subscribers_[key]) {
        auto s = session(id);
        if (!s) continue;
        for (const RecordItem& item : items) {
          if (item.record) s->queue().pushRecord(kind, item.seq, item.record);
          else s->queue().pushGap(kind, item.seq, item.gapTo);
        }
        s->kick();
      }
      done();
    });
  }
  void latest(const StreamKey& key, Text message, const void* from) override {
    // One hand-over a stream at a time: a snapshot that comes while one is on its way
    // takes its place, so a busy server thread never gathers a backlog of books.
    {
      std::lock_guard lock(pendingMutex_);
      // Only a key that was absent leads to a post. If three snapshots come before the server's
      // thread gets to them, the first posts, the other two replace the message, and the one post
      // delivers the third.
      auto [it, fresh] = pendingLatest_.try_emplace(key, from, message);
      if (!fresh) {
        it->second = {from, std::move(message)};
        return;
      }
    }
    asio::post(io_, [this, key] {
      Text message;
      const void* from = nullptr;
      {
        std::lock_guard lock(pendingMutex_);
        // The entry is there: it was added before this post was made, and only this handler
        // removes it. Removing it under the same lock lets the next snapshot post again.
        const auto pending = pendingLatest_.find(key);
        std::tie(from, message) = std::move(pending->second);
        pendingLatest_.erase(pending);
      }
      // `from` is only compared as an address and not followed, as its worker may be gone by now.
      if (!current(key, from)) return;  // the last words of a thread that nobody follows
      const auto it = subscribers_.find(key);
      if (it == subscribers_.end()) return;  // nobody follows it any more
      // Kept for clients that subscribe later: subscribe() sends it to them at once.
      latest_[key] = message;
      for (uint64_t id : it->second)
        if (auto s = session(id)) {
          // The message is shared, so one text serves all followers without a copy for each.
          s->queue().pushLatest(key, message);
          s->kick();
        }
    });
  }
  void refused(const StreamKey& key, const std::string& text, const void* from) override {
    asio::post(io_, [this, key, text, from] {
      // A refusal from a worker that has been replaced must not end the subscriptions of its
      // successor.
      if (!current(key, from)) return;
      const auto it = subscribers_.find(key);
      if (it == subscribers_.end()) return;
      Json j = {{"type", "error"}, {"code", "agent_error"}, {"op", "subscribe"}, {"message", utf8(text)}};
      j.update(streamJson(key));
      const Text message = std::make_shared<const std::string>(j.dump());
      const std::set<uint64_t> ids = it->second;
      for (uint64_t id : ids)
        if (auto s = session(id)) {
          // The stream is removed on both sides, here from the session and below from
          // subscribers_. Otherwise a new attempt by the client would be answered with "already".
          s->subscriptions().erase(key);
          s->sendControl(message);
        }
      subscribers_.erase(key);
      retire(key);
    });
  }
  void agentState(bool serving, uint32_t version) override {
    // serving_ and version_ are written only here, on the server's thread, so the messages built
    // from them need no lock.
    asio::post(io_, [this, serving, version] {
      serving_ = serving;
      version_ = version;
      print(std::string("agent ") + (serving ? "serving, terminal " + versionText() : "not serving"));
      const Text message = agentMessage();
      for (auto& [id, weak] : sessions_)
        if (auto s = weak.lock()) s->sendControl(message);
    });
  }

 private:
  // Null both for an unknown id and for a session that has already been destroyed; callers skip
  // either.
  std::shared_ptr<WsSession> session(uint64_t id) {
    const auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : it->second.lock();
  }
  std::string versionText() const {
    // The version is packed one byte a part, highest first: 0x0A020304 reads 10.2.3.4. The shift
    // binds tighter than the &, so no parentheses are needed.
    return std::to_string(version_ >> 24) + "." + std::to_string(version_ >> 16 & 0xff) + "." +
           std::to_string(version_ >> 8 & 0xff) + "." + std::to_string(version_ & 0xff);
  }
  Json agentJson() const {
    Json j = {{"name", utf8(options_.target.name)}, {"folder", utf8(options_.target.folder)}, {"serving", serving_}};
    if (serving_) j["terminal_version"] = versionText();
    return j;
  }
  Text agentMessage() const {
    Json j = {{"type", "agent"}, {"trading", options_.trading}};
    j.update(agentJson());
    return std::make_shared<const std::string>(j.dump());
  }
  Json info() const {
    return {{"agent", agentJson()},
            {"trading", options_.trading},
            {"limits",
             {{"message_bytes", kMaxMessageBytes},
              {"queue_records", options_.queueRecords},
              {"subscriptions", options_.maxSubscriptions},
              {"rate", options_.rate},
              {"burst", options_.burst},
              {"requests_in_flight", options_.maxInFlight},
              {"clients", options_.maxClients}}}};
  }
  Json stats() {
    Json clients = Json::array();
    for (auto& [id, weak] : sessions_)
      if (auto s = weak.lock()) {
        Json subs = Json::array();
        for (const StreamKey& k : s->subscriptions()) subs.push_back(streamJson(k));
        clients.push_back({{"id", id},
                           {"peer", s->peer()},
                           {"queued_records", s->queue().queuedRecords()},
                           {"dropped_records", s->queue().droppedRecords()},
                           {"subscriptions", subs}});
      }
    // The gateway's own CPU time, user and kernel: under Wine the kernel objects' work is
    // the wineserver's, so this is what the gateway's code costs.
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    // FILETIME counts steps of 100 nanoseconds, so dividing by 10 gives microseconds: 50 steps are
    // 5.
    auto us = [](const FILETIME& t) { return double(uint64_t(t.dwHighDateTime) << 32 | t.dwLowDateTime) / 10; };
    return {{"clients", clients}, {"security_streams", security_.size()}, {"cpu_us", us(kernel) + us(user)}};
  }
  void subscribe(WsSession& s, const Request& r);
  void unsubscribe(WsSession& s, const Request& r);
  void dropSubscriber(const StreamKey& key, uint64_t id) {
    const auto it = subscribers_.find(key);
    if (it == subscribers_.end()) return;
    it->second.erase(id);
    // The last follower of a book or of parameters takes its worker along. The shared streams keep
    // theirs, since those run from start() to stopWorkers() whoever follows.
    if (it->second.empty() && key.perSecurity()) {
      subscribers_.erase(it);
      retire(key);
    }
  }
  // Whether `from` is the stream's thread now.
  bool current(const StreamKey& key, const void* from) const {
    const auto it = security_.find(key);
    return it != security_.end() && it->second.get() == from;
  }
  void retire(const StreamKey& key) {
    // Without this, a client that follows the stream again later would first be shown an outdated
    // snapshot.
    latest_.erase(key);
    const auto it = security_.find(key);
    if (it == security_.end()) return;
    // A stream followed again numbers on from here, so that its numbers never go back;
    // a few hundred of these are kept.
    if (lastSeq_.size() >= kKeptNumbers) lastSeq_.erase(lastSeq_.begin());
    lastSeq_[key] = it->second->seq();
    it->second->stop();
    // The thread may still be running, so its worker is moved aside instead of destroyed, and
    // reap() joins it later. Once it is out of security_, current() is false for it and whatever
    // it still sends is dropped.
    retired_.push_back(std::move(it->second));
    security_.erase(it);
  }
  void answer(const std::shared_ptr<WsSession>& s, const Request& r, Answer a);

  asio::io_context& io_;
  const ServerOptions& options_;
  const Output& out_;
  TradesWorker trades_;
  TradingWorker trading_;
  RequestWorker requests_;
  AgentMonitor monitor_;
  std::map<uint64_t, std::weak_ptr<WsSession>> sessions_;
  std::map<StreamKey, std::set<uint64_t>> subscribers_;
  // One worker for each followed book or set of parameters, shared by all its followers. An entry
  // is made with the first follower and moved to retired_ after the last.
  std::map<StreamKey, std::unique_ptr<SecurityWorker>> security_;
  std::map<StreamKey, Text> latest_;
  // Guards pendingLatest_ alone, the one map here that worker threads change directly.
  std::mutex pendingMutex_;
  std::map<StreamKey, std::pair<const void*, Text>> pendingLatest_;  // handed over, not yet taken
  static constexpr size_t kKeptNumbers = 512;
  std::map<StreamKey, uint64_t> lastSeq_;  // of the streams nobody follows now
  std::vector<std::unique_ptr<SecurityWorker>> retired_;
  bool serving_ = false;
  uint32_t version_ = 0;
};

void Hub::subscribe(WsSession& s, const Request& r) {
  const StreamKey& key = r.stream;
  const std::string op = opName(r.op);
  // A repeated subscription is no error and changes nothing: the reply merely carries "already":
  // true.
  if (s.subscriptions().count(key)) {
    Json j = streamJson(key);
    j["already"] = true;
    s.sendControl(std::make_shared<const std::string>(replyMessage(r.op, r.id, j)));
    return;
  }
  if (key.perSecurity()) {
    size_t followed = 0;
    // perSecurity() adds 1 or 0, so only books and parameters count. The new key is not among them
    // yet, hence the >= below: with a limit of 2, a client that follows two is refused the third.
    for (const StreamKey& k : s.subscriptions()) followed += k.perSecurity();
    if (followed >= options_.maxSubscriptions) {
      s.sendControl(std::make_shared<const std::string>(errorMessage(
          "limit", "a client follows at most " + std::to_string(options_.maxSubscriptions) + " books and parameters",
          r.id, op)));
      return;
    }
    // Only the first follower needs a new thread and is held to the overall limit; later ones join
    // the worker that exists.
    if (!security_.count(key)) {
      if (security_.size() >= options_.maxSecurityStreams) {
        s.sendControl(std::make_shared<const std::string>(errorMessage(
            "limit", "the gateway follows at most " + std::to_string(options_.maxSecurityStreams) +
                         " books and parameters for all its clients",
            r.id, op)));
        return;
      }
      uint64_t seq = 0;
      // The number where the stream left off goes to the new worker, and its entry is removed,
      // because from now on the worker keeps the count.
      if (const auto last = lastSeq_.find(key); last != lastSeq_.end()) {
        seq = last->second;
        lastSeq_.erase(last);
      }
      auto worker = std::make_unique<SecurityWorker>(options_.target, key, *this, seq);
      // Started before it is entered in security_, which is fine: its messages arrive through
      // posts that run only after this function has returned, so current() will find it.
      worker->start();
      security_[key] = std::move(worker);
    }
  }
  s.subscriptions().insert(key);
  subscribers_[key].insert(s.id());
  s.sendControl(std::make_shared<const std::string>(replyMessage(r.op, r.id, streamJson(key))));
  // Without this a late follower would see nothing until the next change of the book or
  // parameters.
  if (const auto it = latest_.find(key); it != latest_.end()) {
    s.queue().pushLatest(key, it->second);
    s.kick();
  }
}

void Hub::unsubscribe(WsSession& s, const Request& r) {
  // erase() returns the number removed, so 0 means the client did not follow the stream, and the
  // other maps stay untouched.
  if (!s.subscriptions().erase(r.stream)) {
    s.sendControl(std::make_shared<const std::string>(
        errorMessage("not_subscribed", "the client does not follow that stream", r.id, opName(r.op))));
    return;
  }
  s.queue().forget(r.stream);
  dropSubscriber(r.stream, s.id());
  s.sendControl(std::make_shared<const std::string>(replyMessage(r.op, r.id, streamJson(r.stream))));
}

void Hub::answer(const std::shared_ptr<WsSession>& s, const Request& r, Answer a) {
  // Counted down for failures as well as results; otherwise failed requests would use up the
  // client's allowance.
  --s->inFlight();
  if (a.ok) s->sendControl(std::make_shared<const std::string>(replyMessage(r.op, r.id, std::move(a.result))));
  else s->sendControl(std::make_shared<const std::string>(errorMessage(a.code, a.message, r.id, opName(r.op))));
}

// Subscriptions, info and stats are answered at once from the hub's own state and do not count as
// in flight. Everything else goes to a worker, after the checks for read-only mode and for too
// many waiting requests.
void Hub::handle(WsSession& s, const Request& r) {
  const std::string op = opName(r.op);
  switch (r.op) {
    case Op::Subscribe: subscribe(s, r); return;
    case Op::Unsubscribe: unsubscribe(s, r); return;
    case Op::Info: s.sendControl(std::make_shared<const std::string>(replyMessage(r.op, r.id, info()))); return;
    case Op::Stats: s.sendControl(std::make_shared<const std::string>(replyMessage(r.op, r.id, stats()))); return;
    default: break;
  }
  if (isTrading(r.op) && !options_.trading) {
    s.sendControl(std::make_shared<const std::string>(errorMessage(
        "read_only", "trading is off: the gateway was started without --trading", r.id, op)));
    return;
  }
  if (s.inFlight() >= options_.maxInFlight) {
    s.sendControl(std::make_shared<const std::string>(errorMessage(
        "busy", "at most " + std::to_string(options_.maxInFlight) + " requests of a client wait for the agent", r.id, op)));
    return;
  }
  // A weak pointer, so that a slow answer does not keep a departed client's session alive. The
  // request is copied into the reply because `r` is a reference that ends with the caller.
  std::weak_ptr<WsSession> weak = s.shared_from_this();
  // The answer comes on a worker's thread; the session may have gone by then.
  auto reply = [this, weak, r](Answer a) {
    asio::post(io_, [this, weak, r, a = std::move(a)]() mutable {
      if (auto session = weak.lock()) answer(session, r, std::move(a));
    });
  };
  const bool queued = isTrading(r.op) ? trading_.submit(r, reply) : requests_.submit(r, false, reply);
  if (!queued) {
    s.sendControl(std::make_shared<const std::string>(
        errorMessage("busy", "the gateway has too many requests waiting for the agent", r.id, op)));
    return;
  }
  // Counting after submit() is early enough: even an immediate answer is only posted, and it runs
  // once this handler has returned.
  ++s.inFlight();
}

// ---- WsSession ----

WsSession::WsSession(Hub& hub, uint64_t id, beast::tcp_stream stream, std::string peer)
    : hub_(hub), id_(id), ws_(std::move(stream)), peer_(std::move(peer)),
      queue_(ClientQueue::Limits{hub.options().queueRecords, 1024}), tokens_(hub.options().burst) {}

void WsSession::run(http::request<http::string_body> request) {
  // HttpSession left its 15-second timer on this stream; it would cut the WebSocket off if it
  // stayed. The WebSocket layer has time-outs of its own.
  beast::get_lowest_layer(ws_).expires_never();
  // The handshake's time-out only: Beast's idle timer is set again at every read and
  // write, a round trip to wineserver each under Wine. A client that stops reading is
  // found by the gateway's own sweep instead (stalled()).
  ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  // Beast's own limit closes with 1009 at once; below it the gateway answers with an
  // error first.
  ws_.read_message_max(4 * kMaxMessageBytes);
  ws_.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "tovask_gateway"); }));
  ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
    if (ec) {
      self->finish("handshake failed: " + ec.message());
      return;
    }
    // Only a client whose handshake succeeded enters the hub, so clients() does not count those
    // still negotiating.
    self->hub_.add(self);
    self->hub_.print("client " + std::to_string(self->id_) + " from " + self->peer_ + ": WebSocket open");
    self->read();
    self->kick();
  });
}

void WsSession::read() {
  ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, size_t bytes) { self->onRead(ec, bytes); });
}

// A token bucket without a timer: the time since the last message is turned into tokens when the
// next one comes. With rate 10, burst 20 and 0.4 tokens left, 0.25 seconds add 2.5, so the message
// is served and 1.9 remain. After only 0.05 seconds there would be 0.9, and it is refused.
bool WsSession::takeToken() {
  const auto now = std::chrono::steady_clock::now();
  const double seconds = std::chrono::duration<double>(now - refilled_).count();
  // Moved forward on a refusal too. The fraction gained is already in tokens_, so no time is lost
  // or counted twice.
  refilled_ = now;
  tokens_ = std::min(hub_.options().burst, tokens_ + seconds * hub_.options().rate);
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

void WsSession::onRead(beast::error_code ec, size_t) {
  if (ec) {
    if (ec == websocket::error::message_too_big) {
      finish("closed: a message over " + std::to_string(4 * kMaxMessageBytes) + " bytes");
      return;
    }
    finish(ec == websocket::error::closed ? "closed by the client" : "closed: " + ec.message());
    return;
  }
  // No further read is started here: the closing handshake takes over the connection.
  if (closing_) return;
  const std::string text = beast::buffers_to_string(buffer_.data());
  // async_read appends to the buffer, so what was read must be removed or the next message would
  // follow it in one text.
  buffer_.consume(buffer_.size());
  // Checked before the content, so binary, oversized and malformed messages cost a token as well.
  if (!takeToken()) {
    if (++strikes_ > kMaxStrikes) {
      close(websocket::close_code::policy_error, "request rate over the limit");
      return;
    }
    sendControl(std::make_shared<const std::string>(errorMessage(
        "rate_limited", "at most " + number(hub_.options().rate) + " messages a second (bursts of " +
                            number(hub_.options().burst) + "); this one was not served")));
    read();
    return;
  }
  if (!ws_.got_text()) {
    sendControl(std::make_shared<const std::string>(errorMessage("bad_message", "messages are JSON text, not binary")));
    read();
    return;
  }
  // Sizes above kMaxMessageBytes and up to four times that reach this point: the client gets an
  // error it can read, then the close. Still larger ones are ended by Beast inside the read.
  if (text.size() > kMaxMessageBytes) {
    sendControl(std::make_shared<const std::string>(
        errorMessage("too_large", "a message is at most " + std::to_string(kMaxMessageBytes) + " bytes")));
    close(websocket::close_code::too_big, "message too large");
    return;
  }
  auto parsed = parseRequest(text);
  if (auto* e = std::get_if<ProtocolError>(&parsed)) sendControl(std::make_shared<const std::string>(errorMessage(*e)));
  else hub_.handle(*this, std::get<Request>(parsed));
  // The next read starts only now, so a client's messages are taken one after another in the order
  // sent.
  read();
}

void WsSession::sendControl(Text message) {
  if (closing_ || finished_) return;
  if (!queue_.pushControl(std::move(message))) {
    close(websocket::close_code::policy_error, "the client does not read its answers");
    return;
  }
  kick();
}

// The one place where writes start. It takes one message at most; onWrite calls it again, so the
// queue drains in a chain that rests when nothing waits. Calling it at any time is harmless, as it
// returns when a write is already running.
void WsSession::kick() {
  if (writing_ || finished_) return;
  if (closing_) {
    // The answers and errors that wait are written first: the reason of the close among them.
    if (Text message = queue_.nextControl()) {
      writing_ = true;
      ws_.text(true);
      // The handler holds `message` as well as the session, because async_write only refers to the
      // text and does not copy it.
      ws_.async_write(asio::buffer(*message),
                      [self = shared_from_this(), message](beast::error_code ec, size_t) { self->onWrite(ec, message); });
      return;
    }
    // Stays set during the closing handshake, so that a further kick() cannot start a second one.
    writing_ = true;
    ws_.async_close(closeReason_, [self = shared_from_this()](beast::error_code) {
      self->writing_ = false;
      self->finish("closed by the gateway: " + std::string(self->closeReason_.reason.c_str()));
    });
    return;
  }
  Text message = queue_.next();
  if (!message) return;
  writing_ = true;
  // sweep() measures from here, so the time counts for one message and not for the whole queue.
  writeStarted_ = std::chrono::steady_clock::now();
  ws_.text(true);
  ws_.async_write(asio::buffer(*message),
                  [self = shared_from_this(), message](beast::error_code ec, size_t) { self->onWrite(ec, message); });
}

void WsSession::onWrite(beast::error_code ec, Text) {
  writing_ = false;
  if (ec) {
    finish("write failed: " + ec.message());
    return;
  }
  // Fetches the next message, or goes on with the close if close() was called during the write.
  kick();
}

void WsSession::sweep(std::chrono::steady_clock::time_point now) {
  const auto stalled = std::chrono::seconds(hub_.options().stallSeconds);
  // A client with nothing to read is not stalled, however quiet it is: only a write under way
  // counts. runServer calls this about every half second, so the end comes that much after the
  // limit at most, unless the thread is busy.
  if (finished_ || !writing_ || now - writeStarted_ < stalled) return;
  // Not even a close frame would get through: the connection ends here.
  finish("closed: it read nothing for " + std::to_string(hub_.options().stallSeconds) + " seconds");
}

void WsSession::close(websocket::close_code code, const std::string& reason) {
  if (closing_ || finished_) return;
  // Set before kick(), which then takes the closing branch. If a write is under way, kick() does
  // nothing and onWrite brings the close about.
  closing_ = true;
  closeReason_ = websocket::close_reason(code, reason);
  hub_.print("client " + std::to_string(id_) + ": closing, " + reason);
  kick();
}

void WsSession::finish(const std::string& why) {
  // Needed because closing the socket makes the pending read and write fail, and their handlers
  // come here again. Only the first reason is printed.
  if (finished_) return;
  finished_ = true;
  hub_.print("client " + std::to_string(id_) + " " + why);
  hub_.remove(*this);
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().close(ignored);
}

// ---- an HTTP connection ----

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  // `nextId` is one counter shared by all listeners and connections, which keeps the ids of
  // WebSocket clients unique.
  HttpSession(Hub& hub, const Authority& authority, tcp::socket socket, std::string peer, uint64_t& nextId)
      : hub_(hub), authority_(authority), stream_(std::move(socket)), peer_(std::move(peer)), nextId_(nextId) {
    ++hub_.connections;
  }
  ~HttpSession() { --hub_.connections; }
  void run() { read(); }

 private:
  using Response = http::response<http::string_body>;

  void read() {
    // A Beast parser serves one message only, so each request gets a new one. buffer_ is kept, as
    // it may already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    stream_.expires_after(kHttpTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
  }

  // Version and keep-alive come from request_, so that must be set, or reset, before a response is
  // built.
  Response response(http::status status, const std::string& type, std::string body) {
    Response res{status, request_.version()};
    res.set(http::field::server, "tovask_gateway");
    res.set(http::field::content_type, type);
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("X-Frame-Options", "DENY");
    res.set("Referrer-Policy", "no-referrer");
    res.keep_alive(request_.keep_alive());
    res.body() = std::move(body);
    // Sets Content-Length from the body, so it has to come after the body is in place.
    res.prepare_payload();
    return res;
  }
  Response failure(http::status status, const std::string& code, const std::string& message) {
    Response res = response(status, "application/json", errorMessage(code, message));
    // HTTP requires a 401 answer to name the scheme that is expected.
    if (status == http::status::unauthorized) res.set(http::field::www_authenticate, "Bearer");
    return res;
  }

  void send(Response res) {
    // async_write only refers to the response, so it is held by the handler until the write is
    // done.
    auto shared = std::make_shared<Response>(std::move(res));
    http::async_write(stream_, *shared, [self = shared_from_this(), shared](beast::error_code ec, size_t) {
      // need_eof() is true when the connection is not to be kept. No new read starts then, so the
      // last reference to the session goes with this handler.
      if (ec || shared->need_eof()) {
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      self->read();
    });
  }

  void onRead(beast::error_code ec) {
    // The client ended the connection between two requests, which is the normal end of keep-alive.
    if (ec == http::error::end_of_stream) {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
    if (ec) {
      // A header past its limit and the like: answered, then the connection ends.
      if (ec == http::error::header_limit || ec == http::error::body_limit) {
        // Clears the request before, whose version and keep-alive would otherwise shape this
        // answer.
        request_ = {};
        Response res = failure(http::status::request_header_fields_too_large, "too_large", "the request is too large");
        res.keep_alive(false);
        send(std::move(res));
      }
      // Other errors, the time-out among them, get no answer. With no operation pending the
      // session is released and the socket closes.
      return;
    }
    request_ = parser_->release();
    handle();
  }

  void handle() {
    // A copy of its own, because `path` points into it and request_ may be moved away below.
    const std::string target(request_.target());
    // Against DNS rebinding: the page must have been reached by a loopback name.
    if (!authority_.hostAllowed(request_[http::field::host])) {
      hub_.print("refused from " + peer_ + ": Host " + printable(request_[http::field::host], 60));
      send(failure(http::status::forbidden, "bad_host", "the Host header does not name this gateway"));
      return;
    }
    // Against requests made by other sites' pages.
    const auto origin = request_.find(http::field::origin);
    // A request without an Origin passes: programs other than browsers usually send none, and the
    // token is still required of them.
    if (origin != request_.end() && !authority_.originAllowed(origin->value())) {
      hub_.print("refused from " + peer_ + ": Origin " + printable(origin->value(), 60));
      send(failure(http::status::forbidden, "bad_origin", "the Origin is not this gateway's"));
      return;
    }
    const std::string_view path = targetPath(target);
    PresentedToken token = presentedToken(request_[http::field::authorization], request_[http::field::cookie], target,
                                          authority_.cookieName());
    // The token in a query counts only for the page's first load.
    const bool firstLoad = token.source == TokenSource::Query && path == "/";
    // "/api/accounts.csv?token=x" is therefore treated like a request with no token and gets a
    // 401.
    if (token.source == TokenSource::Query && !firstLoad) token = {};
    // Compared in constant time, so that the delay does not tell how many leading characters were
    // right.
    if (token.source == TokenSource::None || !equalConstantTime(token.value, hub_.options().token)) {
      send(failure(http::status::unauthorized, "unauthorized",
                   token.source == TokenSource::None ? "the request carries no token" : "the token is wrong"));
      return;
    }
    if (request_.method() != http::verb::get && request_.method() != http::verb::head) {
      send(failure(http::status::method_not_allowed, "bad_method", "only GET is served"));
      return;
    }
    if (websocket::is_upgrade(request_)) {
      if (path != "/ws") {
        send(failure(http::status::not_found, "not_found", "the WebSocket is at /ws"));
        return;
      }
      if (hub_.clients() >= hub_.options().maxClients) {
        send(failure(http::status::service_unavailable, "limit",
                     "the gateway serves at most " + std::to_string(hub_.options().maxClients) + " WebSocket clients"));
        return;
      }
      // The socket moves to the WebSocket session, so stream_ must not be used after this. No
      // handler is left to hold this object, and it ends when the call returns.
      std::make_shared<WsSession>(hub_, ++nextId_, std::move(stream_), peer_)->run(std::move(request_));
      return;
    }
    if (firstLoad) {
      // The token goes into a cookie of this port, and out of the address bar and the
      // browser's history.
      Response res = response(http::status::see_other, "text/plain", "");
      res.set(http::field::location, "/");
      res.set(http::field::set_cookie,
              authority_.cookieName() + "=" + hub_.options().token + "; HttpOnly; SameSite=Strict; Path=/");
      send(std::move(res));
      return;
    }
    if (path == "/favicon.ico") {
      send(response(http::status::no_content, "image/x-icon", ""));
      return;
    }
    serve(path);
  }

  void serve(std::string_view path) {
    static const std::map<std::string_view, std::pair<const char*, const char*>> files = {
        {"/", {"index.html", "text/html; charset=utf-8"}},
        {"/dashboard.js", {"dashboard.js", "text/javascript; charset=utf-8"}},
        {"/dashboard.css", {"dashboard.css", "text/css; charset=utf-8"}},
    };
    if (const auto it = files.find(path); it != files.end()) {
      const auto bytes = dashboardFile(it->second.first);
      Response res = response(http::status::ok, it->second.second, std::string(bytes.value_or("")));
      res.set("Content-Security-Policy",
              "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
              "base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
      send(std::move(res));
      return;
    }
    struct List {
      std::string_view path;
      Op op;
      bool csv;
    };
    static const List lists[] = {
        {"/api/securities.csv", Op::Securities, true}, {"/api/accounts.csv", Op::Accounts, true},
        {"/api/history.csv", Op::History, true},       {"/api/securities.json", Op::Securities, false},
        {"/api/accounts.json", Op::Accounts, false},   {"/api/history.json", Op::History, false},
    };
    for (const List& l : lists) {
      if (l.path != path) continue;
      Request r;
      r.op = l.op;
      // Drops the five characters of "/api/": "/api/history.csv" is saved as "history.csv".
      const std::string name(path.substr(5));
      auto self = shared_from_this();
      // The answer comes on a worker's thread, so it is posted to the connection's executor before
      // anything is sent. `name` is captured by value because `path` ends with handle(). No read
      // is pending meanwhile, so a connection waits for one list at a time.
      const bool queued = hub_.requests().submit(r, l.csv, [self, name, csv = l.csv](Answer a) {
        asio::post(self->stream_.get_executor(), [self, name, csv, a = std::move(a)] {
          if (!a.ok) {
            // An agent that is not there gives 503, which invites another try later; other
            // failures of the agent give 502.
            const http::status status =
                a.code == "agent_down" ? http::status::service_unavailable : http::status::bad_gateway;
            self->send(self->failure(status, a.code, a.message));
            return;
          }
          Response res = csv ? self->response(http::status::ok, "text/csv; charset=utf-8", a.csv)
                             : self->response(http::status::ok, "application/json", a.result.begin()->dump());
          res.set(http::field::content_disposition, "attachment; filename=\"" + name + "\"");
          self->send(std::move(res));
        });
      });
      if (!queued) send(failure(http::status::service_unavailable, "busy", "too many requests wait for the agent"));
      // The list takes a while: the connection waits without a time-out meanwhile.
      else stream_.expires_never();
      return;
    }
    send(failure(http::status::not_found, "not_found", "no such page"));
  }

  Hub& hub_;
  const Authority& authority_;
  beast::tcp_stream stream_;
  std::string peer_;
  uint64_t& nextId_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::request<http::string_body> request_;
};

// ---- listening ----

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(asio::io_context& io, Hub& hub, const Authority& authority, uint64_t& nextId)
      : io_(io), acceptor_(io), hub_(hub), authority_(authority), nextId_(nextId) {}

  // Binds and listens; false with `error` set when it cannot.
  bool open(const tcp::endpoint& endpoint, std::string& error) {
    beast::error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    // Keeps the IPv6 socket to IPv6, so that an IPv4 listener can hold the same port beside it.
    if (!ec && endpoint.address().is_v6()) acceptor_.set_option(asio::ip::v6_only(true), ec);
    // Each step runs only if those before it succeeded, so `error` tells of the first failure.
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      error = ec.message();
      return false;
    }
    return true;
  }
  // Asks the socket itself, which is what reveals the port the system chose when 0 was bound.
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  void accept() {
    acceptor_.async_accept(asio::make_strand(io_), [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
      // close() was called: the chain of accepts ends here. After other errors it goes on, so one
      // failed connection does not stop the listening.
      if (ec == asio::error::operation_aborted) return;
      if (!ec) self->serve(std::move(socket));
      self->accept();
    });
  }
  void close() {
    beast::error_code ignored;
    acceptor_.close(ignored);
  }

 private:
  void serve(tcp::socket socket) {
    beast::error_code ec;
    const tcp::endpoint remote = socket.remote_endpoint(ec);
    // The client has already gone.
    if (ec) return;
    const std::string peer = endpointText(remote);
    socket.set_option(tcp::no_delay(true), ec);  // small messages go at once
    // The system's buffer of a client that does not read is bounded too: past it, its
    // queue here fills, and it is told what it missed.
    socket.set_option(asio::socket_base::send_buffer_size(kSendBuffer), ec);
    // A check of the client's own address, in addition to the choice of addresses listened on.
    // With a non-loopback address but without allowRemote, only clients on this machine are
    // served.
    if (!hub_.options().allowRemote && !isLoopbackAddress(remote.address().to_string())) {
      hub_.print("refused " + peer + ": not a loopback address");
      return;  // the socket closes
    }
    if (hub_.connections >= hub_.options().maxConnections) {
      hub_.print("refused " + peer + ": too many connections");
      return;
    }
    std::make_shared<HttpSession>(hub_, authority_, std::move(socket), peer, nextId_)->run();
  }

  asio::io_context& io_;
  tcp::acceptor acceptor_;
  Hub& hub_;
  const Authority& authority_;
  uint64_t& nextId_;
};

}  // namespace

// Returns 0 after an orderly stop and 3 when an address is invalid or cannot be opened. Blocks
// until stopRequested() is true.
int runServer(const ServerOptions& options, const Output& out, const std::function<void(uint16_t)>& listening,
              const std::function<bool()>& stopRequested) {
  // One thread serves every connection: the sessions' state needs no locks.
  asio::io_context io(1);
  Hub hub(io, options, out);
  uint64_t nextId = 0;
  uint16_t port = options.port;
  std::vector<std::shared_ptr<Listener>> listeners;
  Authority authority(port, options.hosts);
  // With port 0 the first address picks the port, and the others take the same one.
  for (const std::string& text : options.addresses) {
    beast::error_code ec;
    const auto address = asio::ip::make_address(text, ec);
    if (ec) {
      out("error: " + printable(text) + " is not an IP address");
      return 3;
    }
    auto listener = std::make_shared<Listener>(io, hub, authority, nextId);
    std::string error;
    if (!listener->open(tcp::endpoint(address, port), error)) {
      // No IPv6 on this machine: the IPv4 loopback serves alone.
      if (address.is_v6() && address.is_loopback() && !listeners.empty()) {
        out("warning: cannot listen on [::1]:" + std::to_string(port) + " (" + error + "); serving on IPv4 only");
        continue;
      }
      out("error: cannot listen on " + endpointText(tcp::endpoint(address, port)) + ": " + error);
      return 3;
    }
    if (port == 0) {
      port = listener->port();
      // The Host and Origin checks and the cookie's name depend on the port, so Authority must
      // learn the real one before the first request.
      authority.setPort(port);
    }
    out("listening on " + endpointText(tcp::endpoint(address, port)));
    listeners.push_back(listener);
  }
  // Accepting starts only when all addresses have been dealt with, so an error above returns
  // before a client is served or a worker started.
  for (auto& l : listeners) l->accept();
  hub.start();
  // By now the sockets are open and the system queues incoming connections, even though io.run()
  // has not begun.
  listening(port);

  asio::steady_timer timer(io);
  // Captures this function's variables by reference, which holds because the handlers run only
  // inside io.run() below.
  std::function<void(beast::error_code)> tick = [&](beast::error_code) {
    hub.reap();
    hub.sweep();
    // Polled with each tick, so a request to stop is noticed after about half a second at most
    // when the thread is free.
    if (stopRequested()) {
      for (auto& l : listeners) l->close();
      // Makes run() return although reads and writes of open sessions are still pending; they are
      // not waited for.
      io.stop();
      return;
    }
    timer.expires_after(std::chrono::milliseconds(500));
    timer.async_wait(tick);
  };
  timer.expires_after(std::chrono::milliseconds(500));
  timer.async_wait(tick);
  // A fault while serving one client is told and the server goes on: run() may be
  // called again after a handler threw.
  for (;;) {
    try {
      io.run();
      // run() came back without an exception, which here means that the tick stopped it.
      break;
    } catch (const std::exception& e) {
      out(std::string("error while serving: ") + printable(e.what(), 200));
    }
  }
  // Must come before `hub` is destroyed: the workers hold it as their sink, and joining them makes
  // sure that none calls it afterwards.
  hub.stopWorkers();
  out("stopped");
  return 0;
}

}  // namespace tovask::gateway
