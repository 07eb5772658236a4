-- Launcher script of the Tovask agent: the settings as globals, then the module. Keep
-- its name different from the module's, or require would find this file again.
-- Run it in the terminal (Services > Lua scripts). It loads the TovaskAgent.dll of the
-- terminal's build from the folder of that name beside it (x86-lua51, x64-lua51,
-- x64-lua53 or x64-lua54), or else the TovaskAgent.dll right beside it.

AgentName = "Tovask"          -- names the agent for the front-end; also the log's name
CommandBuffer = 4096          -- bytes of the command block (at least 208)
DealsQueueDepth = 1024        -- records in the ring of all trades (at least 1)
SecListBuffer = 65536         -- bytes of the securities transfer block
AccListBuffer = 16384         -- bytes of the accounts transfer block
HistoryBuffer = 65536         -- bytes of the all-trades history transfer block
MaxQuotesDepth = 50           -- order-book entries per side
AuxInfoQueueDepth = 256       -- records in each parameter stream
TraderBuffer = 4096           -- bytes of each trader input block
TraderQueueDepth = 256        -- records in the trading events stream
StopOrderExpire = "TODAY"     -- expiry of stop orders
LogAppend = false             -- true: add to the log instead of starting it anew
CList = { "TQBR", "SPBFUT" }  -- class codes of the securities list
-- OldOI = true               -- open interest from NUMCONTRACTS (always on below 7.0)

-- The terminal's build: its machine (QUIK 8.0 and later is 64-bit only) and the Lua
-- version this script runs on (_VERSION, "Lua 5.1", "Lua 5.3" or "Lua 5.4").
local function tovaskBuild()
  local major = tonumber(string.match(tostring(getInfoParam("VERSION")), "^%s*(%d+)")) or 0
  local lua = string.gsub(string.match(_VERSION, "%d+%.%d+") or "5.1", "%.", "")
  return (major >= 8 and "x64" or "x86") .. "-lua" .. lua
end

local folder = getScriptPath()
package.cpath = folder .. "\\" .. tovaskBuild() .. "\\?.dll;" .. folder .. "\\?.dll;" .. package.cpath
require "TovaskAgent"
