#include "trading/trader_input.h"

#include <windows.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <utility>

#include "report/agent_error.h"
#include "report/agent_log.h"
#include "config/settings.h"
#include "report/texts.h"
#include "qlua/numbers.h"
#include "qlua/protected_call.h"
#include "trading/trader_channel.h"

namespace tovask::trading {
namespace {

// The refusal names the floor.
static_assert(texts::endsWithNumber(texts::kTraderBufferTooSmall, kMinTraderBuffer));

// Set before luaopen_TovaskAgent can run: the library's static initialisation.
std::atomic<int32_t> transactionId{transactionIdSeed(_time64(nullptr))};

// ---- the transactions ----

// Where a value of a transaction table comes from.
enum Source : int {
  kText0 = 0,  // 0..6: the request's shared strings, in order
  kId = 100,   // the transaction id, "%d"
  kAction,     // the transaction's action
  kStopKind,   // "SIMPLE_STOP_ORDER"
  kExpiry,     // the StopOrderExpire setting
  kQuantity,   // the request's int32, "%d"
  kNumber,     // the request's int64 order number, in decimal digits
};

struct Entry {
  const char* key;
  int source;
};

// The transaction tables, their keys in the order they are set.
const Entry kNewOrderTable[] = {{"TRANS_ID", kId},    {"ACCOUNT", 0},   {"CLIENT_CODE", 1},
                                {"SECCODE", 2},       {"CLASSCODE", 3}, {"ACTION", kAction},
                                {"OPERATION", 4},     {"PRICE", 5},     {"QUANTITY", kQuantity}};
const Entry kNewStopOrderTable[] = {{"TRANS_ID", kId},      {"ACCOUNT", 0},           {"CLIENT_CODE", 1},
                                    {"SECCODE", 2},         {"CLASSCODE", 3},         {"ACTION", kAction},
                                    {"STOP_ORDER_KIND", kStopKind}, {"EXPIRY_DATE", kExpiry}, {"OPERATION", 4},
                                    {"STOPPRICE", 5},       {"PRICE", 6},             {"QUANTITY", kQuantity}};
const Entry kKillOrderTable[] = {
    {"TRANS_ID", kId}, {"SECCODE", 0}, {"CLASSCODE", 1}, {"ACTION", kAction}, {"ORDER_KEY", kNumber}};
const Entry kKillStopOrderTable[] = {
    {"TRANS_ID", kId}, {"SECCODE", 0}, {"CLASSCODE", 1}, {"ACTION", kAction}, {"STOP_ORDER_KEY", kNumber}};

struct Transaction {
  const char* action;
  const char* logFormat;  // null: "Trader %s, TId = %d" with the action
  int texts;              // shared strings of the request, after the code
  bool quantity;          // then an int32 quantity; else an int64 order number
  const Entry* table;
  int entries;
};

const Transaction kNewOrder{"NEW_ORDER", "Trader SendOrder, TId = %d", 6, true, kNewOrderTable,
                            int(std::size(kNewOrderTable))};
const Transaction kNewStopOrder{"NEW_STOP_ORDER", "Trader SendStopOrder, TId = %d", 7, true, kNewStopOrderTable,
                                int(std::size(kNewStopOrderTable))};
const Transaction kKillOrder{"KILL_ORDER", nullptr, 2, false, kKillOrderTable, int(std::size(kKillOrderTable))};
const Transaction kKillStopOrder{"KILL_STOP_ORDER", nullptr, 2, false, kKillStopOrderTable,
                                 int(std::size(kKillStopOrderTable))};

// A request read from the block: views of its strings (bounded by the block), its
// number. Plain values only.
struct Request {
  ipc::ByteSpan texts[7];
  int32_t quantity = 0;
  int64_t number = 0;
};

// Reads the fields after the code. Fails with "Неверный формат запроса" when a field
// runs past the block's end.
Request readRequest(ipc::ByteSpan block, const Transaction& t) {
  ipc::BlockCursor cursor(block);
  cursor.seek(4);
  Request request;
  for (int i = 0; i < t.texts; ++i) request.texts[i] = cursor.getStringSpan();
  if (t.quantity)
    request.quantity = cursor.get<int32_t>();
  else
    request.number = cursor.get<int64_t>();
  return request;
}

// The request's text up to its first zero byte, as the front-end wrote it.
void pushText(lua_State* S, ipc::ByteSpan text) {
  const void* zero = std::memchr(text.data, 0, text.size);
  const size_t length = zero ? size_t(static_cast<const uint8_t*>(zero) - text.data) : text.size;
  lua_pushlstring(S, reinterpret_cast<const char*>(text.data), length);
}

// An order number in plain decimal digits, whatever its size: the terminal takes the key
// as text, and a number of more than 14 digits must not come out rounded or with an
// exponent.
void pushDecimal(lua_State* S, int64_t value) {
  char digits[24];
  char* end = digits + sizeof digits;
  char* p = end;
  uint64_t magnitude = value < 0 ? 0 - uint64_t(value) : uint64_t(value);
  do {
    *--p = char('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude);
  if (value < 0) *--p = '-';
  lua_pushlstring(S, p, size_t(end - p));
}

void pushValue(lua_State* S, const Transaction& t, const Request& request, int32_t id, int source) {
  switch (source) {
    case kId: lua_pushfstring(S, "%d", int(id)); return;
    case kAction: lua_pushstring(S, t.action); return;
    case kStopKind: lua_pushliteral(S, "SIMPLE_STOP_ORDER"); return;
    case kExpiry: {
      const std::string& expiry = settings().stopOrderExpire;  // the script's text as it is
      lua_pushlstring(S, expiry.data(), expiry.size());
      return;
    }
    case kQuantity: lua_pushfstring(S, "%d", int(request.quantity)); return;
    case kNumber: pushDecimal(S, request.number); return;
    default: pushText(S, request.texts[source]); return;
  }
}

// ---- replies ----

void replyStatus(ipc::ByteSpan block, int32_t status) { block.store<int32_t>(0, status); }

// StatusRefused and the text up to its first zero byte (a shared string of the agent
// holds none), if it fits in the block; else the agent's own text, which always fits
// (kMinTraderBuffer).
void replyRefused(ipc::ByteSpan block, const char* text, size_t length) {
  if (const void* zero = std::memchr(text, 0, length)) length = size_t(static_cast<const char*>(zero) - text);
  if (length > block.size - 8) {
    writeLog("Trader refusal too long for the block (%d bytes): %s", int(block.size), text);
    text = texts::kTraderReplyTooLong;
    length = std::strlen(text);
  }
  block.store<int32_t>(0, kStatusRefused);
  block.store<int32_t>(4, int32_t(length));
  const ipc::ByteSpan bytes = block.sub(8, uint32_t(length));
  std::memcpy(bytes.data, text, bytes.size);
}

void replyRefused(ipc::ByteSpan block, const char* text) { replyRefused(block, text, std::strlen(text)); }

// sendTransaction with the table of the request, and its reply written: a protected body
// on the worker's Lua thread. Holds no object with a destructor.
struct Call {
  const Transaction* transaction;
  const Request* request;
  int32_t id;
  ipc::ByteSpan block;
};

void callSendTransaction(lua_State* S, const Call& call) {
  const Transaction& t = *call.transaction;
  lua_getglobal(S, "sendTransaction");
  lua_createtable(S, 0, t.entries);  // room for exactly its entries, no array part
  for (int i = 0; i < t.entries; ++i) {
    lua_pushstring(S, t.table[i].key);
    pushValue(S, t, *call.request, call.id, t.table[i].source);
    lua_rawset(S, -3);  // table[key] = value
  }
  lua_call(S, 1, 1);
  size_t length = 0;
  const char* text = qlua::toText(S, -1, &length);
  if (text && length > 0) {
    replyRefused(call.block, text, length);
  } else {
    // A kill's id follows its status too: the exchange answers a kill under its id, and
    // a front-end tells that answer by it.
    replyStatus(call.block, t.quantity ? kStatusTransId : kStatusOk);
    call.block.store<int32_t>(4, call.id);
  }
  lua_pop(S, 1);
}

void serveTransaction(lua_State* L, ipc::ByteSpan block, const Transaction& t, const workers::Worker* worker) {
  const int32_t id = nextTransactionId();
  if (t.logFormat)
    writeLog(t.logFormat, int(id));
  else
    writeLog("Trader %s, TId = %d", t.action, int(id));
  Request request;
  try {
    request = readRequest(block, t);
  } catch (const AgentError& e) {
    writeLog("Trader request malformed, TId = %d", int(id));
    replyRefused(block, e.text);
    return;
  }
  // The last moment to keep a transaction from the terminal once the stop has begun.
  if (worker && worker->stopping()) {
    writeLog("Trader TId = %d not sent: the agent stops", int(id));
    replyRefused(block, texts::kTraderStopped);
    return;
  }
  Call call{&t, &request, id, block};
  auto body = [&call](lua_State* S) { callSendTransaction(S, call); };
  if (qlua::pcallBody(L, 0, body) != 0) {
    // A Lua error of the terminal's function (or of memory): the front-end hears of it,
    // the terminal does not.
    const std::string text = qlua::popErrorText(L);
    writeLog("Trader sendTransaction error, TId = %d: %s", int(id), text.c_str());
    replyRefused(block, text.c_str(), text.size());
  }
}

// The address at which the block is mapped, for the log: the 32-bit build writes the
// text of "%x", the 64-bit builds the whole address in the same form.
uintptr_t address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

}  // namespace

int32_t transactionIdSeed(int64_t time) { return static_cast<int32_t>(time) % 172800; }

int32_t nextTransactionId() { return transactionId.fetch_add(1, std::memory_order_relaxed) + 1; }

bool serveTraderRequest(lua_State* L, ipc::ByteSpan block, const workers::Worker* worker) {
  if (block.size < uint32_t(kMinTraderBuffer)) return true;  // joinTrader refuses such a block
  switch (static_cast<TraderRequestKind>(block.load<int32_t>(0))) {
    case TraderRequestKind::NewOrder: serveTransaction(L, block, kNewOrder, worker); return true;
    case TraderRequestKind::NewStopOrder: serveTransaction(L, block, kNewStopOrder, worker); return true;
    case TraderRequestKind::KillOrder: serveTransaction(L, block, kKillOrder, worker); return true;
    case TraderRequestKind::KillStopOrder: serveTransaction(L, block, kKillStopOrder, worker); return true;
    case TraderRequestKind::Exit: writeLog("Trader Exit"); return false;
  }
  showMessage(L, texts::kTraderUnknownRequest, icons::kWarning);  // the block stays as written
  return true;
}

// ---- TraderInput ----

// What the worker uses, shared by the input and the worker's thread: deleted by the
// last of the two to let go. Members in the order they are made; the worker's place
// first, so that a full bound refuses before anything else is made, and given back
// last.
class TraderInput::Desk {
 public:
  explicit Desk(lua_State* mainState)
      : blockName(ipc::makeUuidName()),
        block(blockName.c_str(), settings().traderBuffer),
        lease(workers::luaThreadPool().acquire(mainState)),
        L(lease.thread()) {}
  ~Desk() {
    lease.giveBack();  // when the worker did not give it back itself
    if (created) writeLog("TraderInput deleted: %s", blockName.c_str());
  }
  Desk(const Desk&) = delete;
  Desk& operator=(const Desk&) = delete;

  void drop() {
    if (owners.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  static unsigned __stdcall work(void* desk);
  void serve() noexcept;

  std::atomic<int> owners{1};
  bool created = false;  // its worker started: the input was made
  workers::Worker worker{workers::Kind::TraderInput};
  ipc::UuidName blockName;
  ipc::ShMemory block;
  ipc::EventPair events;
  workers::LuaThreadLease lease;
  lua_State* const L;  // the lent Lua thread: the worker's only Lua state
};

TraderInput::TraderInput(lua_State* mainState, const char* mutexName, const char* eventName)
    : Listener(mutexName, eventName) {
  auto desk = std::make_unique<Desk>(mainState);
  desk->owners.store(2, std::memory_order_relaxed);  // the input and the thread
  try {
    desk->worker.start(&Desk::work, desk.get(), desk->blockName.c_str());
  } catch (...) {
    desk->owners.store(1, std::memory_order_relaxed);
    throw;  // the desk goes on the way out, and with it the Lua thread
  }
  desk_ = desk.release();
  desk_->created = true;
  writeLog("TraderInput created: %p, %s / %s / %s", address(desk_->block.bytes().data), desk_->blockName.c_str(),
           desk_->events.requestName().c_str(), desk_->events.replyName().c_str());
}

TraderInput::~TraderInput() {
  if (!desk_) return;  // let go of when its front-end was found gone
  desk_->worker.stop();
  desk_->worker.join(kJoinBoundMs, "TraderInput", desk_->blockName.c_str());
  desk_->drop();
}

bool TraderInput::isAlive() {
  if (!desk_) return false;
  if (Listener::isAlive()) return true;
  // Gone: the worker stops, and what it uses goes with its end (a request in hand is
  // answered first), while the input itself waits in the retired items for no one.
  Desk* desk = std::exchange(desk_, nullptr);
  desk->worker.stop();
  desk->drop();
  return false;
}

const ipc::UuidName& TraderInput::blockName() const { return desk_->blockName; }
const ipc::EventPair& TraderInput::events() const { return desk_->events; }

unsigned __stdcall TraderInput::Desk::work(void* argument) {
  auto* desk = static_cast<Desk*>(argument);
  desk->serve();
  desk->lease.giveBack();  // the Lua thread is free for the next worker at once
  desk->drop();
  return 0;
}

void TraderInput::Desk::serve() noexcept {
  const ipc::ByteSpan b = block.bytes();
  replyStatus(b, kStatusOk);  // the ready signal's content
  for (;;) {
    // The first pass announces the input; every later one delivers the reply just written.
    switch (worker.deliver(events.reply(), events.request(), INFINITE)) {
      case workers::Worker::Wake::Request:
        break;
      case workers::Worker::Wake::Stopped:
        return;
      case workers::Worker::Wake::Timeout:
      case workers::Worker::Wake::Failed:
        if (worker.stopping()) return;
        writeLog("Trader wait failed: %x", int(GetLastError()));
        showMessage(L, texts::kTraderWaitFailed, icons::kError);
        return;
    }
    try {
      if (!serveTraderRequest(L, b, &worker)) return;
    } catch (...) {
      writeLog("Trader request failed");
      replyRefused(b, texts::kRequestFailed);
    }
  }
}

void joinTrader(ipc::BlockCursor& reply, lua_State* mainState, const char* mutexName, const char* eventName) {
  TraderChannel* channel = traderChannel();
  if (!channel) fail(texts::kTraderOff);
  if (settings().traderBuffer < kMinTraderBuffer) fail(texts::kTraderBufferTooSmall);
  if (workers::live(workers::Kind::TraderInput) >= workers::kMaxTraderInputs) {
    // Full: the inputs whose front-end has gone are swept now rather than at the next
    // tick; their workers stop, and give their places back as they end.
    const int32_t inputs = channel->listeners.count();
    channel->listeners.collect();
    writeLog("Trader inputs full: %d found gone", int(inputs - channel->listeners.count()));
    workers::waitForPlace(workers::Kind::TraderInput, kJoinBoundMs);
  }
  // Built whole before the reply: an input whose reply does not fit is deleted again,
  // which ends its worker and gives its Lua thread back.
  auto input = std::make_unique<TraderInput>(mainState, mutexName, eventName);
  reply.putString(channel->mutexName().c_str());
  reply.putString(channel->memoryName().c_str());
  reply.putInt32(channel->depth());
  reply.putString(input->blockName().c_str());
  reply.putString(input->events().requestName().c_str());
  reply.putString(input->events().replyName().c_str());
  channel->listeners.add(input.get());
  input.release();
}

}  // namespace tovask::trading
