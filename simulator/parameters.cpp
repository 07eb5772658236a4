/*
 * Answers a script's questions about parameters, the trade date and data sources from state that
 * tests set beforehand. Host functions that need the area's state copy it out under its mutex and
 * build the Lua result only after the lock is released. The setters and readers of ParametersArea
 * take the same mutex to choose answers or to return the recorded calls. A data source is a Lua
 * table whose closures carry the area and, where needed, an id that leads back to the record kept
 * in the area.
 */
#include "simulator/parameters.h"

#include <cstdio>
#include <cstring>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

// The host functions below follow the simulator's rule for Lua errors: arguments are
// checked first (which may raise), the area's state is read by a noexcept call into
// plain values on the stack, and only then is Lua called again, with no object with a
// destructor alive.

namespace tovask::sim {

namespace {

constexpr size_t kTextCapacity = 256;

// A text copied out of the area, at most kTextCapacity - 1 bytes.
struct PlainText {
  char bytes[kTextCapacity] = {};
  size_t size = 0;
  // Cuts rather than fails: a text of 300 bytes is stored as its first 255. The size is kept
  // beside the bytes so that a text with zero bytes inside is still pushed whole.
  void assign(const std::string& text) noexcept {
    size = text.size() < kTextCapacity - 1 ? text.size() : kTextCapacity - 1;
    std::memcpy(bytes, text.data(), size);
  }
};

// The defaults are the answer for a parameter that was never set: a table with result "0" and an
// empty value.
struct ParamAnswer {
  ParametersArea::Answer answer = ParametersArea::Answer::Table;
  bool known = false;
  PlainText value;
};

// The id is meaningful only when both flags are false. When raises is set, the error text is not
// used.
struct CreateAnswer {
  bool fails = false;
  bool raises = false;
  int id = 0;
  PlainText error;
};

// Seventeen significant digits let a double be read back exactly, at the price of long texts: 250
// gives "250", but 0.1 gives "0.10000000000000001".
std::string numberText(double value) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.17g", value);
  return buffer;
}

// The order must match the functions array in createDataSource, which pairs the two by index.
const char* const kMethods[] = {"SetEmptyCallback", "Close"};

}  // namespace

// The host functions, with access to the area's state.
struct ParametersHost {
  // Being noexcept, it must swallow a failed allocation. In that case out keeps its defaults, and
  // the script sees a parameter that was never set.
  static void lookUp(ParametersArea& area, const char* classCode, const char* secCode, const char* name,
                     ParamAnswer& out) noexcept {
    try {
      std::lock_guard lock(area.mutex_);
      ++area.paramCalls_;
      area.asked_.push_back(name);
      auto at = area.params_.find(ParametersArea::key(classCode, secCode, name));
      if (at == area.params_.end()) return;
      out.answer = at->second.answer;
      // An entry can exist without a value, because answerParam creates one too. The flag, not the
      // presence of the entry, therefore decides between result "1" and "0".
      out.known = at->second.set;
      out.value.assign(at->second.text);
    } catch (...) {
    }
  }

  // getParamEx(class, security, name)
  static int getParamEx(lua_State* L) {
    const char* classCode = luaL_checkstring(L, 1);
    const char* secCode = luaL_checkstring(L, 2);
    const char* name = luaL_checkstring(L, 3);
    ParamAnswer a;
    lookUp(hostArea<ParametersArea>(L), classCode, secCode, name, a);
    switch (a.answer) {
      case ParametersArea::Answer::Nil:
        lua_pushnil(L);
        return 1;
      case ParametersArea::Answer::NotTable:
        lua_pushliteral(L, "not a table");
        return 1;
      case ParametersArea::Answer::Error:
        // luaL_error does not return here. The lock was released when lookUp ended, and the three
        // names are still on the Lua stack, so their pointers remain valid.
        return luaL_error(L, "getParamEx: no parameter %s of %s %s", name, classCode, secCode);
      case ParametersArea::Answer::Table:
        break;
    }
    lua_createtable(L, 0, 4);
    // The type and result fields are pushed as texts, not as Lua numbers.
    lua_pushstring(L, a.known ? "1" : "0");
    lua_setfield(L, -2, "param_type");
    lua_pushlstring(L, a.value.bytes, a.value.size);
    lua_setfield(L, -2, "param_value");
    lua_pushlstring(L, a.value.bytes, a.value.size);
    lua_setfield(L, -2, "param_image");
    lua_pushstring(L, a.known ? "1" : "0");
    lua_setfield(L, -2, "result");
    return 1;
  }

