// The front-end's side of the command channel and of the ring streams.
//
// Every value of the agent's blocks is read through Reader, bounded by the block (or by
// the command block's size that the rendezvous record gives); requests are encoded
// here and checked against that size before anything is written.
#include "client/tovask_client.h"

#include <rpc.h>

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

namespace tovask::client {

static_assert(std::endian::native == std::endian::little,
              "the agent's blocks are little-endian and are copied as they are");

namespace {

// parseRendezvous refuses a block that starts with another value before it reads a name from it.
constexpr int32_t kLayoutTag = 7;
constexpr int32_t kMaxNameLength = 255;  // the agent's names are 36-character UUIDs
constexpr uint32_t kRingHeader = 8;      // written count at 0, next slot at 4
constexpr uint32_t kAllTradeSize = protocol::all_trade::kSize;
constexpr int32_t kShortTextCapacity = int32_t(protocol::kShortTextCapacity);

// The attribute lets the compiler check the arguments against the format. GCC accepts it in this
// place on a declaration but not on a definition, hence the separate declaration.
ClientError error(ClientError::Kind kind, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

ClientError error(ClientError::Kind kind, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  // A message longer than 511 characters is cut, not refused.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return ClientError(kind, text);
}

// A failed Windows call: its name, the error code and the object concerned.
ClientError systemError(const char* call, const std::string& object) {
  // Reads the thread's last error, so it has to be called before another Windows call can replace
  // that value.
  return error(ClientError::Kind::System, "%s failed: error %lu, %s", call,
               static_cast<unsigned long>(GetLastError()), object.c_str());
}

// An Open* call that found no object of that name is NotFound; other failures are System.
ClientError openError(const char* call, const std::string& name) {
  if (GetLastError() == ERROR_FILE_NOT_FOUND)
    return error(ClientError::Kind::NotFound, "%s: no object named %s", call, name.c_str());
  return systemError(call, name);
}

// Abandoned is kept apart from Signalled, but both mean the wait succeeded: Windows hands over a
// mutex whose owner ended without releasing it.
enum class Wait { Signalled, Abandoned, TimedOut };

Wait waitFor(HANDLE handle, DWORD timeoutMs, const char* what) {
  const DWORD result = WaitForSingleObject(handle, timeoutMs);
  switch (result) {
    case WAIT_OBJECT_0:
      return Wait::Signalled;
    case WAIT_ABANDONED:
      return Wait::Abandoned;
    case WAIT_TIMEOUT:
      return Wait::TimedOut;
    case WAIT_FAILED:
      // Failures are thrown, so callers have only the three outcomes of Wait to handle.
      throw systemError("WaitForSingleObject", what);
    default:
      throw error(ClientError::Kind::System, "WaitForSingleObject: unexpected result 0x%lx, %s",
                  static_cast<unsigned long>(result), what);
  }
}

// Encodes a request: values one after another, no alignment.
class RequestWriter {
 public:
  void int32(int32_t value) { append(&value, sizeof value); }
  // The length goes first and no null follows: "AB" becomes 02 00 00 00 41 42.
  void string(const std::string& text) {
    int32(static_cast<int32_t>(text.size()));
    append(text.data(), text.size());
  }
  // Moves the buffer out, so the writer is spent afterwards.
  std::vector<uint8_t> take() { return std::move(bytes_); }

 private:
  void append(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + size);
  }
  std::vector<uint8_t> bytes_;
};

// Takes the parameters as a pointer range, so an initializer list, a vector and a pair of nulls
// (no parameters) all work. A code with the one parameter "AB" takes 4 + 4 + 2 = 10 bytes.
std::vector<uint8_t> encodeRequest(int32_t code, const std::string* first, const std::string* last) {
  RequestWriter writer;
  writer.int32(code);
  for (; first != last; ++first) writer.string(*first);
  return writer.take();
}

// A name from the agent's rendezvous record: non-empty and of a sane length.
std::string readName(Reader& reader, const char* field) {
  // The length is looked at first and then read again by string(), so the position before it is
  // kept.
  const uint32_t at = reader.position();
  const int32_t length = reader.int32();
  // string() would return an empty text for a length of zero or less, and an empty name is of no
  // use for opening an object; it is refused here instead.
  if (length < 1 || length > kMaxNameLength)
    throw error(ClientError::Kind::BadReply, "%s: name length %ld at offset %lu", field,
                static_cast<long>(length), static_cast<unsigned long>(at));
  reader.seek(at);
  return reader.string();
}

Rendezvous parseRendezvous(const MappedBlock& block, const std::string& name) {
  try {
    // Only the mapped size bounds this reading, as the record does not state its own length.
    Reader reader(block.data(), block.size());
    const int32_t tag = reader.int32();
    if (tag != kLayoutTag)
      throw error(ClientError::Kind::BadRendezvous, "%s: layout tag %ld, not %ld", name.c_str(),
                  static_cast<long>(tag), static_cast<long>(kLayoutTag));
    // The fields have no fixed offsets: each starts where the one before it ended, so the order of
    // these reads is the record's layout.
    Rendezvous r;
    r.commandMutex = readName(reader, "command mutex");
    r.commandMapping = readName(reader, "command mapping");
    // Taken as it stands; connect() compares it with the size of the command block once that is
    // mapped.
    r.commandSize = reader.int32();
    r.requestEvent = readName(reader, "request event");
    r.replyEvent = readName(reader, "reply event");
    r.version = reader.uint32();
    return r;
  } catch (const ClientError& e) {
    // Reader and readName report BadReply, but no request was made yet. Their errors are renamed
    // to BadRendezvous with the block's name, and the tag error above passes unchanged.
    if (e.kind() != ClientError::Kind::BadReply) throw;
    throw error(ClientError::Kind::BadRendezvous, "%s: %s", name.c_str(), e.what());
  }
}

// A short text field of a record: int32 length, then 28 bytes of which the first
// `length` count. A length outside 0..28 is clamped.
std::string shortText(const uint8_t* record, Reader& reader) {
  const int32_t length = std::clamp(reader.int32(), 0, kShortTextCapacity);
  const uint32_t start = reader.position();
  // Skips the full capacity whatever the length, so the next field keeps its offset: with the
  // length at 0 the text starts at 4 and the next field at 32.
  reader.seek(start + kShortTextCapacity);
  // Offsets of the reader are applied to record, so the reader must have been made over that same
  // pointer.
  return std::string(reinterpret_cast<const char*>(record + start), static_cast<size_t>(length));
}

// A StatusError reply becomes ErrorReply with the agent's text, unless it is wanted.
void raiseError(const Reply& reply, bool allowError) {
  // Other statuses pass without an exception, even when they are not ok; callers check those
  // themselves.
  if (reply.status != kStatusError || allowError) return;
  std::string text;
  try {
    // An error text that runs past the reply must not pass for the agent's own words, so it is
    // reported as a bad reply.
    text = reply.fields().string();
  } catch (const ClientError&) {
    throw ClientError(ClientError::Kind::BadReply, "error reply without a readable text");
  }
  throw ClientError(ClientError::Kind::ErrorReply, text);
}

}  // namespace

MutexHold::MutexHold(HANDLE mutex, DWORD timeoutMs, const char* what) : mutex_(mutex) {
  // An abandoned mutex counts as taken, so the death of an earlier owner does not block later
  // ones. On a timeout the constructor throws, and no destructor runs for a mutex that was never
  // taken.
  if (waitFor(mutex, timeoutMs, what) == Wait::TimedOut)
    throw error(ClientError::Kind::Busy, "%s not taken within %lu ms", what, static_cast<unsigned long>(timeoutMs));
}

const char* kindName(ClientError::Kind kind) {
  // There is no default case, so compilers can warn when a new kind is left out here.
  switch (kind) {
    case ClientError::Kind::NotFound: return "NotFound";
    case ClientError::Kind::BadRendezvous: return "BadRendezvous";
    case ClientError::Kind::Busy: return "Busy";
    case ClientError::Kind::NoReply: return "NoReply";
    case ClientError::Kind::ErrorReply: return "ErrorReply";
    case ClientError::Kind::BadReply: return "BadReply";
    case ClientError::Kind::System: return "System";
    case ClientError::Kind::TooLarge: return "TooLarge";
  }
  return "Unknown";
}

// ---- Handle, MappedBlock ----

Handle& Handle::operator=(Handle&& o) noexcept {
  if (this != &o) {
    // The handle held so far is closed before the new one is taken over; without the test for
    // self-assignment that would close the very handle being kept.
    if (h_) CloseHandle(h_);
    h_ = std::exchange(o.h_, nullptr);
  }
  return *this;
}

Handle::~Handle() {
  if (h_) CloseHandle(h_);
}

MappedBlock::MappedBlock(const std::string& name) {
  // Write access is asked for as well, since exchange() writes requests into a block opened this
  // way.
  mapping_ = Handle(OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, name.c_str()));
  if (!mapping_) throw openError("OpenFileMappingA", name);
  // A length of zero maps the whole object, whose size is not known yet.
  data_ = static_cast<uint8_t*>(MapViewOfFile(mapping_.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
  if (!data_) throw systemError("MapViewOfFile", name);
  MEMORY_BASIC_INFORMATION info{};
  // The region's size is counted in whole pages, so it can exceed the size the block was created
  // with: with 4096-byte pages, 5000 bytes show as 8192.
  if (VirtualQuery(data_, &info, sizeof info) == 0) {
    // The error is built before the view is unmapped, as that call could change the last error.
    // Unmapping by hand is needed because the destructor does not run when a constructor throws;
    // mapping_ closes itself.
    ClientError e = systemError("VirtualQuery", name);
    UnmapViewOfFile(data_);
    data_ = nullptr;
    throw e;
  }
  size_ = static_cast<uint32_t>(info.RegionSize);
}

// The view stays at its address, so pointers into it survive the move. The source is left without
// data, and its destructor unmaps nothing.
MappedBlock::MappedBlock(MappedBlock&& o) noexcept
    : mapping_(std::move(o.mapping_)),
      data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)) {}

