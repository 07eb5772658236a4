// tovask_front's trading commands:
//
//   order      NAME FOLDER ACCOUNT CLIENT_CODE SECCODE CLASSCODE B|S PRICE QUANTITY
//              [--follow S | --repeat N | --jam S [--leave] [--after EVENT]] [--timeout S (5)]
//   stop-order NAME FOLDER ACCOUNT CLIENT_CODE SECCODE CLASSCODE B|S STOPPRICE PRICE QUANTITY [--follow S]
//   kill       NAME FOLDER SECCODE CLASSCODE ORDER_NUMBER [--follow S]
//   kill-stop  NAME FOLDER SECCODE CLASSCODE STOP_ORDER_NUMBER [--follow S]
//   trades     NAME FOLDER [--seconds S (30)] [--count N] [--die]
//   join-trader NAME FOLDER COUNT [--hold S] [--die]
//
// Each joins the trader stream with a trading input of its own. The order commands
// print "accepted T<id>" (a new order or stop order) or "accepted" (a kill); a refused
// transaction prints "refused: <text>" and exits with 5. --follow S then prints, for up
// to S seconds, the stream's records of that order ("record ..."), and ends early once
// the order has left the book (filled or withdrawn) or its transaction failed. The
// reply is waited for S seconds (--timeout).
//
// For trying the agent out: --repeat N sends the order N times, one after another, and
// ends at the first refusal; --jam S sends the order without waiting for its reply
// ("jamming") and then, for S seconds, keeps resetting the input's request event, as a
// front-end that lost its way (--leave gives the listener mutex up first, as one that
// left; --after waits for the named event EVENT to be set before the resets begin, so
// that the agent has taken the order first).
//
// trades is a live tape: every record of the stream, one line each, until N records
// have come or S seconds have passed; --die ends the process holding its listener
// mutex, as a front-end that crashed (exit code 3).
//
// join-trader makes COUNT trading inputs one after another ("joined I", or "refused:
// <text>" for the first join refused, and no more), holds them S seconds (0 unless
// told) and gives them up ("released"); --die ends the process holding every listener
// mutex (exit code 3).
#include <windows.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "client/tools/front.h"
#include "client/trader.h"

namespace tovask::front {
namespace {

using client::TraderRecord;
using client::TraderReply;
using client::TraderSession;

constexpr int kRefused = 5;

void printRecord(const TraderRecord& r) { line("record %s", utf8(client::describe(r)).c_str()); }

// The order's story in the stream: which records are about it, and when it has ended.
struct Follow {
  int32_t transId = 0;       // of a new order (0: unknown, a kill)
  int64_t orderNum = 0;      // learnt from its TransDone, or the killed order's
  bool stop = false;         // a stop order: its records are StopOrderRecords

