/*
 * Shared plumbing for the command-line commands: the table they register in, printf-like output to
 * stdout and stderr, strict parsing of numbers and options, and a lazily opened link to one agent.
 * Text that does not parse throws UsageError, while failures in talking to the agent or to Windows
 * throw ClientError; the caller turns both into messages. Commands objects fill the table as they
 * are constructed, so the list is complete only once static initialization is over. Agent
 * normalizes the folder once, and its connection, its liveness check and its messages use that
 * result.
 */
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "client/tools/front.h"

namespace tovask::front {
namespace {

// A function-local static is built on first use, so Commands objects in other source files can
// register during static initialization, whose order across files is not defined.
std::vector<Command>& table() {
  static std::vector<Command> commands;
  return commands;
}

std::string vformat(const char* format, va_list args) {
  char small[512];
  va_list again;
  // The first vsnprintf uses up args, so a second pass needs its own copy.
  va_copy(again, args);
  const int n = std::vsnprintf(small, sizeof small, format, args);
  if (n < 0) {
    va_end(again);
    return {};
  }
  // The count n leaves out the terminating null: 511 characters still fit the buffer, 512 take the
  // second pass.
  if (size_t(n) < sizeof small) {
    va_end(again);
    return std::string(small, size_t(n));
  }
  std::string text(size_t(n) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, again);
  va_end(again);
  // The extra byte held the null that vsnprintf writes; it is no part of the text.
  text.pop_back();
  return text;
}

// Twice a second is soon enough to tell that the agent went, and costs one kernel call.
constexpr unsigned long long kStoppedCheckMs = 500;

}  // namespace

Commands::Commands(std::initializer_list<Command> commands) {
  // Appending may move the elements, so pointers into the table hold only once registration has
  // ended.
  table().insert(table().end(), commands.begin(), commands.end());
}

const std::vector<Command>& commands() { return table(); }

client::TextWriter& out() {
  static client::TextWriter text(stdout);
  return text;
}

client::TextWriter& err() {
  static client::TextWriter text(stderr);
  return text;
}

std::string format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  return text;
}

void line(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  text += '\n';
  out().write(text);
}

void note(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  text += '\n';
  err().write(text);
}

long long integer(const std::string& text, const char* what) {
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 0);  // decimal, or 0x hex
  if (text.empty() || *end != '\0' || errno == ERANGE) throw UsageError{std::string("bad ") + what + ": " + text};
  return v;
}

long long decimal(const std::string& text, const char* what) {
  char* end = nullptr;
  errno = 0;
  // Base 10 is fixed here: "010" is ten, where the base 0 of integer() reads it as octal eight.
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno == ERANGE) throw UsageError{std::string("bad ") + what + ": " + text};
  return v;
}

double seconds(const std::string& text, const char* what) {
  char* end = nullptr;
  // NaN fails the test v >= 0 and infinity the upper bound. The longest span, 30 days, is
  // 2592000000 ms, which still fits a DWORD.
  const double v = std::strtod(text.c_str(), &end);
  // Days at most: a wait of more would overflow the milliseconds of a wait.
  if (text.empty() || *end != '\0' || !(v >= 0) || v > 86400.0 * 30)
    throw UsageError{std::string("bad ") + what + ": " + text};
  return v;
}

std::string hex(const std::vector<uint8_t>& bytes, size_t limit) {
  std::string out;
  // Room for a space, two digits and the null.
  char b[4];
  for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
    std::snprintf(b, sizeof b, i ? " %02x" : "%02x", bytes[i]);
    out += b;
  }
  return out;
}

std::string tradeText(const client::AllTrade& t) {
  const client::DateTime& d = t.datetime;
  const char* side = t.direction == 1 ? " buy" : t.direction == 2 ? " sell" : "";
  return format("trade #%lld %s/%s%s %.15g x %ld oi %ld %02ld.%02ld.%04ld %02ld:%02ld:%02ld.%03ld",
                static_cast<long long>(t.tradeNum), utf8(t.secCode).c_str(), utf8(t.classCode).c_str(), side, t.price,
                static_cast<long>(t.qty), static_cast<long>(t.openInterest), static_cast<long>(d.day),
                static_cast<long>(d.month), static_cast<long>(d.year), static_cast<long>(d.hour),
                static_cast<long>(d.minute), static_cast<long>(d.second), static_cast<long>(d.millisecond));
}

// ---- Options ----