MappedBlock& MappedBlock::operator=(MappedBlock&& o) noexcept {
  if (this != &o) {
    // The old view goes first; replacing mapping_ then closes the old mapping's handle.
    if (data_) UnmapViewOfFile(data_);
    mapping_ = std::move(o.mapping_);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

MappedBlock::~MappedBlock() {
  if (data_) UnmapViewOfFile(data_);
}

// ---- Reader ----

namespace {
void need(uint32_t pos, uint32_t size, uint32_t width, const char* what) {
  // Compares with what is left instead of adding pos and width, a sum that could wrap. At position
  // 10 of 12 bytes only 2 are left, so a 4-byte read throws.
  if (pos > size || width > size - pos)
    throw error(ClientError::Kind::BadReply, "%s at offset %lu runs past the end (%lu bytes)", what,
                static_cast<unsigned long>(pos), static_cast<unsigned long>(size));
}
}  // namespace

int32_t Reader::int32() {
  need(pos_, size_, 4, "int32");
  int32_t v;
  // Copied byte by byte because fields follow one another without padding and may start at an
  // unaligned address.
  std::memcpy(&v, data_ + pos_, 4);
  pos_ += 4;
  return v;
}

// Same four bytes, reinterpreted: a stored -1 reads as 4294967295.
uint32_t Reader::uint32() { return static_cast<uint32_t>(int32()); }

int64_t Reader::int64() {
  need(pos_, size_, 8, "int64");
  int64_t v;
  std::memcpy(&v, data_ + pos_, 8);
  pos_ += 8;
  return v;
}

double Reader::float64() {
  need(pos_, size_, 8, "double");
  double v;
  std::memcpy(&v, data_ + pos_, 8);
  pos_ += 8;
  return v;
}

std::string Reader::string() {
  const uint32_t start = pos_;
  const int32_t length = int32();
  // An empty text has used up its length field, and a negative length is treated as empty too.
  if (length <= 0) return {};
  try {
    need(pos_, size_, static_cast<uint32_t>(length), "string");
  } catch (const ClientError&) {
    // Puts the position back on the length field, so a failed read leaves the reader where it was.
    pos_ = start;
    throw;
  }
  std::string text(reinterpret_cast<const char*>(data_ + pos_), static_cast<size_t>(length));
  pos_ += static_cast<uint32_t>(length);
  return text;
}

void Reader::seek(uint32_t offset) {
  // A width of zero allows an offset equal to the size, just past the last byte, where only an
  // empty read can follow.
  need(offset, size_, 0, "seek");
  pos_ = offset;
}

Reader Reply::fields() const {
  // The reader points into this reply's bytes, so the reply must outlive it.
  Reader reader(bytes.data(), static_cast<uint32_t>(bytes.size()));
  // The first four bytes are the status; the fields start after them. A reply shorter than that
  // throws BadReply.
  reader.seek(4);
  return reader;
}

// ---- named objects ----

Handle openNamedEvent(const std::string& name) { return openEvent(name); }

Handle openNamedMutex(const std::string& name) { return openMutex(name); }

bool waitEvent(HANDLE event, DWORD timeoutMs, const char* what) {
  return waitFor(event, timeoutMs, what) != Wait::TimedOut;
}

// ---- names ----

std::string rendezvousName(const std::string& agentName, const std::string& workingFolder) {
  std::string folder = workingFolder;
  // A backslash has a meaning of its own in the names of kernel objects, so it cannot stay. Agent
  // A with the folder C:\QUIK gives "A$C::QUIK$mem".
  std::replace(folder.begin(), folder.end(), '\\', ':');
  return agentName + "$" + folder + "$mem";
}

std::string makeName() {
  UUID uuid;
  const RPC_STATUS created = UuidCreate(&uuid);
  // A UUID unique on this machine only is as good: the names never leave it.
  if (created != RPC_S_OK && created != RPC_S_UUID_LOCAL_ONLY)
    throw error(ClientError::Kind::System, "UuidCreate failed: %ld", static_cast<long>(created));
  RPC_CSTR text = nullptr;
  const RPC_STATUS converted = UuidToStringA(&uuid, &text);
  if (converted != RPC_S_OK)
    throw error(ClientError::Kind::System, "UuidToStringA failed: %ld", static_cast<long>(converted));
  std::string name(reinterpret_cast<const char*>(text));
  // The text was allocated by the RPC runtime and has to go back to it; name holds its own copy by
  // now.
  RpcStringFreeA(&text);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c; });
  return name;
}

