/*
 * Checks how launcher globals become settings, using a simulated terminal whose version and folder
 * each test can choose. A launcher body runs first as a script, then the settings are read from
 * that same Lua state, so a body can also replace the terminal's own functions. Version parsing
 * and the class list are tested directly, without a terminal; the class list test goes through the
 * process-wide settings and has to release them afterwards.
 */
#include "config/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qlua/numbers.h"
#include "qlua/protected_call.h"
#include "simulator/terminal.h"

namespace tovask {
namespace {

// Reads the settings that a launcher body sets, on a terminal of `version` whose
// working folder is `folder`.
AgentSettings readFrom(const std::string& body, const std::string& version = "8.11.0.66",
                       const std::string& folder = "C:\\QUIK") {
  sim::TerminalConfig config;
  config.version = version;
  config.workingFolder = folder;
  sim::Terminal terminal(config);
  sim::Script& script = terminal.newScript();
  std::string error;
  EXPECT_TRUE(script.run(body, &error)) << error;
  AgentSettings s;
  readSettings(script.state(), s);
  // Each read must leave the Lua stack balanced: a missed pop in any branch the body reaches shows
  // up here.
  EXPECT_EQ(lua_gettop(script.state()), 0);
  return s;
}

TEST(Settings, DefaultsWithNoGlobals) {
  AgentSettings s = readFrom("");
  EXPECT_EQ(s.agentName, "{NonameAgent}");
  EXPECT_EQ(s.stopOrderExpire, "TODAY");
  EXPECT_FALSE(s.logAppend);
  EXPECT_TRUE(s.classList.empty());
  for (int32_t size : {s.commandBuffer, s.secListBuffer, s.accListBuffer, s.historyBuffer, s.maxQuotesDepth,
                       s.dealsQueueDepth, s.auxInfoQueueDepth, s.traderBuffer, s.traderQueueDepth})
    EXPECT_EQ(size, 0);
  EXPECT_EQ(s.quikVersion, 0x080B0042u);
}

TEST(Settings, ConversionsOfGlobals) {
  struct Case {
    const char* body;
    std::string name;
    bool logAppend;
    std::vector<std::string> classList;
  };
  // In Lua only nil and false are false, so LogAppend = 0 and 'no' both turn appending on. A table
  // or boolean is not a string to Lua, so AgentName keeps its default. 2^53 shows the 14
  // significant digits of Lua 5.1's number text. In CList the empty table is skipped without
  // ending the walk, so 'SPBFUT' after it is still read.
  const Case cases[] = {
      // A number counts as its text, as Lua 5.1 writes it in every build.
      {"AgentName = 12", "12", false, {}},
      {"AgentName = 12.0", "12", false, {}},
      {"AgentName = 12.5", "12.5", false, {}},
      {"AgentName = 2^53", "9.007199254741e+15", false, {}},
      {"AgentName = -0.0", "-0", false, {}},
      {"AgentName = {}", "{NonameAgent}", false, {}},
      {"AgentName = true", "{NonameAgent}", false, {}},
      {"LogAppend = 0", "{NonameAgent}", true, {}},
      {"LogAppend = 'no'", "{NonameAgent}", true, {}},
      {"LogAppend = false", "{NonameAgent}", false, {}},
      {"CList = {'TQBR', 12, {}, 'SPBFUT'}", "{NonameAgent}", false, {"TQBR", "12", "SPBFUT"}},
      {"CList = {12.0, 7.5, '7.0'}", "{NonameAgent}", false, {"12", "7.5", "7.0"}},
      {"CList = 'TQBR'", "{NonameAgent}", false, {}},
  };
  for (const Case& c : cases) {
    AgentSettings s = readFrom(c.body);
    EXPECT_EQ(s.agentName, c.name) << c.body;
    EXPECT_EQ(s.logAppend, c.logAppend) << c.body;
    EXPECT_EQ(s.classList, c.classList) << c.body;
  }
}

TEST(Settings, SizesAndTexts) {
  // The small sizes all differ, so two settings read from each other's globals would fail.
  // SecListBuffer is given as text to show that numeric strings convert too.
  AgentSettings s = readFrom(
      "CommandBuffer = 4096 SecListBuffer = '65536' AccListBuffer = 3 HistoryBuffer = 4 MaxQuotesDepth = 5 "
      "DealsQueueDepth = 6 AuxInfoQueueDepth = 7 TraderBuffer = 8 TraderQueueDepth = 9 StopOrderExpire = 'GTC'");
  EXPECT_EQ(s.commandBuffer, 4096);
  EXPECT_EQ(s.secListBuffer, 65536);
  EXPECT_EQ(s.accListBuffer, 3);
  EXPECT_EQ(s.historyBuffer, 4);
  EXPECT_EQ(s.maxQuotesDepth, 5);
  EXPECT_EQ(s.dealsQueueDepth, 6);
  EXPECT_EQ(s.auxInfoQueueDepth, 7);
  EXPECT_EQ(s.traderBuffer, 8);
  EXPECT_EQ(s.traderQueueDepth, 9);
  EXPECT_EQ(s.stopOrderExpire, "GTC");
}

// Integer settings given as floats, or as texts: cut toward zero, but in the 32-bit Lua
// 5.1, which rounds; a whole float is its integer everywhere. A number as a text setting
// is Lua 5.1's text of it.
TEST(Settings, NumbersAsFloats) {
  constexpr bool kRounds = qlua::kRoundsFractions;
  AgentSettings s = readFrom(
      "CommandBuffer = 4096.0 SecListBuffer = 65536.7 AccListBuffer = '3.5' HistoryBuffer = -2.5 "
      "DealsQueueDepth = 2^31 + 6 StopOrderExpire = 20261230.0");
  EXPECT_EQ(s.commandBuffer, 4096);
  EXPECT_EQ(s.secListBuffer, kRounds ? 65537 : 65536);
  EXPECT_EQ(s.accListBuffer, kRounds ? 4 : 3);
  // Both readings agree here: cutting gives -2, and so does rounding a tie to the even neighbour,
  // which also takes 3.5 to 4.
  EXPECT_EQ(s.historyBuffer, -2);
  // 2^31 + 6 is 0x80000006, which as a signed 32-bit value is -2^31 + 6.
  EXPECT_EQ(s.dealsQueueDepth, -2147483642);  // beyond 32 bits: its low 32 bits
  EXPECT_EQ(s.stopOrderExpire, "20261230");
}

// The stop orders' expiry is the script's text byte for byte, a zero byte and what
// follows it included.
TEST(Settings, StopOrderExpireKeepsEveryByte) {
  AgentSettings s = readFrom("StopOrderExpire = 'GT\\0C\\1'");
  // The explicit length of 5 is needed: built from the pointer alone, the expected string would
  // end at the zero byte, after "GT".
  EXPECT_EQ(s.stopOrderExpire, std::string("GT\0C\1", 5));
}

TEST(Settings, OldOpenInterestIsForcedBelowSeven) {
  struct Case {
    const char* version;
    const char* body;
    bool oldOI;
  };
  const Case cases[] = {
      {"6.17.3.5", "", true},
      {"6.17.3.5", "OldOI = false", true},
      {"7.0.0.0", "", false},
      {"7.0.0.0", "OldOI = false", false},
      {"7.0.0.0", "OldOI = 1", true},
  };
  for (const Case& c : cases) EXPECT_EQ(readFrom(c.body, c.version).oldOI, c.oldOI) << c.version << " " << c.body;
}

TEST(Settings, DerivedNames) {
  AgentSettings s = readFrom("AgentName = 'Agent1'", "8.0.0.0", "C:\\QUIK");
  EXPECT_EQ(s.logPath, "C:\\QUIK\\Agent1.log");
  // The drive's colon stays and the backslash after it becomes a second one, hence "C::QUIK". The
  // log path keeps its backslashes.
  EXPECT_EQ(s.baseName, "Agent1$C::QUIK");
  EXPECT_EQ(s.rendezvousName, "Agent1$C::QUIK$mem");
  AgentSettings deep = readFrom("AgentName = 'A'", "8.0.0.0", "D:\\Trade\\QUIK 2");
  EXPECT_EQ(deep.baseName, "A$D::Trade:QUIK 2");
}

TEST(Settings, FailingTerminalFunctionIsALuaError) {
  try {
    // The body replaces getInfoParam in the state that is read next, so the error is raised inside
    // readSettings and leaves readFrom as an exception.
    readFrom("function getInfoParam() error('no version') end");
    FAIL() << "no failure";
  } catch (const qlua::LuaError& e) {
    // The text is searched rather than compared whole, because Lua's error() puts the script
    // position before the message.
    EXPECT_NE(std::string(e.what()).find("no version"), std::string::npos) << e.what();
  }
}

TEST(ParseVersion, PacksFourClampedParts) {
  struct Case {
    const char* text;
    uint32_t packed;
  };
  // Parts above 255 are clamped, and -1 becomes a huge unsigned value, so it gives FF as well. An
  // empty or non-numeric part counts as 0, parts that are absent stay 0, and a fifth is ignored. "
  // 8.x.2" therefore gives 08, 00, 02, 00.
  const Case cases[] = {
      {"6.6.0.0", 0x06060000},   {"6.5.99.0", 0x06056300}, {"6.15.0.122", 0x060F007A},
      {"6.6", 0x06060000},       {"6.15.1", 0x060F0100},   {"7.2.1.5.9", 0x07020105},
      {"6..5", 0x06000500},      {"6.300.1.1", 0x06FF0101}, {"6.-1.0.0", 0x06FF0000},
      {" 8.x.2", 0x08000200},    {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(parseVersion(c.text), c.packed) << c.text;
}

TEST(ClassList, ComparesBytesCaseSensitively) {
  AgentSettings s;
  s.classList = {"TQBR", "SPBFUT"};
  installSettings(std::move(s));
  EXPECT_TRUE(inClassList("TQBR"));
  EXPECT_TRUE(inClassList("SPBFUT"));
  EXPECT_FALSE(inClassList("tqbr"));
  // A prefix of an entry does not match; the whole code must be equal.
  EXPECT_FALSE(inClassList("TQB"));
  // The settings are process-wide, so without this the list would stay in place for tests that run
  // later.
  releaseSettings();
  EXPECT_FALSE(inClassList("TQBR"));  // an empty list admits none
}

}  // namespace
}  // namespace tovask
