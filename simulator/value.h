// Lua values that the simulator passes to scripts: rows of terminal tables, callback
// arguments, settings.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct lua_State;

namespace tovask::sim {

class Value {
 public:
  enum class Kind { Nil, Boolean, Number, String, Table };

  Value() = default;  // nil
  Value(bool b);
  Value(int n);
  Value(long long n);
  Value(double n);
  Value(const char* s);
  Value(std::string s);

  // A table with string keys, fields in the given order.
  static Value table(std::initializer_list<std::pair<std::string, Value>> fields);
  // A table with the keys 1..n.
  static Value array(std::initializer_list<Value> items);
  static Value array(std::vector<Value> items);

  // Adds or replaces a field of a table value (keeps the order of first insertion). A
  // value of another kind becomes an empty table first.
  Value& set(const std::string& key, Value value);

  Kind kind() const { return kind_; }
  // Pushes the value onto L's stack (tables are built anew each time).
  void push(lua_State* L) const;
  // The value as Lua source text, e.g. for a launcher script: 12, "text", {...}. It reads
  // back as the same value: strings byte for byte, numbers to the last bit.
  std::string luaSource() const;

 private:
  Kind kind_ = Kind::Nil;
  bool boolean_ = false;
  double number_ = 0;
  std::string string_;
  std::vector<std::pair<std::string, Value>> fields_;  // string keys
  std::vector<Value> items_;                           // keys 1..n
};

}  // namespace tovask::sim
