/*
 * Runs the gateway's side of the agent on background threads: it follows the agent's streams,
 * carries out clients' requests, and passes the results on as JSON or CSV. Each worker has one
 * thread. The stream and trading workers go through Worker::joinAgent, which connects, runs a
 * session until it throws or the worker is stopped, and joins again after a pause; the request
 * worker instead connects anew for each job. Stream data goes to the Sink, either as numbered
 * batches through RecordPump or as a latest value, while requests wait in a mutex-guarded queue
 * and are answered through their callbacks. Sequence numbers belong to the worker, so they run on
 * across joins. A stop sets a flag and an event, and each derived destructor must stop and join
 * its thread before its own members go.
 */
#include "gateway/agent_link.h"

#include <cstdio>

#include "client/lists.h"
#include "client/params.h"
#include "client/quotes.h"
#include "client/trader.h"
#include "gateway/text.h"

namespace tovask::gateway {
namespace {

constexpr DWORD kWaitMs = 250;          // the longest wait of a worker, for a quick stop
constexpr DWORD kRetryMs = 1000;        // between attempts to reach an agent that does not serve
constexpr ULONGLONG kServesCheckMs = 1000;
constexpr size_t kMaxPendingRecords = 16384;  // read on meanwhile; beyond that the agent's ring laps

// Throws NotFound when the agent's main has stopped since the last look, at most once a
// second; a stream's event stops coming then, so its reader would wait forever.
class ServesCheck {
 public:
  // Keeps a reference, so the target must outlive the check; the workers pass their own member.
  explicit ServesCheck(const AgentTarget& t) : target_(t) {}
  void operator()() {
    const ULONGLONG now = GetTickCount64();
    // The clock starts at construction, so the first look comes a second after the join. Loops
    // that wake every 250 ms can call this on each turn at little cost.
    if (now - last_ < kServesCheckMs) return;
    last_ = now;
    if (!client::agentServes(target_.name, target_.folder))
      throw client::ClientError(client::ClientError::Kind::NotFound, "the agent stopped serving");
  }

 private:
  const AgentTarget& target_;
  ULONGLONG last_ = GetTickCount64();
};

// The records of a stream on their way to the Sink: numbered, gathered while the batch
// before is in the server's hands, handed over one batch at a time.
class RecordPump {
 public:
  // The counter is the worker's own, held by reference: a pump lives for one join only, and the
  // numbering has to continue in the next.
  RecordPump(StreamKind kind, uint64_t& seq) : kind_(kind), seq_(seq), state_(std::make_shared<State>()) {}

  // Gap items are not counted. The limit is tested before a read, so one read may go past it.
  bool full() const { return pendingRecords_ >= kMaxPendingRecords; }
  HANDLE doneEvent() const { return state_->event; }

  // A loss becomes one item without text that spans the missing numbers. With seq_ at 10 and 3
  // lost, the item covers 11 to 13 and the next record gets 14.
  void lost(uint32_t count) {
    if (!count) return;
    items_.push_back({seq_ + 1, nullptr, seq_ + count});
    seq_ += count;
  }
  void add(std::string json) {
    items_.push_back({++seq_, std::make_shared<const std::string>(std::move(json)), 0});
    ++pendingRecords_;
  }
  // Hands over what waits, unless the batch before is still in the server's hands.
  void flush(Sink& sink) {
    if (items_.empty() || state_->busy) return;
    // Set before the call, because the callback may run before records() returns.
    state_->busy = true;
    // The callback holds its own reference to the state, so the flag and the event handle stay
    // valid when a new join destroys the pump before the Sink has finished.
    std::shared_ptr<State> state = state_;
    sink.records(kind_, std::move(items_), [state] {
      // The flag is cleared before the event is set. The other way round, the woken thread could
      // still find the pump busy and leave the batch until a later turn.
      state->busy = false;
      SetEvent(state->event);
    });
    // A moved-from vector is valid but its content is unspecified, so it is emptied explicitly
    // before reuse.
    items_.clear();
    pendingRecords_ = 0;
  }

