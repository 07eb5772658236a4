// tovask_front: a command-line front-end of the agent. `tovask_front --help` lists its
// commands, `tovask_front COMMAND --help` tells what one does. This file has the
// program's frame and the commands of the command channel and of the stream of all
// trades:
//
//   tovask_front ping    NAME FOLDER
//   tovask_front info    NAME FOLDER
//   tovask_front request NAME FOLDER CODE [PARAM...]
//   tovask_front deals   NAME FOLDER [--print] [--count N] [--seconds S]
//   tovask_front probe   MUTEX
//
// NAME is the agent's AgentName, FOLDER the terminal's working folder. Arguments are
// taken as Windows-1251 (the terminal's texts); what the agent wrote is printed as
// UTF-8, and on a console through the wide console API. Every line is flushed as it is
// written, for readers at the end of a pipe. Exit code 0 on success, 1 on a usage error,
// 2 on an error ("error KIND: text" on stderr), 3 when --die ends the process on
// purpose, 4 when a --check failed, 5 when the terminal refused a transaction.
//
// For tests, left out of the usage:
//   tovask_front deals NAME FOLDER ... [--die] [--linger S] [--check FIRST] [--delay S] [--done EVENT]
//   tovask_front hold  NAME FOLDER SECONDS [--die] [--until EVENT] [--book SEC/CLASS | --params SEC/CLASS | --trader]
//   tovask_front hold-request NAME FOLDER SECONDS CODE [PARAM...]
//
// deals --check FIRST takes the stream for the numbered check stream of the client
// library (sequenceTrade) starting at trade FIRST: every record is compared with the
// trade its number gives and must follow the one before; each gap, record out of order
// or wrong record is printed ("check: ..."), and the end line says whether the check
// passed. --delay S waits S seconds after joining before the first read, as a front-end
// that falls behind. --done EVENT (deals, and book --check) ends the reading once the
// named event is set, after one more read: the writer has finished, and what it wrote
// is in the block, so a record or book that never came is told at once.
//
// hold joins the stream of all trades (or, with --book SEC/CLASS, the order book of SEC of
// class CLASS; with --params SEC/CLASS, the parameter stream of SEC; with --trader, the
// trading stream) and holds its mutex for SECONDS, as a front-end that reads too long.
//
// --die ends the process without giving up the listener mutex (and, for hold, the
// stream mutex): the mutexes are left abandoned, as by a front-end that crashed.
// --linger keeps the listener objects open for S seconds after leaving the stream.
// hold --until EVENT holds the stream mutex until the named event is set, for at most
// SECONDS: a hold that lasts exactly as long as the front-end's peer needs.
//
// probe tells whether anyone owns the named mutex (a listener mutex, say): it takes it
// with a zero wait and gives it back at once, and prints "free", "abandoned" (its owner
// ended without releasing it) or "held".
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "client/params.h"
#include "client/quotes.h"
#include "client/tools/front.h"
#include "client/trader.h"
#include "client/tovask_client.h"

using namespace tovask::client;
using namespace tovask::front;

