/*
 * Answers three Lua calls from rows, parameter values, canned answers and errors that other
 * threads may change meanwhile. The setters store a value under mutex_ and leave a pointer to it
 * in a table or parameter entry; a host function copies those pointers into a Lookup, drops the
 * lock, then pushes or raises. Rows and canned answers live in storage_, which only grows, so
 * their pointers outlast the lock. Parameter values are freed when replaced, so getParamEx counts
 * itself in paramPushes_ until its push is done.
 */
#include "simulator/tables.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string_view>

#include "simulator/lua_api.h"

// Each host function checks its arguments first (which may raise), then looks up what
// it needs under the lock in a noexcept call that hands back plain values, and only then
// calls Lua: no lock and no object with a destructor is alive when Lua may raise.

namespace tovask::sim {
namespace {

// What a host function learned under the lock.
struct Lookup {
  const Value* value = nullptr;  // the row or answer to push; null: the default
  const Value* index = nullptr;  // the __index of the row's metatable; null: none
  const Value* answer = nullptr;  // getParamEx: the answer instead of the table; null: none
  bool found = false;
  long long count = 0;           // getNumberOf: the rows held
  DWORD delayMs = 0;
  // A plain array, since luaL_error may leave by a jump that skips destructors; a text longer than
  // 255 characters is cut.
  char error[256] = {};          // non-empty: raise this
};

void copyError(Lookup& lookup, const std::string& text) {
  std::snprintf(lookup.error, sizeof lookup.error, "%s", text.c_str());
}

std::string paramKey(std::string_view classCode, std::string_view secCode, std::string_view param) {
  std::string key;
  key.reserve(classCode.size() + secCode.size() + param.size() + 2);
  key.append(classCode).append("|").append(secCode).append("|").append(param);
  return key;
}

}  // namespace

const HostFunction* TablesArea::hostFunctions() const {
  static const HostFunction functions[] = {
      {"getNumberOf", &TablesArea::getNumberOf},
      {"getItem", &TablesArea::getItem},
      {"getParamEx", &TablesArea::getParamEx},
      {nullptr, nullptr},
  };
  return functions;
}

// The caller holds mutex_. Appending to a deque leaves its elements where they are, so pointers
// handed out earlier stay good.
const Value* TablesArea::keep(const Value& value) {
  storage_.push_back(value);
  return &storage_.back();
}

// Makes the entry on first use, so a hold, delay or error can be set before the table has rows.
// Map nodes don't move, so the reference survives later insertions.
TablesArea::Table& TablesArea::table(const std::string& name) {
  auto at = tables_.find(name);
  if (at == tables_.end()) at = tables_.emplace(name, Table{}).first;
  return at->second;
}

void TablesArea::setRows(const std::string& name, const std::vector<Value>& rows) {
  std::lock_guard lock(mutex_);
  Table& t = table(name);
  // Drops only the pointers; the old Values stay in storage_ for a getItem that has already looked
  // one up.
  t.rows.clear();
  for (const Value& row : rows) t.rows.push_back(keep(row));
}

void TablesArea::addRow(const std::string& name, const Value& row) {
  std::lock_guard lock(mutex_);
  table(name).rows.push_back(keep(row));
}

void TablesArea::fill(const std::string& name, size_t count, const std::function<Value(size_t)>& make) {
  std::vector<Value> rows;
  rows.reserve(count);
  // Runs `make` without the lock, so it may itself call methods of this area.
  for (size_t i = 0; i < count; ++i) rows.push_back(make(i));
  setRows(name, rows);
}

size_t TablesArea::rowCount(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto at = tables_.find(name);
  return at == tables_.end() ? 0 : at->second.rows.size();
}

void TablesArea::setCount(const std::string& name, const Value& answer) {
  std::lock_guard lock(mutex_);
  // A nil answer is still stored as a non-null pointer, so getNumberOf then gives nil and not the
  // row count.
  table(name).count = keep(answer);
}

void TablesArea::clearCount(const std::string& name) {
  std::lock_guard lock(mutex_);
  table(name).count = nullptr;
}

void TablesArea::failCount(const std::string& name, const std::string& text) {
  std::lock_guard lock(mutex_);
  table(name).countError = text;
}

void TablesArea::failItem(const std::string& name, long index, const std::string& text) {
  std::lock_guard lock(mutex_);
  Table& t = table(name);
  if (text.empty())
    t.itemErrors.erase(index);
  else
    t.itemErrors[index] = text;
}

void TablesArea::setItemDelay(const std::string& name, DWORD ms) {
  std::lock_guard lock(mutex_);
  table(name).itemDelayMs = ms;
}

void TablesArea::holdTable(const std::string& name) {
  std::lock_guard lock(mutex_);
  table(name).held = true;
}

void TablesArea::releaseTables() {
  {
    std::lock_guard lock(mutex_);
    for (auto& [name, t] : tables_) t.held = false;
  }
  // Wakes the waiters after the lock is released, so they don't run straight into it.
  holds_.notify_all();
}

bool TablesArea::waitForHeldCalls(const std::string& name, size_t count, DWORD timeoutMs) const {
  std::unique_lock lock(mutex_);
  // Looks the table up afresh on each check, as it may not exist yet. A time-out of 0 just tests
  // the present count.
  return holds_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    auto at = tables_.find(name);
    return at != tables_.end() && at->second.heldCalls >= count;
  });
}