 private:
  struct State {
    std::atomic<bool> busy{false};
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ~State() { CloseHandle(event); }
  };
  StreamKind kind_;
  uint64_t& seq_;
  std::shared_ptr<State> state_;
  std::vector<RecordItem> items_;
  size_t pendingRecords_ = 0;
};

Answer failed(std::string code, std::string message) {
  Answer a;
  a.ok = false;
  a.code = std::move(code);
  a.message = std::move(message);
  return a;
}

Answer fromClientError(const client::ClientError& e) { return failed(clientErrorCode(e), utf8(e.what())); }

// A fault that is no agent's answer (memory, say): told, and the stream joins again.
void unexpected(const char* what, const std::exception& e) {
  std::fprintf(stderr, "tovask_gateway: %s: %s; joining again\n", what, printable(e.what()).c_str());
}

}  // namespace

std::string clientErrorCode(const client::ClientError& e) {
  using Kind = client::ClientError::Kind;
  // A busy agent and a silent one both give "agent_timeout". Kinds not listed, such as a malformed
  // reply, become "agent_failure".
  switch (e.kind()) {
    case Kind::NotFound: return "agent_down";
    case Kind::ErrorReply: return "agent_error";
    case Kind::Busy:
    case Kind::NoReply: return "agent_timeout";
    default: return "agent_failure";
  }
}

// ---- Worker ----

Worker::Worker() : stopEvent_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}

// A last resort only. The thread runs the derived class's run(), whose members are already
// destroyed here, so each derived destructor stops and joins first; doing it twice is harmless.
// The event is closed after the join because the thread waits on it.
Worker::~Worker() {
  stop();
  join();
  CloseHandle(stopEvent_);
}

void Worker::start() {
  thread_ = std::thread([this] {
    // An exception that left the thread function would end the whole process.
    try {
      run();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tovask_gateway: a worker ended by error: %s\n", printable(e.what()).c_str());
    }
    finished_ = true;
  });
}

void Worker::stop() {
  // The flag goes first, so a thread woken by the event already sees it. The event is manual-reset
  // and stays set, which makes every later wait on it return at once.
  stop_ = true;
  SetEvent(stopEvent_);
}

void Worker::join() {
  if (thread_.joinable()) thread_.join();
}

// A sleep that a stop cuts short; returns false once the worker is to end.
bool Worker::pause(DWORD ms) {
  if (stop_) return false;
  WaitForSingleObject(stopEvent_, ms);
  return !stop_;
}

void Worker::joinAgent(const AgentTarget& target, const Joining& joining) {
  while (!stopping()) {
    if (!client::agentServes(target.name, target.folder)) {
      if (joining.unserved) joining.unserved();
      pause(kRetryMs);
      continue;
    }
    try {
      // The connection lives inside the try block, so it is gone before either handler waits.
      client::AgentConnection agent = client::AgentConnection::connect(target.name, target.folder);
      joining.session(agent);
    } catch (const client::ClientError& e) {
      const DWORD wait = joining.failed ? joining.failed(e) : kRetryMs;
      // A zero from the failed hook means giving up for good; any other value is the pause before
      // the next attempt.
      if (wait == 0) return;
      pause(wait);
    } catch (const std::exception& e) {
      unexpected(joining.what, e);
      if (joining.faulted) joining.faulted();
      pause(kRetryMs);
    }
  }
}

// ---- AgentMonitor ----

AgentMonitor::~AgentMonitor() {
  stop();
  join();
}

void AgentMonitor::run() {
  int known = -1;  // unknown, 0 not serving, 1 serving
  while (!stopping()) {
    bool serving = client::agentServes(target_.name, target_.folder);
    uint32_t version = 0;
    // The version is read once at each start of serving.
    if (serving && known != 1) {
      try {
        version = client::AgentConnection::connect(target_.name, target_.folder).rendezvous().version;
      } catch (const client::ClientError&) {
        // A failed connection counts as not serving, so known does not become 1 and the version is
        // tried again on the next turn.
        serving = false;
      }
    }
    // Only changes are reported. The initial -1 equals neither state, so the first look is always
    // told.
    if (known != int(serving)) {
      known = serving;
      sink_.agentState(serving, version);
    }
    pause(kRetryMs / 2);
  }
}

