// Fuzzer of the command channel: every request kind with random and mutated parameters,
// lengths that run past the block, negative lengths, unknown codes. Oracle: the reply
// each request must get (its status, and the text of an error reply), nothing written
// past the command block, every list transfer it opens ending, and the agent serving
// to the end and stopping in order.
#include <map>
#include <tuple>

#include <algorithm>

#include "client/lists.h"
#include "tests/fuzz/fuzz_agent.h"

namespace tovask::fuzz {
namespace {

using client::kStatusError;
using client::kStatusOk;

constexpr int32_t kQuotes = 0x10, kDeals = 0x20, kSubscribe = 0x21, kUnsubscribe = 0x22, kAuxInfo = 0x30,
                  kTrader = 0x80, kAccounts = 0x101, kSecurities = 0x102, kHistory = 0x103, kExit = 0x8003;
const int32_t kKnown[] = {0, kQuotes, kDeals, kSubscribe, kUnsubscribe, kAuxInfo, kTrader,
                          kAccounts, kSecurities, kHistory, kExit};

const std::string kUnknownRequest = "Неизвестный запрос";
const std::string kMalformed = "Неверный формат запроса";
const std::string kEventError = "Ошибка открытия event слушателя: ";
const std::string kNoSubscription = "Нет подписки";
const std::string kTooManySubscriptions = "слишком много подписок на сделки: не более 4096";
const std::string kTransfersFull = "превышено число передач списков: не более 16";

// Which block sizes a seed runs with: below a list's reply of 124 bytes and a trading
// join's of 208, and above; none a whole page.
const std::vector<int> kCommandBuffers = {60, 100, 150, 212, 333, 1000, 1501, 4000};
const std::string kBufferTooSmall = "недостаточный размер буфера";

bool isKnown(int32_t code) {
  for (int32_t k : kKnown)
    if (k == code) return true;
  return false;
}

int parameterCount(int32_t code) {
  switch (code) {
    case kQuotes:
    case kAuxInfo: return 4;
    case kDeals:
    case kTrader: return 2;
    case kSubscribe:
    case kUnsubscribe: return 3;
    default: return 0;
  }
}

class CommandFuzzer {
 public:
  CommandFuzzer(uint64_t seed, Figures& figures) : rng_(seed), figures_(figures) {}

  void run(const Budget& budget) {
    const int commandBuffer = rng_.pick(kCommandBuffers);
    agent_ = startAgent({{"CommandBuffer", sim::Value(commandBuffer)},
                         {"DealsQueueDepth", sim::Value(64)},
                         {"AuxInfoQueueDepth", sim::Value(16)},
                         {"TraderQueueDepth", sim::Value(4)},
                         {"TraderBuffer", sim::Value(512)},
                         {"SecListBuffer", sim::Value(1000)},
                         {"AccListBuffer", sim::Value(1000)},
                         {"HistoryBuffer", sim::Value(1000)}});
    command_ = std::make_unique<RawCommand>(agent_->connect().rendezvous());
    while (budget.more(figures_.requests)) one();
    // Still serving after all of it.
    ReplyView last = viewReply(command_->exchange(unknown()));
    FUZZ_CHECK(last.status == kStatusError && last.text == kUnknownRequest, "the agent no longer serves");
    command_.reset();
    // Every list channel made is deleted: those refused for their reply, and the others
    // at their transfer's end.
    waitForTransfersGone(*agent_);
    stopAgent(*agent_);
  }

 private:
  void one() {
    const uint32_t kind = rng_.below(100);
    if (kind < 5)
      empty();
    else if (kind < 15)
      expectError(unknown(), kUnknownRequest, "unknown");
    else if (kind < 30)
      malformed();
    else if (kind < 55 || kind >= 90)
      join();
    else if (kind < 80)
      subscription(rng_.chance(55) ? kSubscribe : kUnsubscribe);
    else if (kind < 83)
      list();
    else
      rewrittenJoin();
  }

  // A join of objects that do not exist, rewritten while the agent reads it (the code
  // stays): whatever the agent reads, it answers, and the names open nothing.
  void rewrittenJoin() {
    static const int32_t kinds[] = {kQuotes, kDeals, kAuxInfo, kTrader};
    const int32_t code = kinds[rng_.below(4)];
    Bytes request;
    request.int32(code);
    for (int i = parameterCount(code); i > 0; --i)
      request.string(command_->size() >= 120 ? "fuzz-" + std::to_string(rng_.next() % 1000000) : std::string());
    const uint64_t scribble = rng_.next() | 1;
    // The rewriting goes on over the reply's text until the front-end sees the reply:
    // the status alone is the agent's.
    const std::vector<uint8_t> block = command_->exchange(request.bytes(), scribble, uint32_t(request.size()) + 8);
    const int32_t status = load<int32_t>(block.data());
    FUZZ_CHECK(status == kStatusError, "a rewritten join of objects that do not exist answered " + hex(status));
    figures_.count("StatusError rewritten");
  }

