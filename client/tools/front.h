// The pieces that every command of tovask_front shares: output lines, texts, argument
// readers and the table of commands. Each area of commands (trading, market data, lists)
// is a file of its own that adds its commands to the table:
//
//   static tovask::front::Commands trading{
//       {"order", "order NAME FOLDER ACCOUNT ...", &order},
//   };
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "client/tovask_client.h"

namespace tovask::front {

// The command line as Windows-1251: args[0] the program, args[1] the command, args[2]
// the agent's name, args[3] the terminal's folder, then the command's own arguments.
using Args = std::vector<std::string>;

// A wrong command line: the text, then the usage, on stderr; exit code 1.
struct UsageError {
  std::string text;
};

struct Command {
  const char* name;
  const char* usage;  // the command's line of the usage text, after "tovask_front "
  int (*run)(client::AgentConnection& agent, const Args& args);
};

struct Commands {
  Commands(std::initializer_list<Command> commands);
};
const std::vector<Command>& commands();

// One line on stdout, flushed at once (readers at the end of a pipe see it as it comes).
void line(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Windows-1251 (the terminal's and the agent's texts) as UTF-8, and back.
std::string utf8(const std::string& cp1251);
std::string cp1251(const std::string& utf8);
// Arguments: an integer (decimal, or 0x hex) and a number of seconds; UsageError if not.
long long integer(const std::string& text, const char* what);
double seconds(const std::string& text);
// Bytes as hex pairs, at most `limit` of them.
std::string hex(const std::vector<uint8_t>& bytes, size_t limit);

}  // namespace tovask::front
