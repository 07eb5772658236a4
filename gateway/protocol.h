// The gateway's JSON protocol: what a client may send, checked before anything of it is
// used, and what the gateway sends.
//
// A client sends one JSON object per WebSocket text message, with an "op" and, where
// it wants its answer told apart, an "id" (a number, or a text of at most 64 bytes) that
// the answer repeats. Every other field is the op's own; an unknown field, a missing one
// or one of the wrong type is an error, as is anything that is no such object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/lists.h"
#include "client/params.h"
#include "client/quotes.h"
#include "client/trader.h"

namespace tovask::gateway {

using Json = nlohmann::json;

// Limits of what one client may send.
inline constexpr size_t kMaxMessageBytes = 16 * 1024;
inline constexpr int kMaxDepth = 4;          // nesting of arrays and objects
inline constexpr size_t kMaxIdBytes = 64;
inline constexpr size_t kMaxCodeBytes = 28;  // a security's or class's code, as the agent's records hold it
inline constexpr size_t kMaxAccountBytes = 32;
inline constexpr size_t kMaxPriceChars = 24;

enum class StreamKind { Trades, Book, Params, Trading };

// A stream: the all-trades tape, one security's book or parameters, the trading events.
// Codes are Windows-1251, as the agent takes them.
struct StreamKey {
  StreamKind kind = StreamKind::Trades;
  std::string secCode, classCode;
  bool operator==(const StreamKey&) const = default;
  bool operator<(const StreamKey& o) const;
  bool perSecurity() const { return kind == StreamKind::Book || kind == StreamKind::Params; }
  // "trades", "book", "params", "trading".
  const char* kindName() const;
};

enum class Op { Subscribe, Unsubscribe, Ping, Info, Stats, Order, StopOrder, Kill, KillStop, Securities, Accounts, History };
const char* opName(Op op);
// Whether the op trades (served only by a gateway started with --trading).
bool isTrading(Op op);

// A client's message, checked.
struct Request {
  Op op = Op::Ping;
  Json id;  // null when the message had none
  StreamKey stream;             // Subscribe, Unsubscribe
  client::NewOrder order;       // Order
  client::NewStopOrder stopOrder;  // StopOrder
  std::string secCode, classCode;  // Kill, KillStop
  int64_t number = 0;              // Kill, KillStop: the order's or stop order's number
};

// A message that was refused: an error code ("bad_json", "bad_message", ...), a text
// for people, and what of the message was understood before the fault.
struct ProtocolError {
  std::string code;
  std::string message;
  Json id;
  std::string op;
};

// Checks one message (UTF-8 text as received, at most kMaxMessageBytes).
std::variant<Request, ProtocolError> parseRequest(std::string_view text);

// ---- what the gateway sends ----

// A JSON string of Windows-1251 text (as UTF-8, escaped).
std::string jsonString(std::string_view cp1251);

// One record of a stream as a JSON object, without envelope.
std::string tradeJson(const client::AllTrade& t);
std::string tradingEventJson(const client::TraderRecord& r);
// The whole message of a book snapshot or of a parameters record.
std::string bookMessage(const StreamKey& key, uint64_t seq, const client::QuotesSnapshot& book);
std::string paramsMessage(const StreamKey& key, uint64_t seq, const client::AuxInfo& info);
// A batch of records of a record stream (trades, trading) from `seq` on, each an object
// of tradeJson or tradingEventJson.
std::string recordsMessage(StreamKind kind, uint64_t seq, const std::vector<const std::string*>& records);
// Records from..to (inclusive) of a stream that this client does not get.
std::string gapMessage(StreamKind kind, uint64_t from, uint64_t to, const char* reason);

// {"type":"reply","op":...,"id":...} and the fields of `result`.
std::string replyMessage(Op op, const Json& id, Json result = Json::object());
std::string errorMessage(const ProtocolError& e);
std::string errorMessage(const std::string& code, const std::string& message, const Json& id = nullptr,
                         const std::string& op = {});

// The stream's fields in messages and replies: {"stream":"book","sec_code":..,"class_code":..}.
Json streamJson(const StreamKey& key);

// Lists as JSON arrays and as CSV (a header line, then one line per record, CR LF).
Json securitiesJson(const std::vector<client::Security>& list);
Json accountsJson(const std::vector<client::Account>& list);
Json historyJson(const std::vector<client::AllTrade>& list);
std::string securitiesCsv(const std::vector<client::Security>& list);
std::string accountsCsv(const std::vector<client::Account>& list);
std::string historyCsv(const std::vector<client::AllTrade>& list);

}  // namespace tovask::gateway