namespace {

// The command line as Windows-1251, whatever the process's ANSI code page is.
std::vector<std::string> arguments() {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 0; wide && i < count; ++i) {
    const int n = WideCharToMultiByte(1251, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string a(n > 0 ? static_cast<size_t>(n - 1) : 0, '\0');
    if (n > 1) WideCharToMultiByte(1251, 0, wide[i], -1, a.data(), n, nullptr, nullptr);
    args.push_back(std::move(a));
  }
  LocalFree(wide);
  return args;
}

// ---- commands ----

int ping(Agent& agent, const Args& args) {
  Options(args, 2, {"NAME", "FOLDER"}, {});
  agent.connection().ping();
  line("ok");
  return 0;
}

int info(Agent& agent, const Args& args) {
  Options(args, 2, {"NAME", "FOLDER"}, {});
  const Rendezvous& r = agent.connection().rendezvous();
  line("rendezvous %s", utf8(rendezvousName(agent.name(), agent.folder())).c_str());
  line("command_mutex %s", utf8(r.commandMutex).c_str());
  line("command_mapping %s", utf8(r.commandMapping).c_str());
  line("command_size %ld", static_cast<long>(r.commandSize));
  line("request_event %s", utf8(r.requestEvent).c_str());
  line("reply_event %s", utf8(r.replyEvent).c_str());
  line("version %u.%u.%u.%u (0x%08lx)", r.version >> 24, (r.version >> 16) & 0xff, (r.version >> 8) & 0xff,
       r.version & 0xff, static_cast<unsigned long>(r.version));
  return 0;
}

// Prints the fields of an ok reply for the codes whose reply layout is known; stops
// quietly at the first field that does not parse.
void printFields(int32_t code, const Reply& reply) {
  static const char* const kStream[] = {"mutex", "block", nullptr};
  static const char* const kTrader[] = {"mutex", "block", nullptr, "input_block", "request_event", "reply_event"};
  static const char* const kTransfer[] = {"block", "request_event", "reply_event"};
  const char* const* names = nullptr;
  size_t count = 0;
  switch (static_cast<Request>(code)) {
    case Request::Quotes:
    case Request::Deals:
    case Request::AuxInfo: names = kStream; count = 3; break;
    case Request::Trader: names = kTrader; count = 6; break;
    case Request::Accounts:
    case Request::Securities:
    case Request::History: names = kTransfer; count = 3; break;
    default: return;
  }
  try {
    Reader fields = reply.fields();
    for (size_t i = 0; i < count; ++i) {
      if (names[i])
        line("%s %s", names[i], utf8(fields.string()).c_str());
      else
        line("number %ld", static_cast<long>(fields.int32()));
    }
  } catch (const ClientError&) {
  }
}

int request(Agent& agent, const Args& args) {
  if (args.size() < 5) Options(args, 2, {"NAME", "FOLDER", "CODE"}, {});  // names what is missing
  const auto code = static_cast<int32_t>(integer(args[4], "code"));
  const std::vector<std::string> params(args.begin() + 5, args.end());  // any text, "--" included
  AgentConnection& connection = agent.connection();
  if (code == static_cast<int32_t>(Request::Exit) && params.empty()) {
    connection.sendExit();  // the agent answers an exit with no reply event
    line("sent");
    return 0;
  }
  const Reply reply = connection.request(code, params);
  line("status 0x%08lx", static_cast<unsigned long>(static_cast<uint32_t>(reply.status)));
  if (reply.status == kStatusError) {
    try {
      line("error_text %s", utf8(reply.fields().string()).c_str());
    } catch (const ClientError&) {
    }
  } else if (reply.ok()) {
    printFields(code, reply);
  }
  line("bytes %s", hex(reply.bytes, 256).c_str());
  return 0;
}

int deals(Agent& agent, const Args& args) {
  const Options o(args, 2, {"NAME", "FOLDER"},
                  {{"--count", "N"}, {"--seconds", "S"}, {"--print"}, {"--die"}, {"--linger", "S"},
                   {"--delay", "S"}, {"--check", "FIRST"}, {"--done", "EVENT"}});
  const long long count = o.count("--count", 0);  // 0: no limit
  const Handle done = writerDoneEvent(o);
  const double limit = o.seconds("--seconds", 30);
  const double linger = o.seconds("--linger", 0);
  const double delay = o.seconds("--delay", 0);
  const bool print = o.flag("--print");
  std::optional<SequenceCheck> check;
  long long first = 0;
  if (const std::string* f = o.value("--check")) {
    first = decimal(*f, "first trade");
    if (first < 1) throw UsageError{"bad first trade: " + *f};
    check.emplace(first);
  }

  DealsReader reader(agent.connection());
  note("joined %s / %s", utf8(reader.listener().mutexName()).c_str(), utf8(reader.listener().eventName()).c_str());
  if (o.flag("--die")) ExitProcess(kExitDied);
  if (delay > 0) Sleep(static_cast<DWORD>(delay * 1000));

  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(limit * 1000);
  std::vector<AllTrade> trades;
  unsigned long long received = 0;
  unsigned long long lost = 0;
  unsigned long long problems = 0;
  constexpr unsigned long long kProblemLines = 20;
  auto report = [&](const std::string& problem) {
    if (problem.empty()) return;
    if (++problems <= kProblemLines) line("check: %s", problem.c_str());
  };
  bool stopped = false;
  while (count == 0 || received + lost < static_cast<unsigned long long>(count)) {
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) break;
    if ((stopped = agent.stopped())) break;
    const bool writerDone = done && WaitForSingleObject(done.get(), 0) == WAIT_OBJECT_0;
    trades.clear();
    lost += reader.next(trades, writerDone ? 0 : static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, 500)));
    for (const AllTrade& t : trades) {
      if (print) line("%s", tradeText(t).c_str());
      if (check) report(check->add(t));
    }
    received += trades.size();
    if (writerDone) break;  // that read took all the writer wrote
  }
  reader.leave();
  note("received %llu lost %llu", received, lost);
  if (stopped) throw agent.stoppedError();
  if (linger > 0) {
    note("lingering");
    Sleep(static_cast<DWORD>(linger * 1000));
  }
  if (!check) return 0;

  // The ring's counter and the numbers must tell the same loss.
  const uint64_t lostByNumbers = check->lost();
  if (count > 0) report(check->finish(first + count - 1));
  if (problems > kProblemLines) line("check: %llu more", problems - kProblemLines);
  const bool agree = lostByNumbers == lost;
  if (check->ok() && agree) {
    line("check ok: trades %lld to %lld", first, static_cast<long long>(check->next() - 1));
    return 0;
  }
  line("check failed: %llu lost in %llu gaps, %llu out of order, %llu wrong%s",
       static_cast<unsigned long long>(check->lost()), static_cast<unsigned long long>(check->gaps()),
       static_cast<unsigned long long>(check->outOfOrder()), static_cast<unsigned long long>(check->wrong()),
       agree ? "" : "; the ring's counter disagrees with the numbers");
  return kExitCheck;
}

