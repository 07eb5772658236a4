// A front-end of the other machine: TOVASK_FRONT_FOLDER names the program folder of the
// build of the other bitness, whose tovask_front then talks to this build's agent
// through this build's wineserver. The shared blocks have fixed-width little-endian
// fields only, so the other side reads every byte where this side wrote it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "tests/e2e/agent_fixture.h"

namespace tovask::e2e {
namespace {

using test::ChildProcess;

// True for a 32-bit process on 64-bit Windows (and under Wine's 64-bit prefixes).
bool isWow64(HANDLE process) {
  BOOL wow64 = FALSE;
  return IsWow64Process(process, &wow64) && wow64;
}

class CrossBitness : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("TOVASK_FRONT_FOLDER"), nullptr)
        << "TOVASK_FRONT_FOLDER names the other build's program folder";
    agent.start();
  }
  void TearDown() override { agent.stop(); }

  // Runs the other build's tovask_front to its end; its exit code, and its lines in `out`.
  int front(const std::vector<std::string>& args, std::vector<std::string>* out) {
    ChildProcess process("tovask_front.exe", args);
    EXPECT_NE(process.process(), nullptr) << "no tovask_front.exe in " << sim::folderOfProgram("tovask_front.exe");
    if (process.process()) {
      EXPECT_NE(isWow64(process.process()), isWow64(GetCurrentProcess()))
          << "the front-end is of this build's own machine";
    }
    const int code = process.wait();
    *out = process.lines();
    return code;
  }

  HostedAgent agent;
};

TEST_F(CrossBitness, FindsTheAgentAndReadsItsRendezvous) {
  std::vector<std::string> out;
  ASSERT_EQ(front({"ping", agent.name(), agent.folder()}, &out), 0) << ::testing::PrintToString(out);
  EXPECT_EQ(out, std::vector<std::string>{"ok"});

  // The rendezvous as the other machine reads it equals what this one reads.
  ASSERT_EQ(front({"info", agent.name(), agent.folder()}, &out), 0) << ::testing::PrintToString(out);
  const client::AgentConnection own = agent.connect();
  const client::Rendezvous& r = own.rendezvous();
  ASSERT_EQ(out.size(), 7u) << ::testing::PrintToString(out);
  EXPECT_EQ(std::vector<std::string>(out.begin() + 1, out.end()),
            (std::vector<std::string>{"command_mutex " + r.commandMutex, "command_mapping " + r.commandMapping,
                                      "command_size 4096", "request_event " + r.requestEvent,
                                      "reply_event " + r.replyEvent, "version 8.11.0.66 (0x080b0042)"}));
}

TEST_F(CrossBitness, RequestAndErrorReply) {
  std::vector<std::string> out;
  ASSERT_EQ(front({"request", agent.name(), agent.folder(), "0x11"}, &out), 0) << ::testing::PrintToString(out);
  ASSERT_EQ(out.size(), 3u) << ::testing::PrintToString(out);
  EXPECT_EQ(out[0], "status 0x00010101");
  EXPECT_EQ(out[1], sim::toUtf8("error_text Неизвестный запрос"));
}

// Every field of the trade records, as the other machine's reader prints them.
TEST_F(CrossBitness, DealsRecordsFieldByField) {
  struct Case {
    sim::Value row;
    const char* printed;
  };
  sim::Value cyrillic = allTradeRow("X", 7, 0.125, 1, 0);
  cyrillic.set("sec_code", sim::Value("\xd1\xc1\xc5\xd0"));  // Windows-1251
  sim::Value interest = allTradeRow("RIZ6", 8, 101500, 3, 1);
  interest.set("open_interest", sim::Value(2147483647));
  const Case cases[] = {
      {allTradeRow("SBER", 5000000123.75, 250.5, 17, 2),  // above 2^31, the fraction cut
       "trade #5000000123 SBER/TQBR buy 250.5 x 17 oi 0 30.12.2026 10:15:42.250"},
      {allTradeRow("GAZP", 9007199254740991, 0.0001, -5, 1),  // 2^53 - 1
       "trade #9007199254740991 GAZP/TQBR sell 0.0001 x -5 oi 0 30.12.2026 10:15:42.250"},
      {cyrillic, "trade #7 СБЕР/TQBR 0.125 x 1 oi 0 30.12.2026 10:15:42.250"},  // no direction
      {interest, "trade #8 RIZ6/TQBR sell 101500 x 3 oi 2147483647 30.12.2026 10:15:42.250"},
  };
  ChildProcess reader("tovask_front.exe", {"deals", agent.name(), agent.folder(), "--count",
                                           std::to_string(std::size(cases)), "--seconds", "60", "--print"});
  ASSERT_NE(reader.process(), nullptr);
  EXPECT_NE(isWow64(reader.process()), isWow64(GetCurrentProcess()));
  ASSERT_TRUE(reader.waitForLine("joined")) << reader.output();
  for (const Case& c : cases) {
    std::vector<sim::CallResult> results = agent.terminal.deliver("OnAllTrade", {c.row});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].ok) << results[0].error;
  }
  ASSERT_EQ(reader.wait(), 0) << reader.output();
  std::vector<std::string> wanted;
  for (const Case& c : cases) wanted.push_back(sim::toUtf8(c.printed));
  wanted.push_back("received " + std::to_string(std::size(cases)) + " lost 0");
  const std::vector<std::string> lines = reader.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind("joined", 0), 0u) << lines[0];
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), wanted);
}

}  // namespace
}  // namespace tovask::e2e