// The wait gives up mutex_, so tables can be changed during a hold, and the caller must read its
// data after this returns to answer with the state at release. heldCalls is not lowered
// afterwards: one call in a first hold and one in a second make 2. The condition variable also
// serves waitForHeldCalls, hence the notify before waiting.
void TablesArea::waitWhileHeld(std::unique_lock<std::mutex>& lock, Table& t) {
  if (!t.held) return;
  ++t.heldCalls;
  holds_.notify_all();
  holds_.wait(lock, [&t] { return !t.held; });  // no Lua runs here: other threads run it meanwhile
}

void TablesArea::setRowMetatable(const std::string& name, const Value& index) {
  std::lock_guard lock(mutex_);
  table(name).metatableIndex = index.kind() == Value::Kind::Nil ? nullptr : keep(index);
}

void TablesArea::setParam(const std::string& classCode, const std::string& secCode, const std::string& param,
                          const Value& value) {
  auto fresh = std::make_unique<Value>(value);
  std::lock_guard lock(mutex_);
  std::unique_ptr<Value>& slot = params_[paramKey(classCode, secCode, param)].value;
  // With no push under way nobody can hold the old pointer, so it is freed at once. Otherwise it
  // is parked: if v1 is being pushed while v2 and v3 are set, v1 and v2 both wait in
  // replacedParams_.
  if (slot) {
    if (paramPushes_ == 0) slot.reset();
    else replacedParams_.push_back(std::move(slot));
  }
  slot = std::move(fresh);
}

size_t TablesArea::heldParamValues() const {
  std::lock_guard lock(mutex_);
  size_t held = replacedParams_.size();
  for (const auto& [key, p] : params_) held += p.value != nullptr;
  return held;
}

// Call it once for each increment made in getParamEx. The count doesn't say which value a call
// uses, so parked values go only when it reaches 0.
void TablesArea::paramPushed() noexcept {
  std::lock_guard lock(mutex_);
  if (--paramPushes_ == 0) replacedParams_.clear();
}

void TablesArea::setParamAnswer(const std::string& classCode, const std::string& secCode, const std::string& param,
                                const Value& answer) {
  std::lock_guard lock(mutex_);
  params_[paramKey(classCode, secCode, param)].answer = keep(answer);
}

void TablesArea::clearParamAnswer(const std::string& classCode, const std::string& secCode,
                                  const std::string& param) {
  std::lock_guard lock(mutex_);
  params_[paramKey(classCode, secCode, param)].answer = nullptr;
}

void TablesArea::failParam(const std::string& classCode, const std::string& secCode, const std::string& param,
                           const std::string& text) {
  std::lock_guard lock(mutex_);
  params_[paramKey(classCode, secCode, param)].error = text;
}