bool agentServes(const std::string& agentName, const std::string& workingFolder) {
  std::string name = rendezvousName(agentName, workingFolder);
  // Cuts exactly the suffix that rendezvousName adds: "A$C::QUIK$mem" becomes "A$C::QUIK".
  name.resize(name.size() - 4);  // the rendezvous mutex: the block's name without "$mem"
  // Only the mutex's existence is tested; it is never waited for, and the handle closes on return.
  // A failure of whatever kind to open it counts as not serving.
  Handle mutex(OpenMutexA(SYNCHRONIZE, FALSE, name.c_str()));
  return bool(mutex);
}

Handle openMutex(const std::string& name) {
  Handle mutex(OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name.c_str()));
  if (!mutex) throw openError("OpenMutexA", name);
  return mutex;
}

Handle openEvent(const std::string& name) {
  // Modify access is needed because exchange() sets the request event and resets the reply event.
  Handle event(OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, name.c_str()));
  if (!event) throw openError("OpenEventA", name);
  return event;
}

// ---- AgentConnection ----

AgentConnection AgentConnection::connect(const std::string& agentName, const std::string& workingFolder) {
  const std::string name = rendezvousName(agentName, workingFolder);
  AgentConnection c;
  // The steps depend on each other: the rendezvous block names the other objects. If one of them
  // cannot be opened, the exception destroys c, which gives back what was opened before.
  c.rendezvousBlock_ = MappedBlock(name);
  c.rendezvous_ = parseRendezvous(c.rendezvousBlock_, name);
  const Rendezvous& r = c.rendezvous_;

  c.command_ = MappedBlock(r.commandMapping);
  // At least 4 bytes, because exchange() copies a status of that size out of the block. The upper
  // bound matters as much: later copies go by commandSize alone. A negative size fails the first
  // test, so the cast only sees positive values.
  if (r.commandSize < 4 || static_cast<uint32_t>(r.commandSize) > c.command_.size())
    throw error(ClientError::Kind::BadRendezvous, "%s: command block size %ld, the block maps %lu bytes",
                name.c_str(), static_cast<long>(r.commandSize), static_cast<unsigned long>(c.command_.size()));
  c.mutex_ = openMutex(r.commandMutex);
  c.requestEvent_ = openEvent(r.requestEvent);
  c.replyEvent_ = openEvent(r.replyEvent);
  return c;
}