  // The array is taken by reference so that sizeof date covers all three ints; as a plain
  // parameter it would be a pointer, and only part would be copied.
  static void tradeDate(ParametersArea& area, int (&date)[3], ParametersArea::Answer& answer) noexcept {
    std::lock_guard lock(area.mutex_);
    ++area.dateCalls_;
    std::memcpy(date, area.date_, sizeof date);
    answer = area.dateAnswer_;
  }

  // getTradeDate()
  static int getTradeDate(lua_State* L) {
    int date[3];
    ParametersArea::Answer answer;
    tradeDate(hostArea<ParametersArea>(L), date, answer);
    switch (answer) {
      case ParametersArea::Answer::Nil:
        lua_pushnil(L);
        return 1;
      case ParametersArea::Answer::NotTable:
        lua_pushliteral(L, "30.12.2026");
        return 1;
      case ParametersArea::Answer::Error:
        return luaL_error(L, "getTradeDate: no trade date");
      case ParametersArea::Answer::Table:
        break;
    }
    char text[40];
    // The array holds year, month, day, so the indexes run backwards to print the day first: day 5
    // of month 3 begins the text with "05.03.".
    std::snprintf(text, sizeof text, "%02d.%02d.%04d", date[2], date[1], date[0]);
    lua_createtable(L, 0, 4);
    lua_pushstring(L, text);
    lua_setfield(L, -2, "date");
    lua_pushinteger(L, date[0]);
    lua_setfield(L, -2, "year");
    lua_pushinteger(L, date[1]);
    lua_setfield(L, -2, "month");
    lua_pushinteger(L, date[2]);
    lua_setfield(L, -2, "day");
    return 1;
  }

  static void create(ParametersArea& area, const char* classCode, const char* secCode, double interval,
                     const char* param, CreateAnswer& out) noexcept {
    try {
      std::lock_guard lock(area.mutex_);
      ++area.createCalls_;
      // A call without a parameter looks up the key with an empty name, which is how failCreate
      // with an empty param reaches it.
      auto failure = area.createFailures_.find(ParametersArea::key(classCode, secCode, param ? param : ""));
      if (failure != area.createFailures_.end()) {
        out.fails = true;
        // An empty stored text selects the Lua error; any other text becomes the second result
        // after nil.
        out.raises = failure->second.empty();
        out.error.assign(failure->second);
        return;
      }
      ParametersArea::DataSource source;
      // Ids start at 1 and follow the position in sources_: the third source gets id 3 and sits at
      // index 2. Closing only marks a record, because erasing one would make later ids point at
      // the wrong source.
      source.id = int(area.sources_.size()) + 1;
      source.classCode = classCode;
      source.secCode = secCode;
      source.hasParam = param != nullptr;
      source.param = param ? param : "";
      source.interval = interval;
      area.sources_.push_back(source);
      out.id = source.id;
    } catch (...) {
      // No exception may cross the noexcept boundary, so a failed allocation is turned into the
      // Lua error that createDataSource raises.
      out.fails = true;
      out.raises = true;
    }
  }

