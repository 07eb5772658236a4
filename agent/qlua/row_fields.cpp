#include "qlua/row_fields.h"

#include <cstring>

#include "qlua/numbers.h"

namespace tovask::qlua {
namespace {

int countOf(const char* const* keys) {
  int n = 0;
  while (keys && keys[n]) ++n;
  return n;
}

// "r.a, r.b, r.c"
std::string fieldList(const char* table, const char* const* keys) {
  std::string list;
  for (int i = 0; keys && keys[i]; ++i) {
    if (i) list += ", ";
    list += table;
    list += '.';
    list += keys[i];
  }
  return list;
}

// The reader's chunk: a function of the row (and its sub-table) that returns the
// fields' values. It runs only on tables without a metatable, where a field read by the
// interpreter gives what a raw read gives.
std::string readerSource(const char* const* keys, const char* sub, const char* const* subKeys) {
  const std::string row = fieldList("r", keys);
  if (!sub) return "return function(r) return " + row + " end";
  return "return function(r, s) if s then return " + row + ", " + fieldList("s", subKeys) + " end return " + row +
         " end";
}

}  // namespace

RowFields::RowFields(const char* name, const char* const* keys, const char* sub, const char* const* subKeys)
    : keys_(keys),
      sub_(sub),
      subKeys_(subKeys),
      count_(countOf(keys)),
      subCount_(sub ? countOf(subKeys) : 0),
      source_(readerSource(keys, sub, subKeys)),
      reader_(name, source_.c_str()) {}

RowFields::Values RowFields::push(lua_State* L, int row, uint32_t generation) {
  // The values, the reader's own (the sub-table, the reader, the copies of its two
  // arguments) and a protected call after them: checked, not counted on LUA_MINSTACK.
  luaL_checkstack(L, count_ + subCount_ + 4 + kProtectedCallSlots, nullptr);
  if (lua_getmetatable(L, row)) {  // metatable
    lua_pop(L, 1);
    return pushRaw(L, row);
  }
  bool sub = false;
  if (sub_) {
    lua_getfield(L, row, sub_);  // row.sub (raw: the row has no metatable)
    sub = lua_type(L, -1) == LUA_TTABLE;
    if (sub && lua_getmetatable(L, -1)) {  // sub, metatable
      lua_pop(L, 2);
      return pushRaw(L, row);
    }
  }
  const int base = lua_gettop(L);  // the sub-table stands at base when there is one
  reader_.push(L, generation);
  lua_pushvalue(L, row);
  if (sub) lua_pushvalue(L, base);  // reader, row, sub
  const int results = count_ + (sub ? subCount_ : 0);
  lua_call(L, sub ? 2 : 1, results);
  return {lua_gettop(L) - results + 1, sub};
}

RowFields::Values RowFields::pushRaw(lua_State* L, int row) {
  for (int i = 0; i < count_; ++i) {
    lua_pushstring(L, keys_[i]);
    lua_rawget(L, row);  // row[key]
  }
  bool sub = false;
  if (sub_) {
    lua_pushstring(L, sub_);
    lua_rawget(L, row);  // row[sub]
    const int table = lua_gettop(L);
    sub = lua_type(L, table) == LUA_TTABLE;
    if (sub) {
      for (int i = 0; i < subCount_; ++i) {
        lua_pushstring(L, subKeys_[i]);
        lua_rawget(L, table);  // sub[key]
      }
      lua_remove(L, table);
    } else {
      lua_pop(L, 1);
    }
  }
  return {lua_gettop(L) - count_ - (sub ? subCount_ : 0) + 1, sub};
}

namespace {

// Pushes row[key] (raw access).
void pushField(lua_State* S, int row, const char* key) {
  lua_pushstring(S, key);
  lua_rawget(S, row);
}

}  // namespace

void storeText(lua_State* S, int index, ipc::ByteSpan dest) {
  if (dest.size < 4) return;
  size_t length = 0;
  const char* text = qlua::toText(S, index, &length);
  uint32_t n = 0;
  if (text) {
    const uint32_t capacity = dest.size - 4;
    n = length < capacity ? uint32_t(length) : capacity;
    if (const void* zero = std::memchr(text, 0, n)) n = uint32_t(static_cast<const char*>(zero) - text);
    std::memcpy(dest.sub(4, n).data, text, dest.sub(4, n).size);
  }
  dest.store<int32_t>(0, int32_t(n));
}

bool readDateTime(lua_State* S, int row, ipc::ByteSpan dest) {
  static const char* const keys[] = {"year", "month", "day", "hour", "min", "sec", "ms"};
  pushField(S, row, "datetime");
  const bool table = lua_type(S, -1) == LUA_TTABLE;
  if (table) {
    for (uint32_t i = 0; i < 7; ++i) {
      lua_pushstring(S, keys[i]);
      lua_rawget(S, -2);
      dest.store<int32_t>(4 * i, qlua::toInteger32(S, -1));
      lua_pop(S, 1);
    }
  }
  lua_pop(S, 1);
  return table;
}

void readShortText(lua_State* S, int row, const char* key, ipc::ByteSpan dest) {
  pushField(S, row, key);
  storeShortText(S, -1, dest);
  lua_pop(S, 1);
}

int64_t readInt64(lua_State* S, int row, const char* key) {
  pushField(S, row, key);
  int64_t value = qlua::toInt64(S, -1);
  lua_pop(S, 1);
  return value;
}

double readNumber(lua_State* S, int row, const char* key) {
  pushField(S, row, key);
  double value = lua_tonumber(S, -1);
  lua_pop(S, 1);
  return value;
}

int32_t readInteger(lua_State* S, int row, const char* key) {
  pushField(S, row, key);
  int32_t value = qlua::toInteger32(S, -1);
  lua_pop(S, 1);
  return value;
}

}  // namespace tovask::qlua
