// tovask_front's trading commands:
//
//   order      NAME FOLDER ACCOUNT CLIENT_CODE SEC CLASS B|S PRICE QUANTITY [--follow S] [--timeout S] [--no-wait]
//   stop-order NAME FOLDER ACCOUNT CLIENT_CODE SEC CLASS B|S STOPPRICE PRICE QUANTITY [--follow S] ...
//   kill       NAME FOLDER SEC CLASS ORDER_NUMBER [--follow S] [--timeout S] [--no-wait]
//   kill-stop  NAME FOLDER SEC CLASS STOP_ORDER_NUMBER [--follow S] [--timeout S] [--no-wait]
//   trades     NAME FOLDER [--seconds S (30)] [--count N]
//
// Each joins the trader stream with a trading input of its own and sends its
// transaction. The terminal answers twice: sendTransaction at once ("accepted T<id>",
// a kill's too; or "refused: <text>" and exit code 5), then the exchange's answer in the trading stream, which the command waits for
// up to --timeout S (10) seconds: "order #<number> T<id>", "stop-order #<number> T<id>",
// "killed order #<number> T<id>", "killed stop-order #<number> T<id>", or
// "refused T<id>: <text>" and exit code 5. No answer in time is "error NoReply: ..."
// (exit code 2): the transaction may still take effect. --no-wait ends after the first
// answer. --follow S then prints, for up to S seconds from the first answer, the
// stream's records of that order ("record ..."), and ends early once the order has left
// the book (filled or withdrawn) or its transaction failed.
//
// trades is a live tape: every record of the stream, one line each, until N records
// have come or S seconds have passed. For tests, left out of the usage: --die ends the
// process holding its listener mutex, as a front-end that crashed (exit code 3).
//
// When the agent stops while a command waits or reads: "error Stopped: ..." and exit
// code 2.
//
// For tests, left out of the usage: order --repeat N sends the order N times, one after
// another, each but the last answered by sendTransaction alone ("accepted T<id>"), and
// ends at the first refusal; order --jam S [--leave] [--after EVENT] sends the order
// without waiting for its reply ("jamming") and then, for S seconds, keeps resetting the
// input's request event, as a front-end that lost its way (--leave gives the listener
// mutex up first, as one that left; --after waits for the named event EVENT to be set
// before the resets begin, so that the agent has taken the order first). join-trader
// NAME FOLDER COUNT [--hold S] [--die] makes COUNT trading inputs one after another
// ("joined I", or "refused: <text>" for the first join refused, and no more), holds them
// S seconds ("holding N") and gives them up ("released"); --die ends the process holding
// every listener mutex (exit code 3).
#include <windows.h>

#include <algorithm>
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
using client::TransactionOutcome;
using client::TransactionWatch;

constexpr double kDefaultTimeout = 10;

void printRecord(const TraderRecord& r) { line("record %s", utf8(client::describe(r)).c_str()); }

