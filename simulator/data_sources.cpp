/*
 * Plays the terminal's trade date and data source functions for Lua scripts, answering as a test
 * has chosen and recording what the scripts did. A test sets answers through the DataSourcesArea
 * methods; a script's call enters DataSourcesHost, which copies the answer out under the area's
 * mutex and then builds the Lua result. The objects given to scripts are tables of closures that
 * carry the area's address and, for the methods that change something, the data source's id. That
 * id leads back to the record which the test reads later.
 */
#include "simulator/data_sources.h"

#include <cstdio>
#include <cstring>

#include "simulator/lua_api.h"
#include "simulator/market.h"
#include "simulator/texts.h"

// The host functions below follow the simulator's rule for Lua errors: arguments are
// checked first (which may raise), the area's state is read by a noexcept call into
// plain values on the stack, and only then is Lua called again, with no object with a
// destructor alive.

namespace tovask::sim {

namespace {

constexpr size_t kTextCapacity = 256;

// A text copied out of the area, at most kTextCapacity - 1 bytes.
struct PlainText {
  // A fixed array instead of a std::string, because a Lua error may jump over this frame without
  // running destructors. The zero fill also leaves a terminator after a first assign().
  char bytes[kTextCapacity] = {};
  size_t size = 0;
  void assign(const std::string& text) noexcept {
    size = text.size() < kTextCapacity - 1 ? text.size() : kTextCapacity - 1;
    std::memcpy(bytes, text.data(), size);
  }
};

// raises is set only together with fails, so the caller has to test raises first. The id stays 0
// unless a data source was made.
struct CreateAnswer {
  bool fails = false;
  bool raises = false;
  int id = 0;
  PlainText error;
};

// The order must match the functions array in createDataSource(), which pairs names and functions
// by index.
const char* const kMethods[] = {"SetEmptyCallback", "Close"};

}  // namespace

// The host functions, with access to the area's state.
struct DataSourcesHost {
  // date is a reference to the whole array, so sizeof gives all three ints; as a pointer parameter
  // it would give the size of a pointer. The call is counted whatever the answer, nil and errors
  // included.
  static void tradeDate(DataSourcesArea& area, int (&date)[3], DataSourcesArea::Answer& answer) noexcept {
    std::lock_guard lock(area.mutex_);
    ++area.dateCalls_;
    std::memcpy(date, area.date_, sizeof date);
    answer = area.dateAnswer_;
  }

  // getTradeDate()
  static int getTradeDate(lua_State* L) {
    int date[3];
    DataSourcesArea::Answer answer;
    tradeDate(hostArea<DataSourcesArea>(L), date, answer);
    switch (answer) {
      case DataSourcesArea::Answer::Nil:
        lua_pushnil(L);
        return 1;
      case DataSourcesArea::Answer::NotTable:
        // This text is fixed and does not follow setTradeDate(); what matters is that it is not a
        // table.
        lua_pushliteral(L, "30.12.2026");
        return 1;
      case DataSourcesArea::Answer::Error:
        return luaL_error(L, "getTradeDate: no trade date");
      case DataSourcesArea::Answer::Table:
        break;
    }
    // Three ints of at most 11 characters, two dots and the terminator need 36 bytes, so any date
    // a test sets fits.
    char text[40];
    std::snprintf(text, sizeof text, "%02d.%02d.%04d", date[2], date[1], date[0]);
    lua_createtable(L, 0, 4);
    lua_pushstring(L, text);
    // lua_setfield pops the value, which leaves the table on top again; hence -2 is the table for
    // each of the four fields.
    lua_setfield(L, -2, "date");
    lua_pushinteger(L, date[0]);
    lua_setfield(L, -2, "year");
    lua_pushinteger(L, date[1]);
    lua_setfield(L, -2, "month");
    lua_pushinteger(L, date[2]);
    lua_setfield(L, -2, "day");
    return 1;
  }