// ---- TradesWorker ----

TradesWorker::~TradesWorker() {
  stop();
  join();
}

void TradesWorker::follow(client::AgentConnection& agent) {
  client::DealsReader reader(agent);
  RecordPump pump(StreamKind::Trades, seq_);
  ServesCheck serves(target_);
  std::vector<std::vector<uint8_t>> raw;
  // The order matters: leaving out the first handle gives the wait set for a full pump.
  const HANDLE events[] = {reader.listener().event(), pump.doneEvent(), stopEvent()};
  while (!stopping()) {
    // While full, only the server's taking of the batch is waited for.
    const DWORD r = pump.full() ? WaitForMultipleObjects(2, events + 1, FALSE, kWaitMs)
                                : WaitForMultipleObjects(3, events, FALSE, kWaitMs);
    // With a full pump the wait starts at the second handle, so WAIT_OBJECT_0 then means the batch
    // was taken, not that records came. Only this thread changes the fill, so the answer is the
    // same as before the wait.
    if (r == WAIT_OBJECT_0 && !pump.full()) {
      raw.clear();
      // The loss is entered before the records read with it, as the missing ones are older.
      pump.lost(reader.stream().read(raw));
      for (const auto& record : raw) pump.add(tradeJson(client::parseAllTrade(record.data())));
    }
    pump.flush(sink_);
    serves();
  }
}

void TradesWorker::run() {
  joinAgent(target_, {.what = "the all-trades stream",
                      .session = [this](client::AgentConnection& agent) { follow(agent); }});
}

// ---- SecurityWorker ----

SecurityWorker::~SecurityWorker() {
  stop();
  join();
}

void SecurityWorker::follow(client::AgentConnection& agent) {
  ServesCheck serves(target_);
  if (key_.kind == StreamKind::Book) {
    client::QuotesReader reader(agent, key_.secCode, key_.classCode);
    while (!stopping()) {
      if (reader.wait(kWaitMs))
        sink_.latest(key_, std::make_shared<const std::string>(bookMessage(key_, ++seq_, reader.read())), this);
      serves();
    }
  } else {
    client::AuxInfoReader reader(agent, key_.secCode, key_.classCode);
    std::vector<client::AuxInfo> records;
    while (!stopping()) {
      records.clear();
      const uint32_t lost = reader.next(records, kWaitMs);
      // Skipped records use up numbers too: from 20, with 2 lost and 3 read, the one message sent
      // carries 25.
      seq_ += lost + records.size();
      // Each record holds every value: the newest stands for those before it.
      if (!records.empty())
        sink_.latest(key_, std::make_shared<const std::string>(paramsMessage(key_, seq_, records.back())), this);
      serves();
    }
  }
}

void SecurityWorker::run() {
  joinAgent(target_, {.what = key_.kindName(),
                      .session = [this](client::AgentConnection& agent) { follow(agent); },
                      .failed = [this](const client::ClientError& e) -> DWORD {
                        // Only the agent's own refusal is final: it is reported, and the 0 ends
                        // the worker. Other failures are tried again.
                        if (e.kind() != client::ClientError::Kind::ErrorReply) return kRetryMs;
                        sink_.refused(key_, e.what(), this);
                        return 0;
                      }});
}

// ---- RequestWorker ----

RequestWorker::~RequestWorker() {
  stop();
  // stop() sets an event, but this thread sleeps on the condition variable and needs its own
  // wake-up. Should the notice slip in just before the wait begins, the 250 ms limit ends it.
  ready_.notify_all();
  join();
}

// On false the callback has not been kept and will not be called, so the caller has to answer the
// client.
bool RequestWorker::submit(const Request& request, bool csv, AnswerFn answer) {
  {
    std::lock_guard lock(mutex_);
    if (jobs_.size() >= kMaxWaiting) return false;
    jobs_.push_back({request, csv, std::move(answer)});
  }
  ready_.notify_one();
  return true;
}

