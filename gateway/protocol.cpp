#include "gateway/protocol.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <climits>
#include <cstdio>
#include <set>

#include "gateway/text.h"

namespace tovask::gateway {
namespace {

struct Fault {
  std::string code;
  std::string message;
};

Fault bad(std::string message) { return {"bad_message", std::move(message)}; }

std::string named(std::string_view name) { return "\"" + std::string(name) + "\""; }

// The fields of an op: each once, no other.
void onlyFields(const Json& message, std::initializer_list<const char*> allowed, const char* op) {
  for (auto it = message.begin(); it != message.end(); ++it) {
    const std::string& key = it.key();
    if (key == "op" || key == "id") continue;
    bool known = false;
    for (const char* a : allowed) known = known || key == a;
    // The key is the client's: only its printable form goes into the answer.
    if (!known) throw bad("unknown field " + named(printable(key, 40)) + " for op " + named(op));
  }
}

const Json& field(const Json& message, const char* name) {
  const auto it = message.find(name);
  if (it == message.end()) throw bad(named(name) + " is missing");
  return *it;
}

// A code or an account: UTF-8 of 1 (0 when `empty`) to `most` bytes of Windows-1251,
// no control characters; given to the agent as Windows-1251.
std::string code(const Json& message, const char* name, size_t most, bool empty = false) {
  const Json& v = field(message, name);
  const std::string limits = std::string(empty ? " of 0 to " : " of 1 to ") + std::to_string(most) + " bytes";
  if (!v.is_string()) throw bad(named(name) + " is a text" + limits);
  const std::string& text = v.get_ref<const std::string&>();
  const std::optional<std::string> converted = cp1251(text);
  if (!converted) throw bad(named(name) + " has a character that Windows-1251 lacks");
  if ((converted->empty() && !empty) || converted->size() > most) throw bad(named(name) + " is a text" + limits);
  for (unsigned char c : *converted)
    if (c < 0x20 || c == 0x7F || c == 0x98) throw bad(named(name) + " has a control character");
  return *converted;
}

// A price: a decimal text ("250.10", "-3.5") as the terminal takes it, or a number.
std::string price(const Json& message, const char* name) {
  const Json& v = field(message, name);
  const std::string form = named(name) + " is a decimal number such as \"250.10\"";
  std::string text;
  if (v.is_number()) {
    // Written out in full, as the terminal takes prices: 15000000, never 1.5e+07.
    const double d = v.get<double>();
    char buffer[400];
    const auto [end, fault] = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::fixed);
    if (!std::isfinite(d) || fault != std::errc()) throw bad(form);
    text.assign(buffer, end);
  } else if (v.is_string()) {
    text = v.get<std::string>();
  } else {
    throw bad(form);
  }
  if (text.empty() || text.size() > kMaxPriceChars) throw bad(form);
  size_t i = text[0] == '-' ? 1 : 0;
  size_t digits = 0, dots = 0;
  for (; i < text.size(); ++i) {
    if (std::isdigit(static_cast<unsigned char>(text[i]))) ++digits;
    else if (text[i] == '.' && ++dots == 1 && digits > 0 && i + 1 < text.size()) continue;
    else throw bad(form);
  }
  if (digits == 0) throw bad(form);
  return text;
}

int64_t whole(const Json& message, const char* name, int64_t least, int64_t most, bool asText) {
  const Json& v = field(message, name);
  const std::string form = named(name) + " is a whole number from " + std::to_string(least) + " to " +
                           std::to_string(most) + (asText ? " (a number, or a text of its digits)" : "");
  if (v.is_number_unsigned()) {
    const uint64_t n = v.get<uint64_t>();
    if (n > static_cast<uint64_t>(most) || static_cast<int64_t>(n) < least) throw bad(form);
    return static_cast<int64_t>(n);
  }
  if (v.is_number_integer()) {
    const int64_t n = v.get<int64_t>();
    if (n < least || n > most) throw bad(form);
    return n;
  }
  if (asText && v.is_string()) {
    const std::string& text = v.get_ref<const std::string&>();
    if (text.empty() || text.size() > 19) throw bad(form);
    uint64_t n = 0;
    for (char c : text) {
      if (!std::isdigit(static_cast<unsigned char>(c))) throw bad(form);
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    if (n > static_cast<uint64_t>(most) || static_cast<int64_t>(n) < least) throw bad(form);
    return static_cast<int64_t>(n);
  }
  throw bad(form);
}

std::string side(const Json& message) {
  const Json& v = field(message, "side");
  if (!v.is_string() || (v != "B" && v != "S")) throw bad("\"side\" is \"B\" (buy) or \"S\" (sell)");
  return v.get<std::string>();
}

struct OpName {
  const char* name;
  Op op;
};
constexpr OpName kOps[] = {
    {"subscribe", Op::Subscribe}, {"unsubscribe", Op::Unsubscribe}, {"ping", Op::Ping},
    {"info", Op::Info},           {"stats", Op::Stats},             {"order", Op::Order},
    {"stop_order", Op::StopOrder}, {"kill", Op::Kill},             {"kill_stop", Op::KillStop},
    {"securities", Op::Securities}, {"accounts", Op::Accounts},     {"history", Op::History},
};

void parseStream(const Json& message, Request& r) {
  const Json& s = field(message, "stream");
  const char* form = "\"stream\" is \"trades\", \"book\", \"params\" or \"trading\"";
  if (!s.is_string()) throw bad(form);
  if (s == "trades") r.stream.kind = StreamKind::Trades;
  else if (s == "book") r.stream.kind = StreamKind::Book;
  else if (s == "params") r.stream.kind = StreamKind::Params;
  else if (s == "trading") r.stream.kind = StreamKind::Trading;
  else throw bad(form);
  if (r.stream.perSecurity()) {
    onlyFields(message, {"stream", "sec_code", "class_code"}, opName(r.op));
    r.stream.secCode = code(message, "sec_code", kMaxCodeBytes);
    r.stream.classCode = code(message, "class_code", kMaxCodeBytes);
  } else {
    onlyFields(message, {"stream"}, opName(r.op));
  }
}

void parseFields(const Json& m, Request& r) {
  switch (r.op) {
    case Op::Subscribe:
    case Op::Unsubscribe:
      parseStream(m, r);
      return;
    case Op::Ping:
    case Op::Info:
    case Op::Stats:
    case Op::Securities:
    case Op::Accounts:
    case Op::History:
      onlyFields(m, {}, opName(r.op));
      return;
    case Op::Order:
      onlyFields(m, {"account", "client_code", "sec_code", "class_code", "side", "price", "quantity"}, "order");
      r.order = {code(m, "account", kMaxAccountBytes), code(m, "client_code", kMaxAccountBytes, true),
                 code(m, "sec_code", kMaxCodeBytes),   code(m, "class_code", kMaxCodeBytes),
                 side(m),                              price(m, "price"),
                 static_cast<int32_t>(whole(m, "quantity", 1, INT32_MAX, false))};
      return;
    case Op::StopOrder:
      onlyFields(m, {"account", "client_code", "sec_code", "class_code", "side", "stop_price", "price", "quantity"},
                 "stop_order");
      r.stopOrder = {code(m, "account", kMaxAccountBytes), code(m, "client_code", kMaxAccountBytes, true),
                     code(m, "sec_code", kMaxCodeBytes),   code(m, "class_code", kMaxCodeBytes),
                     side(m),                              price(m, "stop_price"),
                     price(m, "price"),                    static_cast<int32_t>(whole(m, "quantity", 1, INT32_MAX, false))};
      return;
    case Op::Kill:
    case Op::KillStop: {
      const char* number = r.op == Op::Kill ? "order_num" : "stop_order_num";
      onlyFields(m, {"sec_code", "class_code", number}, opName(r.op));
      r.secCode = code(m, "sec_code", kMaxCodeBytes);
      r.classCode = code(m, "class_code", kMaxCodeBytes);
      r.number = whole(m, number, 1, INT64_MAX, true);
      return;
    }
  }
}

// JSON text with a control character or a backslash escaped; UTF-8 passes as it is.
void appendEscaped(std::string& out, std::string_view utf8Text) {
  for (char ch : utf8Text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", c);
          out += escape;
        } else {
          out += ch;
        }
    }
  }
}

