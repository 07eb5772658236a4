// Fuzzer of the stream joins (all trades, trading, order books, parameters): listener
// names that are the agent's own objects, bare and under the Local\, Session\N\ and
// Global\ prefixes and in another case; missing objects; an event named as the mutex and
// the reverse; a mutex nobody holds, released or abandoned; very long names; control
// bytes. Oracle: a join that can never work is refused with an error reply naming the
// listener's trouble, never StatusOk; a join of a held mutex and an event of the
// front-end's own is accepted (or refused for the trading inputs' bound); the agent
// serving to the end and stopping in order.
#include <algorithm>
#include <deque>
#include <thread>

#include "client/trader.h"
#include "tests/fuzz/fuzz_agent.h"

namespace tovask::fuzz {
namespace {

using client::kStatusError;
using client::kStatusOk;
using client::ListenerObjects;
using client::Request;

const std::vector<std::string> kRefusals = {
    "Ошибка открытия event слушателя: ", "Ошибка открытия mutex слушателя: ", "Объект слушателя принадлежит агенту: ",
    "Ошибка проверки объекта слушателя: ", "Mutex слушателя не удерживается: "};
const std::string kInputsFull = "превышено число торговых входов: не более 32";

const std::string kBufferTooSmall = "недостаточный размер буфера";

// Command blocks: too small for a trading join's reply of 208 bytes, just large enough,
// and large enough for the longest names.
const std::vector<int> kCommandBuffers = {150, 212, 2048};

std::string otherCase(std::string name) {
  bool changed = false;
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') {
      c = char(c - 'a' + 'A');
      changed = true;
    } else if (c >= 'A' && c <= 'Z' && !changed) {
      c = char(c - 'A' + 'a');
      changed = true;
    }
  }
  return name;
}

class JoinsFuzzer {
 public:
  JoinsFuzzer(uint64_t seed, Figures& figures) : rng_(seed), figures_(figures) {}

  void run(const Budget& budget) {
    commandBuffer_ = uint32_t(rng_.pick(kCommandBuffers));
    agent_ = startAgent({{"CommandBuffer", sim::Value(int(commandBuffer_))},
                         {"DealsQueueDepth", sim::Value(16)},
                         {"AuxInfoQueueDepth", sim::Value(8)},
                         {"TraderQueueDepth", sim::Value(4)},
                         {"TraderBuffer", sim::Value(256)},
                         {"SecListBuffer", sim::Value(256)}});
    connection_ = std::make_unique<client::AgentConnection>(agent_->connect());
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    prefixes_ = {"", "Local\\", "Session\\" + std::to_string(session) + "\\", "Global\\"};
    collectAgentObjects();
    makeAbandoned();
    while (budget.more(figures_.requests)) one();
    // Still serving: a good join accepted.
    keepers_.clear();
    ListenerObjects last;
    client::Reply reply = join(Request::Deals, last.mutexName(), last.eventName());
    FUZZ_CHECK(reply.ok(), "a good join after the run answered " + hex(reply.status));
    held_.clear();
    connection_.reset();
    stopAgent(*agent_);
  }

 private:
  client::Reply join(Request kind, const std::string& mutex, const std::string& event) {
    if (kind == Request::Quotes || kind == Request::AuxInfo)
      return connection_->request(int32_t(kind), {mutex, event, "SBER", "TQBR"}, kHangMs, true);
    return connection_->request(int32_t(kind), {mutex, event}, kHangMs, true);
  }

