// The front-end's side of the agent's protocols, for tests, tools and front-end authors.
//
// Finding the agent: its rendezvous block is named <AgentName>$<working folder with
// every '\' written as ':'>$mem. It holds the names of the command block, its mutex and
// the request/reply events. A request is written at the start of the command block while
// the front-end holds the command mutex; the request event is set; the agent's reply
// comes in the same block when the reply event is set.
//
// Every wait has a time-out: an agent that is not running, has stopped answering or
// answers with an error gives a ClientError, never a hang.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/tovask_protocol.h"

namespace tovask::client {

// Request codes and reply statuses, as the agent has them.
using Request = protocol::Request;
using protocol::kStatusError;
using protocol::kStatusOk;

class ClientError : public std::runtime_error {
 public:
  enum class Kind {
    NotFound,       // no rendezvous block of that name: the agent's main is not running
    BadRendezvous,  // the block does not hold a rendezvous record
    Busy,           // the command mutex could not be taken in time
    NoReply,        // the reply event did not come in time
    ErrorReply,     // the agent answered StatusError; what() is its text (Windows-1251)
    BadReply,       // a reply that does not parse
    System,         // a Windows call failed
    TooLarge,       // the request does not fit in the command block; nothing was sent
  };
  ClientError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// The kind's name as spelled above ("NotFound", ...), for messages.
const char* kindName(ClientError::Kind kind);

// Owner of one kernel handle.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  Handle& operator=(Handle&& o) noexcept;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle();
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HANDLE h_ = nullptr;
};

// Holds a stream's mutex for a scope. A mutex abandoned by a dead owner counts as taken:
// its block is as the last writer left it, which is all a reader can ask for. Not taken
// within `timeoutMs`: Busy.
class MutexHold {
 public:
  MutexHold(HANDLE mutex, DWORD timeoutMs, const char* what);
  MutexHold(const MutexHold&) = delete;
  MutexHold& operator=(const MutexHold&) = delete;
  ~MutexHold() { ReleaseMutex(mutex_); }

 private:
  HANDLE mutex_;
};

// An opened (not created) named block, mapped whole.
class MappedBlock {
 public:
  MappedBlock() = default;
  // Opens the mapping `name` and maps it; size() is what the view holds (whole pages).
  explicit MappedBlock(const std::string& name);
  MappedBlock(MappedBlock&& o) noexcept;
  MappedBlock& operator=(MappedBlock&& o) noexcept;
  ~MappedBlock();
  uint8_t* data() const { return data_; }
  uint32_t size() const { return size_; }

 private:
  Handle mapping_;
  uint8_t* data_ = nullptr;
  uint32_t size_ = 0;
};

// Reads values of a reply or record, never past its end (a BadReply past it).
class Reader {
 public:
  Reader(const uint8_t* data, uint32_t size) : data_(data), size_(size) {}
  int32_t int32();
  uint32_t uint32();
  int64_t int64();
  double float64();
  std::string string();  // a shared string: int32 length, bytes
  uint32_t position() const { return pos_; }
  void seek(uint32_t offset);

 private:
  const uint8_t* data_;
  uint32_t size_;
  uint32_t pos_ = 0;
};

// The rendezvous record.
struct Rendezvous {
  std::string commandMutex;
  std::string commandMapping;
  int32_t commandSize = 0;
  std::string requestEvent;
  std::string replyEvent;
  uint32_t version = 0;  // the terminal's, packed a<<24|b<<16|c<<8|d
};

// A reply: the status word and a copy of the block from offset 0.
struct Reply {
  int32_t status = 0;
  std::vector<uint8_t> bytes;
  bool ok() const { return status == kStatusOk; }
  // A reader positioned after the status word.
  Reader fields() const;
};

// The agent's named objects that a front-end opens by the names of a reply: NotFound
// when there is none of that name, System on another failure.
Handle openNamedEvent(const std::string& name);
Handle openNamedMutex(const std::string& name);
// Waits for an event: true when it was set within timeoutMs.
bool waitEvent(HANDLE event, DWORD timeoutMs, const char* what);

std::string rendezvousName(const std::string& agentName, const std::string& workingFolder);
// A fresh UUID name, as the agent's names are made.
std::string makeName();
// Whether the agent's main serves: its rendezvous mutex exists. It is gone once main
// has begun to stop.
bool agentServes(const std::string& agentName, const std::string& workingFolder);

// Opens a named mutex or event of the agent, for waiting and signalling. NotFound when
// no object has that name.
Handle openMutex(const std::string& name);
Handle openEvent(const std::string& name);

class AgentConnection {
 public:
  // Opens the rendezvous block and the command channel's objects it names.
  static AgentConnection connect(const std::string& agentName, const std::string& workingFolder);