Reply AgentConnection::request(Request code, std::initializer_list<std::string> params, DWORD timeoutMs,
                               bool allowError) {
  Reply reply = exchange(encodeRequest(static_cast<int32_t>(code), params.begin(), params.end()),
                         timeoutMs, true);
  raiseError(reply, allowError);
  return reply;
}

Reply AgentConnection::request(int32_t code, const std::vector<std::string>& params, DWORD timeoutMs,
                               bool allowError) {
  // For an empty vector both pointers are equal, so only the code is encoded.
  Reply reply = exchange(encodeRequest(code, params.data(), params.data() + params.size()), timeoutMs, true);
  raiseError(reply, allowError);
  return reply;
}

Reply AgentConnection::requestRaw(const std::vector<uint8_t>& bytes, DWORD timeoutMs) {
  // The bytes go out as given, and an error status comes back in the reply instead of as an
  // exception.
  return exchange(bytes, timeoutMs, true);
}

void AgentConnection::ping(DWORD timeoutMs) {
  // The reply's content is ignored: that one came is the answer, and silence throws NoReply.
  exchange(encodeRequest(static_cast<int32_t>(Request::Empty), nullptr, nullptr), timeoutMs, true);
}

void AgentConnection::sendExit(DWORD timeoutMs) {
  // Does not wait for a reply, so the timeout bounds only the wait for the command mutex.
  exchange(encodeRequest(static_cast<int32_t>(Request::Exit), nullptr, nullptr), timeoutMs, false);
}

