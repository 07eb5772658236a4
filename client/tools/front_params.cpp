// tovask_front's commands of the parameter streams and deal subscriptions:
//
//   params      NAME FOLDER SEC CLASS [--count N] [--seconds S] [--die]
//   subscribe   NAME FOLDER SEC CLASS [--id ID] [--seconds S] [--print] [--die]
//   unsubscribe NAME FOLDER SEC CLASS ID
//
// params joins the security's parameter stream and prints its values at the join and
// each change ("params ..." lines) until N records have come (0: no limit) or S
// seconds (30) have passed; then "received R lost L".
//
// subscribe with --id subscribes ID to the security's all-trades and ends. Without it,
// it does what a front-end does: joins the stream of all trades, subscribes under its
// listener's mutex name ("subscribed <name>"), reads the trades for S seconds (30),
// printing them with --print, and leaves; the agent then ends the subscription by
// itself at its next housekeeping. --die ends the process while it listens, its mutex
// left abandoned (exit code 3), as a front-end that crashed.
//
// unsubscribe removes one subscription of ID ("unsubscribed").
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/params.h"
#include "client/tools/front.h"

namespace tovask::front {
namespace {

using client::AgentConnection;

void printParams(const std::string& sec, const std::string& cls, const client::AuxInfo& a) {
  const client::DateTime& d = a.datetime;
  line("params %s/%s %02ld.%02ld.%04ld %02ld:%02ld:%02ld last %.15g offer %ld bid %ld oi %ld max %.15g min %.15g",
       utf8(sec).c_str(), utf8(cls).c_str(), static_cast<long>(d.day), static_cast<long>(d.month),
       static_cast<long>(d.year), static_cast<long>(d.hour), static_cast<long>(d.minute), static_cast<long>(d.second),
       a.last, static_cast<long>(a.offerDepth), static_cast<long>(a.bidDepth), static_cast<long>(a.openInterest),
       a.priceMax, a.priceMin);
}

// The options after the command's fixed arguments.
struct Options {
  long long count = 0;
  double seconds = 30;
  bool print = false;
  bool die = false;
  bool hasId = false;
  std::string id;
};

Options options(const Args& args, size_t from, bool idAllowed, bool printAllowed, bool countAllowed) {
  Options o;
  for (size_t i = from; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool value = i + 1 < args.size();
    if (a == "--seconds" && value)
      o.seconds = seconds(args[++i]);
    else if (a == "--count" && value && countAllowed)
      o.count = integer(args[++i], "count");
    else if (a == "--id" && value && idAllowed) {
      o.id = args[++i];
      o.hasId = true;
    } else if (a == "--print" && printAllowed)
      o.print = true;
    else if (a == "--die")
      o.die = true;
    else
      throw UsageError{"unknown option " + a};
  }
  return o;
}

void needSecurity(const Args& args, const char* command, size_t count = 6) {
  if (args.size() < count)
    throw UsageError{std::string(command) + (count > 6 ? " needs SEC, CLASS and ID" : " needs SEC and CLASS")};
}

int params(AgentConnection& agent, const Args& args) {
  needSecurity(args, "params");
  const std::string& sec = args[4];
  const std::string& cls = args[5];
  const Options o = options(args, 6, false, false, true);
  client::AuxInfoReader reader(agent, sec, cls);
  line("joined %s / %s", utf8(reader.listener().mutexName()).c_str(), utf8(reader.listener().eventName()).c_str());
  if (o.die) ExitProcess(3);
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(o.seconds * 1000);
  unsigned long long received = 0, lost = 0;
  std::vector<client::AuxInfo> records;
  while (o.count == 0 || received + lost < static_cast<unsigned long long>(o.count)) {
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) break;
    records.clear();
    lost += reader.next(records, static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, 500)));
    for (const client::AuxInfo& a : records) printParams(sec, cls, a);
    received += records.size();
  }
  reader.leave();
  line("received %llu lost %llu", received, lost);
  return 0;
}

int subscribe(AgentConnection& agent, const Args& args) {
  needSecurity(args, "subscribe");
  const std::string& sec = args[4];
  const std::string& cls = args[5];
  const Options o = options(args, 6, true, true, false);
  if (o.hasId) {
    client::subscribeDeals(agent, sec, cls, o.id);
    line("subscribed %s", utf8(o.id).c_str());
    return 0;
  }
  client::DealsReader reader(agent);
  const std::string& name = reader.listener().mutexName();
  client::subscribeDeals(agent, sec, cls, name);
  line("subscribed %s", utf8(name).c_str());
  if (o.die) ExitProcess(3);
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(o.seconds * 1000);
  unsigned long long received = 0, lost = 0;
  std::vector<client::AllTrade> trades;
  for (ULONGLONG now; (now = GetTickCount64()) < deadline;) {
    trades.clear();
    lost += reader.next(trades, static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, 500)));
    for (const client::AllTrade& t : trades)
      if (o.print)
        line("trade %lld %s/%s %.15g x %ld", static_cast<long long>(t.tradeNum), utf8(t.secCode).c_str(),
             utf8(t.classCode).c_str(), t.price, static_cast<long>(t.qty));
    received += trades.size();
  }
  reader.leave();
  line("received %llu lost %llu", received, lost);
  return 0;
}

int unsubscribe(AgentConnection& agent, const Args& args) {
  needSecurity(args, "unsubscribe", 7);
  if (args.size() > 7) throw UsageError{"unknown option " + args[7]};
  client::unsubscribeDeals(agent, args[4], args[5], args[6]);
  line("unsubscribed %s", utf8(args[6]).c_str());
  return 0;
}

Commands paramsCommands{
    {"params", "params NAME FOLDER SEC CLASS [--count N] [--seconds S (30)] [--die]", &params},
    {"subscribe", "subscribe NAME FOLDER SEC CLASS [--id ID] [--seconds S (30)] [--print] [--die]", &subscribe},
    {"unsubscribe", "unsubscribe NAME FOLDER SEC CLASS ID", &unsubscribe},
};

}  // namespace
}  // namespace tovask::front
