// tovask_front: a command-line front-end of the agent.
//
//   tovask_front ping    NAME FOLDER
//   tovask_front info    NAME FOLDER
//   tovask_front request NAME FOLDER CODE [PARAM...]
//   tovask_front deals   NAME FOLDER [--count N] [--seconds S] [--print] [--die] [--linger S]
//                        [--check FIRST] [--delay S]
//   tovask_front hold    NAME FOLDER SECONDS [--die] [--book SEC CLASS | --trader]
//   tovask_front hold-request NAME FOLDER SECONDS CODE [PARAM...]
//   tovask_front probe   MUTEX
//
// NAME is the agent's AgentName, FOLDER the terminal's working folder. Arguments are
// taken as Windows-1251 (the terminal's texts); what the agent wrote is printed as
// UTF-8. Every line is flushed as it is written, for readers at the end of a pipe.
// Exit code 0 on success, 1 on a usage error, 2 on a client error ("error KIND: text"),
// 3 when --die ends the process on purpose, 4 when the check of deals --check failed.
//
// deals reads the stream of all trades until N records have been written since it
// joined (received or lost) or S seconds have passed. --check FIRST takes the stream
// for the numbered check stream of the client library (sequenceTrade) starting at trade
// FIRST: every record is compared with the trade its number gives and must follow the
// one before; each gap, record out of order or wrong record is printed ("check: ..."),
// and the end line says whether the check passed. --delay S waits S seconds after
// joining before the first read, as a front-end that falls behind.
//
// hold joins the stream of all trades (or, with --book, the order book of SEC of class
// CLASS; with --trader, the trading stream) and holds its mutex for SECONDS, as a
// front-end that reads too long.
//
// --die ends the process without giving up the listener mutex (and, for hold, the
// stream mutex): the mutexes are left abandoned, as by a front-end that crashed.
// --linger keeps the listener objects open for S seconds after leaving the stream.
//
// probe tells whether anyone owns the named mutex (a listener mutex, say): it takes it
// with a zero wait and gives it back at once, and prints "free", "abandoned" (its owner
// ended without releasing it) or "held".
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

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

// ---- subcommands ----

int ping(AgentConnection& agent) {
  agent.ping();
  line("ok");
  return 0;
}

int info(AgentConnection& agent, const std::string& name, const std::string& folder) {
  const Rendezvous& r = agent.rendezvous();
  line("rendezvous %s", utf8(rendezvousName(name, folder)).c_str());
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

int request(AgentConnection& agent, const std::vector<std::string>& args) {
  const auto code = static_cast<int32_t>(integer(args[4], "code"));
  const std::vector<std::string> params(args.begin() + 5, args.end());
  if (code == static_cast<int32_t>(Request::Exit) && params.empty()) {
    agent.sendExit();  // the agent answers an exit with no reply event
    line("sent");
    return 0;
  }
  const Reply reply = agent.request(code, params);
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

void printTrade(const AllTrade& t) {
  const DateTime& d = t.datetime;
  line("trade %lld %s/%s %.15g x %ld dir %ld oi %ld %02ld.%02ld.%04ld %02ld:%02ld:%02ld.%03ld",
       static_cast<long long>(t.tradeNum), utf8(t.secCode).c_str(), utf8(t.classCode).c_str(), t.price,
       static_cast<long>(t.qty), static_cast<long>(t.direction), static_cast<long>(t.openInterest),
       static_cast<long>(d.day), static_cast<long>(d.month), static_cast<long>(d.year), static_cast<long>(d.hour),
       static_cast<long>(d.minute), static_cast<long>(d.second), static_cast<long>(d.millisecond));
}

int deals(AgentConnection& agent, const std::vector<std::string>& args) {
  long long count = 0;  // 0: no limit
  double limit = 30;
  double linger = 0;
  double delay = 0;
  bool print = false;
  bool die = false;
  std::optional<SequenceCheck> check;
  long long first = 0;
  for (size_t i = 4; i < args.size(); ++i) {
    if (args[i] == "--count" && i + 1 < args.size())
      count = integer(args[++i], "count");
    else if (args[i] == "--seconds" && i + 1 < args.size())
      limit = seconds(args[++i]);
    else if (args[i] == "--linger" && i + 1 < args.size())
      linger = seconds(args[++i]);
    else if (args[i] == "--delay" && i + 1 < args.size())
      delay = seconds(args[++i]);
    else if (args[i] == "--check" && i + 1 < args.size())
      check.emplace(first = integer(args[++i], "first trade"));
    else if (args[i] == "--print")
      print = true;
    else if (args[i] == "--die")
      die = true;
    else
      throw UsageError{"unknown option " + args[i]};
  }
  if (check && first < 1) throw UsageError{"bad first trade: " + std::to_string(first)};

  DealsReader reader(agent);
  line("joined %s / %s", utf8(reader.listener().mutexName()).c_str(), utf8(reader.listener().eventName()).c_str());
  if (die) ExitProcess(3);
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
  while (count == 0 || received + lost < static_cast<unsigned long long>(count)) {
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) break;
    trades.clear();
    lost += reader.next(trades, static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, 500)));
    for (const AllTrade& t : trades) {
      if (print) printTrade(t);
      if (check) report(check->add(t));
    }
    received += trades.size();
  }
  reader.leave();
  line("received %llu lost %llu", received, lost);
  if (linger > 0) {
    line("lingering");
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
  return 4;
}