  // Bytes that stand in the block after a request, which the agent must not read.
  void tail(Bytes& request) {
    const uint32_t room = command_->size() - uint32_t(request.size());
    if (room && rng_.chance(50)) request.raw(rng_.bytes(rng_.below(std::min<uint32_t>(room, 64) + 1)));
  }

  std::vector<uint8_t> unknown() {
    int32_t code;
    do {
      code = rng_.chance(50) ? int32_t(rng_.below(0x200)) : int32_t(rng_.next());
    } while (isKnown(code));
    Bytes request;
    request.int32(code);
    for (uint32_t i = rng_.below(4); i > 0 && command_->size() - request.size() >= 4 + 20; --i)
      request.string(rng_.text(20));
    tail(request);
    return request.bytes();
  }

  void empty() {
    Bytes request;
    request.int32(0);
    tail(request);
    const std::vector<uint8_t> before(command_->block(), command_->block() + command_->size());
    std::vector<uint8_t> written = before;
    std::copy(request.bytes().begin(), request.bytes().end(), written.begin());
    const std::vector<uint8_t> after = command_->exchange(request.bytes());
    FUZZ_CHECK(after == written, "an Empty request's block was changed");
    figures_.count("Empty");
  }

  void expectError(const std::vector<uint8_t>& request, const std::string& text, const char* what) {
    ReplyView reply = viewReply(command_->exchange(request));
    FUZZ_CHECK(reply.status == kStatusError, std::string(what) + " answered " + reply.name);
    FUZZ_CHECK(reply.text == text, std::string(what) + " answered \"" + reply.text + "\"");
    figures_.count(std::string("StatusError ") + what);
  }

  // A parameter's text as a front-end might send it: short, long up to the room left,
  // or given by a negative length (the empty text).
  void parameter(Bytes& request, uint32_t roomAfter) {
    const uint32_t room = command_->size() - uint32_t(request.size());
    const uint32_t most = room >= 4 + roomAfter ? room - 4 - roomAfter : 0;
    const uint32_t kind = rng_.below(100);
    if (kind < 8) {
      request.int32(-int32_t(rng_.below(1000)) - 1);
    } else if (kind < 15 && most > 0) {
      request.string(rng_.bytes(most - rng_.below(std::min<uint32_t>(most, 8))));
    } else {
      request.string(rng_.text(std::min<uint32_t>(most, 40)));
    }
  }

  // A join with listener names that open nothing: refused by the event's name.
  void join() {
    static const int32_t kinds[] = {kQuotes, kDeals, kAuxInfo, kTrader};
    const int32_t code = kinds[rng_.below(4)];
    const int count = parameterCount(code);
    Bytes request;
    request.int32(code);
    for (int i = 0; i < count; ++i) {
      const std::string name = "fuzz-" + std::to_string(rng_.next());  // a plausible name of nothing
      const uint32_t roomAfter = uint32_t(count - i - 1) * 4;
      if (i < 2 && rng_.chance(60) && command_->size() - request.size() >= 4 + name.size() + roomAfter)
        request.string(name);
      else
        parameter(request, uint32_t(count - i - 1) * 4);
    }
    tail(request);
    ReplyView reply = viewReply(command_->exchange(request.bytes()));
    FUZZ_CHECK(reply.status == kStatusError, "a join of objects that do not exist answered " + reply.name);
    FUZZ_CHECK(startsWith(reply.text, kEventError), "a join of objects that do not exist answered \"" + reply.text + "\"");
    figures_.count("StatusError join");
  }

  // A request whose parameters run past the block's end.
  void malformed() {
    static const int32_t kinds[] = {kQuotes, kDeals, kSubscribe, kUnsubscribe, kAuxInfo, kTrader};
    const int32_t code = kinds[rng_.below(6)];
    const int count = parameterCount(code);
    const int bad = int(rng_.below(uint32_t(count)));
    Bytes request;
    request.int32(code);
    for (int i = 0; i < bad; ++i) parameter(request, uint32_t(count - i) * 4);
    const uint32_t room = command_->size() - uint32_t(request.size());
    if (room < 4) {
      // Not even the length fits.
    } else {
      const uint32_t past = room - 4 + 1;  // one byte more than the block holds
      const uint32_t kind = rng_.below(3);
      request.int32(kind == 0 ? int32_t(past) : kind == 1 ? int32_t(past + rng_.below(100000)) : 0x7FFFFFFF);
      request.raw(rng_.bytes(command_->size() - uint32_t(request.size())));
    }
    if (room >= 4 && rng_.chance(20)) {
      // Or: the parameters stop a few bytes before the end, leaving no room for a length.
      Bytes shorter;
      shorter.int32(code);
      const uint32_t gap = rng_.below(4);
      if (command_->size() - 4 >= 4 + gap) {
        shorter.string(rng_.bytes(command_->size() - 4 - 4 - gap));
        shorter.raw(rng_.bytes(gap));
        if (count > 1) {
          expectError(shorter.bytes(), kMalformed, "malformed");
          return;
        }
      }
    }
    expectError(request.bytes(), kMalformed, "malformed");
  }

