/*
 * Drives QuikDataSource and the deal subscription functions against a real Lua state in which a
 * script plays the terminal. A test sets the globals `outcome` and `answers`, makes its calls,
 * then compares two texts: the Lua calls recorded since the last look, and the subscription table,
 * one row per entry. That table and the installed settings live outside the fixture, so each
 * test's construction and destruction must set them up and empty them again.
 */
#include "streams/data_sources.h"

#include <gtest/gtest.h>

#include <string>

#include "report/agent_error.h"
#include "config/settings.h"
#include "report/texts.h"

namespace tovask::streams {
namespace {

// A Lua state whose CreateDataSource is written in Lua: `outcome` chooses what it
// gives, `calls` records the calls of it and of the objects' methods.
class DataSources : public ::testing::Test {
 protected:
  DataSources() : L(luaL_newstate()) {
    luaL_openlibs(L);
    AgentSettings s;
    s.agentName = "Sources";
    s.quikVersion = versions::kDataSources;
    installSettings(std::move(s));
    // Errors are raised at level 0, which adds no chunk position, so the tests can compare whole
    // error texts. `made` numbers the objects from 1 and grows only when a table is returned.
    run(R"lua(
      calls = {}
      local function record(text) calls[#calls + 1] = text end
      function message() end
      answers = {SetEmptyCallback = true, Close = true}
      local function method(name)
        return function(self)
          record(name .. " " .. self.id)
          local a = answers[name]
          if a == "raise" then error(name .. " raised", 0) end
          return a
        end
      end
      made = 0
      outcome = "ok"
      function CreateDataSource(class, sec, interval, param, extra)
        local args = class .. " " .. sec .. " " .. tostring(interval) .. " " .. tostring(param) .. " " .. tostring(extra)
        record("create " .. args)
        if outcome == "ok" then
          made = made + 1
          return {id = made, SetEmptyCallback = method("SetEmptyCallback"), Close = method("Close")}, nil
        elseif outcome == "no method" then
          made = made + 1
          return {id = made, Close = method("Close")}, nil
        elseif outcome == "not a table" then return 5, nil
        elseif outcome == "raise" then error("no such class", 0)
        elseif outcome == "table error" then return nil, {}
        elseif outcome == "number error" then return nil, 42
        else return nil, outcome end
      end
    )lua");
  }
  ~DataSources() override {
    // The sources go first: closing one calls its Close method in L and frees its registry slot,
    // which needs the state alive.
    closeDealDataSources();
    lua_close(L);
    releaseSettings();
  }
  // A failed ASSERT returns from this helper only, so the test itself goes on.
  void run(const char* chunk) { ASSERT_EQ(luaL_dostring(L, chunk), 0) << lua_tostring(L, -1); }
  std::string eval(const std::string& expression) {
    // The status is not checked: when the chunk fails, its error text is on top and comes back as
    // the value, where the comparison shows it. Numbers pass lua_isstring too, so `made` reads as
    // "1".
    luaL_dostring(L, ("return " + expression).c_str());
    std::string value = lua_isstring(L, -1) ? lua_tostring(L, -1) : "(not a text)";
    lua_pop(L, 1);
    return value;
  }
  // The calls recorded since the last look.
  std::string calls() {
    std::string text = eval("table.concat(calls, '; ')");
    // `record` looks the global up at each call, so later calls land in the new table.
    run("calls = {}");
    return text;
  }
  std::vector<std::string> table() {
    std::vector<std::string> rows;
    for (const auto& entry : dealDataSources()) {
      // The class is left out: SBER of two classes gives two rows that both begin with "SBER:".
      std::string row = entry->secCode() + ":";
      for (const std::string& n : entry->names) row += " " + n;
      rows.push_back(row);
    }
    return rows;
  }
  lua_State* L;
};

// What the opening gives for each answer of the terminal, with the stack left as it was
// and the object closed at deletion exactly when one was made.
TEST_F(DataSources, OpenAndClose) {
  struct Case {
    const char* outcome;
    const char* emptyCallback;  // Lua expression of SetEmptyCallback's answer
    std::string error;          // empty: working
    bool closed;                // Close is called at deletion
  };
  const Case cases[] = {
      {"ok", "true", "", true},
      {"нет данных", "true", "нет данных", false},
      {"number error", "true", "42", false},
      {"table error", "true", "CreateDataSource error without a text", false},
      {"", "true", "CreateDataSource error without a text", false},  // an empty text still fails
      {"raise", "true", "no such class", false},
      {"ok", "false", "SetEmptyCallback failed", true},
      {"ok", "nil", "SetEmptyCallback result type error", true},
      {"ok", "'raise'", "SetEmptyCallback raised", true},
      {"no method", "true", "SetEmptyCallback not found", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.outcome) + " / " + c.emptyCallback);
    // The outcome is put between quotes, the callback's answer is spliced in as an expression:
    // true stays a boolean, while 'raise' brings its own quotes.
    run(("outcome = '" + std::string(c.outcome) + "' answers.SetEmptyCallback = " + c.emptyCallback).c_str());
    calls();
    const int top = lua_gettop(L);
    auto source = std::make_unique<QuikDataSource>(L, "SBER", "TQBR", "LAST");
    EXPECT_EQ(lua_gettop(L), top);
    EXPECT_EQ(source->failed(), !c.error.empty());
    EXPECT_EQ(source->error(), c.error);
    const std::string made = calls();
    // A prefix test, since SetEmptyCallback may be recorded after it. The class comes before the
    // security here, the reverse of the constructor's order.
    EXPECT_EQ(made.rfind("create TQBR SBER 0 LAST nil", 0), 0u) << made;
    if (c.closed) EXPECT_GT(source->reference(), 0);
    else EXPECT_EQ(source->reference(), 0);
    const int ref = source->reference();
    source.reset();
    EXPECT_EQ(lua_gettop(L), top);
    // The closed object is the last one made. Cases without an object do not advance the counter,
    // so the first case expects "Close 1", the next "ok" case "Close 2" and the last "Close 5".
    EXPECT_EQ(calls(), c.closed ? "Close " + eval("made") : "");
    if (ref > 0) {  // the reference is released: the registry no longer holds the object
      lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
      // Not compared with nil, because luaL_unref may leave a free-list number in the slot.
      EXPECT_NE(lua_type(L, -1), LUA_TTABLE);
      lua_pop(L, 1);
    }
  }
}

// An object that is not a table is referenced and "closed" without harm; a Close that
// raises or fails still releases the reference.
TEST_F(DataSources, OddObjectsAndFailingClose) {
  run("outcome = 'not a table'");
  {
    QuikDataSource source(L, "SBER", "TQBR", nullptr);
    EXPECT_EQ(source.error(), "Table object type error");
  }
  for (const char* close : {"'raise'", "false"}) {
    run(("outcome = 'ok' answers.Close = " + std::string(close)).c_str());
    int ref;
    {
      QuikDataSource source(L, "SBER", "TQBR", nullptr);
      EXPECT_FALSE(source.failed());
      ref = source.reference();
    }
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
    EXPECT_NE(lua_type(L, -1), LUA_TTABLE) << close;
    lua_pop(L, 1);
  }
  // The state starts with an empty stack and the chunks return nothing, so 0 covers every source
  // made above.
  EXPECT_EQ(lua_gettop(L), 0);
}

// A name counts once per subscription: "a a b" needs two removals of "a" and one of "b" before the
// object is closed.
TEST_F(DataSources, SubscriptionsShareOneDataSourcePerSecurity) {
  subscribeDeals(L, "SBER", "TQBR", "a");
  subscribeDeals(L, "SBER", "TQBR", "a");
  subscribeDeals(L, "SBER", "TQBR", "b");
  subscribeDeals(L, "SBER", "SMAL", "a");  // another class, another security
  EXPECT_EQ(table(), (std::vector<std::string>{"SBER: a a b", "SBER: a"}));
  EXPECT_EQ(calls(),
            "create TQBR SBER 0 nil nil; SetEmptyCallback 1; create SMAL SBER 0 nil nil; SetEmptyCallback 2");
  unsubscribeDeals("SBER", "TQBR", "a");
  EXPECT_EQ(table(), (std::vector<std::string>{"SBER: a b", "SBER: a"}));
  struct Missing {
    const char *sec, *cls, *id;
  };
  // Each triple differs from a live subscription in one part: the name, the security, or the
  // letter case of the class.
  for (auto [sec, cls, id] : {Missing{"SBER", "TQBR", "c"}, Missing{"GAZP", "TQBR", "a"}, Missing{"SBER", "tqbr", "a"}}) {
    try {
      unsubscribeDeals(sec, cls, id);
      ADD_FAILURE() << sec << " " << cls << " " << id;
    } catch (const AgentError& e) {
      EXPECT_STREQ(e.text, texts::kNoSubscription);
    }
  }
  unsubscribeDeals("SBER", "TQBR", "b");
  // Empty for the refused removals as well as for the two that left names behind.
  EXPECT_EQ(calls(), "");
  unsubscribeDeals("SBER", "TQBR", "a");
  EXPECT_EQ(calls(), "Close 1");
  EXPECT_EQ(table(), (std::vector<std::string>{"SBER: a"}));
}

// Removing an entry keeps the others in their order; a listener's end removes its name
// from every entry and closes those left without names.
TEST_F(DataSources, EndOfAListener) {
  for (const char* sec : {"A", "B", "C", "D"}) subscribeDeals(L, sec, "TQBR", "x");
  subscribeDeals(L, "B", "TQBR", "y");
  subscribeDeals(L, "C", "TQBR", "x");
  unsubscribeDeals("A", "TQBR", "x");
  EXPECT_EQ(table(), (std::vector<std::string>{"B: x y", "C: x x", "D: x"}));
  calls();
  // Takes both "x" of C at once, where unsubscribeDeals takes one. The objects are numbered in
  // order of subscription, so C and D are 3 and 4, and B stays for "y".
  unsubscribeAllDeals("x");
  EXPECT_EQ(table(), (std::vector<std::string>{"B: y"}));
  EXPECT_EQ(calls(), "Close 3; Close 4");
  // An unknown name is no error here, unlike in unsubscribeDeals: DealsListener's destructor makes
  // this call whether or not its name ever subscribed.
  unsubscribeAllDeals("nobody");
  EXPECT_EQ(table(), (std::vector<std::string>{"B: y"}));
  closeDealDataSources();  // the stop
  EXPECT_TRUE(table().empty());
  EXPECT_EQ(calls(), "Close 2");
}

TEST_F(DataSources, FailedSubscriptionMakesNoEntry) {
  run("outcome = 'нет данных'");
  EXPECT_THROW(subscribeDeals(L, "SBER", "TQBR", "a"), AgentError);
  run("outcome = 'ok' answers.SetEmptyCallback = false");
  try {
    subscribeDeals(L, "SBER", "TQBR", "a");
    ADD_FAILURE();
  } catch (const AgentError& e) {
    EXPECT_STREQ(e.text, texts::kDataOrderFailed);
  }
  EXPECT_TRUE(table().empty());
  // The first attempt made no object, so the second one's is number 1, and it is closed although
  // no entry ever held it.
  EXPECT_EQ(calls(), "create TQBR SBER 0 nil nil; create TQBR SBER 0 nil nil; SetEmptyCallback 1; Close 1");
}

// Below 6.15.1.17 nothing is opened and nothing fails.
TEST_F(DataSources, OldTerminals) {
  AgentSettings s;
  s.quikVersion = versions::kDataSources - 1;
  installSettings(std::move(s));
  subscribeDeals(L, "SBER", "TQBR", "a");
  unsubscribeDeals("SBER", "TQBR", "a");
  // With the current settings this would throw kNoSubscription if the version were high enough;
  // below it, even a name that never subscribed is accepted.
  unsubscribeDeals("GAZP", "TQBR", "never");
  unsubscribeAllDeals("a");
  EXPECT_TRUE(table().empty());
  EXPECT_EQ(calls(), "");
}

}  // namespace
}  // namespace tovask::streams