std::vector<uint8_t> AgentConnection::commandBlock(DWORD timeoutMs) {
  // The mutex keeps other clients that honour it from writing while the block is copied.
  MutexHold hold(mutex_.get(), timeoutMs, "command mutex");
  return std::vector<uint8_t>(command_.data(), command_.data() + rendezvous_.commandSize);
}

AgentConnection::HeldRequest AgentConnection::requestHeld(const std::vector<uint8_t>& request, DWORD holdMs,
                                                          DWORD timeoutMs, const std::function<void()>& written) {
  HeldRequest held;
  try {
    held.reply = exchange(request, timeoutMs, true, holdMs, &held.intact, &written);
    held.replied = true;
  } catch (const ClientError& e) {
    // A missing reply is a result here, not a failure: held.intact was filled before the wait and
    // still reaches the caller.
    if (e.kind() != ClientError::Kind::NoReply) throw;
  }
  return held;
}

Reply AgentConnection::exchange(const std::vector<uint8_t>& request, DWORD timeoutMs, bool waitReply, DWORD holdMs,
                                bool* intact, const std::function<void()>* written) {
  const auto capacity = static_cast<uint32_t>(rendezvous_.commandSize);
  // Tested before the mutex is taken, so an oversized request leaves the block untouched.
  if (request.size() > capacity)
    throw error(ClientError::Kind::TooLarge, "request of %lu bytes, the command block holds %lu",
                static_cast<unsigned long>(request.size()), static_cast<unsigned long>(capacity));

  // Held until the reply has been copied, because request and reply share one block and one pair
  // of events. The timeout applies to this wait and again to the reply: with 3000 ms a call can
  // last about 6000 ms, plus holdMs.
  MutexHold hold(mutex_.get(), timeoutMs, "command mutex");
  // Only the agent sets the reply event, and only after a request: a signal pending
  // now is the late answer to a request that timed out, not this request's.
  ResetEvent(replyEvent_.get());
  // Bytes after the request keep whatever was in the block before.
  std::memcpy(command_.data(), request.data(), request.size());
  if (written && *written) (*written)();
  if (holdMs) Sleep(holdMs);
  // Compared before the request event is set; after that the agent may put its reply over the
  // request.
  if (intact) *intact = std::memcmp(command_.data(), request.data(), request.size()) == 0;
  if (!SetEvent(requestEvent_.get())) throw systemError("SetEvent", rendezvous_.requestEvent);
  if (!waitReply) return {};

  switch (waitFor(replyEvent_.get(), timeoutMs, "reply event")) {
    case Wait::Signalled:
    case Wait::Abandoned:  // not for an event; kept for completeness
      break;
    case Wait::TimedOut:
      throw error(ClientError::Kind::NoReply, "no reply within %lu ms", static_cast<unsigned long>(timeoutMs));
  }
  Reply reply;
  // The reply's length is not stated, so the whole block is copied; bytes after the reply's fields
  // may be left from earlier use.
  reply.bytes.assign(command_.data(), command_.data() + capacity);
  std::memcpy(&reply.status, reply.bytes.data(), 4);
  return reply;
}

// ---- records ----

AllTrade parseAllTrade(const uint8_t* record) {
  // Fields are read in the order of their offsets: two texts of 32 bytes each, seven date fields
  // from 64, the number at 92, the price at 100 and three int32 values from 108, ending at 120.
  Reader reader(record, kAllTradeSize);
  AllTrade t;
  t.secCode = shortText(record, reader);
  t.classCode = shortText(record, reader);
  DateTime& d = t.datetime;
  for (int32_t* field : {&d.year, &d.month, &d.day, &d.hour, &d.minute, &d.second, &d.millisecond})
    *field = reader.int32();
  t.tradeNum = reader.int64();
  t.price = reader.float64();
  t.qty = reader.int32();
  t.direction = reader.int32();
  t.openInterest = reader.int32();
  return t;
}

// ---- the numbered check stream ----

