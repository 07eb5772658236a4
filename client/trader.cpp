/*
 * Runs the trading side of a front-end: it sends orders and kills through a shared input block and
 * turns the records of the trader stream into values and one-line texts. The TraderSession
 * constructor gets all object names by one command exchange, opens them and waits for the ready
 * signal. After that each request is encoded, copied into the block, signalled, and answered in
 * the same block. Records arrive separately through the ring, where a TransactionWatch picks out
 * the one with its transaction id. One block and one pair of events serve all requests, so they
 * must go one at a time.
 */
#include "client/trader.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

namespace tovask::client {
namespace {

// Bounds the copy kept in TraderReply::bytes; the status and the fields behind it are parsed from
// the mapped block itself.
constexpr uint32_t kReplyBytes = 512;  // what a reply is read from: every reply of the agent is shorter

// A text field of capacity N: int32 length, then N bytes of which the first `length`
// count. A length outside 0..N is clamped.
std::string textField(const uint8_t* record, Reader& reader, int32_t capacity) {
  // For a capacity of 28 a stored length of 30 gives 28 and -1 gives 0, so the copy below stays
  // inside the field.
  const int32_t length = std::clamp(reader.int32(), 0, capacity);
  const uint32_t start = reader.position();
  // Moves by the capacity, not by the length, so the next field is found whatever length was
  // stored. The seek comes before the copy and throws if the field does not fit the record.
  reader.seek(start + uint32_t(capacity));
  return std::string(reinterpret_cast<const char*>(record + start), size_t(length));
}

// Skips the kind and reads the three texts at 4, 36 and 68. The reader then stands at 92, where
// the callers go on with the fields of their own kind.
void codes(const uint8_t* record, Reader& reader, TraderRecord& r) {
  reader.seek(4);
  r.secCode = textField(record, reader, 28);
  r.classCode = textField(record, reader, 28);
  r.account = textField(record, reader, 20);
}

// Builds a request as the code followed by the fields without padding, a string being its int32
// length and then its bytes. The append methods return the writer itself, so a request can be
// written as one chained expression.
class Writer {
 public:
  explicit Writer(TraderRequest code) { int32(static_cast<int32_t>(code)); }
  Writer& int32(int32_t v) { return append(&v, 4); }
  Writer& int64(int64_t v) { return append(&v, 8); }
  Writer& string(const std::string& s) {
    int32(static_cast<int32_t>(s.size()));
    return append(s.data(), s.size());
  }
  // Moves the bytes out, so this has to be the last call on a writer.
  std::vector<uint8_t> take() { return std::move(bytes_); }

 private:
  Writer& append(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + size);
    return *this;
  }
  std::vector<uint8_t> bytes_;
};

// The attribute lets the compiler check the arguments against the format string, which it cannot
// do for a plain variadic function.
std::string format(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* f, ...) {
  char text[640];
  va_list args;
  va_start(args, f);
  // Longer text is cut to 639 bytes and still terminated. The widest text in a parsed record has
  // 240 bytes, so descriptions of such records fit.
  std::vsnprintf(text, sizeof text, f, args);
  va_end(args);
  return text;
}

// A free function because it runs in the constructor's initializer list: the listener's names have
// to exist before the request, and the stream is opened from the result.
TraderJoin join(AgentConnection& agent, const ListenerObjects& listener) {
  const Reply reply = agent.request(Request::Trader, {listener.mutexName(), listener.eventName()});
  if (!reply.ok())
    throw ClientError(ClientError::Kind::BadReply,
                      format("Trader reply with status 0x%08lx", static_cast<unsigned long>(uint32_t(reply.status))));
  return parseTraderJoin(reply);
}

}  // namespace

