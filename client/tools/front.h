// The pieces that every command of tovask_front shares: output, texts, the command
// line's options, the agent a command talks to, and the table of commands. Each area of
// commands (trading, market data, lists) is a file of its own that adds its commands to
// the table:
//
//   static tovask::front::Commands trading{
//       {"order", "ACCOUNT CLIENT_CODE SEC CLASS B|S PRICE QUANTITY", "[--follow S] ...", "Places ...", &order},
//   };
//
// What a command was asked for goes to stdout; what it says about its run (the streams
// it joined, progress, summaries, errors) goes to stderr. Both take UTF-8 texts and show
// them on a console through the wide console API (client/text.h).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/text.h"
#include "client/tovask_client.h"

namespace tovask::front {

// The command line as Windows-1251: args[0] the program, args[1] the command, then the
// command's own arguments (for most, args[2] the agent's name and args[3] the folder).
using Args = std::vector<std::string>;

enum Exit : int {
  kExitOk = 0,
  kExitUsage = 1,    // a wrong command line
  kExitError = 2,    // "error KIND: text"
  kExitDied = 3,     // --die ended the process on purpose
  kExitCheck = 4,    // a --check found faults
  kExitRefused = 5,  // the terminal refused a transaction
};

// A wrong command line: its text (Windows-1251), then the usage of the command at hand,
// on stderr; exit code 1.
struct UsageError {
  std::string text;
};

// A failure of the run that is not the client library's: "error KIND: text" on stderr,
// exit code 2. The text is UTF-8.
struct RunError {
  std::string kind;
  std::string text;
};

// stdout and stderr, for UTF-8 texts.
client::TextWriter& out();
client::TextWriter& err();
// One line on stdout (line) or stderr (note), written and flushed at once: readers at
// the end of a pipe see it as it comes.
void line(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));
void note(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));
std::string format(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));

// Windows-1251 (the terminal's and the agent's texts) as UTF-8.
inline std::string utf8(const std::string& cp1251) { return client::utf8FromCp1251(cp1251); }

// Arguments: an integer (decimal, or 0x hex) and a number of seconds (0 or more);
// UsageError naming `what` if not.
long long integer(const std::string& text, const char* what);
// Decimal digits alone, a leading zero and all (a quantity, an order number: "010" is
// ten, never octal eight).
long long decimal(const std::string& text, const char* what);
double seconds(const std::string& text, const char* what = "seconds");
// Bytes as hex pairs, at most `limit` of them.
std::string hex(const std::vector<uint8_t>& bytes, size_t limit);
// An all-trade as one line of a tape, e.g.
//   trade #5000000123 SBER/TQBR buy 250.5 x 17 oi 0 30.12.2026 10:15:42.250
// (no direction word when the terminal gave none).
std::string tradeText(const client::AllTrade& trade);

// An option of a command: a flag (value null) or an option with a value, whose name
// `value` gives in messages ("S", "N", "FILE").
struct OptionSpec {
  const char* name;
  const char* value = nullptr;
};

// A command's arguments after the command word: first its own arguments, by name, then
// options in any order. UsageError for a missing or unexpected argument, an unknown
// option, or an option without its value.
class Options {
 public:
  Options(const Args& args, size_t from, std::initializer_list<const char*> positional,
          std::initializer_list<OptionSpec> known);

  const std::string& arg(size_t i) const { return positional_.at(i); }
  bool flag(const char* name) const;
  const std::string* value(const char* name) const;  // the last one given, or null
  double seconds(const char* name, double fallback) const;
  long long count(const char* name, long long fallback) const;  // 0 or more

 private:
  std::vector<std::string> positional_;
  std::vector<std::pair<std::string, std::string>> given_;  // name, value ("" for a flag)
};

// The event of the option --done EVENT, opened for waiting (none without the option): a
// writer that sets it has finished. A System error when it cannot be opened.
client::Handle writerDoneEvent(const Options& o);

// The terminal's working folder as the terminal names it, from a folder as a person
// types it: forward slashes as backslashes, without trailing backslashes (but "C:\")
// and without the quote that a trailing backslash inside quotes leaves on the command
// line ("C:\QUIK\" comes as C:\QUIK").
std::string terminalFolder(const std::string& folder);

// The agent a command talks to, by its name and folder: found at the first use, so that
// a command checks its arguments before it asks anything of the agent.
class Agent {
 public:
  Agent(std::string name, std::string folder);
  // The connection; NotFound, with what a person must check, when no agent of that name
  // serves in that folder.
  client::AgentConnection& connection();
  const std::string& name() const { return name_; }
  const std::string& folder() const { return folder_; }
  // Whether the agent has stopped serving; asks the system at most twice a second.
  bool stopped();
  // The error a live stream ends with when the agent has gone.
  RunError stoppedError() const;

 private:
  std::string name_, folder_;
  std::optional<client::AgentConnection> connection_;
  unsigned long long checked_ = 0;
  bool stopped_ = false;
};

struct Command {
  const char* name;
  const char* arguments;  // after the command word, e.g. "NAME FOLDER SEC CLASS"
  const char* options;    // the options a person uses, e.g. "[--count N] [--seconds S]"
  const char* help;       // what it does, for COMMAND --help; lines end in '\n'
  int (*run)(Agent& agent, const Args& args);
  bool listed = true;     // false: a tool for tests, left out of the usage
};

struct Commands {
  Commands(std::initializer_list<Command> commands);
};
const std::vector<Command>& commands();

}  // namespace tovask::front
