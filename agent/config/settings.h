// The agent's settings: Lua globals that the launcher script sets before its require,
// read once at loading, with the terminal's version and working folder and the names
// derived from them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qlua/lua.h"

namespace tovask {

struct AgentSettings {
  std::string agentName = "{NonameAgent}";
  int32_t commandBuffer = 0;
  int32_t secListBuffer = 0;
  int32_t accListBuffer = 0;
  int32_t historyBuffer = 0;
  int32_t maxQuotesDepth = 0;
  int32_t dealsQueueDepth = 0;
  int32_t auxInfoQueueDepth = 0;
  int32_t traderBuffer = 0;
  int32_t traderQueueDepth = 0;
  std::string stopOrderExpire = "TODAY";
  bool logAppend = false;
  std::vector<std::string> classList;  // CList
  uint32_t quikVersion = 0;            // a.b.c.d packed as a<<24 | b<<16 | c<<8 | d
  bool oldOI = false;
  std::string logPath;         // <folder>\<AgentName>.log
  std::string baseName;        // <AgentName>$<folder with every '\' as ':'>
  std::string rendezvousName;  // <BaseName>$mem
};

// Terminal versions the agent compares against.
namespace versions {
inline constexpr uint32_t kMinimum = 0x06060000;        // 6.6.0.0
inline constexpr uint32_t kRefused = 0x060F007A;        // 6.15.0.122
inline constexpr uint32_t kPriceStep = 0x06090000;      // 6.9.0.0
inline constexpr uint32_t kRecommended = 0x060F0100;    // 6.15.1.0
inline constexpr uint32_t kDataSources = 0x060F0111;    // 6.15.1.17
inline constexpr uint32_t kNewOpenInterest = 0x07000000;  // 7.0.0.0
}  // namespace versions

// Fills `out` from the globals of L and asks the terminal for its version and working
// folder. A Lua error of the terminal's functions comes out as qlua::LuaError.
void readSettings(lua_State* L, AgentSettings& out);

// The process-wide settings of the running agent. Written only at loading, before any
// other thread of the agent exists, and at the very end of main.
const AgentSettings& settings();
void installSettings(AgentSettings&& value);
void releaseSettings();

uint32_t parseVersion(const char* text);
bool inClassList(const char* classCode);

}  // namespace tovask