void appendString(std::string& out, std::string_view cp1251Text) {
  out += '"';
  appendEscaped(out, utf8(cp1251Text));
  out += '"';
}

void appendField(std::string& out, const char* name) {
  if (out.back() != '{') out += ',';
  out += '"';
  out += name;
  out += "\":";
}

void textField(std::string& out, const char* name, std::string_view cp1251Text) {
  appendField(out, name);
  appendString(out, cp1251Text);
}

void intField(std::string& out, const char* name, long long value) {
  appendField(out, name);
  out += std::to_string(value);
}

void realField(std::string& out, const char* name, double value) {
  appendField(out, name);
  out += number(value);
}

void streamFields(std::string& out, const StreamKey& key) {
  textField(out, "stream", key.kindName());
  if (key.perSecurity()) {
    textField(out, "sec_code", key.secCode);
    textField(out, "class_code", key.classCode);
  }
}

const char* direction(int32_t d) { return d == 1 ? "buy" : d == 2 ? "sell" : ""; }

}  // namespace

bool StreamKey::operator<(const StreamKey& o) const {
  if (kind != o.kind) return kind < o.kind;
  if (secCode != o.secCode) return secCode < o.secCode;
  return classCode < o.classCode;
}

const char* StreamKey::kindName() const {
  switch (kind) {
    case StreamKind::Trades: return "trades";
    case StreamKind::Book: return "book";
    case StreamKind::Params: return "params";
    case StreamKind::Trading: return "trading";
  }
  return "";
}