  // The names of the agent's objects that a front-end can learn: the command channel's,
  // and those of each stream's join and a trading input's, kept alive by held listeners.
  void collectAgentObjects() {
    const client::Rendezvous& r = connection_->rendezvous();
    const std::string rendezvous = client::rendezvousName(agent_->name(), agent_->folder());
    own_ = {r.commandMutex, r.commandMapping, r.requestEvent, r.replyEvent, rendezvous,
            rendezvous.substr(0, rendezvous.size() - 4)};
    for (Request kind : {Request::Deals, Request::Quotes, Request::AuxInfo, Request::Trader}) {
      if (kind == Request::Trader && commandBuffer_ < 208) continue;  // its reply cannot fit
      keepers_.emplace_back();
      client::Reply reply = join(kind, keepers_.back().mutexName(), keepers_.back().eventName());
      FUZZ_CHECK(reply.ok(), "a keeper's join answered " + hex(reply.status));
      client::Reader fields = reply.fields();
      own_.push_back(fields.string());
      own_.push_back(fields.string());
      if (kind == Request::Trader) {
        fields.int32();
        for (int i = 0; i < 3; ++i) own_.push_back(fields.string());
      }
    }
  }

  // Mutexes whose owner thread ended without releasing them.
  void makeAbandoned() {
    for (int i = 0; i < 8; ++i) {
      const std::string name = client::makeName();
      std::thread([name] { CreateMutexA(nullptr, TRUE, name.c_str()); }).join();  // the handle stays open
      abandoned_.push_back(name);
    }
  }

  enum class Source { Good, Own, Missing, OtherKind, Released, Abandoned, Long, Control };

  // A name for the listener's mutex (`forMutex`) or event; *good when it is the
  // front-end's own object of the right kind and alive.
  std::string name(bool forMutex, Source& source, ListenerObjects& mine) {
    const uint32_t pick = rng_.below(100);
    source = pick < 35   ? Source::Good
             : pick < 60 ? Source::Own
             : pick < 68 ? Source::Missing
             : pick < 78 ? Source::OtherKind
             : pick < 86 ? (forMutex ? Source::Released : Source::Missing)
             : pick < 90 ? (forMutex ? Source::Abandoned : Source::OtherKind)
             : pick < 95 ? Source::Long
                         : Source::Control;
    switch (source) {
      case Source::Good: return forMutex ? mine.mutexName() : mine.eventName();
      case Source::Own: {
        const std::string& base = !transferNames_.empty() && rng_.chance(10)
                                      ? transferNames_[rng_.below(uint32_t(transferNames_.size()))]
                                      : rng_.pick(own_);
        std::string n = rng_.pick(prefixes_) + base;
        return rng_.chance(20) ? otherCase(n) : n;
      }
      case Source::Missing: return rng_.pick(prefixes_) + client::makeName();
      case Source::OtherKind: {
        // The other kind of the front-end's own listener, or of the agent's objects.
        if (rng_.chance(70)) return forMutex ? mine.eventName() : mine.mutexName();
        return rng_.pick(own_);
      }
      case Source::Released: {
        released_.emplace_back();
        released_.back().releaseMutex();
        if (released_.size() > 16) released_.pop_front();
        return released_.back().mutexName();
      }
      case Source::Abandoned: return rng_.pick(abandoned_);
      case Source::Long: {
        const size_t n = 260 + rng_.below(600);
        std::string base = forMutex ? mine.mutexName() : mine.eventName();
        std::string longName = base + std::string(n, char('a' + rng_.below(26)));
        return rng_.chance(50) ? longName : std::string(n, '\\');
      }
      case Source::Control: {
        std::string n = forMutex ? mine.mutexName() : mine.eventName();
        n.insert(n.begin() + rng_.below(uint32_t(n.size() + 1)), char(1 + rng_.below(31)));
        return n;
      }
    }
    return {};
  }

  static const char* sourceName(Source s) {
    switch (s) {
      case Source::Good: return "good";
      case Source::Own: return "agent's";
      case Source::Missing: return "missing";
      case Source::OtherKind: return "other kind";
      case Source::Released: return "released";
      case Source::Abandoned: return "abandoned";
      case Source::Long: return "long";
      case Source::Control: return "control bytes";
    }
    return "?";
  }

  // Trading inputs made by good joins: a few at a time, under the agent's bound of 32
  // (an input given up is deleted two housekeeping ticks later).
  bool mayMakeInput() {
    const ULONGLONG now = GetTickCount64();
    while (!inputs_.empty() && now - inputs_.front() > 12000) inputs_.pop_front();
    return inputs_.size() < 8;
  }

