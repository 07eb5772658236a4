// The three lists that the front-end asks for, each a transfer channel over one
// terminal table. Records follow one another in a batch without gaps: shared strings
// (int32 length, bytes), little-endian numbers, no alignment.
//
//   securities ("Sec", table "securities", block SecListBuffer): per security of a class
//     in CList: code, name, class code, class name (shared strings), price step (double).
//   accounts ("Acc", table "trade_accounts", block AccListBuffer): per trading account
//     and client code (the table "client_codes"; one empty code when there is none):
//     client code, trading account, class codes (shared strings).
//   history ("His", table "all_trades", block HistoryBuffer): per trade, the 120-byte
//     all-trade record of the deals stream.
#pragma once

#include <string>
#include <vector>

#include "streams/deals_channel.h"
#include "transfer/tn_channel.h"

namespace tovask::command {
struct Kind;
}  // namespace tovask::command

namespace tovask::transfer {

struct RowFields;

// A list whose records come from a few fields of each row. Its batch is one Lua call
// that walks the rows: the interpreter calls getItem and reads the fields of a row
// without a metatable (where that gives what a raw read gives), and hands them to
// writeFields; a row with a metatable goes to writeItem, which reads the same fields
// raw. Each row costs the interpreter's call of getItem and two of the agent's.
class FieldsChannel : public TnChannel {
 public:
  FieldsChannel(lua_State* mainState, ipc::BlockCursor& reply, const char* prefix, int32_t size,
                RowFields& fields)
      : TnChannel(mainState, reply, prefix, size), fields_(fields) {}

 protected:
  // Writes the records of one row, whose fields (in the order of the list's keys) lie
  // from `first` on S's stack; returns as writeItem does. May leave values above them.
  virtual int32_t writeFields(lua_State* S, int first) = 0;

 private:
  void walkRows(lua_State* S) final;
  int32_t writeItem(lua_State* S) final;
  // The walk's calls, inside the batch's Lua call: nothing for a row that is a table
  // without a metatable, a true value for one that is not (it goes to writeRowCall); the
  // write of a row's fields (upvalue: the channel), answered as walkAnswer does.
  static int oddCall(lua_State* L);
  static int writeCall(lua_State* L);

  RowFields& fields_;
};

class SecChannel : public FieldsChannel {
 public:
  SecChannel(lua_State* mainState, ipc::BlockCursor& reply, int32_t size);
  // Set before the worker starts: the price step from the row's min_price_step (QUIK
  // 6.9 and later), else from getParamEx's SEC_PRICE_STEP.
  bool priceStepFromRow = false;

 private:
  const char* tableName() const override { return "securities"; }
  int32_t writeFields(lua_State* S, int first) override;
};

class AccChannel : public FieldsChannel {
 public:
  AccChannel(lua_State* mainState, ipc::BlockCursor& reply, int32_t size);

 private:
  const char* tableName() const override { return "trade_accounts"; }
  void beforeTransfer(lua_State* S) override;
  void afterTransfer() override { clientCodes_.clear(); }
  int32_t writeFields(lua_State* S, int first) override;

  std::vector<std::string> clientCodes_;  // the worker's, from beforeTransfer to afterTransfer
};

// The history's batch is one Lua call too: the interpreter calls getItem, and each row
// goes to the deals stream's reader in a call of the agent's.
class HisChannel : public TnChannel {
 public:
  HisChannel(lua_State* mainState, ipc::BlockCursor& reply, int32_t size)
      : TnChannel(mainState, reply, "His", size) {}

 private:
  const char* tableName() const override { return "all_trades"; }
  void walkRows(lua_State* S) override;
  // Inside writeRowCall's frame, where the row is the only value.
  int32_t writeItem(lua_State* S) override;

  streams::AllTradeRead read_;  // the worker's: the row being written
};

// The list requests (script thread, main's state): each builds its channel from the
// settings, which writes the reply fields after the status, and starts its worker.
void openSecurities(lua_State* L, ipc::BlockCursor& reply);
void openAccounts(lua_State* L, ipc::BlockCursor& reply);
void openHistory(lua_State* L, ipc::BlockCursor& reply);

// The kind's row: its requests, callbacks, housekeeping and stop steps (lists_kind.cpp).
extern const command::Kind kListsKind;

}  // namespace tovask::transfer