  // The catch-all turns an exception, such as a failed allocation, into a Lua error raised by the
  // caller, so no C++ exception passes through Lua. A failure chosen by a test is looked up before
  // the market is asked and therefore wins over it.
  static void create(DataSourcesArea& area, const char* classCode, const char* secCode, double interval,
                     const char* param, CreateAnswer& out) noexcept {
    try {
      std::lock_guard lock(area.mutex_);
      ++area.createCalls_;
      // A missing parameter and an empty one give the same key, so failCreate() with an empty
      // parameter covers both calls.
      auto failure = area.createFailures_.find(DataSourcesArea::key(classCode, secCode, param ? param : ""));
      if (failure != area.createFailures_.end()) {
        out.fails = true;
        out.raises = failure->second.empty();
        out.error.assign(failure->second);
        return;
      }
      if (area.market_ && !area.market_->knows(classCode, secCode)) {
        char text[kTextCapacity];
        // The security comes before the class here, the reverse of the script's arguments; the
        // format text must keep that order.
        std::snprintf(text, sizeof text, texts::kUnknownSecurity, secCode, classCode);
        out.fails = true;
        out.error.assign(text);
        return;
      }
      DataSourcesArea::DataSource source;
      // Ids start at 1 and records are never removed, closed ones included, so the record of an id
      // is always at index id - 1. Erasing an entry would make the methods of later objects act on
      // the wrong one.
      source.id = int(area.sources_.size()) + 1;
      source.classCode = classCode;
      source.secCode = secCode;
      source.hasParam = param != nullptr;
      source.param = param ? param : "";
      source.interval = interval;
      area.sources_.push_back(source);
      out.id = source.id;
    } catch (...) {
      out.fails = true;
      out.raises = true;
    }
  }

  // CreateDataSource(class, security, interval[, parameter])
  static int createDataSource(lua_State* L) {
    const char* classCode = luaL_checkstring(L, 1);
    const char* secCode = luaL_checkstring(L, 2);
    const double interval = luaL_checknumber(L, 3);
    // nil counts as no parameter, while an empty string counts as one given; the record keeps them
    // apart in hasParam.
    const char* param = lua_isnoneornil(L, 4) ? nullptr : luaL_checkstring(L, 4);
    DataSourcesArea& area = hostArea<DataSourcesArea>(L);
    CreateAnswer a;
    create(area, classCode, secCode, interval, param, a);
    if (a.raises) return luaL_error(L, "CreateDataSource: %s %s refused", classCode, secCode);
    if (a.fails) {
      lua_pushnil(L);
      lua_pushlstring(L, a.error.bytes, a.error.size);
      return 2;
    }
    lua_createtable(L, 0, 3);
    static const lua_CFunction functions[] = {setEmptyCallback, close};
    for (size_t i = 0; i < 2; ++i) {
      // Light userdata is a bare address that keeps nothing alive, so the area must outlive every
      // script holding such an object.
      lua_pushlightuserdata(L, &static_cast<HostArea&>(area));  // upvalue 1: the area, as for host functions
      lua_pushinteger(L, a.id);                                 // upvalue 2: the data source
      lua_pushcclosure(L, functions[i], 2);
      lua_setfield(L, -2, kMethods[i]);
    }
    // Size gives 0 for every data source, so its closure carries no id.
    lua_pushlightuserdata(L, &static_cast<HostArea&>(area));
    lua_pushcclosure(L, size, 1);
    lua_setfield(L, -2, "Size");
    // The second result is an explicit nil, in the place where a refusal has its text.
    lua_pushnil(L);
    return 2;
  }

  // A method's answer for the data source of upvalue 2; `done` records what it did.
  static DataSourcesArea::Answer method(lua_State* L, const char* name, void (*done)(DataSourcesArea::DataSource&,
                                                                                   DataSourcesArea::Answer)) noexcept {
    // The data source comes from the closure and not from the object passed as self. done runs
    // with the mutex held, so it must neither call Lua nor lock the area again.
    DataSourcesArea& area = hostArea<DataSourcesArea>(L);
    const auto id = static_cast<int>(lua_tointeger(L, lua_upvalueindex(2)));
    try {
      std::lock_guard lock(area.mutex_);
      auto answer = area.methodAnswers_.find(name);
      // A method for which no test chose an answer succeeds.
      const DataSourcesArea::Answer a = answer == area.methodAnswers_.end() ? DataSourcesArea::Answer::Table
                                                                            : answer->second;
      if (id >= 1 && size_t(id) <= area.sources_.size()) done(area.sources_[size_t(id) - 1], a);
      return a;
    } catch (...) {
      return DataSourcesArea::Answer::Error;
    }
  }