  const Rendezvous& rendezvous() const { return rendezvous_; }

  // Sends a request (code and shared-string parameters) and waits for its reply.
  // A StatusError reply raises ClientError::ErrorReply unless `allowError`.
  // `timeoutMs` bounds each of the two waits: for the command mutex (Busy) and for
  // the reply event (NoReply). The mutex is released on every path.
  Reply request(Request code, std::initializer_list<std::string> params = {},
                DWORD timeoutMs = 5000, bool allowError = false);
  Reply request(int32_t code, const std::vector<std::string>& params, DWORD timeoutMs = 5000,
                bool allowError = true);
  // Writes raw bytes as a request (for checking how the agent treats malformed ones).
  Reply requestRaw(const std::vector<uint8_t>& bytes, DWORD timeoutMs = 5000);
  // An Empty request: answered by the reply event alone.
  void ping(DWORD timeoutMs = 5000);
  // Writes the exit request; the agent sets no reply event for it.
  void sendExit(DWORD timeoutMs = 5000);

  // The command block as it is now (taken under the command mutex).
  std::vector<uint8_t> commandBlock(DWORD timeoutMs = 5000);

  // A slow front-end: writes `request` under the command mutex, calls `written` and
  // keeps the request there for `holdMs` before it sets the request event; `intact`
  // tells whether the block still held the request then (nobody else may write it
  // while the mutex is held). Then waits for the reply; none in time is not an error.
  struct HeldRequest {
    bool intact = false;
    bool replied = false;
    Reply reply;
  };
  HeldRequest requestHeld(const std::vector<uint8_t>& request, DWORD holdMs, DWORD timeoutMs = 5000,
                          const std::function<void()>& written = {});

 private:
  AgentConnection() = default;
  Reply exchange(const std::vector<uint8_t>& request, DWORD timeoutMs, bool waitReply, DWORD holdMs = 0,
                 bool* intact = nullptr, const std::function<void()>* written = nullptr);
  Rendezvous rendezvous_;
  MappedBlock rendezvousBlock_;
  MappedBlock command_;
  Handle mutex_;
  Handle requestEvent_;
  Handle replyEvent_;
};

// The date and time of a record: seven int32.
struct DateTime {
  int32_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
};

// One all-trade record (120 bytes).
struct AllTrade {
  std::string secCode;
  std::string classCode;
  DateTime datetime;
  int64_t tradeNum = 0;
  double price = 0;
  int32_t qty = 0;
  int32_t direction = 0;  // 1 buy, 2 sell, 0 unknown
  int32_t openInterest = 0;
};
AllTrade parseAllTrade(const uint8_t* record);  // exactly 120 bytes

// A numbered stream of trades, for checking a reader end to end: a test terminal sends
// the trades of numbers 1, 2, 3, ... and a reader tells each record's place from its
// content. Trade n carries trade_num kSequenceBase + n (above 2^31, as on the exchange);
// every other field is derived from n:
//   sec_code       kSequenceCodes[n % 8]
//   class_code     "TQBR" for an even n, "SPBFUT" for an odd one
//   datetime       2026, n % 12 + 1, n % 28 + 1, n % 24, n % 60, n * 7 % 60, n % 1000
//   price          100 + n % 1000 * 0.25
//   qty            n % 500 + 1
//   flags          n % 4 (so direction 0, 2, 1, 0 for n % 4 = 0, 1, 2, 3)
//   open_interest  n % 100000
inline constexpr int64_t kSequenceBase = 5'000'000'000;
inline constexpr const char* kSequenceCodes[8] = {"SBER", "GAZP", "LKOH", "GMKN", "SiZ6", "RIZ6", "BRF7", "VTBR"};
// The record of trade n as the front-end reads it.
AllTrade sequenceTrade(int64_t n);
// A Lua chunk for a test terminal that calls the global `function` with the row of
// each trade from `first` to `last`, a fresh table per trade, whose fields sequenceTrade
// reads back.
std::string sequenceTradesChunk(const char* function, int64_t first, int64_t last);

// Checks the trades of a numbered stream in the order a reader receives them: each must
// be trade next() with the content sequenceTrade gives. A higher number is a gap (the
// trades between were lost), a lower one is out of order, a difference in any field is
// a wrong record.
class SequenceCheck {
 public:
  explicit SequenceCheck(int64_t first) : next_(first) {}
  // Checks one trade. Empty when it is the expected one, else a line saying what is
  // wrong ("gap of 5 before 1200", "out of order: 7 after 12", "wrong record 9: qty").
  std::string add(const AllTrade& trade);
  // The trades that should still come after the last one received, up to `last`
  // inclusive, count as lost (a stream that ended early). Empty when none are missing.
  std::string finish(int64_t last);

