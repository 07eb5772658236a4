// Fuzzer of the trading input: random and mutated requests of every kind, strings that
// are empty, negative in length, unterminated or run past the block, numbers cut off by
// the block's end, unknown codes, and requests rewritten while the agent reads them;
// the terminal accepts, refuses with any text or raises a Lua error. Oracle: the fields
// sendTransaction receives, byte for byte, against what was sent; the reply each
// request must get; ids that only grow; nothing written past the block; the agent
// serving to the end and stopping in order.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <thread>

#include "client/trader.h"
#include "tests/fuzz/fuzz_agent.h"

namespace tovask::fuzz {
namespace {

using client::kStatusOk;
using client::kStatusRefused;
using client::kStatusTransId;
using sim::TradingArea;

const std::string kMalformed = "Неверный формат запроса";
const std::string kTooLong = "ответ терминала не помещается в буфер трейдера";
const std::string kUnknown = "неизвестный запрос трейдера";

// The block sizes a seed runs with: the agent's floor of 54 bytes and more, none a page.
const std::vector<int> kTraderBuffers = {54, 77, 301, 1000, 4000};

struct Kind {
  int32_t code;
  const char* action;
  int texts;
  bool quantity;
  std::vector<const char*> keys;  // of the text fields, in the request's order
};
const Kind kNewOrder{0x10, "NEW_ORDER", 6, true, {"ACCOUNT", "CLIENT_CODE", "SECCODE", "CLASSCODE", "OPERATION", "PRICE"}};
const Kind kKillOrder{0x20, "KILL_ORDER", 2, false, {"SECCODE", "CLASSCODE"}};
const Kind kNewStopOrder{0x30, "NEW_STOP_ORDER", 7, true,
                         {"ACCOUNT", "CLIENT_CODE", "SECCODE", "CLASSCODE", "OPERATION", "STOPPRICE", "PRICE"}};
const Kind kKillStopOrder{0x40, "KILL_STOP_ORDER", 2, false, {"SECCODE", "CLASSCODE"}};
const Kind* const kKinds[] = {&kNewOrder, &kKillOrder, &kNewStopOrder, &kKillStopOrder};

std::string upToZero(const std::string& text) { return text.substr(0, text.find('\0')); }

class TraderFuzzer {
 public:
  TraderFuzzer(uint64_t seed, Figures& figures) : rng_(seed), figures_(figures) {}

  void run(const Budget& budget) {
    size_ = uint32_t(rng_.pick(kTraderBuffers));
    expiry_ = rng_.chance(50) ? std::string("TODAY") : rng_.text(12);
    e2e::Settings settings = {{"CommandBuffer", sim::Value(1024)}, {"DealsQueueDepth", sim::Value(16)},
                              {"TraderQueueDepth", sim::Value(4)}, {"TraderBuffer", sim::Value(int(size_))}};
    if (expiry_ != "TODAY" || rng_.chance(50)) settings.push_back({"StopOrderExpire", sim::Value(expiry_)});
    agent_ = startAgent(settings);
    {
      client::AgentConnection connection = agent_->connect();
      client::TraderSession session(connection, kHangMs);
      client::MappedBlock block(session.names().inputBlock);
      FUZZ_CHECK(block.size() >= size_, "the input's block is smaller than TraderBuffer");
      session_ = &session;
      block_ = block.data();
      guard_ = Guard(block.data(), size_, block.size());
      while (budget.more(figures_.requests)) one();
      // Still serving: an order accepted.
      agent_->trading.setAnswer(TradingArea::Answer::AcceptQuietly);
      sendWellFormed(kNewOrder, false);
      session_ = nullptr;
    }
    const std::vector<sim::Message> messages = agent_->messages();
    size_t shown = 0;
    for (const sim::Message& m : messages)
      if (m.text == agent_->name() + ": " + kUnknown + ".") ++shown;
    FUZZ_CHECK(shown == unknownSent_, std::to_string(unknownSent_) + " unknown codes sent, " + std::to_string(shown) +
                                          " terminal messages of them");
    stopAgent(*agent_);
  }

