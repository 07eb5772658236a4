// The front-end's side of trading: the Trader request, the trading input's request
// block, and the stream of trading events.
//
// A Trader request names a listener event and mutex of the front-end's own and is
// answered with the trader stream's mutex and block names and its depth, then the
// trading input's block name and its request and reply event names. The input's worker
// first sets the reply event once, with StatusOk in its block (the ready signal); then,
// one request at a time, the front-end writes a request at offset 0, sets the request
// event, waits for the reply event and reads the reply at offset 0.
//
// Requests (int32 code, then shared strings and numbers, packed):
//   0x10 NewOrder       ACCOUNT CLIENT_CODE SECCODE CLASSCODE OPERATION PRICE, int32 QUANTITY
//   0x20 KillOrder      SECCODE CLASSCODE, int64 order number
//   0x30 NewStopOrder   ACCOUNT CLIENT_CODE SECCODE CLASSCODE OPERATION STOPPRICE PRICE, int32 QUANTITY
//   0x40 KillStopOrder  SECCODE CLASSCODE, int64 stop order number
// Replies: 0x00010100 (a kill accepted), 0x00010110 and the int32 transaction id (a new
// order or stop order accepted), 0x00010000 and a shared string (refused: the
// terminal's text, or the agent's own).
//
// The stream's records are 252 bytes; each begins with its int32 kind (see TraderRecord).
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/tovask_client.h"

namespace tovask::client {

inline constexpr uint32_t kTraderRecordSize = protocol::trader_record::kSize;
using protocol::kStatusRefused;
using protocol::kStatusTransId;
using TraderRequest = protocol::TraderRequest;

// One record of the trader stream. Fields that a kind does not define stay empty.
struct TraderRecord {
  enum class Kind : int32_t { TransDone = 0, TransError = 1, Order = 2, Trade = 3, StopOrder = 4 };
  int32_t kind = -1;       // a Kind, or another value the stream held
  int32_t transId = 0;     // all but Trade
  int64_t orderNum = 0;    // TransDone, Order, Trade, StopOrder (the stop order's own)
  std::string text;        // TransError: result_msg, or the stop order's failure
  std::string secCode, classCode, account;  // Order, Trade, StopOrder
  int32_t rest = 0;        // Order: signed quantity in the book (negative: sell)
  int32_t filled = 0;      // Order: signed quantity filled
  std::string rejectReason;  // Order
  int64_t tradeNum = 0;    // Trade
  DateTime datetime;       // Trade
  double price = 0;        // Trade
  int32_t qty = 0;         // Trade: negative for a sell
  int32_t balance = 0;     // StopOrder: signed quantity of an active one, else 0
  int64_t linkedOrder = 0;  // StopOrder: the order it produced

  bool is(Kind k) const { return kind == static_cast<int32_t>(k); }
};
// Exactly kTraderRecordSize bytes. Text lengths outside their field are clamped.
TraderRecord parseTraderRecord(const uint8_t* record);
// One readable line (UTF-8 is the caller's business: texts are Windows-1251), the
// quantities as buy or sell and their size, e.g.
//   "order T12 #5000000001 SBER/TQBR acc L01 sell rest 7 filled 3"
// (no direction where the record cannot tell it: an order with nothing left and nothing
// filled, a stop order that is not active).
std::string describe(const TraderRecord& record);

struct NewOrder {
  std::string account, clientCode, secCode, classCode, operation, price;
  int32_t quantity = 0;
};
struct NewStopOrder {
  std::string account, clientCode, secCode, classCode, operation, stopPrice, price;
  int32_t quantity = 0;
};

std::vector<uint8_t> encodeNewOrder(const NewOrder& order);
std::vector<uint8_t> encodeNewStopOrder(const NewStopOrder& order);
// KillOrder or KillStopOrder.
std::vector<uint8_t> encodeKill(TraderRequest kind, const std::string& secCode, const std::string& classCode,
                                int64_t number);

// The reply of the trading input.
struct TraderReply {
  int32_t status = 0;
  int32_t transId = 0;  // StatusTransId, and StatusOk of a kill
  std::string text;     // StatusRefused
  std::vector<uint8_t> bytes;  // the block from offset 0 as it was read (at most 512 bytes)
  bool accepted() const { return status == kStatusOk || status == kStatusTransId; }
  bool refused() const { return status == kStatusRefused; }
};

// The terminal's answer to one transaction, as the trading stream tells it.
struct TransactionOutcome {
  bool done = false;    // executed (a TransDone record); else refused (a TransError)
  int32_t transId = 0;
  int64_t number = 0;   // done: the new order's or stop order's number, or the killed one's
  std::string text;     // refused: the terminal's text (Windows-1251)
};

// Picks the answer to one transaction out of the records of the trading stream.
class TransactionWatch {
 public:
  // A new order or stop order: its answer carries the id that the trading input gave.
  static TransactionWatch newOrder(int32_t transId);
  // A kill of the order (or stop order) `number`, by the id its reply gave.
  static TransactionWatch kill(int64_t number, int32_t transId);
  // The answer, when `record` is it.
  std::optional<TransactionOutcome> offer(const TraderRecord& record) const;