Answer RequestWorker::serve(const Job& job) {
  // A stopped agent's blocks may stay a while after its main has ended: nothing answers there.
  if (!client::agentServes(target_.name, target_.folder)) return failed("agent_down", "the agent does not serve");
  try {
    client::AgentConnection agent = client::AgentConnection::connect(target_.name, target_.folder);
    Answer a;
    switch (job.request.op) {
      case Op::Ping: {
        LARGE_INTEGER f, t0, t1;
        QueryPerformanceFrequency(&f);
        QueryPerformanceCounter(&t0);
        agent.ping();
        QueryPerformanceCounter(&t1);
        // Ticks times 1e6 over the frequency: 2,500 ticks at 10 MHz make 250 microseconds.
        a.result = {{"agent", "serving"}, {"round_trip_us", double(t1.QuadPart - t0.QuadPart) * 1e6 / double(f.QuadPart)}};
        return a;
      }
      case Op::Securities: {
        const auto list = client::fetchSecurities(agent);
        if (job.csv) a.csv = securitiesCsv(list);
        else a.result = {{"securities", securitiesJson(list)}};
        return a;
      }
      case Op::Accounts: {
        const auto list = client::fetchAccounts(agent);
        if (job.csv) a.csv = accountsCsv(list);
        else a.result = {{"accounts", accountsJson(list)}};
        return a;
      }
      case Op::History: {
        const auto list = client::fetchHistory(agent);
        if (job.csv) a.csv = historyCsv(list);
        else a.result = {{"history", historyJson(list)}};
        return a;
      }
      default:
        return failed("bad_message", "not a request of the agent's command channel");
    }
  } catch (const client::ClientError& e) {
    return fromClientError(e);
  } catch (const std::exception& e) {
    // Every request is answered, whatever failed.
    return failed("agent_failure", std::string("the gateway failed: ") + printable(e.what()));
  }
}

void RequestWorker::run() {
  while (!stopping()) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      ready_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [this] { return !jobs_.empty() || stopping(); });
      if (jobs_.empty()) continue;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Called without the lock, so a slow agent does not hold up submit().
    job.answer(serve(job));
  }
  // Whatever still waits is answered, never dropped.
  std::lock_guard lock(mutex_);
  // The lock is held here, so an answer callback must not call submit() on this worker.
  for (Job& job : jobs_) job.answer(failed("gateway_stopping", "the gateway is stopping"));
  jobs_.clear();
}

// ---- TradingWorker ----