AllTrade sequenceTrade(int64_t n) {
  // Each field follows from n alone, so a record can be checked without a stored copy. For n = 5:
  // SPBFUT, 06.06.2026 05:05:35.005, price 101.25, quantity 6, direction 2. A negative n would
  // give a negative array index. The Lua row in kSequenceRow uses the same formulas, so the two
  // must change together.
  AllTrade t;
  t.secCode = kSequenceCodes[n % 8];
  t.classCode = n % 2 == 0 ? "TQBR" : "SPBFUT";
  t.datetime = {2026,
                static_cast<int32_t>(n % 12 + 1),
                static_cast<int32_t>(n % 28 + 1),
                static_cast<int32_t>(n % 24),
                static_cast<int32_t>(n % 60),
                static_cast<int32_t>(n * 7 % 60),
                static_cast<int32_t>(n % 1000)};
  t.tradeNum = kSequenceBase + n;
  t.price = 100 + static_cast<double>(n % 1000) * 0.25;
  t.qty = static_cast<int32_t>(n % 500 + 1);
  // Indexed by n % 4, the value the Lua row sends as flags; 0 and 3 give no direction.
  static const int32_t kDirection[4] = {0, 2, 1, 0};  // flags 1: sell, 2: buy
  t.direction = kDirection[n % 4];
  t.openInterest = static_cast<int32_t>(n % 100000);
  return t;
}

namespace {
// The Lua expression of the row of trade `n`; `codes` and `classes` are locals of the
// chunk.
const char kSequenceRow[] =
    "{sec_code = codes[n % 8 + 1], class_code = classes[n % 2 + 1],"
    " datetime = {year = 2026, month = n % 12 + 1, day = n % 28 + 1, hour = n % 24, min = n % 60,"
    " sec = n * 7 % 60, ms = n % 1000},"
    " trade_num = 5000000000 + n, price = 100 + n % 1000 * 0.25, qty = n % 500 + 1, flags = n % 4,"
    " open_interest = n % 100000}";
}  // namespace

std::string sequenceTradesChunk(const char* function, int64_t first, int64_t last) {
  std::string codes;
  // The codes come from the same array sequenceTrade uses. Lua counts from 1, which is why the row
  // adds 1 to each index.
  for (const char* code : kSequenceCodes) codes += std::string(codes.empty() ? "" : ", ") + '"' + code + '"';
  // The function's name is pasted in as Lua source. With first 1 and last 3 the loop reads "for n
  // = 1, 3 do call(...) end"; with last below first it makes no call.
  return "local codes, classes = {" + codes + "}, {\"TQBR\", \"SPBFUT\"}\n" + "local call = " + function + "\n" +
         "for n = " + std::to_string(first) + ", " + std::to_string(last) + " do call(" + kSequenceRow + ") end";
}

namespace {
// The first field in which two trades differ, or null.
const char* firstDifference(const AllTrade& a, const AllTrade& b) {
  const DateTime& x = a.datetime;
  const DateTime& y = b.datetime;
  // The names returned are those of the Lua row, so a report points to the field that was sent.
  if (a.secCode != b.secCode) return "sec_code";
  if (a.classCode != b.classCode) return "class_code";
  if (x.year != y.year || x.month != y.month || x.day != y.day || x.hour != y.hour || x.minute != y.minute ||
      x.second != y.second || x.millisecond != y.millisecond)
    return "datetime";
  if (a.tradeNum != b.tradeNum) return "trade_num";
  // Exact comparison works for these prices: multiples of 0.25 have an exact binary form.
  if (a.price != b.price) return "price";
  if (a.qty != b.qty) return "qty";
  if (a.direction != b.direction) return "direction";
  if (a.openInterest != b.openInterest) return "open_interest";
  return nullptr;
}
}  // namespace

std::string SequenceCheck::add(const AllTrade& trade) {
  ++received_;
  char text[96];
  if (trade.tradeNum <= kSequenceBase) {  // no number of the stream: nothing to compare with
    // next_ stays as it is, so such a record neither opens nor closes a gap.
    ++wrong_;
    std::snprintf(text, sizeof text, "wrong record: trade_num %lld", static_cast<long long>(trade.tradeNum));
    return text;
  }
  const int64_t n = trade.tradeNum - kSequenceBase;
  std::string problem;
  if (n > next_) {
    ++gaps_;
    // With next_ at 5 and trade 8 arriving, 5, 6 and 7 are lost: 8 - 5 = 3. Counting goes on from
    // 9, so the gap is reported once.
    lost_ += static_cast<uint64_t>(n - next_);
    std::snprintf(text, sizeof text, "gap of %lld before %lld", static_cast<long long>(n - next_),
                  static_cast<long long>(n));
    problem = text;
    next_ = n + 1;
  } else if (n < next_) {
    // next_ does not go back and lost_ is not reduced, so a late record that fills an earlier gap
    // still leaves that gap counted.
    ++outOfOrder_;
    std::snprintf(text, sizeof text, "out of order: %lld after %lld", static_cast<long long>(n),
                  static_cast<long long>(next_ - 1));
    problem = text;
  } else {
    ++next_;
  }
  // The content is checked whatever the order was, so one record can bring two problems, joined by
  // "; ".
  if (const char* field = firstDifference(trade, sequenceTrade(n))) {
    ++wrong_;
    std::snprintf(text, sizeof text, "wrong record %lld: %s", static_cast<long long>(n), field);
    problem += problem.empty() ? text : std::string("; ") + text;
  }
  return problem;
}

