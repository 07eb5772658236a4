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

class SecChannel : public TnChannel {
 public:
  SecChannel(lua_State* mainState, ipc::BlockCursor& reply, int32_t size)
      : TnChannel(mainState, reply, "Sec", size) {}
  // Set before the worker starts: the price step from the row's min_price_step (QUIK
  // 6.9 and later), else from getParamEx's SEC_PRICE_STEP.
  bool priceStepFromRow = false;

 private:
  const char* tableName() const override { return "securities"; }
  int pushBatchValues(lua_State* S) override;
  int32_t writeItem(lua_State* S) override;
};

class AccChannel : public TnChannel {
 public:
  AccChannel(lua_State* mainState, ipc::BlockCursor& reply, int32_t size)
      : TnChannel(mainState, reply, "Acc", size) {}

 private:
  const char* tableName() const override { return "trade_accounts"; }
  int pushBatchValues(lua_State* S) override;
  void beforeTransfer(lua_State* S) override;
  void afterTransfer() override { clientCodes_.clear(); }
  int32_t writeItem(lua_State* S) override;

  std::vector<std::string> clientCodes_;  // the worker's, from beforeTransfer to afterTransfer
};

class HisChannel : public TnChannel {
 public:
  HisChannel(lua_State* mainState, ipc::BlockCursor& reply, int32_t size)
      : TnChannel(mainState, reply, "His", size) {}

 private:
  const char* tableName() const override { return "all_trades"; }
  int pushBatchValues(lua_State* S) override;
  int32_t writeItem(lua_State* S) override;
  static int readRow(lua_State* L);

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