  int64_t next() const { return next_; }
  uint64_t received() const { return received_; }
  uint64_t lost() const { return lost_; }  // trades skipped by gaps and by finish
  uint64_t gaps() const { return gaps_; }
  uint64_t outOfOrder() const { return outOfOrder_; }
  uint64_t wrong() const { return wrong_; }
  bool ok() const { return lost_ == 0 && outOfOrder_ == 0 && wrong_ == 0; }

 private:
  int64_t next_;
  uint64_t received_ = 0, lost_ = 0, gaps_ = 0, outOfOrder_ = 0, wrong_ = 0;
};

// The front-end's own listener objects for one stream: an auto-reset event and a
// mutex, both with fresh names, the mutex owned by the creating thread for as long as
// the listener lives (that tells the agent the reader is alive).
//
// Mutex ownership belongs to a thread: create, release and destroy the listener on one
// thread. The destructor releases a still-owned mutex before closing the handles, so
// the agent sees the listener gone rather than abandoned.
class ListenerObjects {
 public:
  ListenerObjects();
  ListenerObjects(ListenerObjects&& o) noexcept;
  ListenerObjects& operator=(ListenerObjects&&) = delete;
  ~ListenerObjects();
  const std::string& mutexName() const { return mutexName_; }
  const std::string& eventName() const { return eventName_; }
  HANDLE event() const { return event_.get(); }
  // Gives the mutex up: the agent sweeps the listener at its next housekeeping tick.
  void releaseMutex();

 private:
  std::string mutexName_;
  std::string eventName_;
  Handle mutex_;
  Handle event_;
  bool owned_ = false;
};

// A ring stream (deals, aux info, trader): header of written count and next slot,
// then `depth` slots of `recordSize` bytes, read under the stream's mutex.
class RingStream {
 public:
  // Opens the stream's mutex and block and reads the written count once: the reader
  // receives the records written after that. A depth of 0 is a ring without slots,
  // which gives no records; a negative depth, or a block too small for its slots,
  // gives BadReply.
  RingStream(std::string mutexName, std::string blockName, int32_t depth, uint32_t recordSize);

  // Waits for the listener event. True when it was set.
  bool wait(HANDLE event, DWORD timeoutMs);
  // Replaces the contents of `records` with the records written since the last read
  // (at most `depth` of them, recordSize bytes each), oldest first. Returns how many
  // records were lost because the reader fell more than `depth` records behind.
  // The stream mutex not taken within `lockTimeoutMs` gives Busy; a header whose
  // next slot lies outside the ring gives BadReply. Either leaves the position as it was.
  uint32_t read(std::vector<std::vector<uint8_t>>& records, DWORD lockTimeoutMs = 5000);
  // Gives the next read also up to `count` of the records accounted for already (those
  // written before the join, say), as far as the ring still holds them. For a stream
  // whose newest record is a current state, such as a security's parameters.
  void replay(uint32_t count);

  int32_t depth() const { return depth_; }
  HANDLE mutex() const { return mutex_.get(); }
  const uint8_t* block() const { return block_.data(); }
  uint32_t written() const { return seen_; }  // records accounted for so far

 private:
  Handle mutex_;
  MappedBlock block_;
  int32_t depth_;
  uint32_t recordSize_;
  uint32_t seen_ = 0;
};

// The deals stream: joins with a Deals request and reads all-trade records.
class DealsReader {
 public:
  explicit DealsReader(AgentConnection& agent);
  // Waits up to `timeoutMs` for the listener event, then appends the new records to
  // `out`; returns the number lost. A time-out appends nothing and returns 0.
  uint32_t next(std::vector<AllTrade>& out, DWORD timeoutMs);
  ListenerObjects& listener() { return listener_; }
  RingStream& stream() { return stream_; }
  // Leaves the stream: releases the listener mutex.
  void leave() { listener_.releaseMutex(); }

 private:
  ListenerObjects listener_;
  RingStream stream_;
};

}  // namespace tovask::client
