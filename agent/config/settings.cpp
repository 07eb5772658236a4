#include "config/settings.h"

#include <cstdlib>
#include <cstring>

#include "qlua/protected_call.h"

namespace tovask {
namespace {

AgentSettings current;

// The global `name` as an integer, or 0. Leaves the stack as it was.
int32_t integerGlobal(lua_State* L, const char* name) {
  lua_getfield(L, LUA_GLOBALSINDEX, name);
  int32_t value = static_cast<int32_t>(lua_tointeger(L, -1));
  lua_pop(L, 1);
  return value;
}

// Runs under protection: no object with a destructor lives in these frames while Lua
// is called; texts go straight into the caller's strings.
void readGlobals(lua_State* L, AgentSettings& s) {
  lua_getfield(L, LUA_GLOBALSINDEX, "AgentName");
  if (lua_isstring(L, -1)) s.agentName.assign(lua_tostring(L, -1));
  lua_pop(L, 1);

  s.commandBuffer = integerGlobal(L, "CommandBuffer");
  s.secListBuffer = integerGlobal(L, "SecListBuffer");
  s.accListBuffer = integerGlobal(L, "AccListBuffer");
  s.historyBuffer = integerGlobal(L, "HistoryBuffer");
  s.maxQuotesDepth = integerGlobal(L, "MaxQuotesDepth");
  s.dealsQueueDepth = integerGlobal(L, "DealsQueueDepth");
  s.auxInfoQueueDepth = integerGlobal(L, "AuxInfoQueueDepth");
  s.traderBuffer = integerGlobal(L, "TraderBuffer");
  s.traderQueueDepth = integerGlobal(L, "TraderQueueDepth");

  lua_getfield(L, LUA_GLOBALSINDEX, "StopOrderExpire");
  if (lua_isstring(L, -1)) s.stopOrderExpire.assign(lua_tostring(L, -1));
  lua_pop(L, 1);

  lua_getfield(L, LUA_GLOBALSINDEX, "LogAppend");
  s.logAppend = lua_toboolean(L, -1) != 0;
  lua_pop(L, 1);

  // CList: the texts of a table's elements 1..n. An element without a text (neither a
  // string nor a number) gives no entry.
  lua_getfield(L, LUA_GLOBALSINDEX, "CList");
  if (lua_type(L, -1) == LUA_TTABLE) {
    int n = static_cast<int>(lua_objlen(L, -1));
    for (int i = 1; i <= n; ++i) {
      lua_rawgeti(L, -1, i);
      if (lua_isstring(L, -1)) s.classList.emplace_back(lua_tostring(L, -1));
      lua_pop(L, 1);
    }
  }
  lua_pop(L, 1);

  lua_getfield(L, LUA_GLOBALSINDEX, "getInfoParam");
  lua_pushstring(L, "VERSION");
  lua_call(L, 1, 1);
  const char* version = lua_tostring(L, -1);
  s.quikVersion = parseVersion(version ? version : "");
  lua_pop(L, 1);

  lua_getfield(L, LUA_GLOBALSINDEX, "OldOI");
  s.oldOI = lua_toboolean(L, -1) != 0 || s.quikVersion < versions::kNewOpenInterest;
  lua_pop(L, 1);

  lua_getfield(L, LUA_GLOBALSINDEX, "getWorkingFolder");
  lua_call(L, 0, 1);
  const char* folder = lua_tostring(L, -1);
  if (!folder) folder = "";
  s.logPath.assign(folder).append("\\").append(s.agentName).append(".log");
  s.baseName.assign(s.agentName).append("$");
  for (const char* c = folder; *c; ++c) s.baseName.push_back(*c == '\\' ? ':' : *c);
  s.rendezvousName.assign(s.baseName).append("$mem");
  lua_pop(L, 1);
}

}  // namespace

void readSettings(lua_State* L, AgentSettings& out) {
  out = AgentSettings();
  qlua::protectedCall(L, [&out](lua_State* state) { readGlobals(state, out); });
}

const AgentSettings& settings() { return current; }

void installSettings(AgentSettings&& value) { current = std::move(value); }

void releaseSettings() { current = AgentSettings(); }

uint32_t parseVersion(const char* text) {
  uint32_t result = 0;
  const char* part = text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    // atol's reading of the part: blanks, a sign, digits up to the first other byte.
    long value = std::atol(part);
    uint32_t byte = static_cast<unsigned long>(value) > 255 ? 255u : static_cast<uint32_t>(value);
    result |= byte << shift;
    const char* dot = std::strchr(part, '.');
    if (!dot) break;
    part = dot + 1;
  }
  return result;
}

bool inClassList(const char* classCode) {
  for (const std::string& entry : current.classList)
    if (entry == classCode) return true;
  return false;
}

}  // namespace tovask
