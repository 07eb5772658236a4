// tovask_front as a person meets it, in other processes: live streams that end when the
// agent goes, and the folder as a person types it.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "tests/e2e/agent_fixture.h"

namespace tovask::e2e {
namespace {

using sim::Value;
using test::ChildProcess;

bool startsWith(const std::string& line, const std::string& prefix) { return line.rfind(prefix, 0) == 0; }

AgentOptions everyStream() {
  AgentOptions options;
  options.settings = {{"CommandBuffer", Value(4096)},    {"DealsQueueDepth", Value(64)},
                      {"MaxQuotesDepth", Value(10)},     {"AuxInfoQueueDepth", Value(16)},
                      {"TraderBuffer", Value(512)},      {"TraderQueueDepth", Value(16)}};
  return options;
}

// Each live stream, joined and read for long: when the script stops, each says so and
// exits with 2, instead of waiting out its seconds and exiting with 0.
TEST(FrontEndStreams, EachSaysWhenTheAgentStops) {
  HostedAgent agent(everyStream());
  for (const char* name : {"LAST", "OFFERDEPTHT", "BIDDEPTHT", "PRICEMAX", "PRICEMIN", "NUMCONTRACTS", "CHANGETIME"})
    agent.tables.setParam("TQBR", "SBER", name, Value("1"));
  agent.books.setBook("TQBR", "SBER", {{99, 1}}, {{101, 2}});
  agent.start();
  struct Case {
    std::vector<std::string> args;
    const char* ready;  // the line that tells the stream is joined
  };
  const Case cases[] = {
      {{"trades"}, "joined "},
      {{"deals", "--print"}, "joined "},
      {{"book", "SBER", "TQBR"}, "joined "},
      {{"params", "SBER", "TQBR"}, "joined "},
      {{"subscribe", "SBER", "TQBR", "--print"}, "subscribed "},
  };
  std::vector<std::unique_ptr<ChildProcess>> fronts;
  for (const Case& c : cases) {
    std::vector<std::string> args{c.args[0], agent.name(), agent.folder()};
    args.insert(args.end(), c.args.begin() + 1, c.args.end());
    args.insert(args.end(), {"--seconds", "600"});
    fronts.push_back(std::make_unique<ChildProcess>("tovask_front.exe", args));
  }
  for (size_t i = 0; i < fronts.size(); ++i)
    ASSERT_TRUE(fronts[i]->waitForLine(cases[i].ready, 30000)) << cases[i].args[0] << ": " << fronts[i]->output();

  ASSERT_TRUE(agent.stop());
  const std::string said = "error Stopped: the agent " + agent.name() + " in " + agent.folder() + " stopped";
  for (size_t i = 0; i < fronts.size(); ++i) {
    EXPECT_EQ(fronts[i]->wait(60000), 2) << cases[i].args[0] << ": " << fronts[i]->output();
    const std::vector<std::string> lines = fronts[i]->lines();
    ASSERT_FALSE(lines.empty()) << cases[i].args[0];
    EXPECT_EQ(lines.back(), said) << cases[i].args[0] << ": " << fronts[i]->output();
  }
}

// The folder as a person types it finds the agent: a trailing backslash, forward
// slashes. The first case is also "C:\QUIK\" in quotes, as typed in cmd, which reaches
// the program as C:\QUIK" (this test's command line quotes each argument). A folder that
// differs otherwise is told apart, with what must match.
TEST(FrontEndFolder, AsTheTerminalNamesIt) {
  HostedAgent agent;
  agent.start();
  std::string slashes = agent.folder();
  for (char& c : slashes)
    if (c == '\\') c = '/';
  for (const std::string& folder : {agent.folder() + "\\", agent.folder() + "\\\\", slashes, slashes + "/"}) {
    ChildProcess ping("tovask_front.exe", {"ping", agent.name(), folder});
    EXPECT_EQ(ping.wait(), 0) << folder << ": " << ping.output();
    EXPECT_EQ(ping.lines(), std::vector<std::string>{"ok"}) << folder;
  }
  ChildProcess other("tovask_front.exe", {"ping", agent.name(), agent.folder() + "x"});
  EXPECT_EQ(other.wait(), 2);
  const std::vector<std::string> lines = other.lines();
  ASSERT_EQ(lines.size(), 1u) << other.output();
  EXPECT_TRUE(startsWith(lines[0], "error NotFound: no agent " + agent.name() + " serves in " + agent.folder() +
                                       "x: the agent's name (AgentName) and the terminal's working folder must be "
                                       "the terminal's exactly, letter case included"))
      << lines[0];
  EXPECT_TRUE(agent.stop());
}

// The example front-end of examples/ in another process: the book's best prices, its
// order placed and given its number, then killed, as the terminal saw it.
TEST(ExampleFrontEnd, PlacesFollowsAndKillsAnOrder) {
  HostedAgent agent(everyStream());
  agent.books.setBook("TQBR", "SBER", {{99, 1}, {99.5, 4}}, {{101, 2}, {102, 7}});
  agent.start();
  ChildProcess example("minimal_front.exe",
                       {agent.name(), agent.folder(), "L01", "CL1", "SBER", "TQBR", "98.5", "3"});
  int code = -1;
  EXPECT_TRUE(agent.terminal.runPostedUntil([&] { return (code = example.wait(0)) != -1; }, 30000));
  ASSERT_EQ(code, 0) << example.output();
  const std::vector<std::string> lines = example.lines();
  ASSERT_GE(lines.size(), 4u) << example.output();
  EXPECT_EQ(lines[0], "book SBER/TQBR: offer 101 x 2, bid 99.5 x 4");
  ASSERT_TRUE(startsWith(lines[1], "accepted T")) << lines[1];
  const std::optional<sim::TradingArea::Order> order = agent.trading.orderOf(std::stoi(lines[1].substr(10)));
  ASSERT_TRUE(order.has_value());
  EXPECT_TRUE(order->withdrawn);
  EXPECT_EQ(order->price, 98.5);
  const std::string number = std::to_string(order->number);
  const auto placed = std::find(lines.begin(), lines.end(), "order #" + number);
  ASSERT_NE(placed, lines.end()) << example.output();
  EXPECT_EQ(lines.back(), "killed #" + number);
  // Followed until the order was out of the book.
  EXPECT_NE(std::find(placed, lines.end(), "record order " + lines[1].substr(9) + " #" + number +
                                               " SBER/TQBR acc L01 rest 0 filled 0"),
            lines.end())
      << example.output();
  EXPECT_TRUE(agent.stop());
}

}  // namespace
}  // namespace tovask::e2e
