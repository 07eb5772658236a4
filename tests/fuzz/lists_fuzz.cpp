// Fuzzer of the list transfers: securities, accounts and history of random tables, read
// through blocks of odd sizes by several front-end threads at once, each transfer in one
// of the ways a front-end may take it: to its end, with garbage written into the block
// between batches, asking out of turn, the same list twice side by side, never asking,
// or dying half-way. Oracle: every batch of a transfer taken in turn decodes, and the
// records are the simulator's table as the agent must send it; nothing is written past
// a block; every transfer ends (each channel made is deleted, the live count back to 0);
// the agent serving to the end and stopping in order. A batch counts as a request.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "client/lists.h"
#include "tests/fuzz/fuzz_agent.h"

namespace tovask::fuzz {
namespace {

using client::Request;
using sim::dateTimeTable;
using sim::Value;

const std::string kBufferTooSmall = "недостаточный размер буфера";
const std::string kTransfersFull = "превышено число передач списков: не более 16";

// Block sizes: below the header, the header alone, below one history record, and more;
// none a whole page.
const std::vector<int> kBlockSizes = {2, 4, 50, 123, 124, 300, 1000, 4097, 65535};

// A table's records as the front-end must receive them, as units that travel in one
// batch (a row's records), with their size in the block.
struct Unit {
  uint32_t bytes = 0;
  std::vector<client::Security> securities;
  std::vector<client::Account> accounts;
  std::vector<client::AllTrade> trades;
};

std::string tableText(Rng& rng, size_t most) {
  std::string text = rng.text(most);
  for (char& c : text)
    if (c == 0) c = '#';  // the terminal's texts hold no zero byte
  return text;
}

bool same(const client::Security& a, const client::Security& b) {
  return a.code == b.code && a.name == b.name && a.classCode == b.classCode && a.className == b.className &&
         std::memcmp(&a.priceStep, &b.priceStep, sizeof(double)) == 0;
}
bool same(const client::Account& a, const client::Account& b) {
  return a.clientCode == b.clientCode && a.tradingAccount == b.tradingAccount && a.classCodes == b.classCodes;
}
bool same(const client::AllTrade& a, const client::AllTrade& b) {
  return a.secCode == b.secCode && a.classCode == b.classCode && a.datetime.year == b.datetime.year &&
         a.datetime.month == b.datetime.month && a.datetime.day == b.datetime.day && a.datetime.hour == b.datetime.hour &&
         a.datetime.minute == b.datetime.minute && a.datetime.second == b.datetime.second &&
         a.datetime.millisecond == b.datetime.millisecond && a.tradeNum == b.tradeNum &&
         std::memcmp(&a.price, &b.price, sizeof(double)) == 0 && a.qty == b.qty && a.direction == b.direction &&
         a.openInterest == b.openInterest;
}

struct List {
  Request request;
  const char* name;
  int32_t blockSize = 0;
  int32_t rows = 0;
  std::vector<Unit> units;  // in the order of the rows
  // What a transfer taken in turn delivers: the units before the first that cannot go.
  size_t deliverable = 0;
};

class ListsFuzzer {
 public:
  ListsFuzzer(uint64_t seed, Figures& figures) : seed_(seed), figures_(figures) {}