  // CreateDataSource(class, security, interval[, parameter])
  static int createDataSource(lua_State* L) {
    const char* classCode = luaL_checkstring(L, 1);
    const char* secCode = luaL_checkstring(L, 2);
    const double interval = luaL_checknumber(L, 3);
    // An absent or nil fourth argument means no parameter; anything else must be a string or a
    // number, or luaL_checkstring raises.
    const char* param = lua_isnoneornil(L, 4) ? nullptr : luaL_checkstring(L, 4);
    ParametersArea& area = hostArea<ParametersArea>(L);
    CreateAnswer a;
    create(area, classCode, secCode, interval, param, a);
    // Tested before fails, since the exception path sets both flags and leaves the error text
    // empty.
    if (a.raises) return luaL_error(L, "CreateDataSource: %s %s refused", classCode, secCode);
    if (a.fails) {
      lua_pushnil(L);
      lua_pushlstring(L, a.error.bytes, a.error.size);
      return 2;
    }
    lua_createtable(L, 0, 3);
    static const lua_CFunction functions[] = {setEmptyCallback, close};
    for (size_t i = 0; i < 2; ++i) {
      // The cast to HostArea comes before the address is taken because a light userdata is a bare
      // void pointer: whoever reads it back must assume the same type that was stored.
      lua_pushlightuserdata(L, &static_cast<HostArea&>(area));  // upvalue 1: the area, as for host functions
      lua_pushinteger(L, a.id);                                 // upvalue 2: the data source
      lua_pushcclosure(L, functions[i], 2);
      lua_setfield(L, -2, kMethods[i]);
    }
    // Size needs no id, so its closure carries the area alone.
    lua_pushlightuserdata(L, &static_cast<HostArea&>(area));
    lua_pushcclosure(L, size, 1);
    lua_setfield(L, -2, "Size");
    // Success also returns two values, the object and then nil in the place of the error text.
    lua_pushnil(L);
    return 2;
  }

  // A method's answer for the data source of upvalue 2; `done` records what it did.
  static ParametersArea::Answer method(lua_State* L, const char* name, void (*done)(ParametersArea::DataSource&,
                                                                                   ParametersArea::Answer)) noexcept {
    ParametersArea& area = hostArea<ParametersArea>(L);
    const auto id = static_cast<int>(lua_tointeger(L, lua_upvalueindex(2)));
    try {
      std::lock_guard lock(area.mutex_);
      // A method without a chosen answer behaves as Table, which answer() turns into true.
      auto answer = area.methodAnswers_.find(name);
      const ParametersArea::Answer a = answer == area.methodAnswers_.end() ? ParametersArea::Answer::Table
                                                                            : answer->second;
      // The id is checked before it becomes an index. The done function runs with the mutex held,
      // so it must neither lock it again nor call Lua.
      if (id >= 1 && size_t(id) <= area.sources_.size()) done(area.sources_[size_t(id) - 1], a);
      return a;
    } catch (...) {
      return ParametersArea::Answer::Error;
    }
  }

  // Here Nil stands for false, not for a Lua nil, and Table for true.
  static int answer(lua_State* L, const char* name, ParametersArea::Answer a) {
    switch (a) {
      case ParametersArea::Answer::Table:
        lua_pushboolean(L, 1);
        return 1;
      case ParametersArea::Answer::Nil:
        lua_pushboolean(L, 0);
        return 1;
      case ParametersArea::Answer::NotTable:
        lua_pushliteral(L, "done");
        return 1;
      case ParametersArea::Answer::Error:
        break;
    }
    return luaL_error(L, "%s: the data source refuses", name);
  }

  static int setEmptyCallback(lua_State* L) {
    // The lambda captures nothing, which is what lets it convert to the plain function pointer
    // that method() takes.
    const auto a = method(L, "SetEmptyCallback", [](ParametersArea::DataSource& s, ParametersArea::Answer r) {
      if (r == ParametersArea::Answer::Table) s.emptyCallback = true;
    });
    return answer(L, "SetEmptyCallback", a);
  }

  static int close(lua_State* L) {
    const auto a = method(L, "Close", [](ParametersArea::DataSource& s, ParametersArea::Answer r) {
      // Each attempt is counted, even a refused one, but only a Table answer marks the source
      // closed and removes it from openDataSources().
      ++s.closeCalls;
      if (r == ParametersArea::Answer::Table) s.closed = true;
    });
    return answer(L, "Close", a);
  }

  static int size(lua_State* L) {
    lua_pushinteger(L, 0);
    return 1;
  }
};

const HostFunction* ParametersArea::hostFunctions() const {
  // Static, because the caller receives a pointer into the array; the null pair marks its end.
  static const HostFunction functions[] = {
      {"getParamEx", ParametersHost::getParamEx},
      {"getTradeDate", ParametersHost::getTradeDate},
      {"CreateDataSource", ParametersHost::createDataSource},
      {nullptr, nullptr},
  };
  return functions;
}

