// soak_front: one front-end of the soak, in a process of its own. It follows one stream
// of the agent (or trades, or sends command requests) until the soak sets its "done"
// event, then reads what is left and prints one summary line on stdout:
//
//   soak_front deals    NAME FOLDER DONE
//     deals records R lost L gaps G wrong W last N
//   soak_front book     NAME FOLDER DONE SEC CLASS
//     book snapshots R wrong W last N
//   soak_front params   NAME FOLDER DONE SEC CLASS
//     params records R lost L gaps G wrong W last N
//   soak_front trader   NAME FOLDER DONE ACCOUNT SEC CLASS
//     trader requests Q records R lost L wrong W longest-ms T reply-ms P answer-ms A
//   soak_front requests NAME FOLDER DONE
//     requests requests Q wrong W longest-ms T
//
// Before it, "joined" once the stream is joined, and "problem: ..." for the first few
// faults found. The streams are the soak's numbered ones: the all-trades of
// client::sequenceTrade from trade 1, the books of client::sequenceBook, and the
// parameters whose update n gives OFFERDEPTHT n (soakParams below tells the rest). The
// trader places a buy that rests, waits for the trading stream to tell it was placed,
// kills it, and waits for that too, again and again. "longest-ms" is the longest wait
// for a reply or for the stream's answer to a transaction (the trader's "reply-ms" and
// "answer-ms" tell them apart). Exit code 0 when nothing was
// wrong, 1 on a fault the summary counts, 2 on an error of the run.
#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "client/params.h"
#include "client/quotes.h"
#include "client/tovask_client.h"
#include "client/trader.h"
#include "tests/soak/soak_streams.h"