int hold(AgentConnection& agent, const std::vector<std::string>& args) {
  if (args.size() < 5) throw UsageError{"hold needs SECONDS"};
  const double span = seconds(args[4]);
  bool die = false;
  std::string bookSec, bookClass;
  bool trader = false;
  for (size_t i = 5; i < args.size(); ++i) {
    if (args[i] == "--die")
      die = true;
    else if (args[i] == "--book" && i + 2 < args.size())
      bookSec = args[++i], bookClass = args[++i];
    else if (args[i] == "--trader")
      trader = true;
    else
      throw UsageError{"unknown option " + args[i]};
  }

  // The stream joined, by a listener of this process's own; its mutex is the one held.
  std::optional<DealsReader> deals;
  std::optional<QuotesReader> book;
  std::optional<TraderSession> session;
  HANDLE mutex = nullptr;
  if (!bookSec.empty()) {
    book.emplace(agent, bookSec, bookClass);
    mutex = book->mutex();
  } else if (trader) {
    session.emplace(agent);
    mutex = session->stream().mutex();
  } else {
    deals.emplace(agent);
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
  Sleep(static_cast<DWORD>(span * 1000));
  if (die) ExitProcess(3);
  ReleaseMutex(mutex);
  line("released");
  return 0;
}

// A slow front-end: the request written under the command mutex and kept there for
// SECONDS before the request event is set. Tells whether the block still held it.
int holdRequest(AgentConnection& agent, const std::vector<std::string>& args) {
  if (args.size() < 6) throw UsageError{"hold-request needs SECONDS and CODE"};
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
      agent.requestHeld(bytes, static_cast<DWORD>(span * 1000), 3000, [] { line("holding"); });
  line("request %s", held.intact ? "intact" : "overwritten");
  if (held.replied)
    line("status 0x%08lx", static_cast<unsigned long>(static_cast<uint32_t>(held.reply.status)));
  else
    line("no reply");
  return 0;
}

int probe(const std::string& name) {
  const Handle mutex(OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name.c_str()));
  if (!mutex)
    throw ClientError(ClientError::Kind::System,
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

const char kUsage[] =
    "usage: tovask_front ping NAME FOLDER\n"
    "       tovask_front info NAME FOLDER\n"
    "       tovask_front request NAME FOLDER CODE [PARAM...]\n"
    "       tovask_front deals NAME FOLDER [--count N] [--seconds S (30)] [--print] [--die] [--linger S]\n"
    "                          [--check FIRST] [--delay S]\n"
    "       tovask_front hold NAME FOLDER SECONDS [--die] [--book SEC CLASS | --trader]\n"
    "       tovask_front hold-request NAME FOLDER SECONDS CODE [PARAM...]\n"
    "       tovask_front probe MUTEX\n";

void printUsage() {
  std::fputs(kUsage, stderr);
  for (const Command& c : commands()) std::fprintf(stderr, "       tovask_front %s\n", c.usage);
}

const Command* areaCommand(const std::string& name) {
  for (const Command& c : commands())
    if (name == c.name) return &c;
  return nullptr;
}

}  // namespace

int main() {
  const std::vector<std::string> args = arguments();
  bool connected = false;
  try {
    if (args.size() == 3 && args[1] == "probe") return probe(args[2]);
    if (args.size() < 4) throw UsageError{};
    const std::string& command = args[1];
    const Command* area = areaCommand(command);
    if (!area && command != "ping" && command != "info" && command != "request" && command != "deals" &&
        command != "hold" && command != "hold-request")
      throw UsageError{"unknown command " + command};
    if (command == "request" && args.size() < 5) throw UsageError{"request needs CODE"};

    AgentConnection agent = AgentConnection::connect(args[2], args[3]);
    connected = true;
    if (area) return area->run(agent, args);
    if (command == "ping") return ping(agent);
    if (command == "info") return info(agent, args[2], args[3]);
    if (command == "request") return request(agent, args);
    if (command == "deals") return deals(agent, args);
    if (command == "hold-request") return holdRequest(agent, args);
    return hold(agent, args);
  } catch (const UsageError& e) {
    if (!e.text.empty()) std::fprintf(stderr, "%s\n", utf8(e.text).c_str());
    printUsage();
    return 1;
  } catch (const ClientError& e) {
    // The agent's error texts are Windows-1251; the client's own are ASCII.
    if (!connected && e.kind() == ClientError::Kind::NotFound)
      line("error NotFound: no agent %s serves in %s (%s)", utf8(args[2]).c_str(), utf8(args[3]).c_str(),
           utf8(e.what()).c_str());
    else
      line("error %s: %s", kindName(e.kind()), utf8(e.what()).c_str());
    return 2;
  }
}