const char* opName(Op op) {
  for (const OpName& o : kOps)
    if (o.op == op) return o.name;
  return "";
}

bool isTrading(Op op) { return op == Op::Order || op == Op::StopOrder || op == Op::Kill || op == Op::KillStop; }

std::variant<Request, ProtocolError> parseRequest(std::string_view text) {
  ProtocolError error;
  if (text.size() > kMaxMessageBytes) {
    error.code = "too_large";
    error.message = "a message is at most " + std::to_string(kMaxMessageBytes) + " bytes";
    return error;
  }
  Json message;
  try {
    // Depth and repeated keys are refused while parsing, before a value is built.
    std::vector<std::set<std::string>> keys;
    bool tooDeep = false, repeated = false;
    auto check = [&](int depth, Json::parse_event_t event, Json& parsed) {
      if (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) {
        if (depth >= kMaxDepth) {
          tooDeep = true;
          throw std::invalid_argument("depth");
        }
        if (event == Json::parse_event_t::object_start) keys.emplace_back();
      } else if (event == Json::parse_event_t::object_end) {
        if (!keys.empty()) keys.pop_back();
      } else if (event == Json::parse_event_t::key && !keys.empty()) {
        if (!keys.back().insert(parsed.get<std::string>()).second) {
          repeated = true;
          throw std::invalid_argument("repeated");
        }
      }
      return true;
    };
    try {
      message = Json::parse(text.begin(), text.end(), check);
    } catch (const std::invalid_argument&) {
      error.code = "bad_message";
      error.message = tooDeep ? "arrays and objects nest at most " + std::to_string(kMaxDepth) + " deep"
                              : repeated ? "a field appears twice" : "the message cannot be read";
      return error;
    }
  } catch (const Json::parse_error& e) {
    error.code = "bad_json";
    error.message = "the message is not JSON (error at byte " + std::to_string(e.byte) + ")";
    return error;
  }
  try {
    if (!message.is_object()) throw bad("a message is a JSON object");
    if (const auto id = message.find("id"); id != message.end()) {
      const bool fine = id->is_number_integer() || id->is_number_unsigned() ||
                        (id->is_string() && id->get_ref<const std::string&>().size() <= kMaxIdBytes);
      if (!fine) throw bad("\"id\" is a whole number or a text of at most " + std::to_string(kMaxIdBytes) + " bytes");
      error.id = *id;
    }
    const auto op = message.find("op");
    if (op == message.end()) throw bad("\"op\" is missing");
    if (!op->is_string()) throw bad("\"op\" is a text");
    Request r;
    r.id = error.id;
    bool known = false;
    for (const OpName& o : kOps)
      if (*op == o.name) {
        r.op = o.op;
        known = true;
      }
    if (!known) throw bad("unknown op " + named(printable(op->get_ref<const std::string&>(), 40)));
    error.op = opName(r.op);
    parseFields(message, r);
    return r;
  } catch (const Fault& f) {
    error.code = f.code;
    error.message = f.message;
    return error;
  }
}