int hold(Agent& agent, const Args& args) {
  const Options o(args, 2, {"NAME", "FOLDER", "SECONDS"},
                  {{"--die"}, {"--until", "EVENT"}, {"--book", "SEC/CLASS"}, {"--params", "SEC/CLASS"}, {"--trader"}});
  const double span = seconds(o.arg(2));
  const std::string* until = o.value("--until");
  const Handle event(until ? OpenEventA(SYNCHRONIZE, FALSE, until->c_str()) : nullptr);
  if (until && !event)
    throw ClientError(ClientError::Kind::System, "OpenEventA " + *until + ": error " + std::to_string(GetLastError()));

  // The stream joined, by a listener of this process's own; its mutex is the one held.
  std::optional<DealsReader> deals;
  std::optional<QuotesReader> book;
  std::optional<AuxInfoReader> params;
  std::optional<TraderSession> session;
  HANDLE mutex = nullptr;
  auto security = [&o](const char* option) -> std::optional<std::pair<std::string, std::string>> {
    const std::string* given = o.value(option);
    if (!given) return std::nullopt;
    const size_t slash = given->find('/');
    if (slash == std::string::npos) throw UsageError{std::string(option) + " takes SEC/CLASS, not " + *given};
    return std::make_pair(given->substr(0, slash), given->substr(slash + 1));
  };
  if (const auto book_ = security("--book")) {
    book.emplace(agent.connection(), book_->first, book_->second);
    mutex = book->mutex();
  } else if (const auto params_ = security("--params")) {
    params.emplace(agent.connection(), params_->first, params_->second);
    mutex = params->stream().mutex();
  } else if (o.flag("--trader")) {
    session.emplace(agent.connection());
    mutex = session->stream().mutex();
  } else {
    deals.emplace(agent.connection());
    mutex = deals->stream().mutex();
  }
  line("joined");
  switch (const DWORD r = WaitForSingleObject(mutex, 10000)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:
      break;
    case WAIT_TIMEOUT:
      throw ClientError(ClientError::Kind::Busy, "stream mutex not taken within 10000 ms");
    case WAIT_FAILED:
    default:
      throw ClientError(ClientError::Kind::System,
                        "WaitForSingleObject on the stream mutex: result " + std::to_string(r) + ", error " +
                            std::to_string(GetLastError()));
  }
  line("holding");
  if (event)
    WaitForSingleObject(event.get(), static_cast<DWORD>(span * 1000));
  else
    Sleep(static_cast<DWORD>(span * 1000));
  if (o.flag("--die")) ExitProcess(kExitDied);
  ReleaseMutex(mutex);
  line("released");
  return 0;
}

