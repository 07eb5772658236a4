#include "streams/quotes_channel.h"

#include <algorithm>
#include <cstring>

#include "report/agent_error.h"
#include "report/agent_log.h"
#include "config/settings.h"
#include "report/texts.h"
#include "lifecycle/callback.h"
#include "lifecycle/lifecycle.h"
#include "qlua/numbers.h"
#include "qlua/protected_call.h"
#include "qlua/qlua_calls.h"

namespace tovask::streams {
namespace {

// Stack slots that the walk of one element takes above it: its key and value, and what
// a wrong-type report pushes.
constexpr int kEntrySlots = 8;

bool keyTypeFits(lua_State* S, int index) {
  const int type = lua_type(S, index);
  return type == LUA_TSTRING || type == LUA_TNUMBER;
}

// Fills an entry from the element table at `element` of S's stack, walking its fields
// as the terminal lists them; the texts "price" and "quantity" lie at `price` and
// `price + 1`, and a key is compared with them raw (no conversion, no lock). A field
// that is missing leaves its part of the entry.
void readEntry(lua_State* S, int element, int price, ipc::ByteSpan entry) {
  lua_pushnil(S);
  while (lua_next(S, element)) {  // element key value
    if (!keyTypeFits(S, -2)) {
      showWrongType(S, "getQuoteLevel2", texts::kQuoteField);
      lua_pop(S, 2);
      return;  // the rest of the entry is skipped
    }
    if (lua_rawequal(S, -2, price))
      entry.store<double>(quote_entry::kPrice, qlua::toNumber(S, -1));
    else if (lua_rawequal(S, -2, price + 1))
      entry.store<int32_t>(quote_entry::kQuantity, qlua::toInteger32(S, -1));
    lua_pop(S, 1);  // element key
  }
}

// OnQuote's arguments: the class and security codes, which stay on the stack.
struct QuoteCodes {};

// OnQuote's work under the pass: the refresh of the security's channel under
// protection. Returns 0, or a Lua error status with the error value on top of L.
int refreshQuotes(lua_State* L, const QuoteCodes&) {
  {
    if (lua_type(L, 1) == LUA_TSTRING && lua_type(L, 2) == LUA_TSTRING) {
      // The terminal's texts are read as they stand; a security without a channel (the
      // terminal reports every book it has, those of its own windows too) costs no more.
      QuotesChannel* channel = quotesChannels().find(qlua::textBytes(L, 2), qlua::textBytes(L, 1));
      if (!channel) return 0;
      auto body = [channel](lua_State* S) { channel->refresh(S); };
      return qlua::pcallBody(L, 0, body);
    }
    auto body = [](lua_State* S) {
      // A number among the codes is turned into its text in place, inside the protection.
      const char* classCode = qlua::toText(S, 1);
      const char* secCode = qlua::toText(S, 2);
      if (QuotesChannel* channel = quotesChannels().find(secCode, classCode)) channel->refresh(S);
    };
    return qlua::pcallBody(L, 2, body);
  }
}

}  // namespace

int32_t quotesBlockSize(int32_t depth) {
  const int64_t size = 8 + 24 * int64_t(depth);
  return depth >= 0 && size <= INT32_MAX ? int32_t(size) : -1;
}

bool level2Gate() { return settings().quikVersion >= versions::kDataSources; }

SecurityChannels<QuotesChannel>& quotesChannels() {
  static SecurityChannels<QuotesChannel> channels;
  return channels;
}

QuotesChannel::QuotesChannel(lua_State* L, const char* secCode, const char* classCode, int32_t depth)
    : StmChannel("Quotes", quotesBlockSize(depth)),
      SecurityItem(listeners, secCode, classCode),
      L_(L),
      depth_(depth),
      half_(4 + quote_entry::kSize * uint32_t(depth)),
      reading_(size_t(blockSize()), 0),
      waiting_(size_t(blockSize()), 0),
      late_(mutex(), writeLate, this) {
  // The block's mutex is ours until the header is written. What can fail comes before
  // the subscription, which only the destructor (not run for a failed constructor) undoes.
  if (level2Gate()) {
    bool subscribed = false;
    qlua::protectedCall(L, [&](lua_State* S) { subscribed = qlua::subscribeLevel2(S, secCode, classCode); });
    if (!subscribed) fail(texts::kDataOrderFailed);
  }
  ipc::ByteSpan block = bytes();
  block.store<int32_t>(0, 0);
  block.store<int32_t>(half_, 0);
  unlock();
}

std::unique_ptr<QuotesChannel> QuotesChannel::create(lua_State* L, const char* secCode, const char* classCode,
                                                     int32_t depth) {
  std::unique_ptr<QuotesChannel> channel(new QuotesChannel(L, secCode, classCode, depth));
  // A failure from here on deletes the channel, which unsubscribes again.
  qlua::protectedCall(L, [&channel](lua_State* S) { channel->refresh(S); });
  return channel;
}

QuotesChannel::~QuotesChannel() {
  if (!level2Gate()) return;
  const char* sec = secCode().c_str();
  const char* cls = classCode().c_str();
  try {
    qlua::protectedCall(L_, [sec, cls](lua_State* S) { qlua::unsubscribeLevel2(S, sec, cls); });
  } catch (const qlua::LuaError& e) {
    writeLog("Unsubscribe quotes for %s %s: Lua error: %s", sec, cls, e.what());
  } catch (...) {
    writeLog("Unsubscribe quotes for %s %s: unexpected failure", sec, cls);
  }
  writeLog("Unsubscribe quotes: %s %s", sec, cls);
}

void QuotesChannel::refresh(lua_State* S) {
  lua_getglobal(S, "getQuoteLevel2");
  lua_pushlstring(S, classCode().data(), classCode().size());
  lua_pushlstring(S, secCode().data(), secCode().size());
  lua_call(S, 2, 1);  // book
  if (lua_type(S, -1) != LUA_TTABLE) {
    showWrongType(S, "getQuoteLevel2", texts::kResult);
    lua_pop(S, 1);
    return;  // the block stays as it was, and nobody is woken
  }
  const Sides sides = readBook(S, lua_gettop(S));
  lua_pop(S, 1);
  switch (take(0)) {
    case Taken::Yes:
      publish(sides);
      return;
    case Taken::TimedOut:
      defer(sides);  // a front-end holds it: nothing of this thread waits for it
      return;
    case Taken::Failed:
      break;
  }
  lua_pushfstring(S, errorFormat(Taken::Failed), settings().agentName.c_str());
  lua_error(S);  // nothing is held
}

void QuotesChannel::copyHalf(ipc::ByteSpan to, ipc::ByteSpan from, uint32_t half) const {
  // The count is the agent's own, from the reading area: 0..depth.
  const uint32_t entries = uint32_t(std::clamp(from.load<int32_t>(half), 0, depth_));
  const ipc::ByteSpan part = from.sub(half, 4 + quote_entry::kSize * entries);
  std::memcpy(to.sub(half, part.size).data, part.data, to.sub(half, part.size).size);
}

void QuotesChannel::publish(Sides sides) {
  {
    // The halves that waited are the reading area's too: it holds the newest of each.
    ipc::CriticalSection::Hold hold(waitLock_);
    sides.offer = sides.offer || waitingSides_.offer;
    sides.bid = sides.bid || waitingSides_.bid;
    waitingSides_ = {};
    late_.written();
  }
  const ipc::ByteSpan block = bytes();
  if (sides.offer) copyHalf(block, readingArea(), 0);
  if (sides.bid) copyHalf(block, readingArea(), half_);
  notifyListeners();
  unlock();
}

void QuotesChannel::defer(Sides sides) {
  ipc::CriticalSection::Hold hold(waitLock_);
  const ipc::ByteSpan waiting{waiting_.data(), uint32_t(waiting_.size())};
  if (sides.offer) copyHalf(waiting, readingArea(), 0);
  if (sides.bid) copyHalf(waiting, readingArea(), half_);
  waitingSides_.offer = waitingSides_.offer || sides.offer;
  waitingSides_.bid = waitingSides_.bid || sides.bid;
  late_.waiting();  // a refresh without either side still wakes the listeners, later
}

void QuotesChannel::writeLate(void* self) {
  auto* channel = static_cast<QuotesChannel*>(self);
  {
    ipc::CriticalSection::Hold hold(channel->waitLock_);
    const ipc::ByteSpan waiting{channel->waiting_.data(), uint32_t(channel->waiting_.size())};
    const ipc::ByteSpan block = channel->bytes();
    if (channel->waitingSides_.offer) channel->copyHalf(block, waiting, 0);
    if (channel->waitingSides_.bid) channel->copyHalf(block, waiting, channel->half_);
    channel->waitingSides_ = {};
    channel->late_.written();
  }
  channel->notifyListeners();
}

QuotesChannel::Sides QuotesChannel::readBook(lua_State* S, int book) {
  Sides sides;
  // The keys that the walks look for, pushed once: "bid", "offer", "price", "quantity".
  // lua_rawequal tells a key equal to one of them (short texts, these among them, are
  // one interned string per text in every build); a number key is never equal to them.
  lua_pushliteral(S, "bid");
  lua_pushliteral(S, "offer");
  lua_pushliteral(S, "price");
  lua_pushliteral(S, "quantity");
  lua_pushnil(S);
  while (lua_next(S, book)) {  // book key value
    if (!keyTypeFits(S, -2)) {
      showWrongType(S, "getQuoteLevel2", texts::kBookField);
      lua_pop(S, 2);
      break;  // the rest of the book is skipped
    }
    if (lua_rawequal(S, -2, book + 1)) {
      sides.bid = true;
      readSide(S, half_, book + 3);
    } else if (lua_rawequal(S, -2, book + 2)) {
      sides.offer = true;
      readSide(S, 0, book + 3);
    }
    lua_pop(S, 1);  // book key
  }
  lua_settop(S, book);
  return sides;
}

void QuotesChannel::readSide(lua_State* S, uint32_t half, int price) {
  const ipc::ByteSpan side = readingArea().sub(half, half_);
  const int value = lua_gettop(S);
  if (lua_type(S, value) != LUA_TTABLE) {
    side.store<int32_t>(0, 0);
    return;
  }
  size_t n = qlua::rawLength(S, value);
  if (n > size_t(depth_)) {
    showMessage(S, texts::kBookTooDeep, icons::kWarning);
    n = 0;  // published empty, not cut to the depth
  }
  side.store<int32_t>(0, int32_t(n));
  // The elements stay on the stack until the side is read, and go with one settop: each
  // pop is a take of the interpreter's lock. A side too long for the stack pops each.
  const bool keep = n > 0 && lua_checkstack(S, int(n) + kEntrySlots);
  for (size_t i = n; i >= 1; --i) {
    const ipc::ByteSpan entry = side.sub(4 + quote_entry::kSize * uint32_t(n - i), quote_entry::kSize);
    lua_rawgeti(S, value, int(i));  // value ... element
    const int element = lua_gettop(S);
    if (lua_type(S, element) == LUA_TTABLE) {
      readEntry(S, element, price, entry);
    } else {
      // Not a level: it is not walked, and its entry is published empty.
      entry.store<double>(quote_entry::kPrice, 0);
      entry.store<int32_t>(quote_entry::kQuantity, 0);
    }
    if (!keep) lua_pop(S, 1);
  }
  if (keep) lua_settop(S, value);
}

int64_t QuotesChannel::join(std::unique_ptr<ipc::Listener> listener) {
  qlua::protectedCall(L_, [this](lua_State* S) { lock(S); });
  struct Unlock {
    const QuotesChannel& channel;
    ~Unlock() { channel.unlock(); }
  } unlockAtEnd{*this};
  // The counts lie in memory that the front-end can write: only their sum's sign counts.
  const ipc::ByteSpan block = bytes();
  const int64_t entries = int64_t(block.load<int32_t>(0)) + block.load<int32_t>(half_);
  // Under the lock: a refresh either came before (and the counts show it) or comes after
  // and wakes the new listener too.
  listeners.add(listener.get());
  listener.release();
  return entries;
}

bool QuotesChannel::isAlive() {
  if (!SecurityItem::isAlive()) return false;
  if (level2Gate()) renewSubscription();
  return true;
}

void QuotesChannel::renewSubscription() {
  const char* sec = secCode().c_str();
  const char* cls = classCode().c_str();
  try {
    bool lost = false, renewed = false;
    qlua::protectedCall(L_, [&](lua_State* S) {
      lost = !qlua::isSubscribedLevel2(S, sec, cls);
      if (lost) renewed = qlua::subscribeLevel2(S, sec, cls);
    });
    if (!lost) return;
    if (renewed)
      writeLog("Quotes resubscribed: %s %s", sec, cls);
    else
      writeLog("Resubscribe quotes for %s %s failed", sec, cls);
  } catch (const qlua::LuaError& e) {
    writeLog("Resubscribe quotes for %s %s failed: Lua error: %s", sec, cls, e.what());
  } catch (...) {
    writeLog("Resubscribe quotes for %s %s failed", sec, cls);
  }
}

void joinQuotes(lua_State* L, ipc::BlockCursor& reply, const char* mutexName, const char* eventName,
                const char* secCode, const char* classCode) {
  const int32_t depth = settings().maxQuotesDepth;
  if (depth < 0) fail(texts::kQuotesDepthNegative);
  if (quotesBlockSize(depth) < 0) fail(texts::kQuotesDepthTooLarge);
  // The listener first: a join that cannot be made leaves nothing to undo.
  auto listener = std::make_unique<ipc::Listener>(mutexName, eventName);
  ipc::Listener* joined = listener.get();
  QuotesChannel* channel = quotesChannels().find(secCode, classCode);
  std::unique_ptr<QuotesChannel> made;
  if (!channel) {
    made = QuotesChannel::create(L, secCode, classCode, depth);
    channel = made.get();
  }
  reply.putString(channel->mutexName().c_str());
  reply.putString(channel->memoryName().c_str());
  reply.putInt32(channel->blockSize());
  const int64_t entries = channel->join(std::move(listener));
  // A new channel is listed complete, with its first listener: OnQuote finds it from now on.
  if (made) quotesChannels().add(made.release());
  if (entries > 0) joined->notify();
}

int OnQuote(lua_State* L) {
  auto read = [](lua_State* S, QuoteCodes&) {
    return lua_gettop(S) == 2 && lua_isstring(S, 1) && lua_isstring(S, 2);
  };
  return lifecycle::terminalCallback<QuoteCodes>(L, "OnQuote", read, refreshQuotes);
}

}  // namespace tovask::streams