std::string jsonString(std::string_view cp1251Text) {
  std::string out;
  appendString(out, cp1251Text);
  return out;
}

std::string tradeJson(const client::AllTrade& t) {
  std::string out = "{";
  intField(out, "trade_num", t.tradeNum);
  textField(out, "sec_code", t.secCode);
  textField(out, "class_code", t.classCode);
  textField(out, "datetime", dateTime(t.datetime));
  realField(out, "price", t.price);
  intField(out, "qty", t.qty);
  textField(out, "direction", direction(t.direction));
  intField(out, "open_interest", t.openInterest);
  out += '}';
  return out;
}

std::string tradingEventJson(const client::TraderRecord& r) {
  using Kind = client::TraderRecord::Kind;
  std::string out = "{";
  if (r.is(Kind::TransDone)) {
    textField(out, "kind", "trans_done");
    intField(out, "trans_id", r.transId);
    intField(out, "order_num", r.orderNum);
  } else if (r.is(Kind::TransError)) {
    textField(out, "kind", "trans_error");
    intField(out, "trans_id", r.transId);
    textField(out, "text", r.text);
  } else if (r.is(Kind::Order)) {
    textField(out, "kind", "order");
    textField(out, "sec_code", r.secCode);
    textField(out, "class_code", r.classCode);
    textField(out, "account", r.account);
    intField(out, "trans_id", r.transId);
    intField(out, "order_num", r.orderNum);
    intField(out, "rest", r.rest);
    intField(out, "filled", r.filled);
    textField(out, "reject_reason", r.rejectReason);
  } else if (r.is(Kind::Trade)) {
    textField(out, "kind", "trade");
    textField(out, "sec_code", r.secCode);
    textField(out, "class_code", r.classCode);
    textField(out, "account", r.account);
    intField(out, "trade_num", r.tradeNum);
    intField(out, "order_num", r.orderNum);
    textField(out, "datetime", dateTime(r.datetime));
    realField(out, "price", r.price);
    intField(out, "qty", r.qty);
  } else if (r.is(Kind::StopOrder)) {
    textField(out, "kind", "stop_order");
    textField(out, "sec_code", r.secCode);
    textField(out, "class_code", r.classCode);
    textField(out, "account", r.account);
    intField(out, "trans_id", r.transId);
    intField(out, "stop_order_num", r.orderNum);
    intField(out, "balance", r.balance);
    intField(out, "linked_order", r.linkedOrder);
  } else {
    textField(out, "kind", "unknown");
    intField(out, "code", r.kind);
  }
  out += '}';
  return out;
}

std::string bookMessage(const StreamKey& key, uint64_t seq, const client::QuotesSnapshot& book) {
  std::string out = "{";
  textField(out, "type", "book");
  streamFields(out, key);
  intField(out, "seq", static_cast<long long>(seq));
  for (const auto* side : {&book.offers, &book.bids}) {
    appendField(out, side == &book.offers ? "offers" : "bids");
    out += '[';
    for (size_t i = 0; i < side->size(); ++i) {
      if (i) out += ',';
      out += '[';
      out += number((*side)[i].price);
      out += ',';
      out += std::to_string((*side)[i].quantity);
      out += ']';
    }
    out += ']';
  }
  out += '}';
  return out;
}

std::string paramsMessage(const StreamKey& key, uint64_t seq, const client::AuxInfo& a) {
  std::string out = "{";
  textField(out, "type", "params");
  streamFields(out, key);
  intField(out, "seq", static_cast<long long>(seq));
  textField(out, "datetime", dateTime(a.datetime));
  realField(out, "last", a.last);
  intField(out, "offer_depth", a.offerDepth);
  intField(out, "bid_depth", a.bidDepth);
  intField(out, "open_interest", a.openInterest);
  realField(out, "price_max", a.priceMax);
  realField(out, "price_min", a.priceMin);
  out += '}';
  return out;
}

