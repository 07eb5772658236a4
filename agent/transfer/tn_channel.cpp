#include "transfer/tn_channel.h"


#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include "report/agent_error.h"
#include "report/agent_log.h"
#include "report/texts.h"
#include "qlua/numbers.h"
#include "qlua/protected_call.h"

namespace tovask::transfer {
namespace {

// main's stop waits in slices of this length, and logs the channels it still waits
// for every few seconds.
constexpr DWORD kStopSliceMs = 1000;
constexpr ULONGLONG kStopReportMs = 5000;

int32_t checkedSize(int32_t size) {
  if (size < int32_t(kHeaderSize)) fail(texts::kBufferTooSmall);
  return size;
}

}  // namespace

// ---- TransferObjects ----

TransferObjects::TransferObjects(int32_t size)
    : memoryName(ipc::makeUuidName()), block(memoryName.c_str(), size), staging(size_t(size)) {
  // Every page touched now rather than in the first batch.
  const ipc::ByteSpan bytes = block.bytes();
  std::memset(bytes.data, 0, bytes.size);
}

// ---- Transfers ----

Transfers::Transfers() : finished_(ipc::kernel().createEvent(nullptr, TRUE, TRUE, nullptr)) {}

void Transfers::enter() {
  if (!finished_) fail("TnChannel finished event error");
  AcquireSRWLockExclusive(&lock_);
  bool reset = ++live_ != 1 || finished_.reset();
  if (!reset) --live_;  // the event still tells the truth: no channel exists
  ReleaseSRWLockExclusive(&lock_);
  if (!reset) failCall("TnChannel ResetEvent error", "ResetEvent", "finished event");
}

void Transfers::leave() {
  AcquireSRWLockExclusive(&lock_);
  if (--live_ == 0 && !finished_.set()) {
    // Logged under the lock: main, which reads the count under it, cannot have closed
    // the log yet.
    writeLog("TnChannel SetEvent error (SetEvent %x, finished event)", int(GetLastError()));
    setFailed_.store(true, std::memory_order_release);
  }
  ReleaseSRWLockExclusive(&lock_);
}

int32_t Transfers::live() const {
  AcquireSRWLockShared(&lock_);
  int32_t count = live_;
  ReleaseSRWLockShared(&lock_);
  return count;
}

std::unique_ptr<TransferObjects> Transfers::takeObjects(const char* prefix, int32_t size) {
  std::unique_ptr<TransferObjects> kept;
  AcquireSRWLockExclusive(&spareLock_);
  for (Spare& spare : spares_)
    if (spare.prefix && std::strcmp(spare.prefix, prefix) == 0) {
      kept = std::move(spare.objects);
      spare.prefix = nullptr;
    }
  ReleaseSRWLockExclusive(&spareLock_);
  if (kept && kept->block.size() == size) return kept;
  kept.reset();  // of another size: the settings of an earlier loading
  return std::make_unique<TransferObjects>(size);
}

void Transfers::prepare(const char* prefix, int32_t size) {
  auto free = [this, prefix]() -> Spare* {
    Spare* empty = nullptr;
    for (Spare& spare : spares_) {
      if (spare.prefix && std::strcmp(spare.prefix, prefix) == 0) return nullptr;  // kept already
      if (!spare.prefix && !empty) empty = &spare;
    }
    return empty;
  };
  AcquireSRWLockShared(&spareLock_);
  const bool wanted = free() != nullptr;
  ReleaseSRWLockShared(&spareLock_);
  if (!wanted) return;
  std::unique_ptr<TransferObjects> made;
  try {
    made = std::make_unique<TransferObjects>(size);
  } catch (...) {
    return;
  }
  AcquireSRWLockExclusive(&spareLock_);
  if (Spare* spare = free()) {
    spare->prefix = prefix;
    spare->objects = std::move(made);
  }
  ReleaseSRWLockExclusive(&spareLock_);
  // A set that another worker kept meanwhile goes here, outside the lock.
}

size_t Transfers::prepared() const {
  AcquireSRWLockShared(&spareLock_);
  size_t count = 0;
  for (const Spare& spare : spares_) count += spare.prefix != nullptr;
  ReleaseSRWLockShared(&spareLock_);
  return count;
}

void Transfers::stopAll(lua_State* L) {
  workers::stopAll();
  int32_t count = live();
  if (count > 0) writeLog("Waiting for %d transfers", count);
  ULONGLONG report = GetTickCount64() + kStopReportMs;
  while ((count = live()) > 0) {
    if (finished_.wait(kStopSliceMs) == ipc::WaitResult::Failed) Sleep(kStopSliceMs);
    if (GetTickCount64() >= report && (count = live()) > 0) {
      writeLog("Waiting for %d transfers", count);
      report = GetTickCount64() + kStopReportMs;
    }
  }
  // No transfer is left to make more; a later loading starts with none.
  Spare dropped[kSpares];
  AcquireSRWLockExclusive(&spareLock_);
  for (int i = 0; i < kSpares; ++i) std::swap(dropped[i], spares_[i]);
  ReleaseSRWLockExclusive(&spareLock_);
  reportFailure(L);
  // Every transfer has ended: a later loading starts with no stop raised.
  workers::resume();
}

void Transfers::reportFailure(lua_State* L) {
  if (setFailed_.exchange(false, std::memory_order_acq_rel)) showMessage(L, "TnChannel SetEvent error", icons::kError);
}

bool Transfers::takeTurn(const workers::Worker& worker) {
  TurnWaiter self;
  AcquireSRWLockExclusive(&turnLock_);
  if (lastWaiter_)
    lastWaiter_->next = &self;
  else
    firstWaiter_ = &self;
  lastWaiter_ = &self;
  bool taken = false;
  for (;;) {
    if (firstWaiter_ == &self && walking_ < kWalkingTransfers) {
      ++walking_;
      taken = true;
      break;
    }
    if (worker.stopping()) break;
    SleepConditionVariableSRW(&turnChanged_, &turnLock_, kTurnSliceMs, 0);
  }
  // Out of the line, wherever it stands in it.
  TurnWaiter* before = nullptr;
  for (TurnWaiter* w = firstWaiter_; w != &self; w = w->next) before = w;
  (before ? before->next : firstWaiter_) = self.next;
  if (lastWaiter_ == &self) lastWaiter_ = before;
  ReleaseSRWLockExclusive(&turnLock_);
  WakeAllConditionVariable(&turnChanged_);  // the next in line may walk now
  return taken;
}

void Transfers::giveTurn() {
  AcquireSRWLockExclusive(&turnLock_);
  --walking_;
  ReleaseSRWLockExclusive(&turnLock_);
  WakeAllConditionVariable(&turnChanged_);
}

Transfers& transfers() {
  static Transfers instance;
  return instance;
}

void stopTransfers(lua_State* L) { transfers().stopAll(L); }

// ---- TnChannel ----

TnChannel::TnChannel(lua_State* mainState, ipc::BlockCursor& reply, const char* prefix, int32_t size)
    : prefix_(prefix),
      objects_(transfers().takeObjects(prefix, checkedSize(size))),
      events_(objects_->events),
      block_(objects_->block),
      staging_(ipc::ByteSpan{objects_->staging.data(), uint32_t(objects_->staging.size())}) {
  const ipc::UuidName& memoryName = objects_->memoryName;
  live_.take();
  pooled_ = &workers::luaThreadPool().acquire(mainState);
  thread_ = pooled_->thread;
  try {
    reply.putString(memoryName.c_str());
    reply.putString(events_.requestName().c_str());
    reply.putString(events_.replyName().c_str());
  } catch (...) {
    releaseThread();  // the members give back the rest
    throw;
  }
  writeLog("%sChannel created: %d, %s / %s / %s", prefix_, size, memoryName.c_str(), events_.requestName().c_str(),
           events_.replyName().c_str());
}

TnChannel::~TnChannel() {
  releaseThread();
  writeLog("%sChannel deleted: %s", prefix_, objects_->memoryName.c_str());
  // Then the block and the events, the live count and last the worker's place
  // (members, in reverse). Once the count is down main may go on; it closes the log and
  // frees the settings only when this thread has ended (workers::waitAll).
}

void TnChannel::releaseThread() {
  if (!pooled_) return;
  workers::luaThreadPool().release(*pooled_);
  pooled_ = nullptr;
  thread_ = nullptr;
}

void TnChannel::start(std::unique_ptr<TnChannel> channel) {
  TnChannel& c = *channel;
  // A failure deletes the channel on the way out.
  c.worker_.startParked(&TnChannel::work, &c, c.objects_->memoryName.c_str());
  channel.release();  // the worker's now
}

unsigned __stdcall TnChannel::work(void* argument) {
  auto* channel = static_cast<TnChannel*>(argument);
  try {
    channel->transfer();
  } catch (...) {
    writeLog("%sChannel transfer failure", channel->prefix_);
  }
  // The front-end has its last message: the next transfer's objects are made now, off
  // its way.
  if (!channel->stopRequested()) transfers().prepare(channel->prefix_, channel->block_.size());
  delete channel;
  return 0;
}

// A transfer's turn to walk its table: taken for a batch (or the first message's count)
// and given back before the front-end is waited for. A worker stopped while it waits
// gets none.
class TnChannel::Turn {
 public:
  explicit Turn(const TnChannel& channel) : taken_(transfers().takeTurn(channel.worker_)) {}
  ~Turn() {
    if (taken_) transfers().giveTurn();
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  explicit operator bool() const { return taken_; }

 private:
  const bool taken_;
};

template <class Body>
bool TnChannel::guarded(Body& body) {
  int status;
  try {
    status = qlua::pcallBody(thread_, 0, body);
  } catch (const AgentError& e) {
    writeLog("%sChannel failure: %s", prefix_, e.logText().c_str());
    return false;
  } catch (const std::exception& e) {
    writeLog("%sChannel failure: %s", prefix_, e.what());
    return false;
  } catch (...) {
    writeLog("%sChannel failure", prefix_);
    return false;
  }
  if (status == 0) return true;
  std::string text = qlua::popErrorText(thread_);
  writeLog("%sChannel Lua error: %s", prefix_, text.c_str());
  return false;
}

TnChannel::Delivery TnChannel::awaitRequest(ULONGLONG replied) {
  // The events reset themselves, so a request that came while the worker read ahead
  // is pending.
  const ULONGLONG waited = GetTickCount64() - replied;
  const DWORD ms = waited >= kRequestWaitMs ? 0 : DWORD(kRequestWaitMs - waited);
  switch (worker_.wait(events_.request().get(), ms)) {
    case workers::Worker::Wake::Request:
      return Delivery::Request;
    case workers::Worker::Wake::Stopped:
      // A front-end that is reading this batch still gets its proper end.
      return events_.request().wait(kStopGraceMs) == ipc::WaitResult::Signalled ? Delivery::Request
                                                                                 : Delivery::Stopped;
    case workers::Worker::Wake::Timeout:
    case workers::Worker::Wake::Failed:
      break;
  }
  return Delivery::Timeout;
}

int32_t TnChannel::fillBatch(int32_t& index, int32_t& rows) {
  cursor().seek(kHeaderSize);
  batch_ = {index, rows, 0};
  auto batch = [this](lua_State* S) {
    const int base = lua_gettop(S);
    // Room for the batch values, a row and what writeItem pushes above it.
    luaL_checkstack(S, 2 + kBatchValues + 1 + LUA_MINSTACK, "batch");
    lua_getglobal(S, "getItem");                   // base+1: getItem
    lua_pushstring(S, tableName());                // base+2: the table's name
    values_ = base + 3;                            // base+3...: the batch values
    const int count = pushBatchValues(S);
    if (count < 0 || count > kBatchValues || lua_gettop(S) != values_ + count - 1)
      luaL_error(S, "%sChannel: batch values", prefix_);
    row_ = values_ + count;                        // then each row in turn
    if (batch_.index < batch_.rows && !stopRequested()) walkRows(S);
    lua_settop(S, base);
  };
  // A Lua error ends the transfer: the complete records of the batch go, then the last
  // message. A partial record lies beyond the count and means nothing.
  const Turn turn(*this);
  if (!turn || stopRequested()) return 0;  // stopped while it waited: the last message
  if (!guarded(batch)) batch_.rows = 0;
  index = batch_.index;
  rows = batch_.rows;
  return batch_.records;
}

void TnChannel::walkRows(lua_State* S) {
  const int getItem = itemFunction();
  for (;;) {
    lua_pushvalue(S, getItem);
    lua_pushvalue(S, getItem + 1);
    lua_pushinteger(S, batch_.index);
    lua_call(S, 2, 1);  // the row
    if (lua_type(S, -1) != LUA_TTABLE) {
      showWrongType(S, "getItem", texts::kResult);
      return;  // the next batch asks for this row again
    }
    const int32_t n = writeItem(S);
    lua_pop(S, 1);
    if (!rowDone(S, n)) return;
  }
}

int TnChannel::writeRowCall(lua_State* L) {
  auto* channel = static_cast<TnChannel*>(lua_touserdata(L, lua_upvalueindex(1)));
  if (lua_gettop(L) != 1) lua_settop(L, 1);  // the row (a settop takes the lock)
  if (lua_type(L, 1) != LUA_TTABLE) {
    showWrongType(L, "getItem", texts::kResult);
    return walkAnswer(L, false);  // the next batch asks for this row again
  }
  return walkAnswer(L, channel->rowDone(L, channel->writeItem(L)));
}

int TnChannel::walkAnswer(lua_State* L, bool goesOn) {
  if (goesOn) return 0;
  lua_pushboolean(L, true);
  return 1;
}

bool TnChannel::rowDone(lua_State* S, int32_t n) {
  if (n >= 0) {
    batch_.records += n;
    ++batch_.index;
    return batch_.index < batch_.rows && !stopRequested();
  }
  if (n == kNoRoom) {
    if (batch_.records > 0) return false;  // the row opens the next batch
    showMessage(S, texts::kBufferTooSmall, icons::kError);
  } else {
    showMessage(S, texts::kTransferStopped, icons::kWarning);
  }
  batch_.rows = 0;  // the table counts as exhausted
  return false;
}

void TnChannel::transfer() {
  lua_State* S = thread_;
  const int base = lua_gettop(S);
  ipc::ByteSpan bytes = block_.bytes();

  auto before = [this](lua_State* L) { beforeTransfer(L); };
  int32_t rows = 0;
  bool counted = false;
  auto count = [this, &rows, &counted](lua_State* L) {
    lua_getglobal(L, "getNumberOf");
    lua_pushstring(L, tableName());
    lua_call(L, 1, 1);
    if (lua_type(L, -1) == LUA_TNUMBER) {
      rows = qlua::toInteger32(L, -1);
      counted = true;
    } else {
      showWrongType(L, "getNumberOf", texts::kResult);
    }
    lua_pop(L, 1);
  };
  {
    const Turn turn(*this);
    if (turn && guarded(before)) guarded(count);
  }
  if (rows < 0) rows = 0;
  if (counted) writeLog("%sChannel started, %s size: %d", prefix_, tableName(), rows);

  // The first message: the row count. A count that is not a number, or a failure
  // before it, gives the front-end an empty list rather than no answer at all.
  bytes.store<int32_t>(0, rows);
  Delivery delivery = events_.reply().set() ? Delivery::Request : Delivery::Timeout;
  ULONGLONG replied = GetTickCount64();
  int32_t index = 0;
  // Each batch is read ahead while the front-end takes the one before, and goes into the
  // block once the front-end asks for it; an empty batch is the last message.
  while (delivery == Delivery::Request) {
    int32_t records = index < rows ? fillBatch(index, rows) : 0;
    const bool stoppedBefore = stopRequested();
    delivery = awaitRequest(replied);
    if (delivery != Delivery::Request) break;
    // A stop that came after the batch was read ahead finds it unasked for: the front-end
    // gets the last message, as from a worker that reads only once asked. A batch that
    // the stop cut short goes first.
    if (!stoppedBefore && stopRequested()) records = 0;
    const uint32_t used = cursor().position();
    if (records > 0 && used > kHeaderSize)
      std::memcpy(bytes.data + kHeaderSize, objects_->staging.data() + kHeaderSize, used - kHeaderSize);
    bytes.store<int32_t>(0, records);
    const bool set = events_.reply().set();
    replied = GetTickCount64();
    if (records == 0) break;  // the last message; nobody waits for an answer to it
    if (!set) delivery = Delivery::Timeout;
  }
  if (delivery == Delivery::Timeout) writeLog("%sChannel wait for request timeout", prefix_);
  if (delivery == Delivery::Stopped) writeLog("%sChannel wait for request stopped", prefix_);

  afterTransfer();
  if (lua_gettop(S) != base) {
    writeLog("%sChannel stack left at %d, set back to %d", prefix_, lua_gettop(S), base);
    lua_settop(S, base);
  }
}

}  // namespace tovask::transfer
