// Values as Lua source and the launcher script built from settings.
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "simulator/terminal.h"
#include "simulator/value.h"

namespace tovask::sim {
namespace {

using ::testing::ElementsAreArray;

// Checks the text that values turn into. One test pairs values with the exact Lua source expected
// of them, and another compares a whole launcher script as text. A third runs such a script in a
// simulated terminal, where a Lua function compares each global with the value it was made from.
// The last test compares converted Windows-1251 text with UTF-8 literals.
struct SourceCase {
  const char* what;
  Value value;
  std::string source;
};

TEST(ValueLuaSource, WritesEachKindAsLuaSource) {
  // A control byte is expected as three decimal digits, so that a digit after it stays apart: a
  // newline followed by 1 gives \0101, which Lua reads as \010 and then 1. The explicit length 6
  // keeps the zero byte, at which a plain literal would end the string.
  const SourceCase cases[] = {
      {"nil", Value(), "nil"},
      {"boolean", false, "false"},
      {"integer", 65536, "65536"},
      {"64-bit integer", 1LL << 40, "1099511627776"},
      {"negative fraction", -3.5, "-3.5"},
      {"a whole float stays a float", 12.0, "12.0"},
      {"a float of 2^53", 9007199254740992.0, "9007199254740992.0"},
      {"a float with an exponent", 1e300, "1e+300"},
      {"a negative integer", -7, "-7"},
      {"decimal fraction, shortest form", 0.1, "0.1"},
      {"fraction that needs 17 digits", 1.0 / 3, "0.33333333333333331"},
      {"infinity", HUGE_VAL, "(1/0)"},
      {"quote and backslashes", R"(say "C:\QUIK")", R"("say \"C:\\QUIK\"")"},
      {"control bytes, even before a digit", std::string("a\n1\0" "2\x7f", 6),
       R"("a\0101\0002\127")"},
      {"Windows-1251 letters stay as they are", "Агент", "\"Агент\""},
      {"empty text", "", R"("")"},
      {"array", Value::array({1, "x", true}), R"({1, "x", true})"},
      {"fields in the order given", Value::table({{"b", 1}, {"a", 2}}), "{b = 1, a = 2}"},
      {"a field set again keeps its place", Value::table({{"a", 1}}).set("b", 2).set("a", 3),
       "{a = 3, b = 2}"},
      {"keys that are not names", Value::table({{"end", 1}, {"two words", 2}, {"1x", 3}}),
       R"({["end"] = 1, ["two words"] = 2, ["1x"] = 3})"},
      {"nested", Value::table({{"CList", Value::array({"TQBR", "SPBFUT"})}}),
       R"({CList = {"TQBR", "SPBFUT"}})"},
      {"empty table", Value::array(std::vector<Value>{}), "{}"},
      {"set makes a table of a plain value", Value(5).set("k", "v"), R"({k = "v"})"},
  };
  for (const SourceCase& c : cases) EXPECT_EQ(c.value.luaSource(), c.source) << c.what;
}

TEST(LauncherScript, SetsTheSettingsThenRequiresTheAgentFromTheScriptFolder) {
  EXPECT_EQ(launcherScript({{"AgentName", "Agent1"}, {"CommandBuffer", 65536}, {"LogAppend", true}}),
            R"(AgentName = "Agent1"
CommandBuffer = 65536
LogAppend = true
package.cpath = getScriptPath() .. "\\?.dll;" .. package.cpath
require "TovaskAgent"
)");
}

// Every setting reads back in Lua as the value it was made from, and the agent is
// required through package.cpath beginning with the script folder.
TEST(LauncherScript, SettingsReadBackInLuaAsTheyWereGiven) {
  // The literal is split before the 9 because C++ would read \x019 as a single hex escape. 1LL <<
  // 53 is still exact in a Lua whose numbers are all doubles.
  const std::vector<std::pair<std::string, Value>> settings = {
      {"AgentName", "Агент \"1\"\\\n\t\x01" "9"},
      {"Zero", std::string("a\0b", 3)},
      {"CommandBuffer", 1 << 20},
      {"Fraction", 0.1},
      {"Huge", 1e300},
      {"Big", 1LL << 53},
      {"WholeFloat", 4096.0},
      {"Infinite", -HUGE_VAL},
      {"LogAppend", false},
      {"CList", Value::array({"TQBR", 12, Value::table({{"end", "x"}})})},
      {"not a name", "still set"},
  };
  std::vector<std::string> shown;
  TerminalConfig config;
  config.scriptFolder = "C:\\Scripts\\bin";
  // The callback holds a reference to `shown`, which is declared before the terminal and so
  // outlives it.
  config.onMessage = [&shown](const Message& m) { shown.push_back(m.text); };
  Terminal terminal(config);
  Script& script = terminal.newScript();
  std::string error;
  // The preload entry answers the launcher's require, so no DLL is loaded, and it reports the
  // first entry of package.cpath. `same` walks both tables, since one pass over `a` would miss
  // keys that only `b` has. math.type is absent before Lua 5.3, so integer and float are told
  // apart only where it exists.
  ASSERT_TRUE(script.run(R"(
    package.preload.TovaskAgent = function(name)
      local first = package.cpath:match("^[^;]*")
      message("loaded " .. name .. " from " .. first)
    end
    local function same(a, b)
      if type(a) ~= type(b) then return false end
      if math.type and math.type(a) ~= math.type(b) then return false end  -- integer or float
      if type(a) ~= "table" then return a == b end
      for k, v in pairs(a) do if not same(v, b[k]) then return false end end
      for k in pairs(b) do if a[k] == nil then return false end end
      return true
    end
    function Check(name, expected)
      message(name .. (same(_G[name], expected) and " same" or " differs"))
    end
  )", &error)) << error;

  // Runs after the chunk above, because the launcher's require needs the preload entry to be there
  // already.
  ASSERT_TRUE(script.run(launcherScript(settings), &error)) << error;
  std::vector<std::string> expected = {"loaded TovaskAgent from C:\\Scripts\\bin\\?.dll"};
  for (const auto& [name, value] : settings) {
    // The expected value reaches Lua as a call argument, not as source text, so the two routes are
    // checked against each other.
    EXPECT_TRUE(script.call("Check", {name, value}).ok) << name;
    expected.push_back(name + " same");
  }
  EXPECT_THAT(shown, ElementsAreArray(expected));
}

TEST(ToUtf8, ConvertsWindows1251Text) {
  const std::pair<std::string, std::u8string> cases[] = {
      {"", u8""},
      {"plain ASCII", u8"plain ASCII"},
      {"Агент запущен: ёЁ №", u8"Агент запущен: ёЁ №"},
      {std::string("a\0b", 3), std::u8string(u8"a\0b", 3)},
  };
  // std::string and std::u8string do not compare directly, so the expected bytes are copied into a
  // std::string.
  for (const auto& [cp1251, utf8] : cases)
    EXPECT_EQ(toUtf8(cp1251), std::string(utf8.begin(), utf8.end()));
}

}  // namespace
}  // namespace tovask::sim
