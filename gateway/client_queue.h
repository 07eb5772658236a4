// What waits to be written to one WebSocket client, bounded whatever the client does.
//
// Three kinds of message, written in this order of precedence:
//   control   replies, errors, the agent's state: bounded by the client's own requests
//             in flight; past kMaxControl the client is not reading and is closed;
//   latest    a book snapshot or a parameters record per stream: a newer one replaces
//             the one still waiting (the newest wins), so there is at most one a stream;
//   records   the all-trades tape and the trading events, each record numbered by its
//             stream: at most `records` of them wait. A record that finds the queue
//             full is dropped, and the client is told by a gap message (the numbers it
//             will not get) before the next record of that stream it does get, or when
//             the queue has drained. Waiting records of one stream go out together, in
//             one message of up to `batchRecords`.
// Used on the server's thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "gateway/protocol.h"

namespace tovask::gateway {

using Text = std::shared_ptr<const std::string>;

class ClientQueue {
 public:
  static constexpr size_t kMaxControl = 256;
  struct Limits {
    size_t records = 4096;
    size_t batchRecords = 1024;
  };
  explicit ClientQueue(Limits limits) : limits_(limits) {}
  ClientQueue() : ClientQueue(Limits{}) {}

  // False when kMaxControl control messages wait already (nothing is queued then).
  bool pushControl(Text message);
  // Record `seq` of a record stream, as its JSON object.
  void pushRecord(StreamKind kind, uint64_t seq, Text record);
  // Records from..to of a stream that never reached the gateway (lost at the agent).
  void pushGap(StreamKind kind, uint64_t from, uint64_t to);
  // The newest message of a book or parameters stream.
  void pushLatest(const StreamKey& key, Text message);
  // Drops what waits of a stream the client has left.
  void forget(const StreamKey& key);

  // The next message to write, or none when nothing waits.
  Text next();
  // The next control message alone (what is still said before a close).
  Text nextControl();

  bool empty() const;
  size_t queuedRecords() const { return queuedRecords_; }
  uint64_t droppedRecords() const { return dropped_; }

 private:
  struct Entry {
    StreamKind kind;
    uint64_t seq;  // a record's number, or a gap's first
    uint64_t to;   // a gap's last
    Text record;   // null for a gap
    const char* reason;
  };
  struct Gap {
    uint64_t from = 0, to = 0;
    const char* reason = nullptr;
  };
  void addGap(StreamKind kind, uint64_t from, uint64_t to, const char* reason);
  Text takeRecords();

  Limits limits_;
  std::deque<Text> control_;
  std::map<StreamKey, Text> latest_;
  std::deque<StreamKey> latestOrder_;
  std::deque<Entry> records_;
  size_t queuedRecords_ = 0;
  std::map<StreamKind, Gap> pendingGaps_;  // dropped while full, not yet queued
  uint64_t dropped_ = 0;
};

}  // namespace tovask::gateway
