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

// Pushes row[key], read raw; the row and the key are at the absolute indices given.
void pushField(lua_State* S, int row, int key) {
  lua_pushvalue(S, key);
  lua_rawget(S, row);
}

// The text of the value on the top: a text, a number in its text form (converted in
// that stack slot, which keeps it alive), else the empty text. Valid while the value
// stays on the stack.
const char* topText(lua_State* S) {
  const char* text = lua_tolstring(S, -1, nullptr);
  return text ? text : "";
}

// The rows' keys of each list, in the order of the enums.
const char* const kSecurityKeys[] = {"class_code", "code", "min_price_step", "name", "class_name", nullptr};
enum SecurityKey { kClassCode, kCode, kMinPriceStep, kName, kClassName };
const char* const kAccountKeys[] = {"trdaccid", "class_codes", nullptr};
enum AccountKey { kTradingAccount, kClassCodes };

// A list block too small for its header is refused at the request.
void checkBlock(const char* setting, int32_t size) {
  if (size >= int32_t(kHeaderSize)) return;
  writeLog("%s %d is below %d: the list is refused", setting, size, int(kHeaderSize));
  fail(texts::kBufferTooSmall);
}

}  // namespace

const char* const* SecChannel::rowKeys() const { return kSecurityKeys; }

int32_t SecChannel::writeItem(lua_State* S) {
  const int row = this->row();
  pushField(S, row, key(kClassCode));  // row class_code
  const char* classCode = topText(S);
  if (!inClassList(classCode)) {
    lua_settop(S, row);
    return 0;  // not a class of the list: no record
  }
  pushField(S, row, key(kCode));  // row class_code code
  const char* code = topText(S);
  double priceStep;
  if (priceStepFromRow) {
    pushField(S, row, key(kMinPriceStep));  // row class_code code min_price_step
    priceStep = lua_tonumber(S, -1);
  } else {
    priceStep = qlua::getParamNumber(S, code, classCode, "SEC_PRICE_STEP");
  }
  // Each value read stays on the stack until the end, which keeps its text alive.
  ipc::BlockCursor& out = cursor();
  bool fitted = out.tryPutString(code);
  if (fitted) {
    pushField(S, row, key(kName));
    fitted = out.tryPutString(topText(S)) && out.tryPutString(classCode);
  }
  if (fitted) {
    pushField(S, row, key(kClassName));
    fitted = out.tryPutString(topText(S)) && out.room() >= sizeof(double);
  }
  if (fitted) out.put<double>(priceStep);
  lua_settop(S, row);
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

const char* const* AccChannel::rowKeys() const { return kAccountKeys; }

int32_t AccChannel::writeItem(lua_State* S) {
  const int row = this->row();
  // Both values stay on the stack while their texts are written: a number's text lives
  // in its stack slot.
  pushField(S, row, key(kTradingAccount));  // row trdaccid
  const char* account = topText(S);
  pushField(S, row, key(kClassCodes));  // row trdaccid class_codes
  const char* classCodes = topText(S);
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
  lua_settop(S, row);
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