 private:
  // The terminal's answer to the next transaction; `refusal` gets the reply text the
  // front-end must read, empty for an accepted one.
  bool chooseAnswer(std::string& refusal) {
    const uint32_t kind = rng_.below(100);
    std::string text;
    if (kind < 60) {
      agent_->trading.setAnswer(TradingArea::Answer::AcceptQuietly);
      return false;
    }
    const bool large = rng_.chance(30);
    text = large ? rng_.text(size_ + 16) : rng_.chance(30) ? rng_.bytes(rng_.below(64)) : rng_.text(40);
    if (kind < 85) {
      agent_->trading.setAnswer(TradingArea::Answer::Refuse, text);
      if (text.empty()) return false;  // an empty text is no refusal
      refusal = upToZero(text);  // one that begins with a zero byte is, of an empty text
    } else {
      agent_->trading.setAnswer(TradingArea::Answer::RaiseError, text);
      refusal = upToZero(text);  // a Lua error is a refusal, even of an empty text
    }
    if (refusal.size() > size_ - 8) refusal = kTooLong;
    return true;
  }

  std::string field(uint32_t room) {
    const uint32_t kind = rng_.below(100);
    if (kind < 5) return {};
    if (kind < 10 && room > 0) return rng_.bytes(rng_.below(room + 1));
    return rng_.text(std::min<uint32_t>(room, 24));
  }

  void one() {
    const uint32_t kind = rng_.below(100);
    const Kind& k = *kKinds[rng_.below(4)];
    if (kind < 70)
      sendWellFormed(k, true);
    else if (kind < 82)
      sendMalformed(k);
    else if (kind < 88)
      sendUnknown();
    else
      sendRewritten(k);
  }

  // Writes `request` at offset 0 and junk after it, sets the request event and waits for
  // the reply; returns the block as it then is.
  std::vector<uint8_t> exchange(const std::vector<uint8_t>& request) {
    FUZZ_CHECK(request.size() <= size_, "a request larger than the block");
    std::memcpy(block_, request.data(), request.size());
    for (uint32_t i = uint32_t(request.size()); i < size_; ++i) block_[i] = uint8_t(rng_.below(256));
    guard_.fill();
    SetEvent(session_->requestEvent());
    FUZZ_CHECK(session_->waitReply(kHangMs), "no reply within a minute: a hang");
    const std::string guard = guard_.check();
    FUZZ_CHECK(guard.empty(), guard);
    return std::vector<uint8_t>(block_, block_ + size_);
  }

  int32_t checkTransaction(const Kind& k, const std::map<std::string, std::string>& expected) {
    std::vector<sim::Transaction> sent = agent_->trading.takeTransactions();
    FUZZ_CHECK(sent.size() == 1, std::to_string(sent.size()) + " transactions for one request");
    const sim::Transaction& t = sent[0];
    FUZZ_CHECK(t.allStrings && t.stringKeysOnly, "a transaction's key or value is not a string");
    std::map<std::string, std::string> got(t.fields.begin(), t.fields.end());
    FUZZ_CHECK(got.size() == t.fields.size(), "a key set twice");
    const std::string id = got["TRANS_ID"];
    got.erase("TRANS_ID");
    for (const auto& [key, value] : expected)
      FUZZ_CHECK(got.count(key) && got[key] == value,
                 std::string(k.action) + " " + key + ": sent \"" + value + "\", received \"" + got[key] + "\"");
    FUZZ_CHECK(got.size() == expected.size(), std::string(k.action) + " carries keys that were not asked for");
    char* end = nullptr;
    const long value = std::strtol(id.c_str(), &end, 10);
    FUZZ_CHECK(!id.empty() && *end == 0 && std::to_string(value) == id, "TRANS_ID \"" + id + "\" is not decimal");
    FUZZ_CHECK(!hasId_ || value > lastId_, "TRANS_ID " + id + " after " + std::to_string(lastId_));
    hasId_ = true;
    lastId_ = int32_t(value);
    return lastId_;
  }