namespace {

using namespace tovask;

constexpr DWORD kWakeMs = 200;      // how often a reader looks at the done event
constexpr DWORD kAnswerMs = 30000;  // a reply or a transaction's answer later than this is a fault
constexpr int kProblemLines = 10;

int problems = 0;
void problem(const std::string& text) {
  if (++problems <= kProblemLines) std::printf("problem: %s\n", text.c_str());
  std::fflush(stdout);
}
void say(const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
}

double nowMs() {
  LARGE_INTEGER now, frequency;
  QueryPerformanceCounter(&now);
  QueryPerformanceFrequency(&frequency);
  return 1000.0 * double(now.QuadPart) / double(frequency.QuadPart);
}

struct Run {
  client::AgentConnection& agent;
  HANDLE done;
  std::vector<std::string> args;  // after NAME FOLDER DONE
  bool isDone() const { return WaitForSingleObject(done, 0) == WAIT_OBJECT_0; }
};

int deals(Run& run) {
  client::DealsReader reader(run.agent);
  say("joined");
  client::SequenceCheck check(1);
  uint64_t lost = 0;
  std::vector<client::AllTrade> trades;
  for (bool last = false; !last;) {
    last = run.isDone();  // what was written before the event is in the ring now
    trades.clear();
    lost += reader.next(trades, last ? 0 : kWakeMs);
    for (const client::AllTrade& t : trades)
      if (std::string p = check.add(t); !p.empty()) problem(p);
  }
  reader.leave();
  std::printf("deals records %llu lost %llu gaps %llu wrong %llu last %lld\n",
              static_cast<unsigned long long>(check.received()), static_cast<unsigned long long>(check.lost()),
              static_cast<unsigned long long>(check.gaps()),
              static_cast<unsigned long long>(check.outOfOrder() + check.wrong()),
              static_cast<long long>(check.next() - 1));
  if (lost != check.lost()) problem("the ring's counter says " + std::to_string(lost) + " lost");
  return check.ok() && lost == check.lost() ? 0 : 1;
}

int book(Run& run) {
  client::QuotesReader reader(run.agent, run.args.at(0), run.args.at(1));
  say("joined");
  client::BookCheck check(reader.depth(), false);
  for (bool last = false; !last;) {
    last = run.isDone();
    if (!reader.wait(last ? 0 : kWakeMs) && !last) continue;
    if (std::string p = check.add(reader.read()); !p.empty()) problem(p);
  }
  reader.leave();
  std::printf("book snapshots %llu wrong %llu last %lld\n", static_cast<unsigned long long>(check.checked()),
              static_cast<unsigned long long>(check.wrong()), static_cast<long long>(check.last()));
  return check.ok() ? 0 : 1;
}

int params(Run& run) {
  client::AuxInfoReader reader(run.agent, run.args.at(0), run.args.at(1));
  say("joined");
  uint64_t received = 0, lost = 0, gaps = 0, wrong = 0;
  int64_t last = 0;  // the update of the last record; 0: none yet
  std::vector<client::AuxInfo> records;
  for (bool final = false; !final;) {
    final = run.isDone();
    records.clear();
    const uint32_t ringLost = reader.next(records, final ? 0 : kWakeMs);
    lost += ringLost;
    for (const client::AuxInfo& r : records) {
      ++received;
      const int64_t n = r.offerDepth;
      if (n == 0) continue;  // the values before the first update
      if (std::string p = soak::paramsProblem(r); !p.empty()) {
        ++wrong;
        problem("params record " + std::to_string(n) + ": " + p);
      }
      if (last != 0 && n != last + 1) {
        if (n <= last) {
          ++wrong;
          problem("params record " + std::to_string(n) + " after " + std::to_string(last));
        } else {
          ++gaps;
          problem("params gap of " + std::to_string(n - last - 1) + " before " + std::to_string(n));
        }
      }
      last = n;
    }
    if (ringLost > 0) problem("the ring lost " + std::to_string(ringLost) + " records");
  }
  reader.leave();
  std::printf("params records %llu lost %llu gaps %llu wrong %llu last %lld\n",
              static_cast<unsigned long long>(received), static_cast<unsigned long long>(lost),
              static_cast<unsigned long long>(gaps), static_cast<unsigned long long>(wrong),
              static_cast<long long>(last));
  return lost == 0 && gaps == 0 && wrong == 0 ? 0 : 1;
}

// A trading session: places a resting buy, waits for the stream's word that it was
// placed, kills it and waits for the kill's answer, until done.
int trader(Run& run) {
  client::TraderSession session(run.agent);
  say("joined");
  client::NewOrder order;
  order.account = run.args.at(0);
  order.clientCode = "10001";
  order.secCode = run.args.at(1);
  order.classCode = run.args.at(2);
  order.operation = "B";
  order.price = "100.00";
  order.quantity = 1;
  uint64_t requests = 0, records = 0, lost = 0, wrong = 0;
  double longestReply = 0, longestAnswer = 0;  // of the trading input, of the trading stream
  int slowLines = 0;
  std::vector<client::TraderRecord> stream;

  // Reads the stream until `watch` sees its answer; the answer, or none after kAnswerMs.
  auto await = [&](const client::TransactionWatch& watch, double since) -> std::optional<client::TransactionOutcome> {
    for (;;) {
      stream.clear();
      lost += session.next(stream, kWakeMs);
      records += stream.size();
      std::optional<client::TransactionOutcome> found;
      for (const client::TraderRecord& r : stream)
        if (!found) found = watch.offer(r);
      if (found) {
        const double waited = nowMs() - since;
        if (waited > 1000 && ++slowLines <= kProblemLines) {
          std::printf("slow: the stream's answer after %.0f ms, request %llu\n", waited,
                      static_cast<unsigned long long>(requests));
          std::fflush(stdout);
        }
        longestAnswer = std::max(longestAnswer, waited);
        return found;
      }
      if (nowMs() - since > kAnswerMs) return std::nullopt;
    }
  };
  auto timedReply = [&](auto send) {
    const double since = nowMs();
    client::TraderReply reply = send();
    ++requests;
    longestReply = std::max(longestReply, nowMs() - since);
    return std::make_pair(reply, since);
  };

  while (!run.isDone()) {
    auto [placed, since] = timedReply([&] { return session.newOrder(order, kAnswerMs); });
    if (placed.status != client::kStatusTransId) {
      ++wrong;
      problem("the order's reply: status " + std::to_string(placed.status) + " " + placed.text);
      continue;
    }
    const auto outcome = await(client::TransactionWatch::newOrder(placed.transId), since);
    if (!outcome || !outcome->done || outcome->number == 0) {
      ++wrong;
      problem("no placing of the order of T" + std::to_string(placed.transId));
      continue;
    }
    auto [killed, killSince] =
        timedReply([&] { return session.killOrder(order.secCode, order.classCode, outcome->number, kAnswerMs); });
    if (killed.status != client::kStatusOk) {
      ++wrong;
      problem("the kill's reply: status " + std::to_string(killed.status) + " " + killed.text);
      continue;
    }
    const auto gone = await(client::TransactionWatch::kill(outcome->number, killed.transId), killSince);
    if (!gone || !gone->done) {
      ++wrong;
      problem("no answer to the kill of #" + std::to_string(outcome->number));
    }
  }
  // What came after the last answer.
  stream.clear();
  lost += session.next(stream, 0);
  records += stream.size();
  session.leave();
  if (lost > 0) problem("the trading stream lost " + std::to_string(lost) + " records");
  std::printf("trader requests %llu records %llu lost %llu wrong %llu longest-ms %.0f reply-ms %.0f answer-ms %.0f\n",
              static_cast<unsigned long long>(requests), static_cast<unsigned long long>(records),
              static_cast<unsigned long long>(lost), static_cast<unsigned long long>(wrong),
              std::max(longestReply, longestAnswer), longestReply, longestAnswer);
  return lost == 0 && wrong == 0 ? 0 : 1;
}

// Command requests, one after the other: the agent's reply to each must be StatusOk.
int requests(Run& run) {
  say("joined");
  uint64_t count = 0, wrong = 0;
  double longest = 0;
  while (!run.isDone()) {
    const double since = nowMs();
    try {
      run.agent.ping(kAnswerMs);
    } catch (const client::ClientError& e) {
      ++wrong;
      problem(std::string("ping: ") + e.what());
    }
    ++count;
    longest = std::max(longest, nowMs() - since);
  }
  std::printf("requests requests %llu wrong %llu longest-ms %.0f\n", static_cast<unsigned long long>(count),
              static_cast<unsigned long long>(wrong), longest);
  return wrong == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  struct Kind {
    const char* name;
    size_t args;
    int (*run)(Run&);
  };
  const Kind kinds[] = {{"deals", 0, deals}, {"book", 2, book}, {"params", 2, params}, {"trader", 3, trader},
                        {"requests", 0, requests}};
  const Kind* kind = nullptr;
  if (argc >= 2)
    for (const Kind& k : kinds)
      if (std::string(argv[1]) == k.name) kind = &k;
  if (!kind || size_t(argc) != 5 + kind->args) {
    std::fprintf(stderr, "usage: soak_front deals|book|params|trader|requests NAME FOLDER DONE [ARGUMENT...]\n");
    return 2;
  }
  try {
    HANDLE done = OpenEventA(SYNCHRONIZE, FALSE, argv[4]);
    if (!done) {
      std::fprintf(stderr, "soak_front: no event %s (error %lu)\n", argv[4], GetLastError());
      return 2;
    }
    client::AgentConnection agent = client::AgentConnection::connect(argv[2], argv[3]);
    Run run{agent, done, std::vector<std::string>(argv + 5, argv + argc)};
    const int code = kind->run(run);
    CloseHandle(done);
    return code;
  } catch (const client::ClientError& e) {
    std::printf("error: %s\n", e.what());
    std::fflush(stdout);
    return 2;
  }
}
