#include "transfer/list_channels.h"

#include <cstring>
#include <memory>

#include "report/agent_log.h"
#include "config/settings.h"
#include "report/texts.h"
#include "lifecycle/lifecycle.h"
#include "qlua/compiled_function.h"
#include "qlua/numbers.h"
#include "qlua/qlua_calls.h"
#include "streams/deals_channel.h"

namespace tovask::transfer {
namespace {

namespace all_trade = streams::all_trade;

// The fields that a list reads from each row, and the reader that gives them in one call
// for a row without a metatable, where a field read by the interpreter gives what a raw
// read gives. A row with a metatable is read raw, field by field, with the same keys.
struct RowFields {
  const char* const* keys;  // in the order of the reader's results
  int count;
  qlua::CompiledFunction& reader;
};

const char* const kSecurityKeys[] = {"class_code", "code", "min_price_step", "name", "class_name"};
enum SecurityField { kClassCode = 1, kCode, kMinPriceStep, kName, kClassName };  // above the row
qlua::CompiledFunction securityReader("=TovaskAgent.readSecurity", R"lua(
return function(row)
  return row.class_code, row.code, row.min_price_step, row.name, row.class_name
end
)lua");
const RowFields kSecurityFields{kSecurityKeys, 5, securityReader};

const char* const kAccountKeys[] = {"trdaccid", "class_codes"};
enum AccountField { kTradingAccount = 1, kClassCodes };  // above the row
qlua::CompiledFunction accountReader("=TovaskAgent.readAccount", R"lua(
return function(row)
  return row.trdaccid, row.class_codes
end
)lua");
const RowFields kAccountFields{kAccountKeys, 2, accountReader};

// Batch values of a list read by RowFields: the reader, then the keys.
int pushReaderAndKeys(lua_State* S, const RowFields& fields) {
  fields.reader.push(S, lifecycle::process().generation());
  for (int i = 0; i < fields.count; ++i) lua_pushstring(S, fields.keys[i]);
  return 1 + fields.count;
}

// Pushes the row's fields above it (the row at `row`, the batch values from `values`).
void pushRowFields(lua_State* S, int row, int values, int count) {
  if (lua_getmetatable(S, row)) {  // row metatable
    lua_pop(S, 1);
    for (int i = 0; i < count; ++i) {
      lua_pushvalue(S, values + 1 + i);
      lua_rawget(S, row);
    }
    return;
  }
  lua_pushvalue(S, values);  // the reader
  lua_pushvalue(S, row);
  lua_call(S, 1, count);
}

// The text of the value at `index`: a text, a number in its text form (converted in
// that stack slot, which keeps it alive), else the empty text. Valid while the value
// stays on the stack.
const char* textAt(lua_State* S, int index) {
  const char* text = qlua::toText(S, index);
  return text ? text : "";
}

// A list block too small for its header is refused at the request.
void checkBlock(const char* setting, int32_t size) {
  if (size >= int32_t(kHeaderSize)) return;
  writeLog("%s %d is below %d: the list is refused", setting, size, int(kHeaderSize));
  fail(texts::kBufferTooSmall);
}

}  // namespace

int SecChannel::pushBatchValues(lua_State* S) { return pushReaderAndKeys(S, kSecurityFields); }

int32_t SecChannel::writeItem(lua_State* S) {
  const int row = this->row();
  pushRowFields(S, row, batchValue(0), kSecurityFields.count);  // row class_code code step name class_name
  // The values stay on the stack until the end, which keeps their texts alive.
  const char* classCode = textAt(S, row + kClassCode);
  if (!inClassList(classCode)) {
    lua_settop(S, row);
    return 0;  // not a class of the list: no record
  }
  const char* code = textAt(S, row + kCode);
  const double priceStep = priceStepFromRow ? lua_tonumber(S, row + kMinPriceStep)
                                            : qlua::getParamNumber(S, code, classCode, "SEC_PRICE_STEP");
  ipc::BlockCursor& out = cursor();
  const bool fitted = out.tryPutString(code) && out.tryPutString(textAt(S, row + kName)) &&
                      out.tryPutString(classCode) && out.tryPutString(textAt(S, row + kClassName)) &&
                      out.room() >= sizeof(double);
  if (fitted) out.put<double>(priceStep);
  lua_settop(S, row);
  return fitted ? 1 : kNoRoom;
}

void AccChannel::beforeTransfer(lua_State* S) {
  lua_getglobal(S, "getNumberOf");
  lua_pushliteral(S, "client_codes");
  lua_call(S, 1, 1);  // the count
  if (lua_type(S, -1) != LUA_TNUMBER) {
    showWrongType(S, "getNumberOf", texts::kResult);
    lua_pop(S, 1);
    return;  // the accounts go with the empty client code
  }
  const int32_t count = qlua::toInteger32(S, -1);
  lua_pop(S, 1);
  writeLog("Client code count: %d", count);
  for (int32_t i = 0; i < count && !stopRequested(); ++i) {
    lua_getglobal(S, "getItem");
    lua_pushliteral(S, "client_codes");
    lua_pushinteger(S, i);
    lua_call(S, 2, 1);  // the client code
    size_t length = 0;
    const char* text = qlua::toText(S, -1, &length);
    if (text)
      clientCodes_.emplace_back(text, length);
    else
      clientCodes_.emplace_back("{err}");
    lua_pop(S, 1);
  }
}

int AccChannel::pushBatchValues(lua_State* S) { return pushReaderAndKeys(S, kAccountFields); }

int32_t AccChannel::writeItem(lua_State* S) {
  const int row = this->row();
  pushRowFields(S, row, batchValue(0), kAccountFields.count);  // row trdaccid class_codes
  const char* account = textAt(S, row + kTradingAccount);
  const char* classCodes = textAt(S, row + kClassCodes);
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

// The batch value of the history: a C function over this channel that reads the row
// (its only argument) with the deals stream's reader into read_.
int HisChannel::pushBatchValues(lua_State* S) {
  lua_pushlightuserdata(S, this);
  lua_pushcclosure(S, &HisChannel::readRow, 1);
  return 1;
}

int HisChannel::readRow(lua_State* L) {
  auto* channel = static_cast<HisChannel*>(lua_touserdata(L, lua_upvalueindex(1)));
  streams::readAllTrade(L, channel->read_);
  return 0;
}

int32_t HisChannel::writeItem(lua_State* S) {
  ipc::BlockCursor& out = cursor();
  if (out.room() < all_trade::kSize) return kNoRoom;
  const ipc::ByteSpan record = out.block().sub(out.position(), all_trade::kSize);
  out.seek(out.position() + all_trade::kSize);
  read_ = streams::AllTradeRead{};
  lua_pushvalue(S, batchValue(0));
  lua_pushvalue(S, row());
  lua_call(S, 1, 0);  // read_ = the row's record
  const ipc::ByteSpan read{read_.bytes, all_trade::kSize};
  if (read.load<int64_t>(all_trade::kTradeNum) == 0) {
    record.store<int64_t>(all_trade::kTradeNum, 0);
    return kStopTransfer;  // the record is not counted
  }
  // A datetime that is not a table leaves the record's date-time bytes as they were.
  auto copy = [&](uint32_t offset, uint32_t length) {
    const ipc::ByteSpan part = record.sub(offset, length);
    std::memcpy(part.data, read_.bytes + offset, part.size);
  };
  const uint32_t afterDateTime = all_trade::kDateTime + streams::kDateTimeSize;
  copy(0, all_trade::kDateTime);
  if (read_.dateTime)
    copy(all_trade::kDateTime, streams::kDateTimeSize);
  else
    showWrongType(S, "*", texts::kDateTime);
  copy(afterDateTime, all_trade::kSize - afterDateTime);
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