  void sendWellFormed(const Kind& k, bool mayRefuse) {
    Bytes request;
    std::map<std::string, std::string> expected;
    request.int32(k.code);
    const uint32_t numberSize = k.quantity ? 4 : 8;
    for (int i = 0; i < k.texts; ++i) {
      const uint32_t used = uint32_t(request.size()) + 4 * uint32_t(k.texts - i) + numberSize;
      const uint32_t room = size_ > used ? size_ - used : 0;
      if (rng_.chance(4)) {
        request.int32(-int32_t(rng_.below(100000)) - 1);  // the empty text
        expected[k.keys[i]] = "";
        continue;
      }
      const std::string text = field(room);
      request.string(text);
      expected[k.keys[i]] = upToZero(text);
    }
    expected["ACTION"] = k.action;
    if (k.quantity) {
      const int32_t quantity = rng_.chance(50) ? rng_.between(-1000, 100000) : int32_t(rng_.next());
      request.int32(quantity);
      expected["QUANTITY"] = std::to_string(quantity);
    } else {
      const int64_t number = rng_.chance(50) ? int64_t(rng_.below(1u << 30)) * 100003 : int64_t(rng_.next());
      request.int64(number);
      expected[k.code == kKillOrder.code ? "ORDER_KEY" : "STOP_ORDER_KEY"] = std::to_string(number);
    }
    if (k.code == kNewStopOrder.code) {
      expected["STOP_ORDER_KIND"] = "SIMPLE_STOP_ORDER";
      expected["EXPIRY_DATE"] = expiry_;
    }
    std::string refusal;
    const bool refused = mayRefuse ? chooseAnswer(refusal) : false;
    const std::vector<uint8_t> reply = exchange(request.bytes());
    const int32_t id = checkTransaction(k, expected);
    const int32_t status = load<int32_t>(reply.data());
    if (refused) {
      checkRefusal(reply, refusal, k.action);
      figures_.count("StatusRefused");
      return;
    }
    const int32_t wanted = k.quantity ? kStatusTransId : kStatusOk;
    FUZZ_CHECK(status == wanted, std::string(k.action) + " accepted answered " + hex(status) + " " +
                                     std::string(reinterpret_cast<const char*>(reply.data() + 8),
                                                 std::min<size_t>(size_ - 8, std::max(0, load<int32_t>(reply.data() + 4)))));
    FUZZ_CHECK(load<int32_t>(reply.data() + 4) == id, std::string(k.action) + " accepted: the reply's id " +
                                                        std::to_string(load<int32_t>(reply.data() + 4)) +
                                                        " is not TRANS_ID " + std::to_string(id));
    figures_.count(k.quantity ? "StatusTransId" : "StatusOk");
  }

  void checkRefusal(const std::vector<uint8_t>& reply, const std::string& text, const char* what) {
    const int32_t status = load<int32_t>(reply.data());
    FUZZ_CHECK(status == kStatusRefused, std::string(what) + " refused answered " + hex(status));
    const int32_t length = load<int32_t>(reply.data() + 4);
    FUZZ_CHECK(length >= 0 && uint32_t(length) <= size_ - 8, "a refusal's length " + std::to_string(length));
    const std::string got(reinterpret_cast<const char*>(reply.data() + 8), size_t(length));
    FUZZ_CHECK(got == text, std::string(what) + " refused with \"" + got + "\", not \"" + text + "\"");
  }

  // A string that runs past the block, or a number that the block's end cuts off.
  void sendMalformed(const Kind& k) {
    Bytes request;
    request.int32(k.code);
    const int bad = int(rng_.below(uint32_t(k.texts + 1)));  // k.texts: the number
    for (int i = 0; i < bad; ++i) {
      const uint32_t used = uint32_t(request.size()) + 4;
      if (used + 4 > size_) break;
      request.string(rng_.text(std::min<uint32_t>(size_ - used - 4, 12)));
    }
    if (bad < k.texts) {
      const uint32_t room = size_ - uint32_t(request.size());
      if (room >= 4) {
        const uint32_t past = room - 4 + 1;
        request.int32(rng_.chance(70) ? int32_t(past + rng_.below(64)) : int32_t(0x7FFFFFFF - rng_.below(8)));
      }
    } else {
      // The strings fill the block up to fewer bytes than the number needs.
      const uint32_t numberSize = k.quantity ? 4 : 8;
      const uint32_t used = uint32_t(request.size());
      const uint32_t leave = rng_.below(numberSize);
      if (used + 4 + leave > size_) return;  // no such request fits: another one is drawn
      // Replace the last string so that exactly `leave` bytes stay after it.
      request = Bytes();
      request.int32(k.code);
      for (int i = 0; i < k.texts - 1; ++i) request.string("");
      const uint32_t last = size_ - uint32_t(request.size()) - 4 - leave;
      request.string(rng_.text(0) + std::string(last, 'x'));
      request.raw(rng_.bytes(leave));
    }
    agent_->trading.setAnswer(TradingArea::Answer::AcceptQuietly);
    std::vector<uint8_t> bytes = request.bytes();
    if (bytes.size() > size_) bytes.resize(size_);
    const std::vector<uint8_t> reply = exchange(bytes);
    FUZZ_CHECK(agent_->trading.takeTransactions().empty(), "a malformed request was sent to the terminal");
    checkRefusal(reply, kMalformed, "a malformed request");
    figures_.count("StatusRefused malformed");
  }

