/*
 * Holds Lua values in C++ and hands them over in two ways: push() rebuilds a value on a Lua stack,
 * and luaSource() writes it as source text. kind_ tells which member counts. A table keeps its
 * items for keys 1..n apart from its named fields; both outputs take the items first, then the
 * fields in insertion order, and recurse into nested tables.
 */
#include "simulator/value.h"

#include "simulator/lua_source.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "simulator/lua_api.h"

namespace tovask::sim {

Value::Value(bool b) : kind_(Kind::Boolean), boolean_(b) {}
// Without an int overload, Value(5) would be ambiguous between bool, long long and double.
Value::Value(int n) : kind_(Kind::Integer), integer_(n) {}
Value::Value(long long n) : kind_(Kind::Integer), integer_(n) {}
Value::Value(double n) : kind_(Kind::Number), number_(n) {}
// A null pointer becomes nil. Without this overload a string literal would turn into a bool, a
// conversion C++ prefers to building a std::string.
Value::Value(const char* s) : kind_(s ? Kind::String : Kind::Nil), string_(s ? s : "") {}
Value::Value(std::string s) : kind_(Kind::String), string_(std::move(s)) {}

Value Value::table(std::initializer_list<std::pair<std::string, Value>> fields) {
  Value v;
  v.kind_ = Kind::Table;
  // Going through set() makes a repeated key keep its first place and its last value: a=1, b=2,
  // a=3 gives a=3, b=2.
  for (const auto& [key, value] : fields) v.set(key, value);
  return v;
}

Value Value::array(std::initializer_list<Value> items) {
  return array(std::vector<Value>(items));
}

Value Value::array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::Table;
  v.items_ = std::move(items);
  return v;
}

// A field set to nil stays in fields_: luaSource() writes it as "key = nil", while in the table
// that push() builds it is absent, as Lua stores no nil fields. Returning *this allows chained
// calls.
Value& Value::set(const std::string& key, Value value) {
  if (kind_ != Kind::Table) {  // a value of another kind becomes an empty table first
    *this = Value();
    kind_ = Kind::Table;
  }
  for (auto& field : fields_) {
    if (field.first == key) {
      field.second = std::move(value);
      return *this;
    }
  }
  fields_.emplace_back(key, std::move(value));
  return *this;
}

Value dateTimeTable(int year, int month, int day, int hour, int minute, int second, int millisecond) {
  return Value::table({{"year", Value(year)},
                       {"month", Value(month)},
                       {"day", Value(day)},
                       {"hour", Value(hour)},
                       {"min", Value(minute)},
                       {"sec", Value(second)},
                       {"ms", Value(millisecond)}});
}

// Runs inside the caller's protected call: Lua may raise a memory error here, so the
// frames below hold nothing with a destructor (references and indices only).
void Value::push(lua_State* L) const {
  // Each kind must leave exactly one value on the stack; the table code's indices -2 and -3 depend
  // on it.
  switch (kind_) {
    case Kind::Nil: lua_pushnil(L); break;
    case Kind::Boolean: lua_pushboolean(L, boolean_); break;
    case Kind::Integer: lua::pushInteger(L, integer_); break;
    case Kind::Number: lua_pushnumber(L, number_); break;
    case Kind::String: lua_pushlstring(L, string_.data(), string_.size()); break;
    case Kind::Table:
      // The sizes are hints that spare Lua from growing the table during the fill.
      lua_createtable(L, static_cast<int>(items_.size()), static_cast<int>(fields_.size()));
      for (size_t i = 0; i < items_.size(); ++i) {
        items_[i].push(L);
        lua_rawseti(L, -2, static_cast<int>(i + 1));  /* t[i + 1] = item */
      }
      for (size_t i = 0; i < fields_.size(); ++i) {
        const std::string& key = fields_[i].first;
        lua_pushlstring(L, key.data(), key.size());
        fields_[i].second.push(L);
        lua_rawset(L, -3);  /* t[key] = value */
      }
      break;
  }
}

namespace {

bool isReserved(const std::string& s) {
  static const char* const words[] = {"and",   "break", "do",       "else", "elseif", "end",
                                      "false", "for",   "function", "if",   "in",     "local",
                                      "nil",   "not",   "or",       "repeat", "return", "then",
                                      "true",  "until", "while"};
  for (const char* w : words)
    if (s == w) return true;
  return false;
}

}  // namespace

bool isLuaName(const std::string& s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  // Plain ASCII ranges keep the result independent of the locale. A Cyrillic key fails here and is
  // written in brackets and quotes.
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return !isReserved(s);
}

// Control bytes are written as three-digit \ddd, so that a digit after one cannot join
// the escape; bytes above 127 (Windows-1251 letters) stay as they are.
std::string luaQuote(const std::string& s) {
  std::string out = "\"";
  // The byte must be unsigned: as a signed char, one above 127 would be negative and fall into the
  // control branch.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      // A newline followed by 5 becomes \0105. Written as \105 it would read back as the letter i.
      std::snprintf(buf, sizeof buf, "\\%03u", static_cast<unsigned>(c));
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

namespace {

// The shortest text that reads back as the same double, and as a float: a whole one
// gets ".0", or Lua 5.3 and 5.4 would read an integer.
std::string numberSource(double n) {
  // Lua has no literals for NaN and the infinities, so they are written as divisions that yield
  // them.
  if (std::isnan(n)) return "(0/0)";
  if (std::isinf(n)) return n > 0 ? "(1/0)" : "(-1/0)";
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.15g", n);
  // 15 digits keep 0.1 short, but are too few for 0.1 + 0.2: "0.3" reads back as another double,
  // so 17 digits give 0.30000000000000004. 17 are enough for any finite double.
  if (std::strtod(buf, nullptr) != n) std::snprintf(buf, sizeof buf, "%.17g", n);
  std::string text = buf;
  // "12" becomes "12.0", while "1e+20" is already a float to Lua because of its exponent.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string Value::luaSource() const {
  switch (kind_) {
    case Kind::Nil: return "nil";
    case Kind::Boolean: return boolean_ ? "true" : "false";
    case Kind::Integer: return std::to_string(integer_);
    case Kind::Number: return numberSource(number_);
    case Kind::String: return luaQuote(string_);
    case Kind::Table: {
      std::string out = "{";
      // Both loops share sep, so a comma also falls between the last item and the first field:
      // items 1, 2 and a = 3 give {1, 2, a = 3}.
      const char* sep = "";
      for (const Value& item : items_) {
        out += sep;
        out += item.luaSource();
        sep = ", ";
      }
      for (const auto& [key, value] : fields_) {
        out += sep;
        // A key that is no Lua name needs brackets: "a b" is written as ["a b"].
        out += isLuaName(key) ? key : "[" + luaQuote(key) + "]";
        out += " = ";
        out += value.luaSource();
        sep = ", ";
      }
      out += "}";
      return out;
    }
  }
  return "nil";
}

}  // namespace tovask::sim
