#include "transfer/list_channels.h"

#include <memory>

#include "config/agent_log.h"
#include "config/settings.h"
#include "config/texts.h"
#include "qlua/qlua_calls.h"
#include "streams/deals_channel.h"

namespace tovask::transfer {
namespace {

namespace all_trade = streams::all_trade;

// Pushes row[key], read raw. The row is at the absolute index `row`.
void pushField(lua_State* S, int row, const char* key) {
  lua_pushstring(S, key);
  lua_rawget(S, row);
}

// The text of the value at `index`: a text, a number in its text form (converted in
// that stack slot, which keeps it alive), else the empty text. Valid while the value
// stays on the stack.
const char* textAt(lua_State* S, int index) { return lua_isstring(S, index) ? lua_tostring(S, index) : ""; }

// A list block too small for its header is refused at the request.
void checkBlock(const char* setting, int32_t size) {
  if (size >= int32_t(kHeaderSize)) return;
  writeLog("%s %d is below %d: the list is refused", setting, size, int(kHeaderSize));
  fail(texts::kBufferTooSmall);
}

}  // namespace

int32_t SecChannel::writeItem(lua_State* S) {
  const int row = lua_gettop(S);
  pushField(S, row, "class_code");  // row class_code
  const char* classCode = textAt(S, -1);
  if (!inClassList(classCode)) {
    lua_pop(S, 1);
    return 0;  // not a class of the list: no record
  }
  pushField(S, row, "code");  // row class_code code
  const char* code = textAt(S, -1);
  double priceStep;
  if (priceStepFromRow) {
    pushField(S, row, "min_price_step");
    priceStep = lua_tonumber(S, -1);
    lua_pop(S, 1);
  } else {
    priceStep = qlua::getParamNumber(S, code, classCode, "SEC_PRICE_STEP");
  }
  ipc::BlockCursor& out = cursor();
  const bool fitted = out.tryPutString(code) && qlua::putFieldString(S, row, "name", out) &&
                      out.tryPutString(classCode) && qlua::putFieldString(S, row, "class_name", out) &&
                      out.room() >= sizeof(double);
  if (fitted) out.put<double>(priceStep);
  lua_pop(S, 2);  // code, class_code
  return fitted ? 1 : kNoRoom;
}

void AccChannel::beforeTransfer(lua_State* S) {
  lua_getfield(S, LUA_GLOBALSINDEX, "getNumberOf");
  lua_pushliteral(S, "client_codes");
  lua_call(S, 1, 1);  // the count
  if (lua_type(S, -1) != LUA_TNUMBER) {
    showWrongType(S, "getNumberOf", texts::kResult);
    lua_pop(S, 1);
    return;  // the accounts go with the empty client code
  }
  const int32_t count = static_cast<int32_t>(lua_tointeger(S, -1));
  lua_pop(S, 1);
  writeLog("Client code count: %d", count);
  for (int32_t i = 0; i < count && !stopRequested(); ++i) {
    lua_getfield(S, LUA_GLOBALSINDEX, "getItem");
    lua_pushliteral(S, "client_codes");
    lua_pushinteger(S, i);
    lua_call(S, 2, 1);  // the client code
    size_t length = 0;
    const char* text = lua_isstring(S, -1) ? lua_tolstring(S, -1, &length) : nullptr;
    if (text)
      clientCodes_.emplace_back(text, length);
    else
      clientCodes_.emplace_back("{err}");
    lua_pop(S, 1);
  }
}

int32_t AccChannel::writeItem(lua_State* S) {
  const int row = lua_gettop(S);
  // Both values stay on the stack while their texts are written: a number's text lives
  // in its stack slot.
  pushField(S, row, "trdaccid");     // row trdaccid
  pushField(S, row, "class_codes");  // row trdaccid class_codes
  const char* account = textAt(S, -2);
  const char* classCodes = textAt(S, -1);
  ipc::BlockCursor& out = cursor();
  int32_t written = 0;
  if (clientCodes_.empty()) {
    written = out.tryPutString("") && out.tryPutString(account) && out.tryPutString(classCodes) ? 1 : kNoRoom;
  } else {
    for (const std::string& clientCode : clientCodes_) {
      if (!(out.tryPutString(clientCode.c_str()) && out.tryPutString(account) && out.tryPutString(classCodes))) {
        written = kNoRoom;
        break;
      }
      ++written;
    }
  }
  lua_pop(S, 2);
  return written;
}

int32_t HisChannel::writeItem(lua_State* S) {
  ipc::BlockCursor& out = cursor();
  if (out.room() < all_trade::kSize) return kNoRoom;
  const ipc::ByteSpan record = out.block().sub(out.position(), all_trade::kSize);
  out.seek(out.position() + all_trade::kSize);
  const int row = lua_gettop(S);
  const int64_t tradeNum = streams::readInt64(S, row, "trade_num");
  record.store<int64_t>(all_trade::kTradeNum, tradeNum);
  if (tradeNum == 0) return kStopTransfer;  // the record is not counted
  streams::readShortText(S, row, "sec_code", record.sub(all_trade::kSecCode, streams::kShortTextSize));
  streams::readShortText(S, row, "class_code", record.sub(all_trade::kClassCode, streams::kShortTextSize));
  streams::readDateTime(S, row, record.sub(all_trade::kDateTime, streams::kDateTimeSize));
  record.store<double>(all_trade::kPrice, streams::readNumber(S, row, "price"));
  record.store<int32_t>(all_trade::kQty, streams::readInteger(S, row, "qty"));
  record.store<int32_t>(all_trade::kDirection, streams::directionOf(streams::readInteger(S, row, "flags")));
  record.store<int32_t>(all_trade::kOpenInterest, streams::readInteger(S, row, "open_interest"));
  return 1;
}

void openSecurities(lua_State* L, ipc::BlockCursor& reply) {
  transfers().reportFailure(L);
  const AgentSettings& s = settings();
  checkBlock("SecListBuffer", s.secListBuffer);
  auto channel = std::make_unique<SecChannel>(L, reply, s.secListBuffer);
  channel->priceStepFromRow = s.quikVersion >= versions::kPriceStep;
  TnChannel::start(std::move(channel));
}

void openAccounts(lua_State* L, ipc::BlockCursor& reply) {
  transfers().reportFailure(L);
  const AgentSettings& s = settings();
  checkBlock("AccListBuffer", s.accListBuffer);
  TnChannel::start(std::make_unique<AccChannel>(L, reply, s.accListBuffer));
}

void openHistory(lua_State* L, ipc::BlockCursor& reply) {
  transfers().reportFailure(L);
  const AgentSettings& s = settings();
  checkBlock("HistoryBuffer", s.historyBuffer);
  TnChannel::start(std::make_unique<HisChannel>(L, reply, s.historyBuffer));
}

}  // namespace tovask::transfer