std::string SequenceCheck::finish(int64_t last) {
  // A loss at the very end shows no later record to reveal it, so the caller has to name the last
  // trade expected. With next_ at 8 and last 10, three are missing.
  if (last < next_) return {};
  const int64_t missing = last - next_ + 1;
  ++gaps_;
  lost_ += static_cast<uint64_t>(missing);
  char text[96];
  std::snprintf(text, sizeof text, "gap of %lld at the end, %lld to %lld", static_cast<long long>(missing),
                static_cast<long long>(next_), static_cast<long long>(last));
  // Moves past the reported trades, so a second call with the same last finds nothing.
  next_ = last + 1;
  return text;
}

// ---- ListenerObjects ----

ListenerObjects::ListenerObjects() : mutexName_(makeName()), eventName_(makeName()) {
  // Auto-reset and not signalled: a successful wait clears it, and several signals before a wait
  // merge into one.
  event_ = Handle(CreateEventA(nullptr, FALSE, FALSE, eventName_.c_str()));
  if (!event_) throw systemError("CreateEventA", eventName_);
  // Created already owned. Windows ties that ownership to the calling thread, so the same thread
  // has to release it.
  mutex_ = Handle(CreateMutexA(nullptr, TRUE, mutexName_.c_str()));
  if (!mutex_) throw systemError("CreateMutexA", mutexName_);
  // An existing mutex is opened, not owned: the agent would take this listener for dead.
  if (GetLastError() == ERROR_ALREADY_EXISTS)
    throw error(ClientError::Kind::System, "CreateMutexA: %s exists already", mutexName_.c_str());
  owned_ = true;
}

ListenerObjects::ListenerObjects(ListenerObjects&& o) noexcept
    : mutexName_(std::move(o.mutexName_)),
      eventName_(std::move(o.eventName_)),
      mutex_(std::move(o.mutex_)),
      event_(std::move(o.event_)),
      owned_(std::exchange(o.owned_, false)) {}

// The body runs before the members are destroyed, so the mutex is released while its handle is
// still open.
ListenerObjects::~ListenerObjects() { releaseMutex(); }

void ListenerObjects::releaseMutex() {
  if (owned_ && mutex_) ReleaseMutex(mutex_.get());
  // Cleared so that a second call, such as the destructor's after an explicit release, does
  // nothing.
  owned_ = false;
}

// ---- RingStream ----

RingStream::RingStream(std::string mutexName, std::string blockName, int32_t depth, uint32_t recordSize)
    : depth_(depth), recordSize_(recordSize) {
  // A depth of zero is accepted; read() treats it as a ring that only counts.
  if (depth < 0 || recordSize < 1)
    throw error(ClientError::Kind::BadReply, "stream %s: depth %ld, record size %lu", blockName.c_str(),
                static_cast<long>(depth), static_cast<unsigned long>(recordSize));
  mutex_ = openMutex(mutexName);
  block_ = MappedBlock(blockName);
  // Computed in 64 bits, as a large depth times the record size could wrap in 32. 1000 slots of
  // 120 bytes need 120008.
  const uint64_t needed = kRingHeader + static_cast<uint64_t>(depth) * recordSize;
  if (needed > block_.size())
    throw error(ClientError::Kind::BadReply, "stream %s: %ld slots of %lu bytes need %llu bytes, it maps %lu",
                blockName.c_str(), static_cast<long>(depth), static_cast<unsigned long>(recordSize),
                static_cast<unsigned long long>(needed), static_cast<unsigned long>(block_.size()));
  MutexHold hold(mutex_.get(), 5000, "stream mutex");
  // Starts from the present count, so records written before joining are neither delivered nor
  // counted as lost.
  seen_ = Reader(block_.data(), block_.size()).uint32();
}