 private:
  TransactionWatch(int32_t transId, int64_t number) : transId_(transId), number_(number) {}
  int32_t transId_;
  int64_t number_;  // a kill's order number; 0 for a new order
};

// The names of a Trader reply.
struct TraderJoin {
  std::string streamMutex, streamBlock;
  int32_t depth = 0;
  std::string inputBlock, requestEvent, replyEvent;
};
TraderJoin parseTraderJoin(const Reply& reply);

// A trading session: joins with a Trader request (a listener of its own, whose mutex
// this thread holds), opens the trading input and takes its ready signal.
class TraderSession {
 public:
  // ClientError: ErrorReply when the agent refuses the join, NoReply when the input does
  // not signal ready within readyTimeoutMs, BadReply when it is not ready with StatusOk.
  explicit TraderSession(AgentConnection& agent, DWORD readyTimeoutMs = 5000);

  // Sends a request, waits up to timeoutMs for its reply (NoReply if none) and reads it.
  TraderReply newOrder(const NewOrder& order, DWORD timeoutMs = 5000);
  TraderReply newStopOrder(const NewStopOrder& order, DWORD timeoutMs = 5000);
  TraderReply killOrder(const std::string& secCode, const std::string& classCode, int64_t orderNum,
                        DWORD timeoutMs = 5000);
  TraderReply killStopOrder(const std::string& secCode, const std::string& classCode, int64_t stopOrderNum,
                            DWORD timeoutMs = 5000);
  // Any bytes as a request (TooLarge when they do not fit in the mapped block).
  TraderReply send(const std::vector<uint8_t>& request, DWORD timeoutMs = 5000);
  // Writes bytes and sets the request event without waiting (the exit request).
  void post(const std::vector<uint8_t>& request);
  // Waits for the reply event alone; true when it came.
  bool waitReply(DWORD timeoutMs);
  // The input block's first `length` bytes as they are now.
  std::vector<uint8_t> block(uint32_t length) const;

  // Waits up to timeoutMs for the listener event, then appends the new records to
  // `out`; returns the number lost. A time-out appends nothing.
  uint32_t next(std::vector<TraderRecord>& out, DWORD timeoutMs);

  const TraderJoin& names() const { return join_; }
  // The trading input's request event, as this front-end opened it.
  HANDLE requestEvent() const { return requestEvent_.get(); }
  ListenerObjects& listener() { return listener_; }
  RingStream& stream() { return stream_; }
  // Leaves the stream: releases the listener mutex (the agent deletes the input at its
  // housekeeping).
  void leave() { listener_.releaseMutex(); }

 private:
  // `ready`: the ready signal's, which carries no id.
  TraderReply readReply(bool ready = false) const;

  ListenerObjects listener_;
  TraderJoin join_;
  RingStream stream_;
  MappedBlock input_;
  Handle requestEvent_;
  Handle replyEvent_;
};

}  // namespace tovask::client