// `change` is +1 or -1. Two overlapping sleeps take delayedNow_ through 1, 2, 1, 0 and leave
// mostDelayed_ at 2.
void TablesArea::delayed(int change) noexcept {
  std::lock_guard lock(mutex_);
  delayedNow_ = size_t(ptrdiff_t(delayedNow_) + change);
  mostDelayed_ = std::max(mostDelayed_, delayedNow_);
}

size_t TablesArea::mostDelayedAtOnce() const {
  std::lock_guard lock(mutex_);
  return mostDelayed_;
}

size_t TablesArea::itemCalls() const {
  std::lock_guard lock(mutex_);
  return itemCalls_;
}

size_t TablesArea::paramCalls() const {
  std::lock_guard lock(mutex_);
  return paramCalls_;
}

// getNumberOf(name): the rows of the table (0 for a table nobody filled), or the answer
// or error a test set.
int TablesArea::getNumberOf(lua_State* L) {
  size_t length = 0;
  const char* name = luaL_checklstring(L, 1, &length);
  TablesArea& area = hostArea<TablesArea>(L);
  Lookup lookup;
  // The lambda's end releases the lock before luaL_error can jump, and its catch keeps C++
  // exceptions out of Lua. An unknown table returns early with the defaults, which push 0.
  [&]() noexcept {
    try {
      std::unique_lock lock(area.mutex_);
      auto at = area.tables_.find(std::string_view(name, length));
      if (at == area.tables_.end()) return;
      Table& t = at->second;
      area.waitWhileHeld(lock, t);
      lookup.count = static_cast<long long>(t.rows.size());
      lookup.value = t.count;
      if (!t.countError.empty()) copyError(lookup, t.countError);
    } catch (...) {
      std::snprintf(lookup.error, sizeof lookup.error, "getNumberOf: simulator failure");
    }
  }();
  if (lookup.error[0]) return luaL_error(L, "%s", lookup.error);
  if (lookup.value)
    lookup.value->push(L);
  else
    lua::pushInteger(L, lookup.count);
  return 1;
}

// getItem(name, index): row `index` (from 0) as a new table, or nil past the end.
int TablesArea::getItem(lua_State* L) {
  size_t length = 0;
  const char* name = luaL_checklstring(L, 1, &length);
  const lua_Integer index = luaL_checkinteger(L, 2);
  TablesArea& area = hostArea<TablesArea>(L);
  Lookup lookup;
  [&]() noexcept {
    try {
      std::unique_lock lock(area.mutex_);
      // Counted before the lookup and the hold, so calls for unknown tables, held calls and calls
      // that end in an error count too.
      ++area.itemCalls_;
      auto at = area.tables_.find(std::string_view(name, length));
      if (at == area.tables_.end()) return;
      Table& t = at->second;
      area.waitWhileHeld(lock, t);
      lookup.delayMs = t.itemDelayMs;
      lookup.index = t.metatableIndex;
      if (!t.itemErrors.empty()) {
        auto error = t.itemErrors.find(static_cast<long>(index));
        if (error != t.itemErrors.end()) copyError(lookup, error->second);
      }
      // The sign is tested before the cast, which would turn -1 into a huge number. With 2 rows,
      // index 2 leaves the value null, and so gives nil.
      if (index >= 0 && static_cast<size_t>(index) < t.rows.size()) lookup.value = t.rows[static_cast<size_t>(index)];
    } catch (...) {
      std::snprintf(lookup.error, sizeof lookup.error, "getItem: simulator failure");
    }
  }();
  // Sleeps without the lock, so several calls can be delayed at once; a set error is raised only
  // after the delay.
  if (lookup.delayMs) {
    area.delayed(+1);
    Sleep(lookup.delayMs);  // other threads run Lua meanwhile
    area.delayed(-1);
  }
  if (lookup.error[0]) return luaL_error(L, "%s", lookup.error);
  if (!lookup.value) {
    lua_pushnil(L);
    return 1;
  }
  lookup.value->push(L);
  // Only table rows get the metatable: on a text, lua_setmetatable would change the metatable
  // shared by all strings.
  if (lookup.index && lua_type(L, -1) == LUA_TTABLE) {
    lua_createtable(L, 0, 1);
    lookup.index->push(L);
    lua_setfield(L, -2, "__index");  /* metatable.__index = index */
    lua_setmetatable(L, -2);         /* the row's metatable */
  }
  return 1;
}

