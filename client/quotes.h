// The front-end's side of the order-book streams (Quotes requests).
//
// A Quotes request (listener mutex, listener event, security code, class code) joins the
// book of one security and is answered with the book's mutex name, block name and the
// block's size in bytes, 8 + 24 D for D = MaxQuotesDepth. The block holds one snapshot
// of the whole book, which the agent rewrites in place under the mutex whenever the
// terminal reports a change, and then sets the listener event:
//   offset 0      int32 offer count (0..D), then that many entries
//   offset H      int32 bid count (0..D), then that many entries, H = 4 + 12 D
// An entry is 12 bytes: double price, int32 quantity. Each side lists the terminal's
// array in reverse: for the terminal's books, sorted by rising price, both sides come
// with the highest price first, so the best offer is the last offer and the best bid the
// first bid. When the book already holds entries, the agent sets the listener event at
// once after the join.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "client/tovask_client.h"

namespace tovask::client {

struct QuoteEntry {
  double price = 0;
  int32_t quantity = 0;
};

// Both sides of one snapshot, in the block's order.
struct QuotesSnapshot {
  std::vector<QuoteEntry> offers;
  std::vector<QuoteEntry> bids;
  bool operator==(const QuotesSnapshot& other) const;
};

// Bytes of the block of a book of `depth` entries a side.
uint64_t quotesBlockSize(int32_t depth);
// Decodes a copy of a whole block of a book of `depth` entries a side (`size` bytes at
// least quotesBlockSize(depth)). A count outside 0..depth is BadReply.
QuotesSnapshot parseQuotes(const uint8_t* block, uint32_t size, int32_t depth);

// A numbered stream of books, for checking a reader end to end: a test terminal gives
// the books of refreshes 1, 2, 3, ... and a reader tells each snapshot's refresh from its
// content. The terminal's book n of depth D, each side in the terminal's order:
//   bid    n % D + 1 levels (all D with `full`); level i: price 100 + 0.25 i, quantity n
//   offer  7n % D + 1 levels (all D with `full`); level i: price 200 + 0.25 i, quantity n + i
// sequenceBook gives the snapshot of book n as the front-end reads it (sides reversed).
QuotesSnapshot sequenceBook(int64_t n, int32_t depth, bool full = false);

// Checks the snapshots of a numbered stream of books as a reader receives them: each must
// be a whole book of that stream, of the same refresh or a later one than the snapshot
// before. A reader that is slower than the terminal misses books, which is no fault: a
// snapshot holds the latest book only.
class BookCheck {
 public:
  BookCheck(int32_t depth, bool full) : depth_(depth), full_(full) {}
  // Empty when the snapshot is a whole book at or after the last one, else what is wrong
  // ("torn book: ...", "book 7 after 9").
  std::string add(const QuotesSnapshot& snapshot);
  int64_t last() const { return last_; }
  uint64_t checked() const { return checked_; }
  uint64_t wrong() const { return wrong_; }
  bool ok() const { return wrong_ == 0; }

 private:
  int32_t depth_;
  bool full_;
  int64_t last_ = 0;
  uint64_t checked_ = 0, wrong_ = 0;
};

class QuotesReader {
 public:
  // Joins the book of the security. An error reply raises ErrorReply; a block size that
  // is no book's, or a block that maps less, BadReply.
  QuotesReader(AgentConnection& agent, const std::string& secCode, const std::string& classCode);

  // Waits for the listener event. True when it was set.
  bool wait(DWORD timeoutMs);
  // Both sides, copied under the book's mutex in one hold (Busy when it is not taken
  // within `lockTimeoutMs`) and decoded after it is released.
  QuotesSnapshot read(DWORD lockTimeoutMs = 5000);
  // The block's bytes as they are now, copied under the mutex.
  std::vector<uint8_t> bytes(DWORD lockTimeoutMs = 5000);

  int32_t depth() const { return depth_; }
  uint32_t blockSize() const { return size_; }
  const std::string& mutexName() const { return mutexName_; }
  const std::string& blockName() const { return blockName_; }
  HANDLE mutex() const { return mutex_.get(); }
  ListenerObjects& listener() { return listener_; }
  // Leaves the book: releases the listener mutex.
  void leave() { listener_.releaseMutex(); }

 private:
  ListenerObjects listener_;
  std::string mutexName_;
  std::string blockName_;
  uint32_t size_ = 0;
  int32_t depth_ = 0;
  Handle mutex_;
  MappedBlock block_;
};

}  // namespace tovask::client