std::string recordsMessage(StreamKind kind, uint64_t seq, const std::vector<const std::string*>& records) {
  size_t size = 64;
  for (const std::string* r : records) size += r->size() + 1;
  std::string out;
  out.reserve(size);
  out = "{";
  const StreamKey key{kind, {}, {}};
  textField(out, "type", key.kindName());
  textField(out, "stream", key.kindName());
  intField(out, "seq", static_cast<long long>(seq));
  appendField(out, kind == StreamKind::Trades ? "trades" : "events");
  out += '[';
  for (size_t i = 0; i < records.size(); ++i) {
    if (i) out += ',';
    out += *records[i];
  }
  out += "]}";
  return out;
}

std::string gapMessage(StreamKind kind, uint64_t from, uint64_t to, const char* reason) {
  std::string out = "{";
  textField(out, "type", "gap");
  textField(out, "stream", StreamKey{kind, {}, {}}.kindName());
  intField(out, "from", static_cast<long long>(from));
  intField(out, "to", static_cast<long long>(to));
  textField(out, "reason", reason);
  out += '}';
  return out;
}

Json streamJson(const StreamKey& key) {
  Json j = {{"stream", key.kindName()}};
  if (key.perSecurity()) {
    j["sec_code"] = utf8(key.secCode);
    j["class_code"] = utf8(key.classCode);
  }
  return j;
}

std::string replyMessage(Op op, const Json& id, Json result) {
  Json j = {{"type", "reply"}, {"op", opName(op)}};
  if (!id.is_null()) j["id"] = id;
  for (auto it = result.begin(); it != result.end(); ++it) j[it.key()] = std::move(it.value());
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string errorMessage(const std::string& code, const std::string& message, const Json& id, const std::string& op) {
  Json j = {{"type", "error"}, {"code", code}, {"message", message}};
  if (!id.is_null()) j["id"] = id;
  if (!op.empty()) j["op"] = op;
  // The texts may hold what a client sent, cut and escaped: never invalid UTF-8.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string errorMessage(const ProtocolError& e) { return errorMessage(e.code, e.message, e.id, e.op); }

Json securitiesJson(const std::vector<client::Security>& list) {
  Json a = Json::array();
  for (const client::Security& s : list)
    a.push_back({{"code", utf8(s.code)},
                 {"name", utf8(s.name)},
                 {"class_code", utf8(s.classCode)},
                 {"class_name", utf8(s.className)},
                 {"price_step", s.priceStep}});
  return a;
}

Json accountsJson(const std::vector<client::Account>& list) {
  Json a = Json::array();
  for (const client::Account& x : list)
    a.push_back({{"client_code", utf8(x.clientCode)},
                 {"trading_account", utf8(x.tradingAccount)},
                 {"class_codes", utf8(x.classCodes)}});
  return a;
}

Json historyJson(const std::vector<client::AllTrade>& list) {
  Json a = Json::array();
  for (const client::AllTrade& t : list) a.push_back(Json::parse(tradeJson(t)));
  return a;
}

namespace {
std::string csvLine(std::initializer_list<std::string> fields) {
  std::string out;
  bool first = true;
  for (const std::string& f : fields) {
    if (!first) out += ',';
    out += csvField(f);
    first = false;
  }
  out += "\r\n";
  return out;
}
}  // namespace

std::string securitiesCsv(const std::vector<client::Security>& list) {
  std::string out = "code,name,class_code,class_name,price_step\r\n";
  for (const client::Security& s : list)
    out += csvLine({utf8(s.code), utf8(s.name), utf8(s.classCode), utf8(s.className), number(s.priceStep)});
  return out;
}

std::string accountsCsv(const std::vector<client::Account>& list) {
  std::string out = "client_code,trading_account,class_codes\r\n";
  for (const client::Account& a : list) out += csvLine({utf8(a.clientCode), utf8(a.tradingAccount), utf8(a.classCodes)});
  return out;
}

std::string historyCsv(const std::vector<client::AllTrade>& list) {
  std::string out = "trade_num,sec_code,class_code,datetime,price,qty,direction,open_interest\r\n";
  for (const client::AllTrade& t : list)
    out += csvLine({std::to_string(t.tradeNum), utf8(t.secCode), utf8(t.classCode), dateTime(t.datetime),
                    number(t.price), std::to_string(t.qty), direction(t.direction), std::to_string(t.openInterest)});
  return out;
}

}  // namespace tovask::gateway
