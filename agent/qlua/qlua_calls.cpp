/*
 * Goes through the raw Lua API for terminal calls and table reads. pushParamEx leaves a result
 * table on the stack for the two param_value readers, which pop it together with the field, while
 * callLevel2 does the whole round trip for the three Level II functions. lua_call lets an error of
 * the called function pass through as a Lua error, so the frames here hold plain values while Lua
 * runs.
 */
#include "qlua/qlua_calls.h"

#include "report/agent_log.h"
#include "report/texts.h"
#include "qlua/numbers.h"

namespace tovask::qlua {
namespace {

// Pushes getParamEx(class, security, parameter); true when the result is a table. A
// result of another type is reported and popped.
bool pushParamEx(lua_State* L, const char* secCode, const char* classCode, const char* param) {
  lua_getglobal(L, "getParamEx");
  lua_pushstring(L, classCode);
  lua_pushstring(L, secCode);
  lua_pushstring(L, param);
  lua_call(L, 3, 1);
  if (lua_type(L, -1) == LUA_TTABLE) return true;
  showWrongType(L, "getParamEx", texts::kResult);
  lua_pop(L, 1);
  return false;
}

bool callLevel2(lua_State* L, const char* function, const char* secCode, const char* classCode) {
  lua_getglobal(L, function);
  lua_pushstring(L, classCode);
  lua_pushstring(L, secCode);
  lua_call(L, 2, 1);
  bool result = lua_toboolean(L, -1) != 0;
  lua_pop(L, 1);
  return result;
}

}  // namespace

double getParamNumber(lua_State* L, const char* secCode, const char* classCode, const char* param) {
  if (!pushParamEx(L, secCode, classCode, param)) return 0;
  lua_pushliteral(L, "param_value");
  lua_rawget(L, -2);
  double value = toNumber(L, -1);  // lua_tonumber's double; a plain decimal text without strtod
  lua_pop(L, 2);  // the field and the result
  return value;
}

int32_t getParamInteger(lua_State* L, const char* secCode, const char* classCode, const char* param) {
  if (!pushParamEx(L, secCode, classCode, param)) return 0;
  lua_pushliteral(L, "param_value");
  lua_rawget(L, -2);
  // A value of 250.25 gives 250; 2.7 gives 2, or 3 in a build where kRoundsFractions holds.
  int32_t value = toInteger32(L, -1);
  lua_pop(L, 2);
  return value;
}

bool subscribeLevel2(lua_State* L, const char* secCode, const char* classCode) {
  return callLevel2(L, "Subscribe_Level_II_Quotes", secCode, classCode);
}

bool isSubscribedLevel2(lua_State* L, const char* secCode, const char* classCode) {
  return callLevel2(L, "IsSubscribed_Level_II_Quotes", secCode, classCode);
}

bool unsubscribeLevel2(lua_State* L, const char* secCode, const char* classCode) {
  return callLevel2(L, "Unsubscribe_Level_II_Quotes", secCode, classCode);
}

std::optional<std::string> callTableMethod(lua_State* L, const char* name) {
  if (lua_type(L, -1) != LUA_TTABLE) return std::string("Table object type error");
  lua_pushstring(L, name);
  lua_rawget(L, -2);  // object method
  // The failure stays a pointer to a literal until the last Lua call is done: an error in the
  // method would jump over the destructor of a std::string alive here.
  const char* suffix = nullptr;
  if (lua_type(L, -1) != LUA_TFUNCTION) {
    suffix = " not found";
  } else {
    lua_pushvalue(L, -2);  // object method object
    lua_call(L, 1, 1);     // object result
    if (lua_type(L, -1) != LUA_TBOOLEAN)
      suffix = " result type error";
    else if (!lua_toboolean(L, -1))
      suffix = " failed";
  }
  lua_pop(L, 1);  // object
  if (!suffix) return std::nullopt;
  return std::string(name) + suffix;
}

bool putFieldString(lua_State* L, int table, const char* name, ipc::BlockCursor& block) {
  // The name pushed next would shift a relative index, so it is made absolute first: with one
  // value on the stack, -1 becomes 1 - 1 + 1 = 1. Pseudo-indices such as the registry stay as
  // given.
  if (table < 0 && table > LUA_REGISTRYINDEX) table = lua_gettop(L) + table + 1;
  lua_pushstring(L, name);
  lua_rawget(L, table);
  const char* text = lua_isstring(L, -1) ? toText(L, -1) : "";
  // Written before the pop: for a number, toText converted only this stack slot, and the field in
  // the table stays a number.
  bool fitted = block.tryPutString(text);
  lua_pop(L, 1);
  return fitted;
}

}  // namespace tovask::qlua