  void run(const Budget& budget) {
    Rng rng(seed_);
    for (List* list : {&securities_, &accounts_, &history_}) list->blockSize = rng.pick(kBlockSizes);
    securities_.request = Request::Securities;
    securities_.name = "securities";
    accounts_.request = Request::Accounts;
    accounts_.name = "accounts";
    history_.request = Request::History;
    history_.name = "history";
    agent_ = startAgent({{"CommandBuffer", sim::Value(512)},
                         {"DealsQueueDepth", sim::Value(16)},
                         {"SecListBuffer", sim::Value(securities_.blockSize)},
                         {"AccListBuffer", sim::Value(accounts_.blockSize)},
                         {"HistoryBuffer", sim::Value(history_.blockSize)},
                         {"CList", Value::array({Value("TQBR"), Value("SPBFUT")})}});
    makeSecurities(rng);
    makeAccounts(rng);
    makeHistory(rng);
    connection_ = std::make_unique<client::AgentConnection>(agent_->connect());

    const int threads = 1 + int(seed_ % 4);
    std::vector<std::thread> workers;
    std::mutex failureMutex;
    std::string failure;
    std::atomic<bool> stop{false};
    for (int i = 0; i < threads; ++i) {
      workers.emplace_back([&, i] {
        Rng mine(seed_ * 7919 + uint64_t(i) + 1);
        try {
          while (!stop && budget.more(requests_.load())) transfer(mine);
        } catch (const std::exception& e) {
          std::lock_guard lock(failureMutex);
          if (failure.empty()) failure = e.what();
          stop = true;
        }
      });
    }
    for (std::thread& t : workers) t.join();
    {
      std::lock_guard lock(figuresMutex_);
      figures_.requests = requests_.load();
    }
    if (!failure.empty()) throw Failure(failure);
    connection_.reset();
    // Every transfer ends: each channel made is deleted, those given up by the agent too.
    waitForTransfersGone(*agent_);
    stopAgent(*agent_);
  }

 private:
  void count(const std::string& what, uint64_t requests = 1) {
    std::lock_guard lock(figuresMutex_);
    figures_.byReply[what] += requests;
    requests_ += requests;
  }

  static void settle(List& list) {
    list.rows = int32_t(list.units.size());
    const uint32_t room = list.blockSize >= 4 ? uint32_t(list.blockSize) - 4 : 0;
    list.deliverable = 0;
    while (list.deliverable < list.units.size() && list.units[list.deliverable].bytes <= room) ++list.deliverable;
  }

  void makeSecurities(Rng& rng) {
    static const std::vector<std::string> classes = {"TQBR", "SPBFUT", "EQOB", "tqbr"};
    std::vector<Value> rows;
    const uint32_t n = rng.below(rng.chance(20) ? 2000 : 120);
    for (uint32_t i = 0; i < n; ++i) {
      client::Security s;
      s.code = tableText(rng, 12);
      s.classCode = rng.pick(classes);
      s.name = rng.chance(10) ? std::string() : tableText(rng, rng.chance(5) ? 600 : 40);
      s.className = tableText(rng, 30);
      s.priceStep = double(rng.below(100000)) / 1000;
      Value row = Value::table({{"code", Value(s.code)}, {"class_code", Value(s.classCode)}});
      if (rng.chance(10)) {
        // A field of another type: a number is sent as its text, anything else as none.
        const int k = int(rng.below(100000));
        const uint32_t kind = rng.below(3);
        row.set("name", kind == 0 ? Value(k) : kind == 1 ? Value(true) : Value::array(std::vector<Value>{}));
        s.name = kind == 0 ? std::to_string(k) : std::string();
      } else if (!s.name.empty() || rng.chance(50)) {
        row.set("name", Value(s.name));
      }
      row.set("class_name", Value(s.className));
      if (rng.chance(5)) {
        s.priceStep = 0;  // a number field that is no number
        if (rng.chance(50)) row.set("min_price_step", Value(false));
      } else {
        row.set("min_price_step", Value(s.priceStep));
      }
      rows.push_back(row);
      Unit unit;
      if (s.classCode == "TQBR" || s.classCode == "SPBFUT") {
        unit.bytes = uint32_t(16 + s.code.size() + s.name.size() + s.classCode.size() + s.className.size() + 8);
        unit.securities.push_back(s);
      }
      securities_.units.push_back(unit);
    }
    agent_->tables.setRows("securities", rows);
    settle(securities_);
  }