TraderRecord parseTraderRecord(const uint8_t* record) {
  Reader reader(record, kTraderRecordSize);
  TraderRecord r;
  r.kind = reader.int32();
  // A kind not listed here is no error: the record comes back with its kind set and the other
  // fields at their defaults.
  switch (static_cast<TraderRecord::Kind>(r.kind)) {
    case TraderRecord::Kind::TransDone:
      r.transId = reader.int32();
      r.orderNum = reader.int64();
      break;
    case TraderRecord::Kind::TransError:
      r.transId = reader.int32();
      r.text = textField(record, reader, 240);
      break;
    case TraderRecord::Kind::Order:
      // From 92 on follow the transaction id, the order number at 96, the rest at 104, the filled
      // quantity at 108 and the reject text at 112.
      codes(record, reader, r);
      r.transId = reader.int32();
      r.orderNum = reader.int64();
      r.rest = reader.int32();
      r.filled = reader.int32();
      r.rejectReason = textField(record, reader, 128);
      break;
    case TraderRecord::Kind::Trade: {
      codes(record, reader, r);
      r.tradeNum = reader.int64();
      r.orderNum = reader.int64();
      DateTime& d = r.datetime;
      // The order of this list is the order in the record; seven int32 values take the reader from
      // 108 to 136, where the price begins.
      for (int32_t* field : {&d.year, &d.month, &d.day, &d.hour, &d.minute, &d.second, &d.millisecond})
        *field = reader.int32();
      r.price = reader.float64();
      r.qty = reader.int32();
      break;
    }
    case TraderRecord::Kind::StopOrder:
      codes(record, reader, r);
      r.transId = reader.int32();
      r.orderNum = reader.int64();
      r.balance = reader.int32();
      r.linkedOrder = reader.int64();
      break;
  }
  return r;
}

namespace {
// A signed quantity of the stream as " buy N" or " sell N"; "" for 0 alone.
const char* side(int64_t signedQuantity) { return signedQuantity < 0 ? " sell" : signedQuantity > 0 ? " buy" : ""; }
long magnitude(int32_t v) { return v < 0 ? -long(v) : long(v); }
}  // namespace

std::string describe(const TraderRecord& r) {
  switch (static_cast<TraderRecord::Kind>(r.kind)) {
    case TraderRecord::Kind::TransDone:
      return format("done T%ld #%" PRId64, long(r.transId), r.orderNum);
    case TraderRecord::Kind::TransError:
      return format("error T%ld %s", long(r.transId), r.text.c_str());
    case TraderRecord::Kind::Order:
      // Both quantities carry the order's sign; either tells it.
      return format("order T%ld #%" PRId64 " %s/%s acc %s%s rest %ld filled %ld%s%s", long(r.transId), r.orderNum,
                    r.secCode.c_str(), r.classCode.c_str(), r.account.c_str(), side(r.rest ? r.rest : r.filled),
                    magnitude(r.rest), magnitude(r.filled), r.rejectReason.empty() ? "" : " rejected: ",
                    r.rejectReason.c_str());
    case TraderRecord::Kind::Trade: {
      const DateTime& d = r.datetime;
      // Fifteen significant digits print a price such as 283.45 as it was meant, without the tail
      // of its binary form. The sign of the quantity appears as a word, so the number itself is
      // printed without it.
      return format("trade #%" PRId64 " order #%" PRId64 " %s/%s acc %s%s %.15g x %ld %02ld:%02ld:%02ld.%03ld",
                    r.tradeNum, r.orderNum, r.secCode.c_str(), r.classCode.c_str(), r.account.c_str(), side(r.qty),
                    r.price, magnitude(r.qty), long(d.hour), long(d.minute), long(d.second), long(d.millisecond));
    }
    case TraderRecord::Kind::StopOrder:
      return format("stop-order T%ld #%" PRId64 " %s/%s acc %s%s balance %ld child #%" PRId64, long(r.transId),
                    r.orderNum, r.secCode.c_str(), r.classCode.c_str(), r.account.c_str(), side(r.balance),
                    magnitude(r.balance), r.linkedOrder);
  }
  return format("record of kind %ld", long(r.kind));
}

// ---- TransactionWatch ----

TransactionWatch TransactionWatch::newOrder(int32_t transId) { return TransactionWatch(transId, 0); }

