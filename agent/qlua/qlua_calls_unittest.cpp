#include "qlua/qlua_calls.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config/settings.h"
#include "qlua/protected_call.h"

namespace tovask::qlua {
namespace {

// A Lua state with terminal functions written in Lua; `message` keeps what it shows.
class QluaCalls : public ::testing::Test {
 protected:
  // The standard libraries come first, since the chunks use setmetatable and global uses tostring.
  // The agent name set here is the "Calls" that opens the expected report text.
  QluaCalls() : L(luaL_newstate()) {
    luaL_openlibs(L);
    AgentSettings s;
    s.agentName = "Calls";
    installSettings(std::move(s));
    run(R"lua(
      shown = {}
      function message(text, icon) shown[#shown + 1] = text .. " (" .. icon .. ")" end
      params = {}
      function getParamEx(class, sec, name) return params[class .. "|" .. sec .. "|" .. name] end
      level2 = {}
      function Subscribe_Level_II_Quotes(class, sec) return level2[class .. "|" .. sec] end
      function IsSubscribed_Level_II_Quotes(class, sec) return level2[class .. "|" .. sec] end
      function Unsubscribe_Level_II_Quotes(class, sec)
        unsubscribed = class .. "|" .. sec
        return level2[class .. "|" .. sec]
      end
    )lua");
  }
  ~QluaCalls() override {
    lua_close(L);
    releaseSettings();
  }
  void run(const char* chunk) { ASSERT_EQ(luaL_dostring(L, chunk), 0) << lua_tostring(L, -1); }
  // Evaluates a Lua expression and returns its text; tostring makes nil and booleans readable too.
  // The text is copied before the pop, while the stack still holds it.
  std::string global(const char* expression) {
    std::string chunk = std::string("return tostring(") + expression + ")";
    luaL_dostring(L, chunk.c_str());
    std::string value = lua_tostring(L, -1);
    lua_pop(L, 1);
    return value;
  }
  lua_State* L;
};

TEST_F(QluaCalls, ParamValues) {
  // META has no param_value of its own, only an __index that would answer 99: the expected 0 shows
  // that the field is read without metamethods.
  run(R"lua(
    params["TQBR|SBER|LAST"] = {param_value = 250.25}
    params["TQBR|SBER|TEXT"] = {param_value = "12.5"}
    params["TQBR|SBER|EMPTY"] = {param_value = ""}
    params["TQBR|SBER|NONE"] = {}
    params["TQBR|SBER|META"] = setmetatable({}, {__index = function() return 99 end})
  )lua");
  struct Case {
    const char* param;
    double number;
    int32_t integer;
  };
  for (Case c : {Case{"LAST", 250.25, 250}, Case{"TEXT", 12.5, 12}, Case{"EMPTY", 0, 0}, Case{"NONE", 0, 0},
                 Case{"META", 0, 0}}) {
    // Neither start value is an expected result, so a 0 below must have come from the helper.
    double number = -1;
    int32_t integer = -1;
    protectedCall(L, [&](lua_State* S) {
      number = getParamNumber(S, "SBER", "TQBR", c.param);
      integer = getParamInteger(S, "SBER", "TQBR", c.param);
    });
    EXPECT_EQ(number, c.number) << c.param;
    EXPECT_EQ(integer, c.integer) << c.param;
    EXPECT_EQ(lua_gettop(L), 0);
  }
  EXPECT_EQ(global("#shown"), "0");
}

// No params entry exists for this key, so getParamEx returns nil: the number falls back to 0 and
// exactly one message is shown.
TEST_F(QluaCalls, ParamResultThatIsNotATableIsReportedOnce) {
  double value = -1;
  protectedCall(L, [&](lua_State* S) { value = getParamNumber(S, "GAZP", "TQBR", "LAST"); });
  EXPECT_EQ(value, 0);
  EXPECT_EQ(lua_gettop(L), 0);
  EXPECT_EQ(global("#shown"), "1");
  EXPECT_EQ(global("shown[1]"), "Calls: getParamEx -> неверный тип результата. (3)");
}

TEST_F(QluaCalls, Level2ResultsAsBooleans) {
  run(R"lua(level2["TQBR|SBER"] = 1 level2["TQBR|GAZP"] = false)lua");
  // Each flag starts as the opposite of what is expected, so a call that left it alone would fail
  // the test. SBER's 1 counts as true by Lua's rule, and LKOH, absent from level2, gives nil and
  // so false.
  bool sber = false, gazp = true, none = true, gone = false;
  protectedCall(L, [&](lua_State* S) {
    sber = subscribeLevel2(S, "SBER", "TQBR");
    gazp = isSubscribedLevel2(S, "GAZP", "TQBR");
    none = subscribeLevel2(S, "LKOH", "TQBR");
    gone = unsubscribeLevel2(S, "SBER", "TQBR");
  });
  EXPECT_TRUE(sber);
  EXPECT_FALSE(gazp);
  EXPECT_FALSE(none);
  EXPECT_TRUE(gone);
  EXPECT_EQ(global("unsubscribed"), "TQBR|SBER");  // the class code first
  EXPECT_EQ(lua_gettop(L), 0);
}

TEST_F(QluaCalls, TableMethods) {
  run(R"lua(
    object = {
      Yes = function(self) return self == object end,
      No = function() return false end,
      Nothing = function() end,
      Text = "not a function",
    }
  )lua");
  struct Case {
    const char* object;
    const char* method;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"object", "Yes", std::nullopt},
      {"object", "No", "No failed"},
      {"object", "Nothing", "Nothing result type error"},
      {"object", "Text", "Text not found"},
      {"object", "Missing", "Missing not found"},
      {"42", "Close", "Table object type error"},
  };
  for (const Case& c : cases) {
    std::string chunk = std::string("return ") + c.object;
    luaL_dostring(L, chunk.c_str());
    std::optional<std::string> error;
    // The 1 hands the object over as the body's argument, which puts it on top of the body's
    // stack, where callTableMethod looks for it. The result is assigned to an object outside the
    // body, after the Lua calls are over.
    protectedCall(L, [&](lua_State* S) { error = callTableMethod(S, c.method); }, 1);
    lua_settop(L, 0);
    // Called with the object as the only argument, the stack as it was.
    luaL_dostring(L, chunk.c_str());
    // The protected call consumed the object, so it was pushed anew for this second call, which
    // measures the height inside the body: outside, the arguments are gone and a leftover would
    // not show.
    protectedCall(L, [&](lua_State* S) {
      int top = lua_gettop(S);
      callTableMethod(S, c.method);
      EXPECT_EQ(lua_gettop(S), top) << c.method;
    }, 1);
    lua_settop(L, 0);
    EXPECT_EQ(error, c.error) << c.method;
  }
}

TEST_F(QluaCalls, FieldStrings) {
  // A float's text is Lua 5.1's in every build: 12, not 12.0.
  run(R"lua(row = {name = "Sberbank", number = 12.0, flag = true})lua");
  uint8_t bytes[32];
  // The filler makes the zero bytes of empty texts prove that they were written.
  std::memset(bytes, 0xAA, sizeof bytes);
  ipc::BlockCursor block({bytes, sizeof bytes});
  bool name = false, number = false, flag = false, missing = false, tooLong = true;
  lua_getglobal(L, "row");
  protectedCall(L, [&](lua_State* S) {
    name = putFieldString(S, 1, "name", block);
    // The row is the only value on the body's stack, so -1 names the same table as 1; the helper
    // must still find it after pushing the field name.
    number = putFieldString(S, -1, "number", block);
    flag = putFieldString(S, 1, "flag", block);
    missing = putFieldString(S, 1, "missing", block);
    tooLong = putFieldString(S, 1, "name", block);  // 4 + 8 bytes, 6 left
  }, 1);
  EXPECT_TRUE(name && number && flag && missing);
  EXPECT_FALSE(tooLong);
  // Each text takes 4 bytes of length and its characters: 12 for the name, 6 for "12", 4 for each
  // empty text, 26 in all. The refused fifth text would have needed 38 of 32 bytes and leaves the
  // position alone.
  EXPECT_EQ(block.position(), 26u);
  const uint8_t expected[] = {8, 0, 0, 0, 'S', 'b', 'e', 'r', 'b', 'a', 'n', 'k', 2, 0, 0, 0, '1', '2',
                              0, 0, 0, 0, 0, 0, 0, 0};  // the flag and the missing field: empty texts
  EXPECT_EQ(std::memcmp(bytes, expected, sizeof expected), 0);
}

}  // namespace
}  // namespace tovask::qlua