  void makeAccounts(Rng& rng) {
    std::vector<Value> codes;
    std::vector<std::string> clientCodes;
    for (uint32_t i = rng.below(6); i > 0; --i) {
      clientCodes.push_back(tableText(rng, 10));
      codes.push_back(Value(clientCodes.back()));
    }
    if (clientCodes.empty()) clientCodes.push_back("");
    agent_->tables.setRows("client_codes", codes);
    std::vector<Value> rows;
    for (uint32_t i = rng.below(rng.chance(20) ? 300 : 30); i > 0; --i) {
      const std::string account = tableText(rng, 20);
      const std::string classes = "|" + tableText(rng, rng.chance(5) ? 400 : 30) + "|";
      rows.push_back(Value::table({{"trdaccid", Value(account)}, {"class_codes", Value(classes)}}));
      Unit unit;
      for (const std::string& code : clientCodes) {
        unit.accounts.push_back({code, account, classes});
        unit.bytes += uint32_t(12 + code.size() + account.size() + classes.size());
      }
      accounts_.units.push_back(unit);
    }
    agent_->tables.setRows("trade_accounts", rows);
    settle(accounts_);
  }

  void makeHistory(Rng& rng) {
    std::vector<Value> rows;
    const uint32_t n = rng.below(rng.chance(20) ? 3000 : 200);
    const uint32_t zeroAt = rng.chance(15) ? rng.below(n + 1) : n;  // a trade numbered 0 stops the list
    for (uint32_t i = 0; i < n; ++i) {
      client::AllTrade t;
      const std::string sec = tableText(rng, 36);
      t.secCode = sec.substr(0, 28);
      t.classCode = tableText(rng, 8);
      t.datetime = {int32_t(2026), int32_t(1 + rng.below(12)), int32_t(1 + rng.below(28)), int32_t(rng.below(24)),
                    int32_t(rng.below(60)), int32_t(rng.below(60)), int32_t(rng.below(1000))};
      t.tradeNum = i == zeroAt ? 0 : int64_t(1 + rng.below(1u << 30)) * 1000 + i;
      t.price = double(rng.below(10000000)) / 100;
      t.qty = rng.between(-5, 100000);
      const int flags = int(rng.below(8));
      const int d = ~flags & 3;
      t.direction = d == 3 ? 0 : d;
      t.openInterest = int32_t(rng.below(1000000));
      Value row = Value::table({
          {"sec_code", Value(sec)},
          {"class_code", Value(t.classCode)},
          {"trade_num", Value(double(t.tradeNum))},
          {"price", Value(t.price)},
          {"qty", Value(int(t.qty))},
          {"flags", Value(flags)},
          {"open_interest", Value(int(t.openInterest))},
          {"datetime", dateTimeTable(t.datetime.year, t.datetime.month, t.datetime.day, t.datetime.hour,
                                     t.datetime.minute, t.datetime.second, t.datetime.millisecond)},
      });
      if (rng.chance(5)) {
        // Number fields that are no numbers give 0; a direction of no flags is unknown.
        const uint32_t field = rng.below(4);
        const Value odd = rng.chance(50) ? Value(true) : Value("x");
        static const char* const fields[] = {"price", "qty", "flags", "open_interest"};
        row.set(fields[field], odd);
        if (field == 0) t.price = 0;
        if (field == 1) t.qty = 0;
        if (field == 2) t.direction = 0;
        if (field == 3) t.openInterest = 0;
      }
      rows.push_back(row);
      Unit unit;
      unit.bytes = 120;
      unit.trades.push_back(t);
      history_.units.push_back(unit);
    }
    agent_->tables.setRows("all_trades", rows);
    settle(history_);
    if (zeroAt < n) history_.deliverable = std::min<size_t>(history_.deliverable, zeroAt);
  }

  // One front-end's end of a transfer.
  struct Transfer {
    List* list = nullptr;
    client::MappedBlock block;
    client::Handle ask, told;
    Guard guard;
    std::vector<client::Security> securities;
    std::vector<client::Account> accounts;
    std::vector<client::AllTrade> trades;
    bool over = false;
    uint64_t batches = 0;
  };