// The order's story in the stream: which records are about it, and when it has ended.
struct Follow {
  int32_t transId = 0;   // of a new order (0: unknown, a kill)
  int64_t orderNum = 0;  // learnt from its TransDone, or the killed order's
  bool stop = false;     // a stop order: its records are StopOrderRecords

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

// How long a trading command waits for the exchange's answer, and follows the order.
struct Plan {
  double timeout = kDefaultTimeout;
  double follow = 0;
  bool wait = true;
};

Plan plan(const Options& o) {
  Plan p;
  p.timeout = o.seconds("--timeout", kDefaultTimeout);
  p.follow = o.seconds("--follow", 0);
  p.wait = !o.flag("--no-wait");
  if (!p.wait && o.value("--timeout")) throw UsageError{"--timeout goes without --no-wait"};
  return p;
}

// The rest of a command once sendTransaction has accepted it: the exchange's answer,
// then the order's records, read in one pass so that the records that come with the
// answer are followed too. `what` names the transaction in messages ("T1234", "the kill
// of #5000000001").
int answer(Agent& agent, TraderSession& session, const Plan& p, Follow about, const TransactionWatch& watch,
           const std::string& what, std::string (*success)(const TransactionOutcome&)) {
  const ULONGLONG start = GetTickCount64();
  const ULONGLONG answerBy = start + ULONGLONG(p.timeout * 1000);
  const ULONGLONG followEnd = start + ULONGLONG(p.follow * 1000);
  bool answered = !p.wait;
  bool ended = false;  // the order has left the book, or its transaction failed
  int code = kExitOk;
  std::vector<TraderRecord> records;
  for (;;) {
    const ULONGLONG now = GetTickCount64();
    if (!answered && now >= answerBy)
      throw RunError{"NoReply", "the terminal gave no answer to " + what + format(" within %g s", p.timeout) +
                                    "; it may still take effect (tovask_front trades shows what comes)"};
    if (answered && (ended || now >= followEnd)) return code;
    if (agent.stopped()) throw agent.stoppedError();
    records.clear();
    session.next(records, DWORD(std::min<ULONGLONG>((answered ? followEnd : answerBy) - now, 200)));
    for (const TraderRecord& r : records) {
      const bool mine = about.about(r);
      if (mine && p.follow > 0 && !ended) printRecord(r);
      ended = ended || (mine && about.ended(r));
      if (answered) continue;
      const std::optional<TransactionOutcome> outcome = watch.offer(r);
      if (!outcome) continue;
      answered = true;
      if (outcome->done) {
        line("%s", success(*outcome).c_str());
      } else {
        line("refused T%ld: %s", long(outcome->transId), utf8(outcome->text).c_str());
        code = kExitRefused;
        ended = true;
      }
    }
  }
}

// The operation as the terminal takes it: B or S, from b, s, buy or sell too.
std::string operation(const std::string& text) {
  std::string lower = text;
  for (char& c : lower) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "b" || lower == "buy") return "B";
  if (lower == "s" || lower == "sell") return "S";
  throw UsageError{"the operation is B or S (buy or sell), not " + text};
}

int32_t quantity(const std::string& text) {
  const long long q = decimal(text, "quantity");
  if (q < INT32_MIN || q > INT32_MAX) throw UsageError{"bad quantity: " + text};
  return int32_t(q);
}

// sendTransaction's answer: a refusal ends the command.
bool refused(const TraderReply& reply, int& code) {
  if (reply.refused()) {
    line("refused: %s", utf8(reply.text).c_str());
    code = kExitRefused;
    return true;
  }
  if (!reply.accepted()) {
    note("error BadReply: the trading input answered 0x%08lx", static_cast<unsigned long>(uint32_t(reply.status)));
    code = kExitError;
    return true;
  }
  return false;
}

const std::initializer_list<OptionSpec> kTradingOptions = {
    {"--follow", "S"}, {"--timeout", "S"}, {"--no-wait"}};
// An order's, with the options for tests.
const std::initializer_list<OptionSpec> kOrderOptions = {
    {"--follow", "S"}, {"--timeout", "S"}, {"--no-wait"}, {"--repeat", "N"}, {"--jam", "S"}, {"--leave"},
    {"--after", "EVENT"}};

std::string placed(const TransactionOutcome& o) {
  return format("order #%lld T%ld", static_cast<long long>(o.number), long(o.transId));
}
std::string placedStop(const TransactionOutcome& o) {
  return format("stop-order #%lld T%ld", static_cast<long long>(o.number), long(o.transId));
}
std::string killed(const TransactionOutcome& o) {
  return format("killed order #%lld T%ld", static_cast<long long>(o.number), long(o.transId));
}
std::string killedStop(const TransactionOutcome& o) {
  return format("killed stop-order #%lld T%ld", static_cast<long long>(o.number), long(o.transId));
}

// Sends the order and resets the request event for `seconds`, once `after` (a named
// event, when not null) is set.
int jam(TraderSession& session, const client::NewOrder& o, double seconds, bool leave, const std::string* after) {
  if (leave) session.leave();
  session.post(client::encodeNewOrder(o));
  line("jamming");
  if (after) {
    client::Handle go = client::openNamedEvent(*after);
    if (!client::waitEvent(go.get(), 60000, "the event to begin the resets"))
      throw client::ClientError(client::ClientError::Kind::NoReply, "no " + *after + " within 60000 ms");
  }
  const ULONGLONG end = GetTickCount64() + ULONGLONG(seconds * 1000);
  while (GetTickCount64() < end) {
    ResetEvent(session.requestEvent());
    Sleep(1);
  }
  line("jammed");
  return kExitOk;
}