// The arguments change places here: callers give the number first, the constructor takes the
// transaction id first.
TransactionWatch TransactionWatch::kill(int64_t number, int32_t transId) { return TransactionWatch(transId, number); }

// Changes nothing in the watch, so records can be offered in any number, and a second match would
// give an outcome again.
std::optional<TransactionOutcome> TransactionWatch::offer(const TraderRecord& r) const {
  const bool done = r.is(TraderRecord::Kind::TransDone);
  // Order and stop-order records carry a transaction id too, but only these two kinds end a
  // transaction.
  if (!done && !r.is(TraderRecord::Kind::TransError)) return std::nullopt;
  if (r.transId != transId_) return std::nullopt;
  TransactionOutcome outcome;
  outcome.done = done;
  outcome.transId = r.transId;
  // An error record has no order number. The watch supplies its own instead: the number to be
  // killed, or 0 for a new order.
  outcome.number = done ? r.orderNum : number_;
  outcome.text = r.text;
  return outcome;
}

std::vector<uint8_t> encodeNewOrder(const NewOrder& o) {
  return Writer(TraderRequest::NewOrder)
      .string(o.account)
      .string(o.clientCode)
      .string(o.secCode)
      .string(o.classCode)
      .string(o.operation)
      .string(o.price)
      .int32(o.quantity)
      .take();
}

// Differs from a new order by its code and by the stop price, which must stand before the price.
std::vector<uint8_t> encodeNewStopOrder(const NewStopOrder& o) {
  return Writer(TraderRequest::NewStopOrder)
      .string(o.account)
      .string(o.clientCode)
      .string(o.secCode)
      .string(o.classCode)
      .string(o.operation)
      .string(o.stopPrice)
      .string(o.price)
      .int32(o.quantity)
      .take();
}

// Orders and stop-orders share this layout, and kind alone tells them apart. For "SBER" and "TQBR"
// the request has 4 + 8 + 8 + 8 = 28 bytes.
std::vector<uint8_t> encodeKill(TraderRequest kind, const std::string& secCode, const std::string& classCode,
                                int64_t number) {
  return Writer(kind).string(secCode).string(classCode).int64(number).take();
}

// Reads in the order the agent wrote; a reply cut short throws BadReply. The depth is not checked
// here, as RingStream refuses a negative one.
TraderJoin parseTraderJoin(const Reply& reply) {
  Reader fields = reply.fields();
  TraderJoin j;
  j.streamMutex = fields.string();
  j.streamBlock = fields.string();
  j.depth = fields.int32();
  j.inputBlock = fields.string();
  j.requestEvent = fields.string();
  j.replyEvent = fields.string();
  return j;
}

// ---- TraderSession ----

TraderSession::TraderSession(AgentConnection& agent, DWORD readyTimeoutMs)
    : listener_(), join_(join(agent, listener_)), stream_(join_.streamMutex, join_.streamBlock, join_.depth,
                                                          kTraderRecordSize) {
  // The initializers before this depend on each other: the join needs the listener's names and the
  // stream needs the join's, so the members must stay declared in that order.
  input_ = MappedBlock(join_.inputBlock);
  requestEvent_ = openNamedEvent(join_.requestEvent);
  replyEvent_ = openNamedEvent(join_.replyEvent);
  // The reply event is used for the ready signal first. A request sent before this wait could take
  // that signal for its own answer.
  if (!waitEvent(replyEvent_.get(), readyTimeoutMs, "trader reply event"))
    throw ClientError(ClientError::Kind::NoReply,
                      format("the trading input did not signal ready within %lu ms", static_cast<unsigned long>(readyTimeoutMs)));
  // The flag tells readReply that no transaction id follows an OK status at this point.
  const TraderReply ready = readReply(true);
  if (ready.status != kStatusOk)
    throw ClientError(ClientError::Kind::BadReply,
                      format("the trading input was ready with 0x%08lx", static_cast<unsigned long>(uint32_t(ready.status))));
}