// getParamEx(class, security, parameter): the parameter's table.
int TablesArea::getParamEx(lua_State* L) {
  size_t classLength = 0, secLength = 0, paramLength = 0;
  const char* classCode = luaL_checklstring(L, 1, &classLength);
  const char* secCode = luaL_checklstring(L, 2, &secLength);
  const char* param = luaL_checklstring(L, 3, &paramLength);
  TablesArea& area = hostArea<TablesArea>(L);
  Lookup lookup;
  [&]() noexcept {
    try {
      const std::string key = paramKey({classCode, classLength}, {secCode, secLength}, {param, paramLength});
      std::lock_guard lock(area.mutex_);
      ++area.paramCalls_;
      auto at = area.params_.find(key);
      if (at == area.params_.end()) return;
      const Param& p = at->second;
      if (!p.error.empty()) copyError(lookup, p.error);
      lookup.answer = p.answer;
      lookup.found = p.value != nullptr;
      lookup.value = p.value.get();
      // Raised under the same lock that read the pointer, so setParam can't free the value in
      // between. Nothing after it in the try can throw, so a caught failure leaves no count
      // behind.
      if (lookup.value) ++area.paramPushes_;  // kept until paramPushed()
    } catch (...) {
      std::snprintf(lookup.error, sizeof lookup.error, "getParamEx: simulator failure");
    }
  }();
  // From here on a value that was set may be replaced, but stays until paramPushed()
  // (a Lua error on the way leaves it, and those replaced after it, to the area's end).
  if (lookup.value && (lookup.error[0] || lookup.answer || lookup.value->kind() == Value::Kind::Nil)) {
    // The value won't be pushed, so its count is given back before an error can jump away. An
    // error wins over a canned answer, and that over the value; only a stored nil returns here.
    area.paramPushed();
    lookup.value = nullptr;
    if (lookup.found && !lookup.error[0] && !lookup.answer) {
      lua_pushnil(L);
      return 1;
    }
  }
  if (lookup.error[0]) return luaL_error(L, "%s", lookup.error);
  if (lookup.answer) {
    lookup.answer->push(L);
    return 1;
  }
  lua_createtable(L, 0, 4);
  lua_pushstring(L, lookup.found ? "2" : "0");
  lua_setfield(L, -2, "param_type");  /* t.param_type */
  if (lookup.found)
    lookup.value->push(L);
  else
    lua_pushliteral(L, "0");
  if (lookup.found) area.paramPushed();  // the value is Lua's own now
  // One copy becomes param_value, the other is turned into param_image.
  lua_pushvalue(L, -1);
  lua_setfield(L, -3, "param_value");  /* t.param_value */
  // lua_isstring also accepts numbers, and lua_tostring converts the stack slot in place: for the
  // number 5, param_value stays a number while the image becomes "5". Other kinds, such as a
  // table, get an empty image.
  if (lua_isstring(L, -1)) {
    lua_tostring(L, -1);  /* the image: the value's text */
  } else {
    lua_pop(L, 1);
    lua_pushliteral(L, "");
  }
  // An unset parameter has the value "0" but an empty image, so the "0" left on the stack is
  // swapped out.
  if (!lookup.found) {
    lua_pop(L, 1);
    lua_pushliteral(L, "");
  }
  lua_setfield(L, -2, "param_image");  /* t.param_image */
  lua_pushstring(L, lookup.found ? "1" : "0");
  lua_setfield(L, -2, "result");  /* t.result */
  return 1;
}

}  // namespace tovask::sim
