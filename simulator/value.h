// Lua values that the simulator passes to scripts: rows of terminal tables, callback
// arguments, settings.
//
// Numbers are integers or floats, as the terminal's Lua 5.3 and 5.4 keep them apart: a
// Value made from an int or a long long is an integer (a quantity, a trade number),
// one made from a double a float (a price, or a quantity given as 2.7). Lua 5.1 has
// numbers only: there both are the same double.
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
  enum class Kind { Nil, Boolean, Integer, Number, String, Table };  // Number: a float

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
  bool isNumber() const { return kind_ == Kind::Integer || kind_ == Kind::Number; }
  // The number of an Integer or Number value (0 for other kinds).
  long long integer() const { return kind_ == Kind::Integer ? integer_ : static_cast<long long>(number_); }
  double number() const { return kind_ == Kind::Integer ? static_cast<double>(integer_) : number_; }
  // Pushes the value onto L's stack (tables are built anew each time).
  void push(lua_State* L) const;
  // The value as Lua source text, e.g. for a launcher script: 12, 2.5, 12.0, "text",
  // {...}. It reads back as the same value: strings byte for byte, numbers to the last
  // bit, floats as floats (a whole one with ".0").
  std::string luaSource() const;

 private:
  Kind kind_ = Kind::Nil;
  bool boolean_ = false;
  long long integer_ = 0;
  double number_ = 0;
  std::string string_;
  std::vector<std::pair<std::string, Value>> fields_;  // string keys
  std::vector<Value> items_;                           // keys 1..n
};

// The terminal's table of a date and time, as a row's datetime holds it: year, month,
// day, hour, min, sec and ms, integers all.
Value dateTimeTable(int year, int month, int day, int hour, int minute, int second, int millisecond);

}  // namespace tovask::sim