// The transaction id in the reply is the key by which a TransactionWatch finds the record that
// ends the transaction.
TraderReply TraderSession::newOrder(const NewOrder& order, DWORD timeoutMs) {
  return send(encodeNewOrder(order), timeoutMs);
}

TraderReply TraderSession::newStopOrder(const NewStopOrder& order, DWORD timeoutMs) {
  return send(encodeNewStopOrder(order), timeoutMs);
}

TraderReply TraderSession::killOrder(const std::string& secCode, const std::string& classCode, int64_t orderNum,
                                     DWORD timeoutMs) {
  return send(encodeKill(TraderRequest::KillOrder, secCode, classCode, orderNum), timeoutMs);
}

TraderReply TraderSession::killStopOrder(const std::string& secCode, const std::string& classCode,
                                         int64_t stopOrderNum, DWORD timeoutMs) {
  return send(encodeKill(TraderRequest::KillStopOrder, secCode, classCode, stopOrderNum), timeoutMs);
}

// The size is checked before the first byte is copied, so a request that is too large leaves the
// block and the events as they were.
void TraderSession::post(const std::vector<uint8_t>& request) {
  if (request.size() > input_.size())
    throw ClientError(ClientError::Kind::TooLarge,
                      format("request of %lu bytes, the trading input maps %lu", static_cast<unsigned long>(request.size()),
                             static_cast<unsigned long>(input_.size())));
  std::memcpy(input_.data(), request.data(), request.size());
  // Signalled after the copy, since the agent may read the block as soon as the event is set.
  if (!SetEvent(requestEvent_.get()))
    throw ClientError(ClientError::Kind::System, format("SetEvent failed: error %lu, %s",
                                                        static_cast<unsigned long>(GetLastError()),
                                                        join_.requestEvent.c_str()));
}

bool TraderSession::waitReply(DWORD timeoutMs) { return waitEvent(replyEvent_.get(), timeoutMs, "trader reply event"); }

TraderReply TraderSession::send(const std::vector<uint8_t>& request, DWORD timeoutMs) {
  post(request);
  if (!waitReply(timeoutMs))
    throw ClientError(ClientError::Kind::NoReply,
                      format("no reply of the trading input within %lu ms", static_cast<unsigned long>(timeoutMs)));
  // The answer replaces the request in the same block, so it is read only after the event has
  // come.
  return readReply();
}

std::vector<uint8_t> TraderSession::block(uint32_t length) const {
  // A mapping smaller than the length asked for gives all it has.
  length = std::min(length, input_.size());
  return std::vector<uint8_t>(input_.data(), input_.data() + length);
}

TraderReply TraderSession::readReply(bool ready) const {
  TraderReply reply;
  // The raw bytes are copied whatever the status is, so a caller can still look at a reply whose
  // status is not handled below.
  reply.bytes = block(kReplyBytes);
  Reader reader(input_.data(), input_.size());
  reply.status = reader.int32();
  // The status decides what lies behind it: a transaction id, a text, or nothing that is read. For
  // other values both fields keep their defaults.
  if (reply.status == kStatusTransId) reply.transId = reader.int32();
  if (reply.status == kStatusOk && !ready) reply.transId = reader.int32();  // a kill's
  if (reply.status == kStatusRefused) reply.text = reader.string();
  return reply;
}

uint32_t TraderSession::next(std::vector<TraderRecord>& out, DWORD timeoutMs) {
  // A time-out returns 0 and leaves out as it was. A read without losses returns 0 as well, so the
  // caller has to look at out to tell them apart.
  if (!stream_.wait(listener_.event(), timeoutMs)) return 0;
  std::vector<std::vector<uint8_t>> records;
  const uint32_t lost = stream_.read(records);
  // RingStream::read replaces its vector, hence the local one; the parsed records are appended
  // behind those the caller already has.
  for (const auto& record : records) out.push_back(parseTraderRecord(record.data()));
  return lost;
}

}  // namespace tovask::client
