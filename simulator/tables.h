// The terminal's tables as QLua reaches them: getNumberOf(name) and getItem(name,
// index) over the tables that tests and the demo fill ("securities", "trade_accounts",
// "client_codes", "all_trades", or any other name), and getParamEx over the security
// parameters they set.
//
// Rows are Values: a table for most tables, a text for "client_codes"; any kind can be
// stored, so that rows with missing or mistyped fields are easy to make. getItem builds
// a fresh Lua table for each call, as the terminal does, and gives nil past the end.
//
// Threads: the host functions run on whichever thread calls them (the agent's workers
// among them) while a test changes the tables: every method and host function takes
// the area's lock, and never holds it while Lua runs. Rows once stored stay in memory
// until the area goes, so that a row being pushed is never freed under a reader. A
// parameter's value is set again and again for as long as the feeds run: the value it
// replaces is freed once no getParamEx call is pushing a value.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "simulator/terminal.h"

namespace tovask::sim {

class TablesArea : public HostArea {
 public:
  explicit TablesArea(Terminal& terminal) : HostArea(terminal) {}
  const HostFunction* hostFunctions() const override;

  // Replaces the rows of a table, or appends one (any thread).
  void setRows(const std::string& table, const std::vector<Value>& rows);
  void addRow(const std::string& table, const Value& row);
  // `count` rows made by `make(index)`.
  void fill(const std::string& table, size_t count, const std::function<Value(size_t)>& make);
  size_t rowCount(const std::string& table) const;

  // What getNumberOf answers for `table` instead of its row count: a value of another
  // kind (a text, nil) or a number other than the rows held. A nil Value given to
  // clearCount goes back to the row count.
  void setCount(const std::string& table, const Value& answer);
  void clearCount(const std::string& table);
  // getNumberOf(table) raises a Lua error with `text` (empty: no longer).
  void failCount(const std::string& table, const std::string& text);
  // getItem(table, index) raises a Lua error with `text` (empty: no longer).
  void failItem(const std::string& table, long index, const std::string& text);
  // Every getItem call of `table` first sleeps this long: a slow terminal.
  void setItemDelay(const std::string& table, DWORD ms);
  // From now on every getNumberOf and getItem call of `table` waits, before it answers,
  // until releaseTables(): a terminal that hangs in a list's walk, for as long as a test
  // needs. Any thread.
  void holdTable(const std::string& table);
  // Ends every hold, and with it the waits of the calls held now.
  void releaseTables();
  // Waits until `count` calls of `table` have come to its hold (those waiting now and
  // those already let go). True when they came within `timeoutMs`.
  bool waitForHeldCalls(const std::string& table, size_t count, DWORD timeoutMs) const;
  // Each row of `table` that getItem gives is a table with the metatable {__index =
  // index}: fields it lacks seem to be there for a read that is not raw. A nil Value:
  // no metatable again.
  void setRowMetatable(const std::string& table, const Value& index);

  // getParamEx(class, security, parameter) answers {param_type = "2", param_value =
  // value, param_image = its text, result = "1"} for a parameter set here; an unknown
  // one gives {param_type = "0", param_value = "0", param_image = "", result = "0"}. A
  // nil Value makes getParamEx return nil.
  void setParam(const std::string& classCode, const std::string& secCode, const std::string& param,
                const Value& value);
  // What getParamEx answers for that parameter instead of its table: `answer` itself
  // (a text, a number, nil), until clearParamAnswer.
  void setParamAnswer(const std::string& classCode, const std::string& secCode, const std::string& param,
                      const Value& answer);
  void clearParamAnswer(const std::string& classCode, const std::string& secCode, const std::string& param);
  // getParamEx for that parameter raises a Lua error with `text` (empty: no longer).
  void failParam(const std::string& classCode, const std::string& secCode, const std::string& param,
                 const std::string& text);

  // The parameter values held now, current and replaced ones not yet freed.
  size_t heldParamValues() const;

  // getItem and getParamEx calls so far, all tables.
  size_t itemCalls() const;
  size_t paramCalls() const;
  // The most getItem calls of tables with an item delay that were in their delay at
  // the same time: how many threads walked slow tables at once.
  size_t mostDelayedAtOnce() const;

 private:
  struct Table {
    std::vector<const Value*> rows;
    const Value* count = nullptr;  // the answer instead of the row count
    std::string countError;
    std::map<long, std::string> itemErrors;
    DWORD itemDelayMs = 0;
    const Value* metatableIndex = nullptr;
    bool held = false;
    size_t heldCalls = 0;  // calls that came to the hold
  };
  struct Param {
    std::unique_ptr<Value> value;   // null: not set
    const Value* answer = nullptr;  // the whole answer instead of the table; null: none
    std::string error;
  };

  static int getNumberOf(lua_State* L);
  static int getItem(lua_State* L);
  static int getParamEx(lua_State* L);

  void delayed(int change) noexcept;      // takes the lock
  void paramPushed() noexcept;            // takes the lock; frees the replaced values
  const Value* keep(const Value& value);  // under the lock
  Table& table(const std::string& name);  // under the lock
  // A call of a held table waits here until the hold ends; `lock` holds mutex_.
  void waitWhileHeld(std::unique_lock<std::mutex>& lock, Table& t);

  mutable std::mutex mutex_;
  mutable std::condition_variable holds_;  // a call came to a hold, or the holds ended
  std::deque<Value> storage_;  // every value stored; addresses stay put
  std::map<std::string, Table, std::less<>> tables_;
  std::map<std::string, Param, std::less<>> params_;  // key: class|security|parameter
  std::vector<std::unique_ptr<Value>> replacedParams_;  // freed when no getParamEx pushes
  size_t paramPushes_ = 0;                              // getParamEx calls between lookup and push
  size_t itemCalls_ = 0;
  size_t paramCalls_ = 0;
  size_t delayedNow_ = 0;  // getItem calls in their delay now
  size_t mostDelayed_ = 0;
};

}  // namespace tovask::sim