  // The list request; false when the agent refused it as it may (too many at once).
  bool open(List& list, Transfer& t) {
    client::Reply reply = connection_->request(int32_t(list.request), {}, kHangMs, true);
    if (list.blockSize < 4) {
      FUZZ_CHECK(reply.status == client::kStatusError, std::string(list.name) + ": a block below 4 bytes accepted");
      const std::string text = reply.fields().string();
      FUZZ_CHECK(text == kBufferTooSmall || text == kTransfersFull, std::string(list.name) + ": \"" + text + "\"");
      count("StatusError block too small");
      return false;
    }
    if (reply.status == client::kStatusError) {
      const std::string text = reply.fields().string();
      FUZZ_CHECK(text == kTransfersFull, std::string(list.name) + " refused: \"" + text + "\"");
      count("StatusError lists full");
      return false;
    }
    FUZZ_CHECK(reply.ok(), std::string(list.name) + " answered " + hex(reply.status));
    client::Reader fields = reply.fields();
    const std::string block = fields.string(), askName = fields.string(), toldName = fields.string();
    t.list = &list;
    t.block = client::MappedBlock(block);
    t.ask = client::openNamedEvent(askName);
    t.told = client::openNamedEvent(toldName);
    FUZZ_CHECK(t.block.size() >= uint32_t(list.blockSize), "a transfer's block is smaller than its setting");
    t.guard = Guard(t.block.data(), uint32_t(list.blockSize), t.block.size());
    t.guard.fill();  // the first message may be there already; it is checked from the next on
    std::lock_guard lock(figuresMutex_);
    ++figures_.notes["transfers"];
    return true;
  }

  void waitTold(Transfer& t, const char* what) {
    FUZZ_CHECK(WaitForSingleObject(t.told.get(), kHangMs) == WAIT_OBJECT_0,
               std::string(t.list->name) + ": no " + what + " within a minute");
    const std::string guard = t.guard.check();
    FUZZ_CHECK(guard.empty(), std::string(t.list->name) + ": " + guard);
  }

  void first(Transfer& t) {
    waitTold(t, "first message");
    const int32_t rows = load<int32_t>(t.block.data());
    FUZZ_CHECK(rows == t.list->rows, std::string(t.list->name) + ": row count " + std::to_string(rows) + ", the table has " +
                                         std::to_string(t.list->rows));
  }

  // One batch taken in turn: asked for, waited for, decoded.
  void batch(Transfer& t, Rng& rng, bool garbage) {
    const uint32_t size = uint32_t(t.list->blockSize);
    if (garbage)
      for (uint32_t i = 0, n = rng.below(size + 1); i < n; ++i) t.block.data()[rng.below(size)] = uint8_t(rng.below(256));
    SetEvent(t.ask.get());
    waitTold(t, "batch");
    const int32_t n = load<int32_t>(t.block.data());
    ++t.batches;
    if (n == 0) {
      t.over = true;
      return;
    }
    FUZZ_CHECK(n > 0, std::string(t.list->name) + ": a batch of " + std::to_string(n) + " records");
    const uint8_t* data = t.block.data() + 4;
    try {
      if (t.list == &securities_) {
        auto got = client::decodeSecurities(data, size - 4, n);
        t.securities.insert(t.securities.end(), got.begin(), got.end());
      } else if (t.list == &accounts_) {
        auto got = client::decodeAccounts(data, size - 4, n);
        t.accounts.insert(t.accounts.end(), got.begin(), got.end());
      } else {
        auto got = client::decodeHistory(data, size - 4, n);
        t.trades.insert(t.trades.end(), got.begin(), got.end());
      }
    } catch (const client::ClientError& e) {
      failWith(std::string(t.list->name) + ": a batch of " + std::to_string(n) + " records does not decode: " + e.what());
    }
  }

  template <class T>
  static void compare(const List& list, const std::vector<T>& got, std::vector<T> Unit::*records) {
    std::vector<T> wanted;
    for (size_t i = 0; i < list.deliverable; ++i)
      wanted.insert(wanted.end(), (list.units[i].*records).begin(), (list.units[i].*records).end());
    FUZZ_CHECK(got.size() == wanted.size(), std::string(list.name) + ": " + std::to_string(got.size()) +
                                                " records received, " + std::to_string(wanted.size()) + " sent");
    for (size_t i = 0; i < got.size(); ++i)
      FUZZ_CHECK(same(got[i], wanted[i]), std::string(list.name) + ": record " + std::to_string(i) + " differs");
  }