  // A list transfer's objects are the agent's too while it lives: one is opened now and
  // then and never asked for, and its names join the agent's for as long as the run.
  void openTransfer() {
    client::Reply reply = connection_->request(int32_t(Request::Securities), {}, kHangMs, true);
    if (!reply.ok()) return;  // its reply may not fit this block, or 16 transfers are out
    client::Reader fields = reply.fields();
    for (int i = 0; i < 3; ++i) transferNames_.push_back(fields.string());
    while (transferNames_.size() > 12) transferNames_.pop_front();
  }

  void one() {
    if (figures_.requests >= nextTransferAt_) {
      openTransfer();
      nextTransferAt_ = figures_.requests + 1000;
    }
    static const Request kinds[] = {Request::Deals, Request::Trader, Request::Quotes, Request::AuxInfo};
    const Request kind = kinds[rng_.below(4)];
    ListenerObjects mine;
    Source mutexSource, eventSource;
    std::string mutex = name(true, mutexSource, mine);
    std::string event = name(false, eventSource, mine);
    bool good = mutexSource == Source::Good && eventSource == Source::Good;
    if (good && kind == Request::Trader && !mayMakeInput()) {
      event = rng_.pick(own_);  // not another input now: the event is the agent's instead
      eventSource = Source::Own;
      good = false;
    }
    const std::string what = std::string(sourceName(mutexSource)) + " mutex, " + sourceName(eventSource) + " event";
    client::Reply reply;
    try {
      reply = join(kind, mutex, event);
    } catch (const client::ClientError& e) {
      if (e.kind() != client::ClientError::Kind::TooLarge) throw;
      return;  // names too long for this command block: another join is drawn
    }
    if (good && kind == Request::Trader && commandBuffer_ < 208) {
      FUZZ_CHECK(reply.status == kStatusError && reply.fields().string() == kBufferTooSmall,
                 "a trading join whose reply cannot fit answered " + hex(reply.status));
      figures_.count("StatusError reply too large");
      return;
    }
    if (good) {
      if (kind == Request::Trader) inputs_.push_back(GetTickCount64());
      if (!reply.ok() && kind == Request::Trader && reply.fields().string() == kInputsFull) {
        figures_.count("StatusError inputs full");
        return;
      }
      FUZZ_CHECK(reply.ok(), "a good join answered " + hex(reply.status) +
                                 (reply.status == kStatusError ? " " + reply.fields().string() : std::string()));
      held_.push_back(std::move(mine));
      if (held_.size() > 8) held_.pop_front();  // gives the oldest up
      figures_.count("StatusOk good");
      return;
    }
    FUZZ_CHECK(reply.status == kStatusError, "an impossible join (" + what + ") answered " + hex(reply.status));
    const std::string text = reply.fields().string();
    FUZZ_CHECK(std::any_of(kRefusals.begin(), kRefusals.end(), [&](const std::string& p) { return startsWith(text, p); }),
               "an impossible join (" + what + ") answered \"" + text + "\"");
    figures_.count(std::string("StatusError ") + (mutexSource != Source::Good ? sourceName(mutexSource)
                                                                               : sourceName(eventSource)));
  }

  Rng rng_;
  Figures& figures_;
  uint32_t commandBuffer_ = 0;
  std::unique_ptr<e2e::HostedAgent> agent_;
  std::unique_ptr<client::AgentConnection> connection_;
  std::vector<std::string> prefixes_, own_, abandoned_;
  std::deque<ListenerObjects> keepers_, held_, released_;
  std::deque<ULONGLONG> inputs_;
  std::deque<std::string> transferNames_;
  uint64_t nextTransferAt_ = 0;
};

}  // namespace
}  // namespace tovask::fuzz

int main(int argc, char** argv) {
  return tovask::fuzz::fuzzMain(argc, argv, "joins_fuzz",
                                [](uint64_t seed, const tovask::fuzz::Budget& budget, tovask::fuzz::Figures& figures) {
                                  tovask::fuzz::JoinsFuzzer(seed, figures).run(budget);
                                });
}
