// The terminal's tables as a script sees them: getNumberOf, getItem and getParamEx over
// what a test filled, the answers and errors a test sets, and calls from many threads.
#include <windows.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "simulator/lua_api.h"
#include "simulator/tables.h"
#include "simulator/terminal.h"

namespace tovask::sim {
namespace {

class Tables : public ::testing::Test {
 protected:
  Tables() : tables(terminal.addArea<TablesArea>()), script(terminal.newScript()) {}

  std::string eval(const std::string& expression) { return script.eval(expression); }

  Terminal terminal;
  TablesArea& tables;
  Script& script;
};

TEST_F(Tables, RowsCountsAndWhatTestsSet) {
  tables.setRows("securities", {Value::table({{"code", Value("SBER")}}), Value::table({{"code", Value("GAZP")}})});
  tables.setRows("client_codes", {Value("C1")});
  EXPECT_EQ(eval("getNumberOf('securities')"), "2");
  EXPECT_EQ(eval("getItem('securities', 1).code"), "GAZP");
  EXPECT_EQ(eval("getItem('securities', 2)"), "nil");  // past the end
  EXPECT_EQ(eval("getItem('securities', -1)"), "nil");
  EXPECT_EQ(eval("getItem('client_codes', 0)"), "C1");  // a row of any kind
  EXPECT_EQ(eval("getNumberOf('nobody filled it')"), "0");
  // A fresh table for each call.
  EXPECT_EQ(eval("getItem('securities', 0) ~= getItem('securities', 0)"), "true");

  tables.setCount("securities", Value("lots"));
  EXPECT_EQ(eval("getNumberOf('securities')"), "lots");
  tables.clearCount("securities");
  tables.failCount("securities", "no table");
  EXPECT_EQ(eval("getNumberOf('securities')").substr(0, 7), "error: ");
  EXPECT_EQ(eval("getNumberOf('securities')").substr(eval("getNumberOf('securities')").size() - 10), ": no table");
  tables.failCount("securities", "");
  tables.failItem("securities", 1, "row lost");
  EXPECT_EQ(eval("getItem('securities', 0).code"), "SBER");
  const std::string lost = eval("getItem('securities', 1)");
  EXPECT_EQ(lost.substr(0, 7), "error: ");
  EXPECT_EQ(lost.substr(lost.size() - 10), ": row lost");
  tables.failItem("securities", 1, "");
  EXPECT_EQ(eval("getItem('securities', 1).code"), "GAZP");
  EXPECT_EQ(tables.itemCalls(), 9u);
}

TEST_F(Tables, SecurityParameters) {
  tables.setParam("TQBR", "SBER", "SEC_PRICE_STEP", Value("0.010000"));
  tables.setParam("TQBR", "NIL", "LAST", Value());
  EXPECT_EQ(eval("getParamEx('TQBR', 'SBER', 'SEC_PRICE_STEP').param_value"), "0.010000");
  EXPECT_EQ(eval("getParamEx('TQBR', 'SBER', 'SEC_PRICE_STEP').result"), "1");
  EXPECT_EQ(eval("getParamEx('TQBR', 'SBER', 'LAST').param_value"), "0");  // not set
  EXPECT_EQ(eval("getParamEx('TQBR', 'SBER', 'LAST').result"), "0");
  EXPECT_EQ(eval("getParamEx('TQBR', 'NIL', 'LAST')"), "nil");
  EXPECT_EQ(tables.paramCalls(), 5u);

  // Answers instead of the table, and errors, for one parameter; then its table again.
  tables.setParamAnswer("TQBR", "SBER", "SEC_PRICE_STEP", Value("not a table"));
  tables.setParamAnswer("TQBR", "SBER", "LAST", Value());
  EXPECT_EQ(eval("getParamEx('TQBR', 'SBER', 'SEC_PRICE_STEP')"), "not a table");
  EXPECT_EQ(eval("getParamEx('TQBR', 'SBER', 'LAST')"), "nil");
  tables.failParam("TQBR", "SBER", "LAST", "no parameter");
  const std::string failed = eval("getParamEx('TQBR', 'SBER', 'LAST')");
  EXPECT_EQ(failed.substr(0, 7), "error: ");
  EXPECT_EQ(failed.substr(failed.size() - 12), "no parameter");
  tables.failParam("TQBR", "SBER", "LAST", "");
  tables.clearParamAnswer("TQBR", "SBER", "LAST");
  tables.clearParamAnswer("TQBR", "SBER", "SEC_PRICE_STEP");
  EXPECT_EQ(eval("getParamEx('TQBR', 'SBER', 'LAST').result"), "0");
  EXPECT_EQ(eval("getParamEx('TQBR', 'SBER', 'SEC_PRICE_STEP').param_value"), "0.010000");
}

// A held table keeps its callers, on any thread, until the holds end: the call has come
// and waits, nothing of it has been answered, and a table that is not held answers
// meanwhile.
TEST_F(Tables, HeldTableKeepsItsCallersUntilReleased) {
  tables.setRows("t", {Value::table({{"code", Value("A")}})});
  tables.setRows("other", {Value::table({{"code", Value("B")}})});
  tables.holdTable("t");
  lua_State* L = script.state();
  lua_State* thread = lua_newthread(L);
  lua_setfield(L, LUA_REGISTRYINDEX, "held reader");  // anchored
  std::string answers;
  std::thread reader([&] {
    for (const char* call : {"return getNumberOf('t')", "return getItem('t', 0).code"}) {
      if (luaL_loadstring(thread, call) != 0 || lua_pcall(thread, 0, 1, 0) != 0) {
        answers += "error ";
      } else {
        answers += std::string(lua_tostring(thread, -1)) + " ";
      }
      lua_settop(thread, 0);
    }
  });
  ASSERT_TRUE(tables.waitForHeldCalls("t", 1, 60000));
  EXPECT_FALSE(tables.waitForHeldCalls("t", 2, 0));  // the second call waits for the first
  EXPECT_EQ(eval("getItem('other', 0).code"), "B");
  EXPECT_EQ(answers, "");
  tables.releaseTables();
  reader.join();
  EXPECT_EQ(answers, "1 A ");
  EXPECT_EQ(eval("getItem('t', 0).code"), "A");  // not held any more
}

// Rows replaced while other threads read them: every read gives a row of one table
// or the other, never a freed one.
TEST_F(Tables, RowsReplacedWhileThreadsRead) {
  auto rows = [](const char* code) {
    std::vector<Value> out;
    for (int i = 0; i < 50; ++i) out.push_back(Value::table({{"code", Value(code)}}));
    return out;
  };
  tables.setRows("t", rows("A"));
  // A Lua thread of the script's state for each reader, anchored in the registry.
  lua_State* L = script.state();
  std::vector<lua_State*> threads;
  for (int k = 0; k < 4; ++k) {
    threads.push_back(lua_newthread(L));
    lua_setfield(L, LUA_REGISTRYINDEX, ("reader" + std::to_string(k)).c_str());
  }
  std::vector<std::thread> readers;
  std::vector<std::string> failures(4);
  for (int k = 0; k < 4; ++k) {
    readers.emplace_back([&, k] {
      lua_State* thread = threads[k];
      for (int i = 0; i < 2000 && failures[k].empty(); ++i) {
        lua_getglobal(thread, "getItem");
        lua_pushliteral(thread, "t");
        lua_pushinteger(thread, i % 50);
        if (lua_pcall(thread, 2, 1, 0) != 0) {
          failures[k] = lua_tostring(thread, -1);
        } else {
          lua_getfield(thread, -1, "code");
          const char* code = lua_tostring(thread, -1);
          if (!code || (std::string(code) != "A" && std::string(code) != "B")) failures[k] = "a wrong row";
        }
        lua_settop(thread, 0);
      }
    });
  }
  for (int i = 0; i < 100; ++i) tables.setRows("t", rows(i % 2 ? "B" : "A"));
  for (std::thread& t : readers) t.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
}

// A parameter set again and again while Lua threads read it: every read gives one of
// the values set, whole, and the area holds only each parameter's last value once the
// reads are done, however many values came before it.
TEST_F(Tables, ParameterSetAgainAndAgainWhileThreadsReadKeepsOnlyItsLastValue) {
  tables.setParam("TQBR", "SBER", "LAST", Value("v0"));
  tables.setParam("TQBR", "GAZP", "LAST", Value("steady"));
  lua_State* L = script.state();
  std::vector<lua_State*> threads;
  for (int k = 0; k < 3; ++k) {
    threads.push_back(lua_newthread(L));
    lua_setfield(L, LUA_REGISTRYINDEX, ("param reader" + std::to_string(k)).c_str());
  }
  std::vector<std::thread> readers;
  std::vector<std::string> failures(threads.size());
  for (size_t k = 0; k < threads.size(); ++k) {
    readers.emplace_back([&, k] {
      lua_State* thread = threads[k];
      for (int i = 0; i < 3000 && failures[k].empty(); ++i) {
        lua_getglobal(thread, "getParamEx");
        lua_pushliteral(thread, "TQBR");
        lua_pushstring(thread, i % 2 ? "SBER" : "GAZP");
        lua_pushliteral(thread, "LAST");
        if (lua_pcall(thread, 3, 1, 0) != 0) {
          failures[k] = lua_tostring(thread, -1);
        } else {
          lua_getfield(thread, -1, "param_value");
          const char* value = lua_tostring(thread, -1);
          const std::string text = value ? value : "";
          if (i % 2 ? text.size() < 2 || text[0] != 'v' : text != "steady") failures[k] = "a wrong value: " + text;
        }
        lua_settop(thread, 0);
      }
    });
  }
  for (int i = 1; i <= 20000; ++i) tables.setParam("TQBR", "SBER", "LAST", Value("v" + std::to_string(i)));
  for (std::thread& t : readers) t.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  EXPECT_EQ(eval("getParamEx('TQBR', 'SBER', 'LAST').param_value"), "v20000");
  EXPECT_EQ(tables.heldParamValues(), 2u);
}

}  // namespace
}  // namespace tovask::sim