  // Subscriptions by a few ids of a few securities: the agent's answers follow from
  // the ones before.
  void subscription(int32_t code) {
    static const std::vector<std::string> secs = {"SBER", "GAZP", "LKOH", "Сбер", ""};
    static const std::vector<std::string> classes = {"TQBR", "SPBFUT", "tqbr"};
    static const std::vector<std::string> ids = {"desk", "a", "b", "fuzz-id-1", "Ид"};
    const std::string& sec = rng_.pick(secs);
    const std::string& cls = rng_.pick(classes);
    const std::string& id = rng_.pick(ids);
    Bytes request;
    request.int32(code).string(sec).string(cls).string(id);
    tail(request);
    auto key = std::make_tuple(sec, cls, id);
    if (code == kSubscribe) {
      if (total_ >= 4096) {
        expectError(request.bytes(), kTooManySubscriptions, "subscribe");
        return;
      }
      ReplyView reply = viewReply(command_->exchange(request.bytes()));
      FUZZ_CHECK(reply.status == kStatusOk, "Subscribe answered " + reply.name + " " + reply.text);
      ++subscriptions_[key];
      ++total_;
      figures_.count("StatusOk subscribe");
      return;
    }
    auto found = subscriptions_.find(key);
    if (found == subscriptions_.end() || found->second == 0) {
      expectError(request.bytes(), kNoSubscription, "unsubscribe");
      return;
    }
    ReplyView reply = viewReply(command_->exchange(request.bytes()));
    FUZZ_CHECK(reply.status == kStatusOk, "Unsubscribe of a subscription answered " + reply.name + " " + reply.text);
    --found->second;
    --total_;
    figures_.count("StatusOk unsubscribe");
  }

  // A list request: its transfer is taken to its end (the tables are empty).
  void list() {
    static const int32_t kinds[] = {kAccounts, kSecurities, kHistory};
    Bytes request;
    request.int32(kinds[rng_.below(3)]);
    tail(request);
    const std::vector<uint8_t> block = command_->exchange(request.bytes());
    ReplyView reply = viewReply(block);
    if (command_->size() < 124) {
      // The reply does not fit: refused, and the channel made for it is deleted again.
      FUZZ_CHECK(reply.status == kStatusError && reply.text == kBufferTooSmall,
                 "a list whose reply cannot fit answered " + reply.name + " " + reply.text);
      figures_.count("StatusError list reply too large");
      return;
    }
    if (reply.status == kStatusError && reply.text == kTransfersFull) {
      figures_.count("StatusError lists full");
      return;
    }
    FUZZ_CHECK(reply.status == kStatusOk, "a list request answered " + reply.name + " " + reply.text);
    client::Reply parsed;
    parsed.status = reply.status;
    parsed.bytes = block;
    client::Reader fields = parsed.fields();
    client::TransferNames names;
    names.block = fields.string();
    names.requestEvent = fields.string();
    names.replyEvent = fields.string();
    client::MappedBlock transfer(names.block);
    client::Handle ask = client::openNamedEvent(names.requestEvent);
    client::Handle told = client::openNamedEvent(names.replyEvent);
    FUZZ_CHECK(WaitForSingleObject(told.get(), kHangMs) == WAIT_OBJECT_0, "no first message of a list");
    FUZZ_CHECK(load<int32_t>(transfer.data()) == 0, "an empty table's row count is not 0");
    SetEvent(ask.get());
    FUZZ_CHECK(WaitForSingleObject(told.get(), kHangMs) == WAIT_OBJECT_0, "no last message of a list");
    FUZZ_CHECK(load<int32_t>(transfer.data()) == 0, "an empty table's last message is not 0");
    figures_.count("StatusOk list");
  }

  Rng rng_;
  Figures& figures_;
  std::unique_ptr<e2e::HostedAgent> agent_;
  std::unique_ptr<RawCommand> command_;
  std::map<std::tuple<std::string, std::string, std::string>, int> subscriptions_;
  int total_ = 0;
};

}  // namespace
}  // namespace tovask::fuzz

int main(int argc, char** argv) {
  return tovask::fuzz::fuzzMain(argc, argv, "command_fuzz",
                                [](uint64_t seed, const tovask::fuzz::Budget& budget, tovask::fuzz::Figures& figures) {
                                  tovask::fuzz::CommandFuzzer(seed, figures).run(budget);
                                });
}