Options::Options(const Args& args, size_t from, std::initializer_list<const char*> positional,
                 std::initializer_list<OptionSpec> known) {
  // Holds the expected names, so that the ones not given can be listed: with NAME and FOLDER
  // expected and one argument given, the error is "missing FOLDER".
  std::vector<std::string> missing(positional.begin(), positional.end());
  for (size_t i = from; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Only a double dash marks an option, so "-5" is taken as a positional argument.
    if (a.size() > 1 && a[0] == '-' && a[1] == '-') {
      const OptionSpec* match = nullptr;
      for (const OptionSpec& s : known)
        if (a == s.name) match = &s;
      if (!match) throw UsageError{"unknown option " + a};
      if (!match->value) {
        given_.emplace_back(a, std::string());
        continue;
      }
      if (i + 1 >= args.size()) throw UsageError{a + " needs a value: " + a + " " + match->value};
      // The next argument is taken as the value whatever it looks like, a leading "--" included.
      given_.emplace_back(a, args[++i]);
      continue;
    }
    if (positional_.size() == positional.size()) throw UsageError{"unexpected argument " + a};
    positional_.push_back(a);
  }
  if (positional_.size() < positional.size()) {
    std::string names;
    for (size_t i = positional_.size(); i < missing.size(); ++i) names += (names.empty() ? "" : " ") + missing[i];
    throw UsageError{"missing " + names};
  }
}

bool Options::flag(const char* name) const {
  return std::any_of(given_.begin(), given_.end(), [&](const auto& g) { return g.first == name; });
}

const std::string* Options::value(const char* name) const {
  // Searched from the back, so the last of a repeated option wins. The pointer returned leads into
  // given_ and lives no longer than this object.
  for (auto g = given_.rbegin(); g != given_.rend(); ++g)
    if (g->first == name) return &g->second;
  return nullptr;
}

double Options::seconds(const char* name, double fallback) const {
  const std::string* v = value(name);
  return v ? front::seconds(*v, (std::string("seconds of ") + name).c_str()) : fallback;
}

long long Options::count(const char* name, long long fallback) const {
  const std::string* v = value(name);
  if (!v) return fallback;
  const long long n = decimal(*v, name);
  if (n < 0) throw UsageError{std::string("bad ") + name + ": " + *v};
  return n;
}

// ---- the agent ----

std::string terminalFolder(const std::string& folder) {
  // The folder becomes part of a kernel object's name, so spellings of one folder must come out
  // alike: "C:/QUIK/" gives "C:\QUIK", while the root "C:\" keeps its backslash.
  std::string f = folder;
  std::replace(f.begin(), f.end(), '/', '\\');
  // "C:\QUIK\" typed in quotes reaches the program as C:\QUIK" (a backslash before a
  // quote escapes it); no Windows path holds a quote.
  while (!f.empty() && f.back() == '"') f.pop_back();
  while (f.size() > 1 && f.back() == '\\' && !(f.size() == 3 && f[1] == ':')) f.pop_back();
  return f;
}

Agent::Agent(std::string name, std::string folder) : name_(std::move(name)), folder_(terminalFolder(folder)) {}

client::AgentConnection& Agent::connection() {
  // Connects on first use. If connecting throws, connection_ stays empty and the next call tries
  // again.
  if (connection_) return *connection_;
  try {
    connection_.emplace(client::AgentConnection::connect(name_, folder_));
  } catch (const client::ClientError& e) {
    if (e.kind() != client::ClientError::Kind::NotFound) throw;
    throw client::ClientError(
        e.kind(), "no agent " + name_ + " serves in " + folder_ +
                      ": the agent's name (AgentName) and the terminal's working folder must be the terminal's "
                      "exactly, letter case included (" + e.what() + ")");
  }
  return *connection_;
}

bool Agent::stopped() {
  // Once seen as stopped, the agent stays so for this object, even if one of the same name starts
  // later.
  if (stopped_) return true;
  const unsigned long long now = GetTickCount64();
  // The first call always asks. After a check at 10000 ms, calls up to 10499 answer false without
  // asking.
  if (checked_ && now - checked_ < kStoppedCheckMs) return false;
  checked_ = now;
  stopped_ = !client::agentServes(name_, folder_);
  return stopped_;
}

RunError Agent::stoppedError() const {
  // The names are converted here because main prints a RunError's text as it is.
  return {"Stopped", "the agent " + utf8(name_) + " in " + utf8(folder_) + " stopped"};
}

client::Handle writerDoneEvent(const Options& o) {
  const std::string* name = o.value("--done");
  // Without the option the handle is empty, which callers test before waiting on it.
  if (!name) return client::Handle();
  client::Handle event(OpenEventA(SYNCHRONIZE, FALSE, name->c_str()));
  if (!event)
    throw client::ClientError(client::ClientError::Kind::System,
                              "OpenEventA " + *name + ": error " + std::to_string(GetLastError()));
  return event;
}

}  // namespace tovask::front
