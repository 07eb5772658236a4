// The gateway's side of the agent: threads that join the agent's streams and serve
// requests through the client library, each with its own connection, and hand what
// they get to the server through a Sink.
//
// Each stream the agent serves is joined once, however many clients follow it: the
// all-trades tape and the trading events from the start (they are the agent's, not a
// security's), a book or a security's parameters while some client follows it. Every
// record, snapshot or parameters record is numbered by its stream (seq 1, 2, ... from
// the gateway's start); records the gateway could not read in time (the agent's ring
// lapped them) are handed on as a gap, so that the numbers still count every record.
//
// When the agent stops, each thread notices within a second, tells the Sink, and joins
// again when the agent serves again.
#pragma once

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/tovask_client.h"
#include "gateway/protocol.h"

namespace tovask::gateway {

using Text = std::shared_ptr<const std::string>;

struct AgentTarget {
  std::string name;    // AgentName, Windows-1251
  std::string folder;  // the terminal's working folder, Windows-1251
};

// Record `seq` of a record stream, or (record null) the records seq..gapTo that the
// gateway could not read before the agent's ring lapped them.
struct RecordItem {
  uint64_t seq = 0;
  Text record;
  uint64_t gapTo = 0;
};

// What the threads hand over; called on their threads.
class Sink {
 public:
  virtual ~Sink() = default;
  // Records of a record stream (trades, trading) in the order of their numbers, and
  // gaps among them. `done` must be called once the batch has been taken: a stream hands
  // over one batch at a time, and reads on meanwhile into the next.
  virtual void records(StreamKind kind, std::vector<RecordItem> items, std::function<void()> done) = 0;
  // The newest book snapshot or parameters record of a stream, a whole message, from the
  // thread `from` (a stream may have had a thread before, which is still ending).
  virtual void latest(const StreamKey& key, Text message, const void* from) = 0;
  // The agent refused to serve the stream (its text, Windows-1251); the stream's thread ends.
  virtual void refused(const StreamKey& key, const std::string& text, const void* from) = 0;
  // The agent began or stopped serving; `version` is the terminal's, packed.
  virtual void agentState(bool serving, uint32_t version) = 0;
};

// A thread of the gateway's that ends when told to. Stopping is quick: its waits are
// at most a quarter of a second.
class Worker {
 public:
  virtual ~Worker();
  void start();
  // Asks the thread to end; join() waits for it.
  void stop();
  void join();
  bool finished() const { return finished_; }

 protected:
  virtual void run() = 0;
  bool stopping() const { return stop_; }
  // Waits up to `ms`, or less when stop() is called. False when stopping.
  bool pause(DWORD ms);
  HANDLE stopEvent() const { return stopEvent_; }

  // How a thread that follows the agent joins it, again after each end, until stopping.
  // `what` and `session` must be given, the rest may be left empty.
  struct Joining {
    const char* what;  // the stream, in the gateway's messages
    // Serves the new connection until it fails (throws) or the thread is stopping.
    std::function<void(client::AgentConnection&)> session;
    // The agent's error that ended the join or the session: the wait before the next
    // join, or 0 to end the thread. Empty: a second, every time.
    std::function<DWORD(const client::ClientError&)> failed{};
    // Before the wait for an agent that does not serve, and after a fault of the
    // gateway's own (told on stderr), which are both waited out for a second.
    std::function<void()> unserved{};
    std::function<void()> faulted{};
  };
  void joinAgent(const AgentTarget& target, const Joining& joining);

  Worker();

 private:
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> finished_{false};
  HANDLE stopEvent_;
};

// Reads the agent's state: whether it serves and its terminal's version.
class AgentMonitor : public Worker {
 public:
  AgentMonitor(AgentTarget target, Sink& sink) : target_(std::move(target)), sink_(sink) {}
  ~AgentMonitor() override;

 protected:
  void run() override;

 private:
  AgentTarget target_;
  Sink& sink_;
};

// The all-trades tape.
class TradesWorker : public Worker {
 public:
  TradesWorker(AgentTarget target, Sink& sink) : target_(std::move(target)), sink_(sink) {}
  ~TradesWorker() override;

 protected:
  void run() override;

 private:
  void follow(client::AgentConnection& agent);
  AgentTarget target_;
  Sink& sink_;
  uint64_t seq_ = 0;  // the last record's number
};

// A book or a security's parameters, while some client follows it.
class SecurityWorker : public Worker {
 public:
  // Its numbers go on from `seq`, the last of the stream's thread before, if any.
  SecurityWorker(AgentTarget target, StreamKey key, Sink& sink, uint64_t seq = 0)
      : target_(std::move(target)), key_(std::move(key)), sink_(sink), seq_(seq) {}
  ~SecurityWorker() override;
  uint64_t seq() const { return seq_; }

 protected:
  void run() override;

 private:
  void follow(client::AgentConnection& agent);
  AgentTarget target_;
  StreamKey key_;
  Sink& sink_;
  std::atomic<uint64_t> seq_;
};

// The answer to a request: JSON fields, or an error (code and text).
struct Answer {
  bool ok = true;
  Json result = Json::object();
  std::string code, message;
  // For HTTP downloads: the list as CSV.
  std::string csv;
};
using AnswerFn = std::function<void(Answer)>;

// Requests of lists, ping and info, one at a time, through the command channel; and the
// trading requests and the trading events through a trading input of the gateway's own.
class RequestWorker : public Worker {
 public:
  static constexpr size_t kMaxWaiting = 64;
  RequestWorker(AgentTarget target) : target_(std::move(target)) {}
  ~RequestWorker() override;
  // False when kMaxWaiting requests wait already. `csv` asks for a list as CSV.
  bool submit(const Request& request, bool csv, AnswerFn answer);

 protected:
  void run() override;

 private:
  struct Job {
    Request request;
    bool csv;
    AnswerFn answer;
  };
  Answer serve(const Job& job);
  AgentTarget target_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;
};

class TradingWorker : public Worker {
 public:
  static constexpr size_t kMaxWaiting = 64;
  TradingWorker(AgentTarget target, Sink& sink, bool trading);
  ~TradingWorker() override;
  // False when kMaxWaiting requests wait already.
  bool submit(const Request& request, AnswerFn answer);

 protected:
  void run() override;

 private:
  struct Job {
    Request request;
    AnswerFn answer;
  };
  void session(client::AgentConnection& agent);
  void serve(client::TraderSession& session, const Job& job);
  void answerAll(const std::string& code, const std::string& message);
  AgentTarget target_;
  Sink& sink_;
  bool trading_;
  HANDLE jobEvent_;
  std::mutex mutex_;
  std::deque<Job> jobs_;
  uint64_t seq_ = 0;
  std::string refusal_;  // the agent's refusal of the last join, for the requests meanwhile
};

// The agent's texts (Windows-1251) in a JSON answer.
std::string clientErrorCode(const client::ClientError& e);

}  // namespace tovask::gateway