// The separator keeps the parts apart: without it, "AB" with "C" and "A" with "BC" would give the
// same key.
std::string ParametersArea::key(const std::string& classCode, const std::string& secCode, const std::string& name) {
  std::string k = classCode;
  k += '\x1f';
  k += secCode;
  k += '\x1f';
  k += name;
  return k;
}

void ParametersArea::setParam(const std::string& classCode, const std::string& secCode, const std::string& name,
                              double value) {
  setParamText(classCode, secCode, name, numberText(value));
}

void ParametersArea::setParamText(const std::string& classCode, const std::string& secCode, const std::string& name,
                                  const std::string& text) {
  std::lock_guard lock(mutex_);
  // Only the text and the flag change, so an answer chosen earlier by answerParam, such as Nil,
  // stays in force.
  Param& p = params_[key(classCode, secCode, name)];
  p.text = text;
  p.set = true;
}

void ParametersArea::setParams(const std::string& classCode, const std::string& secCode,
                               std::initializer_list<std::pair<const char*, double>> values) {
  // The lock is taken anew for each value, so a call on another thread may see some values changed
  // and others not yet.
  for (const auto& [name, value] : values) setParam(classCode, secCode, name, value);
}

void ParametersArea::answerParam(const std::string& classCode, const std::string& secCode, const std::string& name,
                                 Answer answer) {
  std::lock_guard lock(mutex_);
  // Creates the entry if there is none, leaving it without a value; Table then still gives result
  // "0".
  params_[key(classCode, secCode, name)].answer = answer;
}

std::vector<CallResult> ParametersArea::change(const std::string& classCode, const std::string& secCode,
                                               std::initializer_list<std::pair<const char*, double>> values) {
  // The values are set, and the mutex released, before the delivery: an OnParam handler may call
  // getParamEx, which takes the same non-recursive mutex.
  setParams(classCode, secCode, values);
  return terminal().deliver("OnParam", {Value(classCode), Value(secCode)});
}

int ParametersArea::paramCalls() const {
  std::lock_guard lock(mutex_);
  return paramCalls_;
}

std::vector<std::string> ParametersArea::paramNamesAsked() const {
  std::lock_guard lock(mutex_);
  return asked_;
}

void ParametersArea::clearParamCalls() {
  std::lock_guard lock(mutex_);
  paramCalls_ = 0;
  asked_.clear();
}

void ParametersArea::setTradeDate(int year, int month, int day) {
  std::lock_guard lock(mutex_);
  date_[0] = year;
  date_[1] = month;
  date_[2] = day;
}

void ParametersArea::answerTradeDate(Answer answer) {
  std::lock_guard lock(mutex_);
  dateAnswer_ = answer;
}

int ParametersArea::tradeDateCalls() const {
  std::lock_guard lock(mutex_);
  return dateCalls_;
}

std::vector<ParametersArea::DataSource> ParametersArea::dataSources() const {
  std::lock_guard lock(mutex_);
  return sources_;
}

std::vector<ParametersArea::DataSource> ParametersArea::openDataSources() const {
  std::lock_guard lock(mutex_);
  std::vector<DataSource> open;
  for (const DataSource& s : sources_)
    if (!s.closed) open.push_back(s);
  return open;
}

int ParametersArea::createCalls() const {
  std::lock_guard lock(mutex_);
  // Counts refused calls too, so it can exceed the number of data sources.
  return createCalls_;
}

void ParametersArea::failCreate(const std::string& classCode, const std::string& secCode, const std::string& param,
                                const std::string& errorText) {
  std::lock_guard lock(mutex_);
  createFailures_[key(classCode, secCode, param)] = errorText;
}

void ParametersArea::clearCreateFailures() {
  std::lock_guard lock(mutex_);
  createFailures_.clear();
}

void ParametersArea::answerMethod(const std::string& method, Answer answer) {
  std::lock_guard lock(mutex_);
  // The name must be spelled as the method passes it, "SetEmptyCallback" or "Close"; another name
  // is stored without effect.
  methodAnswers_[method] = answer;
}

}  // namespace tovask::sim
