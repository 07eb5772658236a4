#include "streams/aux_info_channel.h"

#include <cstring>
#include <type_traits>

#include "report/agent_error.h"
#include "report/agent_log.h"
#include "config/settings.h"
#include "report/texts.h"
#include "lifecycle/callback.h"
#include "lifecycle/lifecycle.h"
#include "qlua/compiled_function.h"
#include "qlua/numbers.h"
#include "qlua/protected_call.h"
#include "qlua/qlua_calls.h"
#include "streams/deals_channel.h"

namespace tovask::streams {
namespace {

// The five reads of an update, in their order, in one call: the interpreter runs them
// under one take of its lock. It gives getParamEx's results as they are; the native
// side reads their param_value raw, as every read of the terminal's results.
qlua::CompiledFunction watchedReader("=TovaskAgent.readParams", R"lua(
return function(class, sec, oldOI)
  local oi = false
  if oldOI then oi = getParamEx(class, sec, "NUMCONTRACTS") end
  local offer = getParamEx(class, sec, "OFFERDEPTHT")
  local bid = getParamEx(class, sec, "BIDDEPTHT")
  local max = getParamEx(class, sec, "PRICEMAX")
  local min = getParamEx(class, sec, "PRICEMIN")
  return oi, offer, bid, max, min
end
)lua");
constexpr int kWatchedResults = 5;

// An update's reading, done before the stream is locked: plain values, so that a Lua
// error while reading skips no destructor.
struct UpdateRead {
  AuxInfoChannel::Watched watched;
  bool changed = false;
  uint8_t record[aux_info::kSize] = {};
};
static_assert(std::is_trivially_destructible_v<UpdateRead>, "a Lua error may jump over it");

// Pushes the param_value of the getParamEx result at `index` (absolute), read raw; a
// result that is not a table is reported, and gives 0 (nothing pushed, false). The
// caller drops what it pushed with one settop.
bool pushParamValue(lua_State* S, int index) {
  if (lua_type(S, index) != LUA_TTABLE) {
    showWrongType(S, "getParamEx", texts::kResult);
    return false;
  }
  lua_pushliteral(S, "param_value");
  lua_rawget(S, index);
  return true;
}

int32_t integerAt(lua_State* S, int index) {
  return pushParamValue(S, index) ? qlua::toInteger32(S, -1) : 0;
}

// The price limits: plain decimal texts read by the agent itself, to the interpreter's
// own doubles, anything else by the interpreter.
double numberAt(lua_State* S, int index) { return pushParamValue(S, index) ? qlua::toNumber(S, -1) : 0; }

// The trade date's year, month and day into the record's date-time; false when
// getTradeDate gives no table (reported; the date-time stays as it was).
bool readTradeDate(lua_State* S, ipc::ByteSpan dateTime) {
  lua_getglobal(S, "getTradeDate");
  lua_call(S, 0, 1);
  const bool table = lua_type(S, -1) == LUA_TTABLE;
  if (table) {
    static const char* const keys[] = {"year", "month", "day"};
    for (uint32_t i = 0; i < 3; ++i) {
      lua_pushstring(S, keys[i]);
      lua_rawget(S, -2);
      dateTime.store<int32_t>(4 * i, qlua::toInteger32(S, -1));
      lua_pop(S, 1);
    }
  } else {
    showWrongType(S, "getTradeDate", texts::kResult);
  }
  lua_pop(S, 1);
  return table;
}

// Year 1, month 1, day 1, 0:00:00.000.
void storeFirstDay(ipc::ByteSpan dateTime) {
  for (uint32_t i = 0; i < 7; ++i) dateTime.store<int32_t>(4 * i, i < 3 ? 1 : 0);
}

void storeTime(ipc::ByteSpan dateTime, int32_t changeTime) {
  dateTime.store<int32_t>(12, changeTime / 10000);
  dateTime.store<int32_t>(16, changeTime % 10000 / 100);
  dateTime.store<int32_t>(20, changeTime % 100);
  dateTime.store<int32_t>(24, 0);
}

// All of an update's reading, as the body of a protected call: the watched values and,
// when they changed, the record. Keeps no object with a destructor while it calls Lua.
void readUpdate(lua_State* S, const std::string& secCode, const std::string& classCode, bool oldOI,
                const AuxInfoChannel::Watched& last, UpdateRead& out) {
  watchedReader.push(S, lifecycle::process().generation());
  lua_pushstring(S, classCode.c_str());
  lua_pushstring(S, secCode.c_str());
  lua_pushboolean(S, oldOI);
  lua_call(S, 3, kWatchedResults);  // the results, in the order of the calls
  const int first = lua_gettop(S) - kWatchedResults + 1;
  // Each value read stays on the stack (room for five is there: a C function has 20).
  AuxInfoChannel::Watched& now = out.watched;
  now.openInterest = oldOI ? integerAt(S, first) : 0;
  now.offerDepth = integerAt(S, first + 1);
  now.bidDepth = integerAt(S, first + 2);
  now.priceMax = numberAt(S, first + 3);
  now.priceMin = numberAt(S, first + 4);
  lua_settop(S, first - 1);
  // A change of the last price or of the change time alone writes nothing.
  if (now == last) return;
  out.changed = true;

  ipc::ByteSpan record{out.record, aux_info::kSize};
  ipc::ByteSpan dateTime = record.sub(aux_info::kDateTime, kDateTimeSize);
  const int32_t changeTime = qlua::getParamInteger(S, secCode.c_str(), classCode.c_str(), "CHANGETIME");
  if (changeTime > 0) {
    storeTime(dateTime, changeTime);
    if (!readTradeDate(S, dateTime)) storeFirstDay(dateTime);
  } else {
    storeFirstDay(dateTime);  // getTradeDate is not asked
  }
  record.store<double>(aux_info::kLast, qlua::getParamNumber(S, secCode.c_str(), classCode.c_str(), "LAST"));
  record.store<int32_t>(aux_info::kOfferDepth, now.offerDepth);
  record.store<int32_t>(aux_info::kBidDepth, now.bidDepth);
  record.store<int32_t>(aux_info::kOpenInterest, now.openInterest);
  record.store<double>(aux_info::kPriceMax, now.priceMax);
  record.store<double>(aux_info::kPriceMin, now.priceMin);
}

// OnParam's arguments, their texts on the stack.
struct ParamCodes {
  const char* classCode;
  const char* secCode;
};

// OnParam's work under the pass. Returns 0, or a Lua error status with the error value
// on top of L.
int updateFromCallback(lua_State* L, const ParamCodes& codes) {
  AuxInfoChannel* channel = auxInfoChannels().find(codes.secCode, codes.classCode);
  return channel ? channel->update(L) : 0;  // a security without a channel is ignored
}

}  // namespace

AuxInfoChannel::AuxInfoChannel(lua_State* L, const char* secCode, const char* classCode, int32_t depth)
    : QueueChannel("AuxInfo", aux_info::kSize, depth), SecurityItem(listeners, secCode, classCode) {
  if (settings().quikVersion < versions::kDataSources) return;
  open(L, kLastSource, "LAST");
  if (sources_[kLastSource]->failed()) {
    sources_[kLastSource].reset();
    fail(texts::kDataOrderFailed);
  }
  // The outcome of the others is only logged, each by its data source.
  if (settings().oldOI) {
    open(L, kChangeTimeSource, "CHANGETIME");
    open(L, kNumContractsSource, "NUMCONTRACTS");
  }
  open(L, kOfferSource, "OFFERDEPTHT");
  open(L, kBidSource, "BIDDEPTHT");
  open(L, kMaxSource, "PRICEMAX");
  open(L, kMinSource, "PRICEMIN");
}

AuxInfoChannel::~AuxInfoChannel() {
  static constexpr Source kOrder[] = {kLastSource, kChangeTimeSource, kNumContractsSource, kOfferSource,
                                      kBidSource, kMaxSource, kMinSource};
  for (Source s : kOrder) sources_[s].reset();
}

void AuxInfoChannel::open(lua_State* L, Source source, const char* param) {
  sources_[source] = std::make_unique<QuikDataSource>(L, secCode().c_str(), classCode().c_str(), param);
}

int AuxInfoChannel::update(lua_State* L) {
  UpdateRead read;
  const bool oldOI = settings().oldOI;
  auto body = [this, oldOI, &read](lua_State* S) { readUpdate(S, secCode(), classCode(), oldOI, last_, read); };
  if (const int status = qlua::pcallBody(L, 0, body)) return status;
  if (!read.changed) return 0;  // no lock taken, nobody woken
  bool kept = false;
  const int status = write(L, {read.record, aux_info::kSize}, &kept);
  // A record kept for later is written: the same values do not make another.
  if (status == 0 || kept) last_ = read.watched;
  return status;
}

SecurityChannels<AuxInfoChannel>& auxInfoChannels() {
  static SecurityChannels<AuxInfoChannel> channels;
  return channels;
}

void joinAuxInfo(lua_State* L, ipc::BlockCursor& reply, const char* mutexName, const char* eventName,
                 const char* secCode, const char* classCode) {
  const int32_t depth = settings().auxInfoQueueDepth;
  if (depth < 1) {
    writeLog("AuxInfoQueueDepth %d is below 1: the parameter streams are off", depth);
    fail(texts::kAuxInfoOff);
  }
  // The listener first: a join that cannot be made fails before anything is made.
  auto listener = std::make_unique<ipc::Listener>(mutexName, eventName);
  AuxInfoChannel* channel = auxInfoChannels().find(secCode, classCode);
  std::unique_ptr<AuxInfoChannel> made;
  if (!channel) {
    // Made and given its first record before it is listed: no callback can reach it
    // yet, and one that fails is deleted here with what it opened.
    made = std::make_unique<AuxInfoChannel>(L, secCode, classCode, depth);
    if (made->update(L) != 0) throw qlua::LuaError(qlua::popErrorText(L));
    channel = made.get();
  }
  reply.putString(channel->mutexName().c_str());
  reply.putString(channel->memoryName().c_str());
  reply.putInt32(channel->depth());
  channel->listeners.add(listener.get());
  listener.release();
  if (made) auxInfoChannels().add(made.release());
}

int OnParam(lua_State* L) {
  // The codes are taken before the pass: turning a number into its text may raise a
  // memory error, which then leaves nothing held. Their texts stay on the stack.
  auto read = [](lua_State* S, ParamCodes& out) {
    const bool codes = lua_gettop(S) == 2 && lua_isstring(S, 1) && lua_isstring(S, 2);
    out.classCode = codes ? qlua::toText(S, 1) : nullptr;
    out.secCode = codes ? qlua::toText(S, 2) : nullptr;
    return codes;
  };
  return lifecycle::terminalCallback<ParamCodes>(L, "OnParam", read, updateFromCallback);
}

}  // namespace tovask::streams