  void check(const Transfer& t) {
    if (t.list == &securities_)
      compare(*t.list, t.securities, &Unit::securities);
    else if (t.list == &accounts_)
      compare(*t.list, t.accounts, &Unit::accounts);
    else
      compare(*t.list, t.trades, &Unit::trades);
  }

  // Transfers given up by the front-end hold a channel for the agent's 9 seconds: a few
  // at a time, so that the others are not refused for it.
  bool mayAbandon() {
    std::lock_guard lock(figuresMutex_);
    const ULONGLONG now = GetTickCount64();
    while (!abandoned_.empty() && now - abandoned_.front() > 12000) abandoned_.pop_front();
    if (abandoned_.size() >= 4) return false;
    abandoned_.push_back(now);
    return true;
  }

  void transfer(Rng& rng) {
    List* lists[] = {&securities_, &accounts_, &history_};
    List& list = *lists[rng.below(3)];
    const uint32_t kind = rng.below(100);
    if (kind < 8) {
      // The same list twice, read batch by batch in turn.
      Transfer a, b;
      if (!open(list, a)) return;
      if (!open(list, b)) {
        takeToEnd(a, rng, false);
        return;
      }
      first(a);
      first(b);
      while (!a.over || !b.over) {
        if (!a.over) batch(a, rng, false);
        if (!b.over) batch(b, rng, false);
      }
      check(a);
      check(b);
      count("twice", a.batches + b.batches);
      return;
    }
    if (kind < 12 && mayAbandon()) {
      Transfer t;
      if (!open(list, t)) return;
      count("never asked");
      return;
    }
    if (kind < 18 && mayAbandon()) {
      // Dies half-way: a few batches, then its objects closed.
      Transfer t;
      if (!open(list, t)) return;
      first(t);
      for (uint32_t i = rng.below(4); i > 0 && !t.over; --i) batch(t, rng, false);
      count("died", t.batches + 1);
      return;
    }
    if (kind < 24 && mayAbandon()) {
      // Out of turn: asks twice at once and reads what comes; nothing is checked but the
      // end, which the agent must reach or give up.
      Transfer t;
      if (!open(list, t)) return;
      SetEvent(t.ask.get());
      SetEvent(t.ask.get());
      uint64_t batches = 0;
      while (WaitForSingleObject(t.told.get(), 1000) == WAIT_OBJECT_0) {
        ++batches;
        if (batches > 1 && load<int32_t>(t.block.data()) == 0) break;
        SetEvent(t.ask.get());
        if (rng.chance(30)) SetEvent(t.ask.get());
      }
      const std::string guard = t.guard.check();
      FUZZ_CHECK(guard.empty(), std::string(list.name) + ": " + guard);
      count("out of turn", batches);
      return;
    }
    takeToEnd(list, rng, kind % 5 == 0);
  }

  void takeToEnd(List& list, Rng& rng, bool garbage) {
    Transfer t;
    if (!open(list, t)) return;
    takeToEnd(t, rng, garbage);
  }

  void takeToEnd(Transfer& t, Rng& rng, bool garbage) {
    first(t);
    while (!t.over) batch(t, rng, garbage);
    check(t);
    count(garbage ? "batches, garbage between" : "batches", t.batches);
  }

  uint64_t seed_;
  Figures& figures_;
  std::mutex figuresMutex_;
  std::atomic<uint64_t> requests_{0};
  std::deque<ULONGLONG> abandoned_;
  std::unique_ptr<e2e::HostedAgent> agent_;
  std::unique_ptr<client::AgentConnection> connection_;
  List securities_, accounts_, history_;
};

}  // namespace
}  // namespace tovask::fuzz

int main(int argc, char** argv) {
  return tovask::fuzz::fuzzMain(argc, argv, "lists_fuzz",
                                [](uint64_t seed, const tovask::fuzz::Budget& budget, tovask::fuzz::Figures& figures) {
                                  tovask::fuzz::ListsFuzzer(seed, figures).run(budget);
                                });
}
