// The soak's numbered parameter stream, which both its terminal and its front-ends
// know: update n of SBER's parameters gives
//   OFFERDEPTHT n, BIDDEPTHT n % 997, LAST 100 + (n % 1000) * 0.25,
//   PRICEMAX 1000 + n % 100, PRICEMIN 1 + n % 50, CHANGETIME hhmmss of 1 + n % 86399
//   seconds after midnight (never 00:00:00, which the agent takes for no change time),
//   the trade date 30.12.2026,
// so that a reader tells each record's update from its OFFERDEPTHT and checks the rest.
#pragma once

#include <cstdint>
#include <string>

#include "client/params.h"

namespace tovask::soak {

struct ParamsOf {
  explicit ParamsOf(int64_t n)
      : offer(int32_t(n)),
        bid(int32_t(n % 997)),
        last(100 + double(n % 1000) * 0.25),
        max(1000 + double(n % 100)),
        min(1 + double(n % 50)),
        hour(int32_t((1 + n % 86399) / 3600)),
        minute(int32_t((1 + n % 86399) / 60 % 60)),
        second(int32_t((1 + n % 86399) % 60)) {}
  int32_t offer, bid;
  double last, max, min;
  int32_t hour, minute, second;
};

// The terminal's getParamEx and getTradeDate for that stream, in Lua, over the global
// params_n (the update in hand; 0 before the first).
inline const char kParamsLua[] = R"lua(
params_n = 0
local date = {date = "30.12.2026", year = 2026, month = 12, day = 30}
function getTradeDate() return date end
local values = {
  OFFERDEPTHT = function(n) return n end,
  BIDDEPTHT = function(n) return n % 997 end,
  LAST = function(n) return 100 + n % 1000 * 0.25 end,
  PRICEMAX = function(n) return 1000 + n % 100 end,
  PRICEMIN = function(n) return 1 + n % 50 end,
  CHANGETIME = function(n)
    local s = 1 + n % 86399
    return math.floor(s / 3600) * 10000 + math.floor(s / 60) % 60 * 100 + s % 60
  end,
  NUMCONTRACTS = function(n) return 0 end,
  SEC_PRICE_STEP = function(n) return 0.01 end,
}
function getParamEx(class, sec, name)
  local value = values[name]
  if not value then return {param_type = "0", param_value = "0", param_image = "", result = "0"} end
  local text = tostring(value(params_n))
  return {param_type = "2", param_value = text, param_image = text, result = "1"}
end
)lua";

// What is wrong with a record of update n = its OFFERDEPTHT (empty: nothing).
inline std::string paramsProblem(const client::AuxInfo& r) {
  const ParamsOf p(r.offerDepth);
  if (r.bidDepth != p.bid) return "BIDDEPTHT " + std::to_string(r.bidDepth);
  if (r.last != p.last) return "LAST " + std::to_string(r.last);
  if (r.priceMax != p.max) return "PRICEMAX " + std::to_string(r.priceMax);
  if (r.priceMin != p.min) return "PRICEMIN " + std::to_string(r.priceMin);
  const client::DateTime& t = r.datetime;
  if (t.year != 2026 || t.month != 12 || t.day != 30) return "the trade date";
  if (t.hour != p.hour || t.minute != p.minute || t.second != p.second)
    return "CHANGETIME " + std::to_string(t.hour) + ":" + std::to_string(t.minute) + ":" + std::to_string(t.second);
  return {};
}

}  // namespace tovask::soak