  bool about(const TraderRecord& r) {
    if (transId && r.transId == transId && r.is(TraderRecord::Kind::TransDone) && !orderNum) orderNum = r.orderNum;
    if (transId && r.transId == transId) return true;
    return orderNum && r.orderNum == orderNum;
  }
  bool ended(const TraderRecord& r) const {
    if (r.is(TraderRecord::Kind::TransError)) return true;
    if (!stop && r.is(TraderRecord::Kind::Order)) return r.rest == 0;
    if (stop && r.is(TraderRecord::Kind::StopOrder)) return r.balance == 0;
    return false;
  }
};

void follow(TraderSession& session, Follow about, double seconds) {
  const ULONGLONG deadline = GetTickCount64() + ULONGLONG(seconds * 1000);
  std::vector<TraderRecord> records;
  for (ULONGLONG now = GetTickCount64(); now < deadline; now = GetTickCount64()) {
    records.clear();
    session.next(records, DWORD(std::min<ULONGLONG>(deadline - now, 200)));
    for (const TraderRecord& r : records) {
      if (!about.about(r)) continue;
      printRecord(r);
      if (about.ended(r)) return;
    }
  }
}

// The trailing options of an order command; returns the seconds of --follow (0: none).
double followOption(const Args& args, size_t from) {
  double seconds = 0;
  for (size_t i = from; i < args.size(); ++i) {
    if (args[i] == "--follow" && i + 1 < args.size())
      seconds = front::seconds(args[++i]);
    else
      throw UsageError{"unknown option " + args[i]};
  }
  return seconds;
}

std::string operation(const std::string& text) {
  if (text != "B" && text != "S") throw UsageError{"the operation is B (buy) or S (sell), not " + text};
  return text;
}

int32_t quantity(const std::string& text) {
  const long long q = integer(text, "quantity");
  if (q < INT32_MIN || q > INT32_MAX) throw UsageError{"bad quantity: " + text};
  return int32_t(q);
}

// Prints the reply; the exit code.
int report(const TraderReply& reply) {
  if (reply.refused()) {
    line("refused: %s", utf8(reply.text).c_str());
    return kRefused;
  }
  if (reply.status == client::kStatusTransId) {
    line("accepted T%ld", long(reply.transId));
    return 0;
  }
  if (reply.status == client::kStatusOk) {
    line("accepted");
    return 0;
  }
  line("unexpected reply 0x%08lx", static_cast<unsigned long>(uint32_t(reply.status)));
  return 2;
}

// Sends the order and resets the request event for `seconds`, once `after` (a named
// event, when not empty) is set.
int jam(TraderSession& session, const client::NewOrder& o, double seconds, bool leave, const std::string& after) {
  if (leave) session.leave();
  session.post(client::encodeNewOrder(o));
  line("jamming");
  if (!after.empty()) {
    client::Handle go = client::openNamedEvent(after);
    if (!client::waitEvent(go.get(), 60000, "the event to begin the resets"))
      throw client::ClientError(client::ClientError::Kind::NoReply, "no " + after + " within 60000 ms");
  }
  const ULONGLONG end = GetTickCount64() + ULONGLONG(seconds * 1000);
  while (GetTickCount64() < end) {
    ResetEvent(session.requestEvent());
    Sleep(1);
  }
  line("jammed");
  return 0;
}

int order(client::AgentConnection& agent, const Args& args) {
  if (args.size() < 11) throw UsageError{"order needs ACCOUNT CLIENT_CODE SECCODE CLASSCODE B|S PRICE QUANTITY"};
  client::NewOrder o{args[4], args[5], args[6], args[7], operation(args[8]), args[9], quantity(args[10])};
  long long repeat = 1;
  double jamSeconds = 0;
  double timeout = 5;
  bool leave = false;
  std::string after;
  Args rest(args.begin(), args.begin() + 11);
  for (size_t i = 11; i < args.size(); ++i) {
    if (args[i] == "--repeat" && i + 1 < args.size())
      repeat = integer(args[++i], "repeat");
    else if (args[i] == "--timeout" && i + 1 < args.size())
      timeout = front::seconds(args[++i]);
    else if (args[i] == "--jam" && i + 1 < args.size())
      jamSeconds = front::seconds(args[++i]);
    else if (args[i] == "--leave")
      leave = true;
    else if (args[i] == "--after" && i + 1 < args.size())
      after = args[++i];
    else
      rest.push_back(args[i]);
  }
  const double seconds = followOption(rest, 11);
  TraderSession session(agent);
  if (jamSeconds > 0) return jam(session, o, jamSeconds, leave, after);
  for (long long n = 1; n <= repeat; ++n) {
    const TraderReply reply = session.newOrder(o, DWORD(timeout * 1000));
    const int code = report(reply);
    if (code != 0) return code;
    if (n == repeat && seconds > 0) follow(session, {reply.transId, 0, false}, seconds);
  }
  return 0;
}

int stopOrder(client::AgentConnection& agent, const Args& args) {
  if (args.size() < 12)
    throw UsageError{"stop-order needs ACCOUNT CLIENT_CODE SECCODE CLASSCODE B|S STOPPRICE PRICE QUANTITY"};
  client::NewStopOrder o{args[4], args[5], args[6], args[7], operation(args[8]), args[9], args[10], quantity(args[11])};
  const double seconds = followOption(args, 12);
  TraderSession session(agent);
  const TraderReply reply = session.newStopOrder(o);
  const int code = report(reply);
  if (code == 0 && seconds > 0) follow(session, {reply.transId, 0, true}, seconds);
  return code;
}

int kill(client::AgentConnection& agent, const Args& args, bool stop) {
  if (args.size() < 7) throw UsageError{std::string(stop ? "kill-stop" : "kill") + " needs SECCODE CLASSCODE NUMBER"};
  const int64_t number = integer(args[6], "order number");
  const double seconds = followOption(args, 7);
  TraderSession session(agent);
  const TraderReply reply =
      stop ? session.killStopOrder(args[4], args[5], number) : session.killOrder(args[4], args[5], number);
  const int code = report(reply);
  if (code == 0 && seconds > 0) follow(session, {0, number, stop}, seconds);
  return code;
}

int killOrder(client::AgentConnection& agent, const Args& args) { return kill(agent, args, false); }
int killStopOrder(client::AgentConnection& agent, const Args& args) { return kill(agent, args, true); }

int trades(client::AgentConnection& agent, const Args& args) {
  double limit = 30;
  long long count = 0;
  bool die = false;
  for (size_t i = 4; i < args.size(); ++i) {
    if (args[i] == "--seconds" && i + 1 < args.size())
      limit = seconds(args[++i]);
    else if (args[i] == "--count" && i + 1 < args.size())
      count = integer(args[++i], "count");
    else if (args[i] == "--die")
      die = true;
    else
      throw UsageError{"unknown option " + args[i]};
  }
  TraderSession session(agent);
  line("joined %s / %s", utf8(session.listener().mutexName()).c_str(), utf8(session.listener().eventName()).c_str());
  if (die) ExitProcess(3);
  const ULONGLONG deadline = GetTickCount64() + ULONGLONG(limit * 1000);
  unsigned long long received = 0, lost = 0;
  std::vector<TraderRecord> records;
  while (count == 0 || received < static_cast<unsigned long long>(count)) {
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) break;
    records.clear();
    const uint32_t missed = session.next(records, DWORD(std::min<ULONGLONG>(deadline - now, 500)));
    if (missed) line("lost %lu records", static_cast<unsigned long>(missed));
    lost += missed;
    for (const TraderRecord& r : records) printRecord(r);
    received += records.size();
  }
  session.leave();
  line("received %llu lost %llu", received, lost);
  return 0;
}

int joinTrader(client::AgentConnection& agent, const Args& args) {
  if (args.size() < 5) throw UsageError{"join-trader needs COUNT"};
  const long long count = integer(args[4], "count");
  double hold = 0;
  bool die = false;
  for (size_t i = 5; i < args.size(); ++i) {
    if (args[i] == "--hold" && i + 1 < args.size())
      hold = seconds(args[++i]);
    else if (args[i] == "--die")
      die = true;
    else
      throw UsageError{"unknown option " + args[i]};
  }
  std::vector<std::unique_ptr<TraderSession>> sessions;
  for (long long i = 1; i <= count; ++i) {
    try {
      sessions.push_back(std::make_unique<TraderSession>(agent));
    } catch (const client::ClientError& e) {
      if (e.kind() != client::ClientError::Kind::ErrorReply) throw;
      line("refused: %s", utf8(e.what()).c_str());
      break;
    }
    line("joined %lld", i);
  }
  line("holding %lu", static_cast<unsigned long>(sessions.size()));
  Sleep(DWORD(hold * 1000));
  if (die) ExitProcess(3);
  sessions.clear();
  line("released");
  return 0;
}

Commands trading{
    {"order",
     "order NAME FOLDER ACCOUNT CLIENT_CODE SECCODE CLASSCODE B|S PRICE QUANTITY [--follow S | --repeat N | "
     "--jam S [--leave] [--after EVENT]] [--timeout S (5)]",
     &order},
    {"stop-order",
     "stop-order NAME FOLDER ACCOUNT CLIENT_CODE SECCODE CLASSCODE B|S STOPPRICE PRICE QUANTITY [--follow S]",
     &stopOrder},
    {"kill", "kill NAME FOLDER SECCODE CLASSCODE ORDER_NUMBER [--follow S]", &killOrder},
    {"kill-stop", "kill-stop NAME FOLDER SECCODE CLASSCODE STOP_ORDER_NUMBER [--follow S]", &killStopOrder},
    {"trades", "trades NAME FOLDER [--seconds S (30)] [--count N] [--die]", &trades},
    {"join-trader", "join-trader NAME FOLDER COUNT [--hold S] [--die]", &joinTrader},
};

}  // namespace
}  // namespace tovask::front
