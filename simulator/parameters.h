// The terminal's current parameters of securities and its data sources, as a host area:
//
//   getParamEx(class, security, name)  -> {param_type, param_value, param_image, result}
//   getTradeDate()                      -> {date, year, month, day}
//   CreateDataSource(class, security, interval[, parameter]) -> object, or nil and a text
//   object:SetEmptyCallback(), object:Close(), object:Size()
//
// Tests set and change the parameters and then deliver OnParam(class, security) on the
// terminal thread, as the terminal does after a change; they choose what getParamEx and
// getTradeDate answer where a result of the wrong type or a Lua error is wanted, what
// CreateDataSource and the objects' methods give, and read the record of the data
// sources made and closed.
//
// The host functions run on whichever thread calls them (the terminal thread in
// callbacks, the script thread in the agent's requests); the area's state is guarded
// by one mutex, and the functions copy what they answer out of it before they touch Lua.
#pragma once

#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "simulator/terminal.h"

namespace tovask::sim {

class ParametersArea : public HostArea {
 public:
  // How a host function answers: as the terminal does, with nil, with a value that is
  // not a table (a text), or with a Lua error.
  enum class Answer { Table, Nil, NotTable, Error };

  explicit ParametersArea(Terminal& terminal) : HostArea(terminal) {}
  const HostFunction* hostFunctions() const override;

  // ---- parameters (any thread) ----
  // param_value of (class, security, name): a number in its text form, or a text as it
  // is (at most 255 bytes are given). A parameter that was never set is answered with
  // result "0" and an empty param_value.
  void setParam(const std::string& classCode, const std::string& secCode, const std::string& name, double value);
  void setParamText(const std::string& classCode, const std::string& secCode, const std::string& name,
                    const std::string& text);
  // Sets several numeric parameters of one security.
  void setParams(const std::string& classCode, const std::string& secCode,
                 std::initializer_list<std::pair<const char*, double>> values);
  // What getParamEx answers for that parameter from now on (Table: its value again).
  void answerParam(const std::string& classCode, const std::string& secCode, const std::string& name, Answer answer);
  // Terminal thread: sets the parameters, then delivers OnParam(class, security) to
  // every script, as the terminal does after a change.
  std::vector<CallResult> change(const std::string& classCode, const std::string& secCode,
                                 std::initializer_list<std::pair<const char*, double>> values);
  // The calls of getParamEx so far, and the names asked, in order.
  int paramCalls() const;
  std::vector<std::string> paramNamesAsked() const;
  void clearParamCalls();

  // ---- trade date (any thread) ----
  void setTradeDate(int year, int month, int day);
  void answerTradeDate(Answer answer);
  int tradeDateCalls() const;

  // ---- data sources (any thread) ----
  struct DataSource {
    int id = 0;                // 1, 2, ... in the order made
    std::string classCode, secCode;
    std::string param;         // empty when none was given
    bool hasParam = false;
    double interval = -1;
    bool emptyCallback = false;  // SetEmptyCallback answered true
    int closeCalls = 0;
    bool closed = false;         // Close answered true
  };
  // Every data source made, in order; those not closed yet.
  std::vector<DataSource> dataSources() const;
  std::vector<DataSource> openDataSources() const;
  int createCalls() const;

  // What CreateDataSource gives for the security and parameter (empty: the call without
  // a parameter, as for deals): `errorText` as its second result and no object, or,
  // when `errorText` is empty, a Lua error. Until cleared.
  void failCreate(const std::string& classCode, const std::string& secCode, const std::string& param,
                  const std::string& errorText);
  void clearCreateFailures();
  // What a method of every data source answers ("SetEmptyCallback", "Close"):
  // Table stands for true; Nil for false; NotTable for a text; Error for a Lua error.
  void answerMethod(const std::string& method, Answer answer);

 private:
  struct Param {
    std::string text;
    Answer answer = Answer::Table;
    bool set = false;
  };
  static std::string key(const std::string& classCode, const std::string& secCode, const std::string& name);

  mutable std::mutex mutex_;
  std::map<std::string, Param> params_;
  std::vector<std::string> asked_;
  int paramCalls_ = 0;
  int date_[3] = {2026, 12, 30};
  Answer dateAnswer_ = Answer::Table;
  int dateCalls_ = 0;
  std::vector<DataSource> sources_;
  std::map<std::string, std::string> createFailures_;  // key -> error text
  std::map<std::string, Answer> methodAnswers_;
  int createCalls_ = 0;

  friend struct ParametersHost;
};

}  // namespace tovask::sim