int order(Agent& agent, const Args& args) {
  const Options o(args, 2, {"NAME", "FOLDER", "ACCOUNT", "CLIENT_CODE", "SEC", "CLASS", "B|S", "PRICE", "QUANTITY"},
                  kOrderOptions);
  client::NewOrder order{o.arg(2), o.arg(3), o.arg(4), o.arg(5), operation(o.arg(6)), o.arg(7), quantity(o.arg(8))};
  const Plan p = plan(o);
  const long long repeat = o.count("--repeat", 1);
  TraderSession session(agent.connection());
  if (const double jamSeconds = o.seconds("--jam", 0); jamSeconds > 0)
    return jam(session, order, jamSeconds, o.flag("--leave"), o.value("--after"));
  const DWORD replyMs = DWORD(p.timeout * 1000);
  int code = kExitOk;
  for (long long n = 1; n < repeat; ++n) {
    const TraderReply reply = session.newOrder(order, replyMs);
    if (refused(reply, code)) return code;
    line("accepted T%ld", long(reply.transId));
  }
  const TraderReply reply = session.newOrder(order, replyMs);
  if (refused(reply, code)) return code;
  line("accepted T%ld", long(reply.transId));
  return answer(agent, session, p, {reply.transId, 0, false}, TransactionWatch::newOrder(reply.transId),
                format("T%ld", long(reply.transId)), &placed);
}

int stopOrder(Agent& agent, const Args& args) {
  const Options o(args, 2,
                  {"NAME", "FOLDER", "ACCOUNT", "CLIENT_CODE", "SEC", "CLASS", "B|S", "STOPPRICE", "PRICE", "QUANTITY"},
                  kTradingOptions);
  client::NewStopOrder order{o.arg(2),           o.arg(3), o.arg(4), o.arg(5), operation(o.arg(6)),
                             o.arg(7),           o.arg(8), quantity(o.arg(9))};
  const Plan p = plan(o);
  TraderSession session(agent.connection());
  const TraderReply reply = session.newStopOrder(order);
  int code = kExitOk;
  if (refused(reply, code)) return code;
  line("accepted T%ld", long(reply.transId));
  return answer(agent, session, p, {reply.transId, 0, true}, TransactionWatch::newOrder(reply.transId),
                format("T%ld", long(reply.transId)), &placedStop);
}

int kill(Agent& agent, const Args& args, bool stop) {
  const Options o(args, 2, {"NAME", "FOLDER", "SEC", "CLASS", stop ? "STOP_ORDER_NUMBER" : "ORDER_NUMBER"},
                  kTradingOptions);
  const int64_t number = decimal(o.arg(4), stop ? "stop order number" : "order number");
  if (number <= 0) throw UsageError{std::string("bad ") + (stop ? "stop order" : "order") + " number: " + o.arg(4)};
  const Plan p = plan(o);
  TraderSession session(agent.connection());
  const TraderReply reply =
      stop ? session.killStopOrder(o.arg(2), o.arg(3), number) : session.killOrder(o.arg(2), o.arg(3), number);
  int code = kExitOk;
  if (refused(reply, code)) return code;
  line("accepted T%ld", long(reply.transId));
  return answer(agent, session, p, {0, number, stop}, TransactionWatch::kill(number, reply.transId),
                format("the kill of #%lld", static_cast<long long>(number)), stop ? &killedStop : &killed);
}

int killOrder(Agent& agent, const Args& args) { return kill(agent, args, false); }
int killStopOrder(Agent& agent, const Args& args) { return kill(agent, args, true); }

int trades(Agent& agent, const Args& args) {
  const Options o(args, 2, {"NAME", "FOLDER"}, {{"--seconds", "S"}, {"--count", "N"}, {"--die"}});
  const double limit = o.seconds("--seconds", 30);
  const long long count = o.count("--count", 0);
  TraderSession session(agent.connection());
  note("joined %s / %s", utf8(session.listener().mutexName()).c_str(), utf8(session.listener().eventName()).c_str());
  if (o.flag("--die")) ExitProcess(kExitDied);
  const ULONGLONG deadline = GetTickCount64() + ULONGLONG(limit * 1000);
  unsigned long long received = 0, lost = 0;
  std::vector<TraderRecord> records;
  bool stopped = false;
  while (count == 0 || received < static_cast<unsigned long long>(count)) {
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) break;
    if ((stopped = agent.stopped())) break;
    records.clear();
    const uint32_t missed = session.next(records, DWORD(std::min<ULONGLONG>(deadline - now, 500)));
    if (missed) note("lost %lu records", static_cast<unsigned long>(missed));
    lost += missed;
    for (const TraderRecord& r : records) printRecord(r);
    received += records.size();
  }
  session.leave();
  note("received %llu lost %llu", received, lost);
  if (stopped) throw agent.stoppedError();
  return kExitOk;
}