  static int answer(lua_State* L, const char* name, DataSourcesArea::Answer a) {
    switch (a) {
      case DataSourcesArea::Answer::Table:
        lua_pushboolean(L, 1);
        return 1;
      case DataSourcesArea::Answer::Nil:
        lua_pushboolean(L, 0);
        return 1;
      case DataSourcesArea::Answer::NotTable:
        lua_pushliteral(L, "done");
        return 1;
      case DataSourcesArea::Answer::Error:
        break;
    }
    // luaL_error does not return; by now method() has ended and released the mutex, which would
    // otherwise stay locked.
    return luaL_error(L, "%s: the data source refuses", name);
  }

  static int setEmptyCallback(lua_State* L) {
    const auto a = method(L, "SetEmptyCallback", [](DataSourcesArea::DataSource& s, DataSourcesArea::Answer r) {
      // The lambda captures nothing, as it must to convert to the plain function pointer that
      // method() takes.
      if (r == DataSourcesArea::Answer::Table) s.emptyCallback = true;
    });
    return answer(L, "SetEmptyCallback", a);
  }

  static int close(lua_State* L) {
    const auto a = method(L, "Close", [](DataSourcesArea::DataSource& s, DataSourcesArea::Answer r) {
      // Every call is counted, refused ones too, but only a true answer closes. A later refusal
      // does not reopen the data source.
      ++s.closeCalls;
      if (r == DataSourcesArea::Answer::Table) s.closed = true;
    });
    return answer(L, "Close", a);
  }

  static int size(lua_State* L) {
    lua_pushinteger(L, 0);
    return 1;
  }
};

const HostFunction* DataSourcesArea::hostFunctions() const {
  static const HostFunction functions[] = {
      {"getTradeDate", DataSourcesHost::getTradeDate},
      {"CreateDataSource", DataSourcesHost::createDataSource},
      {nullptr, nullptr},
  };
  return functions;
}

// The separator keeps the parts distinct: without it "AB" with "C" and "A" with "BC" would share
// one key.
std::string DataSourcesArea::key(const std::string& classCode, const std::string& secCode, const std::string& name) {
  std::string k = classCode;
  k += '\x1f';
  k += secCode;
  k += '\x1f';
  k += name;
  return k;
}

// The three parts change under one lock, so a script never sees a mix of two dates. They are
// stored without a range check.
void DataSourcesArea::setTradeDate(int year, int month, int day) {
  std::lock_guard lock(mutex_);
  date_[0] = year;
  date_[1] = month;
  date_[2] = day;
}

void DataSourcesArea::answerTradeDate(Answer answer) {
  std::lock_guard lock(mutex_);
  dateAnswer_ = answer;
}

int DataSourcesArea::tradeDateCalls() const {
  std::lock_guard lock(mutex_);
  return dateCalls_;
}

// Returns a copy, so a test can examine it while scripts go on changing the records.
std::vector<DataSourcesArea::DataSource> DataSourcesArea::dataSources() const {
  std::lock_guard lock(mutex_);
  return sources_;
}

// The order is kept but closed records drop out, so a position here no longer tells the id.
std::vector<DataSourcesArea::DataSource> DataSourcesArea::openDataSources() const {
  std::lock_guard lock(mutex_);
  std::vector<DataSource> open;
  for (const DataSource& s : sources_)
    if (!s.closed) open.push_back(s);
  return open;
}

int DataSourcesArea::createCalls() const {
  std::lock_guard lock(mutex_);
  return createCalls_;
}

void DataSourcesArea::failCreate(const std::string& classCode, const std::string& secCode, const std::string& param,
                                const std::string& errorText) {
  std::lock_guard lock(mutex_);
  createFailures_[key(classCode, secCode, param)] = errorText;
}

// Only failures chosen with failCreate() go; a market set by refuseUnknown() keeps refusing.
void DataSourcesArea::clearCreateFailures() {
  std::lock_guard lock(mutex_);
  createFailures_.clear();
}

// The answer holds for data sources already made as well as later ones, until it is replaced. The
// name must be spelled as the host functions pass it to method(), or it is never found.
void DataSourcesArea::answerMethod(const std::string& method, Answer answer) {
  std::lock_guard lock(mutex_);
  methodAnswers_[method] = answer;
}

}  // namespace tovask::sim
