// tovask_terminal with the real agent, as a person runs it by hand: its paper-trading
// exchange traded from tovask_front in other processes, and the market data it refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/agent_fixture.h"

namespace tovask::e2e {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using test::ChildProcess;

// tovask_front in another process: its exit code and lines.
struct Front {
  int exitCode = -1;
  std::vector<std::string> lines;
};
Front front(const std::vector<std::string>& arguments) {
  ChildProcess process("tovask_front.exe", arguments);
  Front f;
  f.exitCode = process.wait(60000);
  f.lines = process.lines();
  return f;
}

std::vector<std::string> starting(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& line : lines)
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  return out;
}

// --trading is the exchange alone: an order crosses SBER's book at the book's price,
// what the exchange does not trade is refused with the terminal's text, the book of an
// unknown security is refused; no scripted session runs.
TEST(TerminalProgram, TradesOnItsOwnBooks) {
  const std::string name = uniqueAgentName("Terminal");
  const test::TempFolder temp;  // removed once the terminal has ended
  const std::string& folder = temp.path();
  ChildProcess terminal("tovask_terminal.exe",
                        {"--folder", folder, "--set", "AgentName=" + name, "--set", "CommandBuffer=4096", "--set",
                         "TraderBuffer=4096", "--set", "TraderQueueDepth=64", "--set", "MaxQuotesDepth=20",
                         "--trading", "--seconds", "120"});
  ASSERT_TRUE(terminal.waitForLine("main started", 30000)) << terminal.output();

  // The best offer of SBER's first book is 250.11, a step above its start price.
  const Front order = front({"order", name, folder, "L01-00000F00", "10001", "SBER", "TQBR", "B", "250.30", "5",
                             "--follow", "10"});
  EXPECT_EQ(order.exitCode, 0) << ::testing::PrintToString(order.lines);
  ASSERT_FALSE(order.lines.empty());
  EXPECT_THAT(order.lines[0], StartsWith("accepted T"));
  const std::vector<std::string> trades = starting(order.lines, "record trade ");
  ASSERT_FALSE(trades.empty()) << ::testing::PrintToString(order.lines);
  EXPECT_THAT(trades[0], HasSubstr(" SBER/TQBR acc L01-00000F00 buy 250.11 x "));

  const Front unknown = front({"order", name, folder, "L01-00000F00", "10001", "SBRF", "TQBR", "B", "250", "5"});
  EXPECT_EQ(unknown.exitCode, 5);
  EXPECT_EQ(unknown.lines, std::vector<std::string>{"refused: " + sim::toUtf8("Инструмент SBRF не найден в классе TQBR")});
  const Front book = front({"book", name, folder, "SBRF", "TQBR", "--plain", "--seconds", "1"});
  EXPECT_EQ(book.exitCode, 2);
  EXPECT_EQ(book.lines, std::vector<std::string>{"error ErrorReply: " + sim::toUtf8("Ошибка заказа данных")});

  // The exit request ends main; the terminal closes the script and ends.
  EXPECT_EQ(front({"request", name, folder, "32771"}).lines, std::vector<std::string>{"sent"});
  EXPECT_EQ(terminal.wait(60000), 0) << terminal.output();
  const std::vector<std::string> lines = terminal.lines();
  EXPECT_THAT(lines, Contains("[terminal] main returned"));
  EXPECT_THAT(lines, Not(Contains(StartsWith("[trades]"))));
  EXPECT_THAT(lines, Not(Contains(StartsWith("[terminal] tovask_front"))));
}

}  // namespace
}  // namespace tovask::e2e
