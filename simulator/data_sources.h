// The terminal's trade date and its data sources, as a host area (the parameters
// themselves, getParamEx, are the tables area's: simulator/tables.h):
//
//   getTradeDate()                      -> {date, year, month, day}
//   CreateDataSource(class, security, interval[, parameter]) -> object, or nil and a text
//   object:SetEmptyCallback(), object:Close(), object:Size()
//
// Tests set the trade date and choose what getTradeDate answers where a result of the
// wrong type or a Lua error is wanted, what CreateDataSource and the objects' methods
// give, and read the record of the data sources made and closed.
//
// The host functions run on whichever thread calls them (the terminal thread in
// callbacks, the script thread in the agent's requests); the area's state is guarded
// by one mutex, and the functions copy what they answer out of it before they touch Lua.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "simulator/terminal.h"

namespace tovask::sim {

class Market;

class DataSourcesArea : public HostArea {
 public:
  // How a host function answers: as the terminal does, with nil, with a value that is
  // not a table (a text), or with a Lua error.
  enum class Answer { Table, Nil, NotTable, Error };

  explicit DataSourcesArea(Terminal& terminal) : HostArea(terminal) {}
  const HostFunction* hostFunctions() const override;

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
  // CreateDataSource refuses a security that `market` does not trade, with the
  // terminal's text as its second result. Before the first script.
  void refuseUnknown(const Market* market) { market_ = market; }

 private:
  static std::string key(const std::string& classCode, const std::string& secCode, const std::string& name);

  const Market* market_ = nullptr;
  mutable std::mutex mutex_;
  int date_[3] = {2026, 12, 30};
  Answer dateAnswer_ = Answer::Table;
  int dateCalls_ = 0;
  std::vector<DataSource> sources_;
  std::map<std::string, std::string> createFailures_;  // key -> error text
  std::map<std::string, Answer> methodAnswers_;
  int createCalls_ = 0;

  friend struct DataSourcesHost;
};

}  // namespace tovask::sim