  void sendUnknown() {
    int32_t code;
    do {
      code = rng_.chance(60) ? int32_t(rng_.below(0x100)) : int32_t(rng_.next());
    } while (code == 0x10 || code == 0x20 || code == 0x30 || code == 0x40 || code == 0x8003);
    Bytes request;
    request.int32(code).string(rng_.text(16));
    const std::vector<uint8_t> reply = exchange(request.bytes());
    // exchange() wrote junk after the request: what it wrote must still be there.
    FUZZ_CHECK(load<int32_t>(reply.data()) == code, "an unknown code's block was changed");
    FUZZ_CHECK(std::equal(request.bytes().begin(), request.bytes().end(), reply.begin()),
               "an unknown code's block was changed");
    FUZZ_CHECK(agent_->trading.takeTransactions().empty(), "an unknown code was sent to the terminal");
    ++unknownSent_;
    figures_.count("unknown");
  }

  // A well-formed request whose bytes after the code a second thread keeps rewriting
  // while the agent reads it.
  void sendRewritten(const Kind& k) {
    Bytes request;
    request.int32(k.code);
    for (int i = 0; i < k.texts; ++i) request.string(rng_.text(8));
    if (k.quantity)
      request.int32(int32_t(rng_.next()));
    else
      request.int64(int64_t(rng_.next()));
    agent_->trading.setAnswer(TradingArea::Answer::AcceptQuietly);
    std::memcpy(block_, request.bytes().data(), request.size());
    guard_.fill();
    std::atomic<bool> done{false};
    const uint64_t seed = rng_.next();
    uint8_t* block = block_;
    const uint32_t size = size_;
    const uint32_t span = std::min<uint32_t>(uint32_t(request.size()) + 16, size);
    std::thread scribbler([&done, seed, block, size, span] {
      Rng rng(seed);
      while (!done.load(std::memory_order_relaxed)) {
        // Never the code: an exit or an unknown code would be another test.
        const uint32_t at = 4 + rng.below(span > 4 ? span - 4 : 1);
        if (at < size) block[at] = uint8_t(rng.below(256));
      }
    });
    SetEvent(session_->requestEvent());
    const bool replied = session_->waitReply(kHangMs);
    done = true;
    scribbler.join();
    FUZZ_CHECK(replied, "no reply to a rewritten request within a minute: a hang");
    const std::string guard = guard_.check();
    FUZZ_CHECK(guard.empty(), guard);
    const int32_t status = load<int32_t>(block_);
    FUZZ_CHECK(status == kStatusOk || status == kStatusTransId || status == kStatusRefused,
               "a rewritten request answered " + hex(status));
    std::vector<sim::Transaction> sent = agent_->trading.takeTransactions();
    FUZZ_CHECK(sent.size() <= 1, "a rewritten request made several transactions");
    for (const sim::Transaction& t : sent) {
      FUZZ_CHECK(t.allStrings && t.stringKeysOnly, "a rewritten request's transaction has a value that is no string");
      FUZZ_CHECK(t.field("ACTION") == std::string(k.action), "a rewritten request's ACTION");
      // TRANS_ID, the texts, ACTION and the number; a stop order's kind and expiry.
      FUZZ_CHECK(t.fields.size() == size_t(k.texts + 3 + (k.code == kNewStopOrder.code ? 2 : 0)),
                 "a rewritten request's transaction has " + std::to_string(t.fields.size()) + " fields");
      const std::string id = t.field("TRANS_ID").value_or("");
      const long value = std::strtol(id.c_str(), nullptr, 10);
      FUZZ_CHECK(!hasId_ || value > lastId_, "TRANS_ID " + id + " after " + std::to_string(lastId_));
      hasId_ = true;
      lastId_ = int32_t(value);
    }
    figures_.count("rewritten");
  }

  Rng rng_;
  Figures& figures_;
  std::unique_ptr<e2e::HostedAgent> agent_;
  client::TraderSession* session_ = nullptr;
  uint8_t* block_ = nullptr;
  uint32_t size_ = 0;
  Guard guard_;
  std::string expiry_;
  size_t unknownSent_ = 0;
  bool hasId_ = false;
  int32_t lastId_ = 0;
};

}  // namespace
}  // namespace tovask::fuzz

int main(int argc, char** argv) {
  return tovask::fuzz::fuzzMain(argc, argv, "trader_fuzz",
                                [](uint64_t seed, const tovask::fuzz::Budget& budget, tovask::fuzz::Figures& figures) {
                                  tovask::fuzz::TraderFuzzer(seed, figures).run(budget);
                                });
}