bool RingStream::wait(HANDLE event, DWORD timeoutMs) {
  switch (waitFor(event, timeoutMs, "listener event")) {
    case Wait::Signalled:
    case Wait::Abandoned:  // not for an event
      return true;
    case Wait::TimedOut:
      return false;
  }
  return false;
}

uint32_t RingStream::read(std::vector<std::vector<uint8_t>>& records, DWORD lockTimeoutMs) {
  const auto depth = static_cast<uint32_t>(depth_);
  // Records are gathered here first: if something below throws, the caller's vector and seen_ are
  // unchanged and the same records can be read again.
  std::vector<std::vector<uint8_t>> fresh;
  uint32_t written = 0;
  uint32_t lost = 0;
  {
    MutexHold hold(mutex_.get(), lockTimeoutMs, "stream mutex");
    Reader reader(block_.data(), block_.size());
    written = reader.uint32();
    const int32_t next = reader.int32();
    if (depth_ == 0) {
      // A ring without slots (the trader stream of a TraderQueueDepth below 1): every
      // record counted is lost.
      lost = written - seen_;
      seen_ = written;
      records.clear();
      return lost;
    }
    // next becomes part of a slot index below, so a value outside the ring is refused before it is
    // used.
    if (next < 0 || next >= depth_)
      throw error(ClientError::Kind::BadReply, "stream header: next slot %ld outside 0..%ld",
                  static_cast<long>(next), static_cast<long>(depth_ - 1));
    // Stays right when the counter wraps: with 4294967294 seen and 3 written, the difference is 5.
    uint32_t count = written - seen_;  // modulo 2^32, as the counter runs on
    if (count > depth) {
      // The ring keeps only the newest depth records; older unread ones are overwritten and can
      // only be counted.
      lost = count - depth;
      count = depth;
    }
    fresh.reserve(count);
    for (uint32_t k = count; k >= 1; --k) {
      // Walks from the oldest unread record to the newest. With depth 8, next slot 2 and 3 unread,
      // the slots are 7, 0 and 1; adding depth keeps the subtraction from going below zero.
      const uint32_t slot = (static_cast<uint32_t>(next) + depth - k) % depth;
      const uint8_t* at = block_.data() + kRingHeader + slot * recordSize_;
      fresh.emplace_back(at, at + recordSize_);
    }
  }
  // Advanced only after the copy succeeded; written was read under the mutex and matches the
  // records copied.
  seen_ = written;
  records = std::move(fresh);
  return lost;
}

void RingStream::replay(uint32_t count) {
  // Winds the count back so the next read() delivers earlier records again. The limits keep it to
  // slots that exist and to records counted so far: with depth 8 and 5 seen, asking for 10 goes
  // back 5.
  seen_ -= std::min({count, seen_, static_cast<uint32_t>(depth_)});
}

// ---- DealsReader ----

namespace {
RingStream joinDeals(AgentConnection& agent, const ListenerObjects& listener) {
  // The agent gets the listener's objects by name, so they must exist before this request is sent.
  const Reply reply = agent.request(Request::Deals, {listener.mutexName(), listener.eventName()});
  // An error status has normally thrown inside request() already; this catches other statuses that
  // are not ok.
  if (!reply.ok())
    throw error(ClientError::Kind::BadReply, "Deals reply with status 0x%08lx",
                static_cast<unsigned long>(static_cast<uint32_t>(reply.status)));
  Reader fields = reply.fields();
  std::string mutexName = fields.string();
  std::string blockName = fields.string();
  const int32_t depth = fields.int32();
  return RingStream(std::move(mutexName), std::move(blockName), depth, kAllTradeSize);
}
}  // namespace

// joinDeals uses listener_, so that member has to be constructed before stream_.
DealsReader::DealsReader(AgentConnection& agent) : listener_(), stream_(joinDeals(agent, listener_)) {}

uint32_t DealsReader::next(std::vector<AllTrade>& out, DWORD timeoutMs) {
  // No signal in time means no read at all, and zero lost.
  if (!stream_.wait(listener_.event(), timeoutMs)) return 0;
  std::vector<std::vector<uint8_t>> records;
  // One signal may stand for many records, so this takes whatever came since the last read.
  const uint32_t lost = stream_.read(records);
  // Appends to out without clearing it; parsing runs after read() has let go of the stream mutex,
  // so the writer is not kept waiting.
  for (const auto& record : records) out.push_back(parseAllTrade(record.data()));
  return lost;
}

}  // namespace tovask::client
