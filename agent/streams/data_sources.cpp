#include "streams/data_sources.h"

#include <algorithm>
#include <optional>

#include "report/agent_error.h"
#include "report/agent_log.h"
#include "config/settings.h"
#include "report/texts.h"
#include "qlua/numbers.h"
#include "qlua/protected_call.h"
#include "qlua/qlua_calls.h"

namespace tovask::streams {
namespace {

// What the "Listen to" line shows for a data source of a security's deals, which names
// no parameter.
constexpr const char* kDealsParam = "(deals)";
// The error of a CreateDataSource whose second result is neither nil nor a text.
constexpr const char* kNoErrorText = "CreateDataSource error without a text";

using Table = std::vector<std::unique_ptr<DealDataSource>>;

// Script thread only. Never destroyed: entries left at unload (a process that ends
// without main's stop) are not closed in a state that may be gone.
Table& table() {
  static Table* entries = new Table;
  return *entries;
}

bool gateOpen() { return settings().quikVersion >= versions::kDataSources; }

Table::iterator findEntry(const std::string& secCode, const std::string& classCode) {
  Table& t = table();
  return std::find_if(t.begin(), t.end(), [&](const auto& entry) { return entry->is(secCode, classCode); });
}

// The names of every entry; kept with the table's changes.
size_t subscriptions = 0;

// Removes the entry at `at` from the table, then closes its data source.
void dropEntry(Table::iterator at) {
  std::unique_ptr<DealDataSource> gone = std::move(*at);
  table().erase(at);
}

std::string errorOrDefault(std::string text) { return text.empty() ? std::string(kNoErrorText) : text; }

}  // namespace

QuikDataSource::QuikDataSource(lua_State* L, const char* secCode, const char* classCode, const char* param) {
  bool made = false;
  // A body of a protected call: no object with a destructor lives in its frame while
  // it calls Lua (error_ is the object's).
  auto create = [this, &made, secCode, classCode, param](lua_State* S) {
    lua_getglobal(S, "CreateDataSource");
    lua_pushstring(S, classCode);
    lua_pushstring(S, secCode);
    lua_pushinteger(S, 0);  // interval: INTERVAL_TICK
    if (param) lua_pushstring(S, param);
    lua_call(S, param ? 4 : 3, 2);  // object, error
    if (lua_isnil(S, -1)) {
      lua_pop(S, 1);
      ref_ = luaL_ref(S, LUA_REGISTRYINDEX);  // registry[ref] = object; popped
      made = true;
      return;
    }
    size_t length = 0;
    const char* text = qlua::toText(S, -1, &length);  // a number becomes its text
    error_ = text && length ? std::string(text, length) : std::string(kNoErrorText);
    lua_pop(S, 2);
  };
  if (qlua::pcallBody(L, 0, create) != 0) error_ = errorOrDefault(qlua::popErrorText(L));
  if (made) {
    state_ = L;
    setEmptyCallback();
  }
  writeLog("Listen to %s %s %s {%d}: %s", secCode, classCode, param ? param : kDealsParam, ref_,
           failed() ? error_.c_str() : "Ok");
}

void QuikDataSource::setEmptyCallback() {
  std::optional<std::string> failure;
  auto call = [this, &failure](lua_State* S) {
    lua_rawgeti(S, LUA_REGISTRYINDEX, ref_);  // the object
    failure = qlua::callTableMethod(S, "SetEmptyCallback");
    lua_pop(S, 1);
  };
  if (qlua::pcallBody(state_, 0, call) != 0) failure = errorOrDefault(qlua::popErrorText(state_));
  if (failure) error_ = std::move(*failure);
}

QuikDataSource::~QuikDataSource() {
  if (!state_) return;
  try {
    std::optional<std::string> failure;
    auto close = [this, &failure](lua_State* S) {
      lua_rawgeti(S, LUA_REGISTRYINDEX, ref_);  // the object
      failure = qlua::callTableMethod(S, "Close");
      lua_pop(S, 1);
    };
    if (qlua::pcallBody(state_, 0, close) != 0) failure = errorOrDefault(qlua::popErrorText(state_));
    // Released whatever Close did.
    auto release = [this](lua_State* S) { luaL_unref(S, LUA_REGISTRYINDEX, ref_); };
    if (qlua::pcallBody(state_, 0, release) != 0) lua_pop(state_, 1);
    writeLog("Stopping {%d}: %s", ref_, failure ? failure->c_str() : "Ok");
  } catch (...) {
    writeLog("Stopping {%d}: unexpected failure", ref_);
  }
}

DealDataSource::DealDataSource(lua_State* L, const char* secCode, const char* classCode)
    : QuikDataSource(L, secCode, classCode, nullptr), secCode_(secCode), classCode_(classCode) {}

void subscribeDeals(lua_State* L, const std::string& secCode, const std::string& classCode, const std::string& id) {
  if (!gateOpen()) return;
  Table& t = table();
  if (subscriptions >= kMaxDealSubscriptions) {
    writeLog("Subscribe %s %s %s refused: %d subscriptions, the most there may be", secCode.c_str(), classCode.c_str(),
             id.c_str(), int(subscriptions));
    fail(texts::kTooManySubscriptions);
  }
  auto at = findEntry(secCode, classCode);
  if (at == t.end() && t.size() >= kMaxDealDataSources) {
    writeLog("Subscribe %s %s %s refused: %d deal data sources, the most there may be", secCode.c_str(),
             classCode.c_str(), id.c_str(), int(t.size()));
    fail(texts::kTooManyDealDataSources);
  }
  if (at == t.end()) {
    auto made = std::make_unique<DealDataSource>(L, secCode.c_str(), classCode.c_str());
    if (made->failed()) fail(texts::kDataOrderFailed);  // deleting it closes what it holds
    t.push_back(std::move(made));
    at = t.end() - 1;
  }
  DealDataSource& entry = **at;
  try {
    entry.names.push_back(id);
    ++subscriptions;
  } catch (...) {
    if (entry.names.empty()) dropEntry(at);  // an entry lives only with a name
    throw;
  }
  writeLog("Subscribe %d %s %s %s", int(entry.names.size()), secCode.c_str(), classCode.c_str(), id.c_str());
}

void unsubscribeDeals(const std::string& secCode, const std::string& classCode, const std::string& id) {
  if (!gateOpen()) return;
  auto at = findEntry(secCode, classCode);
  if (at == table().end()) {
    writeLog("Unsubscribe deals %s %s %s: data source not found", secCode.c_str(), classCode.c_str(), id.c_str());
    fail(texts::kNoSubscription);
  }
  std::vector<std::string>& names = (*at)->names;
  auto name = std::find(names.begin(), names.end(), id);
  if (name == names.end()) {
    writeLog("Unsubscribe deals %s %s %s: id not found", secCode.c_str(), classCode.c_str(), id.c_str());
    fail(texts::kNoSubscription);
  }
  names.erase(name);
  --subscriptions;
  writeLog("Unsubscribe deals %d %s %s %s", int(names.size()), secCode.c_str(), classCode.c_str(), id.c_str());
  if (names.empty()) dropEntry(at);
}

void unsubscribeAllDeals(const std::string& id) noexcept {
  try {
    if (!gateOpen()) return;
    Table& t = table();
    for (size_t i = 0; i < t.size();) {
      DealDataSource& entry = *t[i];
      std::vector<std::string>& names = entry.names;
      for (auto name = names.begin(); name != names.end();) {
        if (*name != id) {
          ++name;
          continue;
        }
        name = names.erase(name);
        --subscriptions;
        writeLog("Unsubscribe deals %d %s %s %s", int(names.size()), entry.secCode().c_str(),
                 entry.classCode().c_str(), id.c_str());
      }
      if (names.empty())
        dropEntry(t.begin() + i);  // the walk goes on with the entry that took its place
      else
        ++i;
    }
  } catch (...) {
    writeLog("Unsubscribe deals %s: unexpected failure", id.c_str());
  }
}

void closeDealDataSources() noexcept {
  Table& t = table();
  while (!t.empty()) {
    DealDataSource& entry = *t.front();
    writeLog("Deal data source closed at the stop: %s %s, %d names left", entry.secCode().c_str(),
             entry.classCode().c_str(), int(entry.names.size()));
    subscriptions -= entry.names.size();
    dropEntry(t.begin());
  }
}

const std::vector<std::unique_ptr<DealDataSource>>& dealDataSources() { return table(); }

}  // namespace tovask::streams
