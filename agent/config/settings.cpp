#include "config/settings.h"

#include <cstdlib>
#include <cstring>

#include "qlua/numbers.h"
#include "qlua/protected_call.h"

namespace tovask {
namespace {

AgentSettings current;

// The global `name` as an integer, or 0. Leaves the stack as it was.
int32_t integerGlobal(lua_State* L, const char* name) {
  lua_getglobal(L, name);
  int32_t value = qlua::toInteger32(L, -1);
  lua_pop(L, 1);
  return value;
}

// Runs under protection: no object with a destructor lives in these frames while Lua
// is called; texts go straight into the caller's strings. A number counts as its text,
// Lua 5.1's in every build (qlua::toText).
void readGlobals(lua_State* L, AgentSettings& s) {
  lua_getglobal(L, "AgentName");
  if (lua_isstring(L, -1)) s.agentName.assign(qlua::toText(L, -1));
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

  lua_getglobal(L, "StopOrderExpire");
  if (lua_isstring(L, -1)) {
    // Sent to the terminal as the script has it, every byte.
    size_t length = 0;
    const char* text = qlua::toText(L, -1, &length);
    s.stopOrderExpire.assign(text, length);
  }
  lua_pop(L, 1);

  lua_getglobal(L, "LogAppend");
  s.logAppend = lua_toboolean(L, -1) != 0;
  lua_pop(L, 1);

  // CList: the texts of a table's elements 1..n. An element without a text (neither a
  // string nor a number) gives no entry.
  lua_getglobal(L, "CList");
  if (lua_type(L, -1) == LUA_TTABLE) {
    int n = static_cast<int>(qlua::rawLength(L, -1));
    for (int i = 1; i <= n; ++i) {
      lua_rawgeti(L, -1, i);
      if (lua_isstring(L, -1)) s.classList.emplace_back(qlua::toText(L, -1));
      lua_pop(L, 1);
    }
  }
  lua_pop(L, 1);

  lua_getglobal(L, "getInfoParam");
  lua_pushstring(L, "VERSION");
  lua_call(L, 1, 1);
  const char* version = qlua::toText(L, -1);
  s.quikVersion = parseVersion(version ? version : "");
  lua_pop(L, 1);

  lua_getglobal(L, "OldOI");
  s.oldOI = lua_toboolean(L, -1) != 0 || s.quikVersion < versions::kNewOpenInterest;
  lua_pop(L, 1);

  lua_getglobal(L, "getWorkingFolder");
  lua_call(L, 0, 1);
  const char* folder = qlua::toText(L, -1);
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
