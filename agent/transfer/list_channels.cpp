#include "transfer/list_channels.h"

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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

}  // namespace

// The fields that a list reads from each row, and its walk: the batch's Lua call,
// walk(getItem, name, first row, oddCall, writeCall, writeRowCall), which reads the
// fields of a row without a metatable in the order of the keys. A row with a metatable is
// read raw, field by field, with the same keys.
struct RowFields {
  RowFields(const char* walkName, std::vector<const char*> fieldKeys)
      : keys(std::move(fieldKeys)), source(walkSource(keys)), walk(walkName, source.c_str()) {}
  RowFields(const RowFields&) = delete;
  RowFields& operator=(const RowFields&) = delete;

  const std::vector<const char*> keys;  // the agent's own names of fields
  const std::string source;
  qlua::CompiledFunction walk;

 private:
  static std::string walkSource(const std::vector<const char*>& keys) {
    std::string fields;
    for (const char* key : keys) fields += std::string(fields.empty() ? "row." : ", row.") + key;
    return "return function(getItem, name, i, odd, write, writeRow)\n"
           "  repeat\n"
           "    local row = getItem(name, i)\n"
           "    local done\n"
           "    if odd(row) then\n"
           "      done = writeRow(row)\n"
           "    else\n"
           "      done = write(" + fields + ")\n"
           "    end\n"
           "    i = i + 1\n"
           "  until done\n"
           "end\n";
  }
};

namespace {

enum SecurityField { kClassCode, kCode, kMinPriceStep, kName, kClassName };  // from the first
RowFields securityFields("=TovaskAgent.walkSecurities", {"class_code", "code", "min_price_step", "name", "class_name"});

enum AccountField { kTradingAccount, kClassCodes };  // from the first
RowFields accountFields("=TovaskAgent.walkAccounts", {"trdaccid", "class_codes"});

qlua::CompiledFunction historyWalk("=TovaskAgent.walkHistory", R"lua(
return function(getItem, name, i, write)
  repeat
    local row = getItem(name, i)
    i = i + 1
  until write(row)
end
)lua");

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

// ---- FieldsChannel ----

void FieldsChannel::walkRows(lua_State* S) {
  fields_.walk.push(S, lifecycle::process().generation());
  lua_pushvalue(S, itemFunction());      // getItem
  lua_pushvalue(S, itemFunction() + 1);  // the table's name
  lua_pushinteger(S, batchIndex());
  lua_pushcfunction(S, &FieldsChannel::oddCall);
  lua_pushlightuserdata(S, this);
  lua_pushcclosure(S, &FieldsChannel::writeCall, 1);
  lua_pushlightuserdata(S, static_cast<TnChannel*>(this));
  lua_pushcclosure(S, &TnChannel::writeRowCall, 1);
  lua_call(S, 6, 0);
}

int32_t FieldsChannel::writeItem(lua_State* S) {
  const int row = lua_gettop(S);
  for (const char* key : fields_.keys) {
    lua_pushstring(S, key);
    lua_rawget(S, row);
  }
  const int32_t n = writeFields(S, row + 1);
  lua_settop(S, row);
  return n;
}

int FieldsChannel::oddCall(lua_State* L) {
  if (lua_type(L, 1) == LUA_TTABLE) return lua_getmetatable(L, 1);  // the metatable, or nothing
  lua_pushboolean(L, true);
  return 1;
}

int FieldsChannel::writeCall(lua_State* L) {
  auto* channel = static_cast<FieldsChannel*>(lua_touserdata(L, lua_upvalueindex(1)));
  return walkAnswer(L, channel->rowDone(L, channel->writeFields(L, 1)));
}

// ---- the lists ----

SecChannel::SecChannel(lua_State* mainState, ipc::BlockCursor& reply, int32_t size)
    : FieldsChannel(mainState, reply, "Sec", size, securityFields) {}

int32_t SecChannel::writeFields(lua_State* S, int first) {
  // The values stay on the stack until the end, which keeps their texts alive.
  const char* classCode = textAt(S, first + kClassCode);
  if (!inClassList(classCode)) return 0;  // not a class of the list: no record
  const char* code = textAt(S, first + kCode);
  const double priceStep = priceStepFromRow ? lua_tonumber(S, first + kMinPriceStep)
                                            : qlua::getParamNumber(S, code, classCode, "SEC_PRICE_STEP");
  ipc::BlockCursor& out = cursor();
  const bool fitted = out.tryPutString(code) && out.tryPutString(textAt(S, first + kName)) &&
                      out.tryPutString(classCode) && out.tryPutString(textAt(S, first + kClassName)) &&
                      out.room() >= sizeof(double);
  if (fitted) out.put<double>(priceStep);
  return fitted ? 1 : kNoRoom;
}

AccChannel::AccChannel(lua_State* mainState, ipc::BlockCursor& reply, int32_t size)
    : FieldsChannel(mainState, reply, "Acc", size, accountFields) {}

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

int32_t AccChannel::writeFields(lua_State* S, int first) {
  const char* account = textAt(S, first + kTradingAccount);
  const char* classCodes = textAt(S, first + kClassCodes);
  ipc::BlockCursor& out = cursor();
  if (clientCodes_.empty())
    return out.tryPutString("") && out.tryPutString(account) && out.tryPutString(classCodes) ? 1 : kNoRoom;
  int32_t written = 0;
  for (const std::string& clientCode : clientCodes_) {
    if (!(out.tryPutString(clientCode.c_str()) && out.tryPutString(account) && out.tryPutString(classCodes)))
      return kNoRoom;
    ++written;
  }
  return written;
}

void HisChannel::walkRows(lua_State* S) {
  historyWalk.push(S, lifecycle::process().generation());
  lua_pushvalue(S, itemFunction());      // getItem
  lua_pushvalue(S, itemFunction() + 1);  // the table's name
  lua_pushinteger(S, batchIndex());
  lua_pushlightuserdata(S, static_cast<TnChannel*>(this));
  lua_pushcclosure(S, &TnChannel::writeRowCall, 1);
  lua_call(S, 4, 0);
}

int32_t HisChannel::writeItem(lua_State* S) {
  ipc::BlockCursor& out = cursor();
  if (out.room() < all_trade::kSize) return kNoRoom;
  const ipc::ByteSpan record = out.block().sub(out.position(), all_trade::kSize);
  out.seek(out.position() + all_trade::kSize);
  read_ = streams::AllTradeRead{};
  streams::readAllTrade(S, read_);  // read_ = the row's record
  if (lua_gettop(S) != 1) lua_settop(S, 1);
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