// A slow front-end: the request written under the command mutex and kept there for
// SECONDS before the request event is set. Tells whether the block still held it.
int holdRequest(Agent& agent, const Args& args) {
  if (args.size() < 6) Options(args, 2, {"NAME", "FOLDER", "SECONDS", "CODE"}, {});
  const double span = seconds(args[4]);
  std::vector<uint8_t> bytes;
  auto put = [&bytes](const void* data, size_t size) {
    const auto* b = static_cast<const uint8_t*>(data);
    bytes.insert(bytes.end(), b, b + size);
  };
  const auto code = static_cast<int32_t>(integer(args[5], "code"));
  put(&code, 4);
  for (size_t i = 6; i < args.size(); ++i) {
    const auto length = static_cast<int32_t>(args[i].size());
    put(&length, 4);
    put(args[i].data(), args[i].size());
  }
  AgentConnection::HeldRequest held =
      agent.connection().requestHeld(bytes, static_cast<DWORD>(span * 1000), 3000, [] { line("holding"); });
  line("request %s", held.intact ? "intact" : "overwritten");
  if (held.replied)
    line("status 0x%08lx", static_cast<unsigned long>(static_cast<uint32_t>(held.reply.status)));
  else
    line("no reply");
  return 0;
}

int probe(Agent&, const Args& args) {
  const Options o(args, 2, {"MUTEX"}, {});
  const std::string& name = o.arg(0);
  const Handle mutex(OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name.c_str()));
  if (!mutex)
    throw ClientError(GetLastError() == ERROR_FILE_NOT_FOUND ? ClientError::Kind::NotFound : ClientError::Kind::System,
                      "OpenMutexA " + name + ": error " + std::to_string(GetLastError()));
  switch (const DWORD r = WaitForSingleObject(mutex.get(), 0)) {
    case WAIT_OBJECT_0:
      ReleaseMutex(mutex.get());
      line("free");
      return 0;
    case WAIT_ABANDONED:
      ReleaseMutex(mutex.get());
      line("abandoned");
      return 0;
    case WAIT_TIMEOUT:
      line("held");
      return 0;
    case WAIT_FAILED:
    default:
      throw ClientError(ClientError::Kind::System, "WaitForSingleObject on " + name + ": result " +
                                                       std::to_string(r) + ", error " + std::to_string(GetLastError()));
  }
}