int joinTrader(Agent& agent, const Args& args) {
  const Options o(args, 2, {"NAME", "FOLDER", "COUNT"}, {{"--hold", "S"}, {"--die"}});
  const long long count = decimal(o.arg(2), "count");
  const double hold = o.seconds("--hold", 0);
  std::vector<std::unique_ptr<TraderSession>> sessions;
  for (long long i = 1; i <= count; ++i) {
    try {
      sessions.push_back(std::make_unique<TraderSession>(agent.connection()));
    } catch (const client::ClientError& e) {
      if (e.kind() != client::ClientError::Kind::ErrorReply) throw;
      line("refused: %s", utf8(e.what()).c_str());
      break;
    }
    line("joined %lld", i);
  }
  line("holding %lu", static_cast<unsigned long>(sessions.size()));
  Sleep(DWORD(hold * 1000));
  if (o.flag("--die")) ExitProcess(kExitDied);
  sessions.clear();
  line("released");
  return kExitOk;
}

#define TRADING_OPTIONS "[--follow S] [--timeout S (10)] [--no-wait]"
#define TRADING_HELP                                                                      \
  "The terminal answers twice. First sendTransaction: \"accepted T<id>\", or\n"           \
  "\"refused: <text>\" and exit code 5. Then the exchange, in the trading stream, which\n" \
  "the command waits for up to --timeout S seconds (10): the result, or \"refused\n"       \
  "T<id>: <text>\" and exit code 5. No answer in time: \"error NoReply: ...\" and exit\n"  \
  "code 2 (the transaction may still take effect). --no-wait ends after\n"                \
  "sendTransaction's answer. --follow S then prints the order's records for up to S\n"    \
  "seconds, until it has left the book.\n"

Commands trading{
    {"order", "NAME FOLDER ACCOUNT CLIENT_CODE SEC CLASS B|S PRICE QUANTITY", TRADING_OPTIONS,
     "Places a limit order: B or S (also b, s, buy, sell), the price as the terminal takes\n"
     "it (\"250.10\"), the quantity in lots. Prints \"accepted T<id>\", then\n"
     "\"order #<number> T<id>\": the number is what kill takes.\n" TRADING_HELP,
     &order},
    {"stop-order", "NAME FOLDER ACCOUNT CLIENT_CODE SEC CLASS B|S STOPPRICE PRICE QUANTITY", TRADING_OPTIONS,
     "Places a simple stop order: at STOPPRICE the terminal places a limit order at PRICE.\n"
     "Prints \"accepted T<id>\", then \"stop-order #<number> T<id>\".\n" TRADING_HELP,
     &stopOrder},
    {"kill", "NAME FOLDER SEC CLASS ORDER_NUMBER", TRADING_OPTIONS,
     "Kills the order ORDER_NUMBER. Prints \"accepted T<id>\", then \"killed order #<number>\n"
     "T<id>\" (an order not there, killed or filled already is refused).\n" TRADING_HELP,
     &killOrder},
    {"kill-stop", "NAME FOLDER SEC CLASS STOP_ORDER_NUMBER", TRADING_OPTIONS,
     "Kills the stop order STOP_ORDER_NUMBER. Prints \"accepted T<id>\", then\n"
     "\"killed stop-order #<number> T<id>\".\n" TRADING_HELP,
     &killStopOrder},
    {"trades", "NAME FOLDER", "[--count N] [--seconds S (30)]",
     "A live tape of the trading stream: every transaction answer, order change, own\n"
     "trade and stop order change, one \"record ...\" line each, until N records have come\n"
     "(0: no limit) or S seconds have passed; then \"received R lost L\" on stderr. When\n"
     "the agent stops meanwhile: \"error Stopped: ...\" and exit code 2.\n",
     &trades},
    {"join-trader", "NAME FOLDER COUNT", "[--hold S] [--die]", "", &joinTrader, false},
};

}  // namespace
}  // namespace tovask::front
