// What the agent and a front-end share: the request codes of the command block and of
// a trading input, the reply statuses, and the layouts of the records of the streams
// and lists. The agent writes them and the client library reads them from this one
// header; it needs nothing but the standard library, so a front-end's own build copies
// it with the client library (both folders side by side).
//
// Every number is little-endian and packed. A shared string, in requests and replies, is
// an int32 length followed by its bytes (Windows-1251). A text field of a record of
// capacity N is an int32 length 0..N and N bytes, of which the first `length` count.
#pragma once

#include <cstdint>

namespace tovask::protocol {

// The command block: a request is its int32 code at offset 0, then its parameters
// (shared strings); the reply, over it from offset 0, is an int32 status, then the
// request's fields (StatusOk) or an error text (StatusError).
enum class Request : int32_t {
  Empty = 0x0000,
  Quotes = 0x0010,
  Deals = 0x0020,
  Subscribe = 0x0021,
  Unsubscribe = 0x0022,
  AuxInfo = 0x0030,
  Trader = 0x0080,
  Accounts = 0x0101,
  Securities = 0x0102,
  History = 0x0103,
  Exit = 0x8003,
};

inline constexpr int32_t kStatusOk = 0x00010100;
inline constexpr int32_t kStatusError = 0x00010101;

// A trading input's block: a request at offset 0, its reply over it.
//   0x10 NewOrder       ACCOUNT CLIENT_CODE SECCODE CLASSCODE OPERATION PRICE, int32 QUANTITY
//   0x20 KillOrder      SECCODE CLASSCODE, int64 order number
//   0x30 NewStopOrder   ACCOUNT CLIENT_CODE SECCODE CLASSCODE OPERATION STOPPRICE PRICE,
//                       int32 QUANTITY
//   0x40 KillStopOrder  SECCODE CLASSCODE, int64 stop order number
//   0x8003 Exit         ends the input's worker, no reply
// Replies: StatusOk (the input is ready, before the first request; a kill accepted,
// then its int32 transaction id), StatusTransId and the int32 transaction id (a new
// order or stop order accepted), StatusRefused and a shared string (the terminal's
// refusal, or the agent's own).
enum class TraderRequest : int32_t {
  NewOrder = 0x10,
  KillOrder = 0x20,
  NewStopOrder = 0x30,
  KillStopOrder = 0x40,
  Exit = 0x8003,
};

inline constexpr int32_t kStatusTransId = 0x00010110;
inline constexpr int32_t kStatusRefused = 0x00010000;

// DateTimeRecord: seven int32 (year, month, day, hour, minute, second, millisecond).
inline constexpr uint32_t kDateTimeSize = 28;
// Short text field: int32 length 0..28, then 28 bytes.
inline constexpr uint32_t kShortTextCapacity = 28;
inline constexpr uint32_t kShortTextSize = 32;

// The all-trade record, 120 bytes: the stream of all trades and the History list.
namespace all_trade {
inline constexpr uint32_t kSize = 120;
inline constexpr uint32_t kSecCode = 0;       // short text
inline constexpr uint32_t kClassCode = 32;    // short text
inline constexpr uint32_t kDateTime = 64;     // DateTimeRecord
inline constexpr uint32_t kTradeNum = 92;     // int64
inline constexpr uint32_t kPrice = 100;       // double
inline constexpr uint32_t kQty = 108;         // int32
inline constexpr uint32_t kDirection = 112;   // int32: 1 buy, 2 sell, 0 unknown
inline constexpr uint32_t kOpenInterest = 116;  // int32
}  // namespace all_trade

// The aux info record of a parameter stream, 64 bytes.
namespace aux_info {
inline constexpr uint32_t kSize = 64;
inline constexpr uint32_t kDateTime = 0;       // DateTimeRecord: the trade date, CHANGETIME; ms 0
inline constexpr uint32_t kLast = 28;          // double
inline constexpr uint32_t kOfferDepth = 36;    // int32
inline constexpr uint32_t kBidDepth = 40;      // int32
inline constexpr uint32_t kOpenInterest = 44;  // int32: NUMCONTRACTS with OldOI, else 0
inline constexpr uint32_t kPriceMax = 48;      // double
inline constexpr uint32_t kPriceMin = 56;      // double
}  // namespace aux_info

// One entry of an order book's half, 12 bytes.
namespace quote_entry {
inline constexpr uint32_t kSize = 12;
inline constexpr uint32_t kPrice = 0;     // double
inline constexpr uint32_t kQuantity = 8;  // int32
}  // namespace quote_entry

// The records of the trading stream, 252 bytes a slot; each begins with its int32 kind.
namespace trader_record {
inline constexpr uint32_t kSize = 252;
enum Kind : int32_t { kTransDone = 0, kTransError = 1, kOrder = 2, kTrade = 3, kStopOrder = 4 };
inline constexpr uint32_t kKind = 0;
// The text fields of orders, trades and stop orders.
inline constexpr uint32_t kSecCode = 4;     // capacity 28
inline constexpr uint32_t kClassCode = 36;  // capacity 28
inline constexpr uint32_t kAccount = 68;    // capacity 20
inline constexpr uint32_t kCodeField = 32;
inline constexpr uint32_t kAccountField = 24;
}  // namespace trader_record

namespace trans_done {  // 16 bytes used
inline constexpr uint32_t kTransId = 4;   // int32
inline constexpr uint32_t kOrderNum = 8;  // int64
inline constexpr uint32_t kUsed = 16;
}  // namespace trans_done

namespace trans_error {  // all 252 bytes
inline constexpr uint32_t kTransId = 4;  // int32
inline constexpr uint32_t kText = 8;     // capacity 240
inline constexpr uint32_t kTextField = 244;
inline constexpr uint32_t kUsed = 252;
}  // namespace trans_error

namespace order {  // 244 bytes used
inline constexpr uint32_t kTransId = 92;      // int32
inline constexpr uint32_t kOrderNum = 96;     // int64
inline constexpr uint32_t kRest = 104;        // int32: signed quantity still in the book
inline constexpr uint32_t kFilled = 108;      // int32: signed quantity filled so far
inline constexpr uint32_t kRejectReason = 112;  // capacity 128
inline constexpr uint32_t kRejectField = 132;
inline constexpr uint32_t kUsed = 244;
}  // namespace order

namespace trade {  // 148 bytes used
inline constexpr uint32_t kTradeNum = 92;   // int64
inline constexpr uint32_t kOrderNum = 100;  // int64
inline constexpr uint32_t kDateTime = 108;  // DateTimeRecord
inline constexpr uint32_t kPrice = 136;     // double
inline constexpr uint32_t kQty = 144;       // int32, negative for a sell
inline constexpr uint32_t kUsed = 148;
}  // namespace trade

namespace stop_order {  // 116 bytes used
inline constexpr uint32_t kTransId = 92;      // int32
inline constexpr uint32_t kOrderNum = 96;     // int64: the stop order's number
inline constexpr uint32_t kBalance = 104;     // int32: signed quantity of an active one, else 0
inline constexpr uint32_t kLinkedOrder = 108;  // int64: the order it produced
inline constexpr uint32_t kUsed = 116;
}  // namespace stop_order

}  // namespace tovask::protocol