TradingWorker::TradingWorker(AgentTarget target, Sink& sink, bool trading)
    : target_(std::move(target)), sink_(sink), trading_(trading), jobEvent_(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {}

TradingWorker::~TradingWorker() {
  stop();
  join();
  CloseHandle(jobEvent_);
}

bool TradingWorker::submit(const Request& request, AnswerFn answer) {
  {
    std::lock_guard lock(mutex_);
    if (jobs_.size() >= kMaxWaiting) return false;
    jobs_.push_back({request, std::move(answer)});
  }
  // The event is auto-reset: it stays set until a wait takes it, so a job queued between two waits
  // is noticed. Several jobs may share one signal, which is why session() empties the queue each
  // time.
  SetEvent(jobEvent_);
  return true;
}

void TradingWorker::answerAll(const std::string& code, const std::string& message) {
  std::deque<Job> jobs;
  {
    std::lock_guard lock(mutex_);
    // The jobs are taken out under the lock and answered after it is released, so a callback may
    // submit again.
    jobs.swap(jobs_);
  }
  for (Job& job : jobs) job.answer(failed(code, message));
}

void TradingWorker::serve(client::TraderSession& session, const Job& job) {
  const Request& r = job.request;
  client::TraderReply reply;
  switch (r.op) {
    case Op::Order: reply = session.newOrder(r.order); break;
    case Op::StopOrder: reply = session.newStopOrder(r.stopOrder); break;
    case Op::Kill: reply = session.killOrder(r.secCode, r.classCode, r.number); break;
    case Op::KillStop: reply = session.killStopOrder(r.secCode, r.classCode, r.number); break;
    default: job.answer(failed("bad_message", "not a trading request")); return;
  }
  Answer a;
  // A refusal by the terminal is a result with its own status, not a failed answer, and the
  // session goes on.
  if (reply.refused()) {
    a.result = {{"status", "refused"}, {"text", utf8(reply.text)}};
  } else if (reply.status == client::kStatusTransId ||
             (reply.status == client::kStatusOk && (r.op == Op::Kill || r.op == Op::KillStop))) {
    // An order's id, or a kill's: the exchange's answer to either comes under it.
    a.result = {{"status", "accepted"}, {"trans_id", reply.transId}};
  } else if (reply.status == client::kStatusOk) {
    a.result = {{"status", "accepted"}};
  } else {
    char text[64];
    // The cast to unsigned keeps the bit pattern of a negative status: -1 prints as 0xffffffff.
    std::snprintf(text, sizeof text, "the trading input answered 0x%08lx", static_cast<unsigned long>(uint32_t(reply.status)));
    a = failed("agent_failure", text);
  }
  job.answer(std::move(a));
}

void TradingWorker::session(client::AgentConnection& agent) {
  client::TraderSession session(agent);
  // Reached only after the join and the ready signal, so an earlier refusal no longer applies.
  refusal_.clear();
  RecordPump pump(StreamKind::Trading, seq_);
  ServesCheck serves(target_);
  std::vector<std::vector<uint8_t>> raw;
  const HANDLE events[] = {session.listener().event(), jobEvent_, pump.doneEvent(), stopEvent()};
  while (!stopping()) {
    // The result matters only for the stream. The queue and the pump are looked at on every turn,
    // whichever event ended the wait, so orders are served even while the pump is full.
    const DWORD r = WaitForMultipleObjects(4, events, FALSE, kWaitMs);
    if (r == WAIT_OBJECT_0 && !pump.full()) {
      raw.clear();
      pump.lost(session.stream().read(raw));
      for (const auto& record : raw) pump.add(tradingEventJson(client::parseTraderRecord(record.data())));
    }
    // One request at a time, as the trading input takes them; the events between them
    // are read on the next turn.
    for (;;) {
      Job job;
      {
        std::lock_guard lock(mutex_);
        if (jobs_.empty()) break;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      try {
        serve(session, job);
      } catch (const client::ClientError& e) {
        // This job has already left the queue, so answerAll() would not reach it and it must be
        // answered before the rethrow. It is not queued again: an order without a reply is not
        // sent twice.
        job.answer(fromClientError(e));
        throw;  // a trading input that did not answer is not used again
      } catch (const std::exception& e) {
        job.answer(failed("agent_failure", std::string("the gateway failed: ") + printable(e.what())));
        throw;
      }
    }
    pump.flush(sink_);
    serves();
  }
}

void TradingWorker::run() {
  joinAgent(target_, {.what = "the trading stream",
                      .session = [this](client::AgentConnection& agent) { session(agent); },
                      .failed = [this](const client::ClientError& e) -> DWORD {
                        // The refusal is remembered until a join succeeds. A time-out that follows
                        // one is therefore still told as refused trading, and the next attempt
                        // comes after ten seconds instead of one.
                        if (e.kind() == client::ClientError::Kind::ErrorReply) refusal_ = utf8(e.what());
                        answerAll(clientErrorCode(e),
                                  refusal_.empty() ? utf8(e.what()) : "the agent refused trading: " + refusal_);
                        // A refused join is asked again, less often: each one that succeeds makes an input.
                        return refusal_.empty() ? kRetryMs : 10 * kRetryMs;
                      },
                      .unserved = [this] { answerAll("agent_down", "the agent does not serve"); },
                      .faulted = [this] { answerAll("agent_failure", "the gateway's trading failed"); }});
  // Also reached without any session, so requests still queued at the stop get their answer.
  answerAll("gateway_stopping", "the gateway is stopping");
}

}  // namespace tovask::gateway