Commands channel{
    {"ping", "NAME FOLDER", "", "Tells whether the agent serves: \"ok\", or the error.\n", &ping},
    {"info", "NAME FOLDER", "",
     "Prints the agent's rendezvous record: the command channel's names and size, the\n"
     "terminal's version.\n",
     &info},
    {"request", "NAME FOLDER CODE [PARAM...]", "",
     "Sends one request of code CODE (decimal or 0x hex) with texts PARAM as its\n"
     "shared strings, and prints the reply: its status, its fields where their layout\n"
     "is known, and its first bytes.\n",
     &request},
    {"deals", "NAME FOLDER", "[--print] [--count N] [--seconds S (30)]",
     "Joins the stream of all trades and reads it until N records have come (0: no\n"
     "limit) or S seconds have passed; --print prints each trade, e.g.\n"
     "  trade #5000000123 SBER/TQBR buy 250.5 x 17 oi 0 30.12.2026 10:15:42.250\n"
     "Then \"received R lost L\" on stderr. When the agent stops meanwhile:\n"
     "\"error Stopped: ...\" and exit code 2.\n",
     &deals},
    {"probe", "MUTEX", "",
     "Tells whether anyone owns the named mutex: \"free\", \"held\", or \"abandoned\"\n"
     "(its owner ended without releasing it).\n",
     &probe},
    {"hold", "NAME FOLDER SECONDS", "[--die] [--until EVENT] [--book SEC/CLASS | --params SEC/CLASS | --trader]", "",
     &hold, false},
    {"hold-request", "NAME FOLDER SECONDS CODE [PARAM...]", "", "", &holdRequest, false},
};

// ---- usage ----

std::string usageLine(const Command& c) {
  std::string text = std::string("usage: tovask_front ") + c.name + " " + c.arguments;
  if (*c.options) text += std::string(" ") + c.options;
  return text;
}

std::string generalUsage() {
  std::string text =
      "usage: tovask_front COMMAND NAME FOLDER [ARGUMENT...] [OPTION...]\n"
      "NAME is the agent's AgentName and FOLDER the terminal's working folder, both as the\n"
      "terminal has them. Commands:\n";
  // In the order a person meets them; a command missing here comes last.
  static const char* const kOrder[] = {"ping",  "info",  "request", "probe",  "deals",      "subscribe",
                                       "unsubscribe", "params", "book", "securities", "accounts", "history",
                                       "order", "stop-order", "kill", "kill-stop", "trades"};
  std::vector<const Command*> listed;
  for (const char* name : kOrder)
    for (const Command& c : commands())
      if (c.listed && name == std::string(c.name)) listed.push_back(&c);
  for (const Command& c : commands())
    if (c.listed && std::find(listed.begin(), listed.end(), &c) == listed.end()) listed.push_back(&c);
  for (const Command* c : listed) text += format("  %-11s %s\n", c->name, c->arguments);
  text += "tovask_front COMMAND --help tells what a command does and lists its options.\n";
  return text;
}

const Command* find(const std::string& name) {
  for (const Command& c : commands())
    if (name == c.name) return &c;
  return nullptr;
}

bool asksForHelp(const std::string& arg) { return arg == "--help" || arg == "-h" || arg == "/?"; }

}  // namespace

int main() {
  const std::vector<std::string> args = arguments();
  if (args.size() < 2 || asksForHelp(args[1]) || args[1] == "help") {
    const bool asked = args.size() >= 2;
    (asked ? out() : err()).write(generalUsage());
    return asked ? kExitOk : kExitUsage;
  }
  const Command* command = find(args[1]);
  if (!command) {
    err().write("unknown command " + utf8(args[1]) + "\n" + generalUsage());
    return kExitUsage;
  }
  if (std::any_of(args.begin() + 2, args.end(), asksForHelp)) {
    out().write(usageLine(*command) + "\n" + command->help);
    return kExitOk;
  }
  Agent agent(args.size() > 2 ? args[2] : std::string(), args.size() > 3 ? args[3] : std::string());
  try {
    return command->run(agent, args);
  } catch (const UsageError& e) {
    err().write(utf8(e.text) + "\n" + usageLine(*command) + "\n");
    return kExitUsage;
  } catch (const RunError& e) {
    note("error %s: %s", e.kind.c_str(), e.text.c_str());
    return kExitError;
  } catch (const ClientError& e) {
    // The agent's error texts are Windows-1251; the client's own are ASCII.
    note("error %s: %s", kindName(e.kind()), utf8(e.what()).c_str());
    return kExitError;
  } catch (const std::exception& e) {
    note("error Internal: %s", e.what());
    return kExitError;
  }
}
