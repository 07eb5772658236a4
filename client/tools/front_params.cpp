// tovask_front's commands of the parameter streams and deal subscriptions:
//
//   params      NAME FOLDER SEC CLASS [--count N] [--seconds S (30)]
//   subscribe   NAME FOLDER SEC CLASS [--print] [--seconds S (30)] | [--id ID]
//   unsubscribe NAME FOLDER SEC CLASS ID
//
// params joins the security's parameter stream and prints its values at the join and
// each change ("params ..." lines) until N records have come (0: no limit) or S seconds
// have passed; then "received R lost L" on stderr.
//
// subscribe with --id subscribes ID to the security's all-trades and ends. Without it,
// it does what a front-end does: joins the stream of all trades, subscribes under its
// listener's mutex name ("subscribed <name>"), reads the trades for S seconds, printing
// those of the subscribed security with --print as deals --print does, and leaves; the
// agent then ends the subscription by itself at its next housekeeping.
//
// unsubscribe removes one subscription of ID ("unsubscribed ID").
//
// For tests, left out of the usage: --die ends params or subscribe while it listens, its
// mutex left abandoned (exit code 3), as a front-end that crashed. When the agent stops
// while a stream is read: "error Stopped: ..." and exit code 2.
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/params.h"
#include "client/tools/front.h"

namespace tovask::front {
namespace {

void printParams(const std::string& sec, const std::string& cls, const client::AuxInfo& a) {
  const client::DateTime& d = a.datetime;
  line("params %s/%s %02ld.%02ld.%04ld %02ld:%02ld:%02ld last %.15g offer %ld bid %ld oi %ld max %.15g min %.15g",
       utf8(sec).c_str(), utf8(cls).c_str(), static_cast<long>(d.day), static_cast<long>(d.month),
       static_cast<long>(d.year), static_cast<long>(d.hour), static_cast<long>(d.minute), static_cast<long>(d.second),
       a.last, static_cast<long>(a.offerDepth), static_cast<long>(a.bidDepth), static_cast<long>(a.openInterest),
       a.priceMax, a.priceMin);
}

int params(Agent& agent, const Args& args) {
  const Options o(args, 2, {"NAME", "FOLDER", "SEC", "CLASS"}, {{"--count", "N"}, {"--seconds", "S"}, {"--die"}});
  const std::string& sec = o.arg(2);
  const std::string& cls = o.arg(3);
  const long long count = o.count("--count", 0);
  const double limit = o.seconds("--seconds", 30);
  client::AuxInfoReader reader(agent.connection(), sec, cls);
  note("joined %s / %s", utf8(reader.listener().mutexName()).c_str(), utf8(reader.listener().eventName()).c_str());
  if (o.flag("--die")) ExitProcess(kExitDied);
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(limit * 1000);
  unsigned long long received = 0, lost = 0;
  std::vector<client::AuxInfo> records;
  bool stopped = false;
  while (count == 0 || received + lost < static_cast<unsigned long long>(count)) {
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) break;
    if ((stopped = agent.stopped())) break;
    records.clear();
    lost += reader.next(records, static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, 500)));
    for (const client::AuxInfo& a : records) printParams(sec, cls, a);
    received += records.size();
  }
  reader.leave();
  note("received %llu lost %llu", received, lost);
  if (stopped) throw agent.stoppedError();
  return kExitOk;
}

int subscribe(Agent& agent, const Args& args) {
  const Options o(args, 2, {"NAME", "FOLDER", "SEC", "CLASS"},
                  {{"--id", "ID"}, {"--seconds", "S"}, {"--print"}, {"--die"}});
  const std::string& sec = o.arg(2);
  const std::string& cls = o.arg(3);
  const double limit = o.seconds("--seconds", 30);
  if (const std::string* id = o.value("--id")) {
    if (o.flag("--print") || o.value("--seconds") || o.flag("--die"))
      throw UsageError{"--id subscribes and ends: it goes without --print, --seconds and --die"};
    client::subscribeDeals(agent.connection(), sec, cls, *id);
    line("subscribed %s", utf8(*id).c_str());
    return kExitOk;
  }
  client::DealsReader reader(agent.connection());
  const std::string& name = reader.listener().mutexName();
  client::subscribeDeals(agent.connection(), sec, cls, name);
  line("subscribed %s", utf8(name).c_str());
  if (o.flag("--die")) ExitProcess(kExitDied);
  const bool print = o.flag("--print");
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(limit * 1000);
  // The stream carries every trade the terminal has; the subscription's are counted.
  unsigned long long received = 0, lost = 0;
  std::vector<client::AllTrade> trades;
  bool stopped = false;
  for (ULONGLONG now; (now = GetTickCount64()) < deadline;) {
    if ((stopped = agent.stopped())) break;
    trades.clear();
    lost += reader.next(trades, static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, 500)));
    for (const client::AllTrade& t : trades) {
      if (t.secCode != sec || t.classCode != cls) continue;
      if (print) line("%s", tradeText(t).c_str());
      ++received;
    }
  }
  reader.leave();
  note("received %llu lost %llu", received, lost);
  if (stopped) throw agent.stoppedError();
  return kExitOk;
}

int unsubscribe(Agent& agent, const Args& args) {
  const Options o(args, 2, {"NAME", "FOLDER", "SEC", "CLASS", "ID"}, {});
  client::unsubscribeDeals(agent.connection(), o.arg(2), o.arg(3), o.arg(4));
  line("unsubscribed %s", utf8(o.arg(4)).c_str());
  return kExitOk;
}

Commands paramsCommands{
    {"params", "NAME FOLDER SEC CLASS", "[--count N] [--seconds S (30)]",
     "Follows the parameters of security SEC of class CLASS: their values at the join and\n"
     "at each change, one line each, until N records have come (0: no limit) or S seconds\n"
     "have passed; then \"received R lost L\" on stderr. When the agent stops meanwhile:\n"
     "\"error Stopped: ...\" and exit code 2.\n",
     &params},
    {"subscribe", "NAME FOLDER SEC CLASS", "[--print] [--seconds S (30)] | [--id ID]",
     "Subscribes to the trades of security SEC of class CLASS. With --id, the id ID is\n"
     "subscribed and the command ends; without it, it does what a front-end does: joins\n"
     "the stream of all trades, subscribes under its listener's name (\"subscribed <name>\"),\n"
     "reads the security's trades for S seconds, printing them with --print, and leaves;\n"
     "the agent then ends the subscription by itself.\n",
     &subscribe},
    {"unsubscribe", "NAME FOLDER SEC CLASS ID", "", "Ends one subscription of the id ID (\"unsubscribed ID\").\n",
     &unsubscribe},
};

}  // namespace
}  // namespace tovask::front
