/*
 * Turns a shared order-book block into a QuotesSnapshot and checks numbered test books.
 * QuotesReader joins a book through the agent, derives the depth from the block size in the reply,
 * and opens the mutex and the block. Its read() copies the block under the mutex and parses the
 * copy after release, so decoding never holds up the writer.
 */
#include "client/quotes.h"

#include <cstring>

namespace tovask::client {
namespace {

constexpr uint32_t kEntrySize = protocol::quote_entry::kSize;

ClientError badReply(const std::string& text) { return ClientError(ClientError::Kind::BadReply, text); }

// The side at `half`: its count, then that many entries.
std::vector<QuoteEntry> parseSide(Reader& reader, uint32_t half, int32_t depth, const char* name) {
  reader.seek(half);
  const int32_t count = reader.int32();
  // Tested before the vector is made: a count of -1 cast to size_t would ask for an enormous
  // allocation.
  if (count < 0 || count > depth)
    throw badReply(std::string("quotes: ") + name + " count " + std::to_string(count) + " outside 0.." +
                   std::to_string(depth));
  std::vector<QuoteEntry> side(static_cast<size_t>(count));
  for (QuoteEntry& entry : side) {
    entry.price = reader.float64();
    entry.quantity = reader.int32();
  }
  return side;
}

}  // namespace

bool QuotesSnapshot::operator==(const QuotesSnapshot& other) const {
  // Exact comparison of doubles is meant: prices are copied bit for bit, and the numbered books
  // use steps of 0.25, which binary holds exactly.
  auto same = [](const std::vector<QuoteEntry>& a, const std::vector<QuoteEntry>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (a[i].price != b[i].price || a[i].quantity != b[i].quantity) return false;
    return true;
  };
  return same(offers, other.offers) && same(bids, other.bids);
}

// Computed in 64 bits, since 24 times a large depth overflows 32. A negative depth counts as 0.
uint64_t quotesBlockSize(int32_t depth) { return 8 + 24 * static_cast<uint64_t>(depth < 0 ? 0 : depth); }

QuotesSnapshot parseQuotes(const uint8_t* block, uint32_t size, int32_t depth) {
  if (depth < 0 || quotesBlockSize(depth) > size)
    throw badReply("quotes: a block of " + std::to_string(size) + " bytes holds no book of depth " +
                   std::to_string(depth));
  Reader reader(block, size);
  QuotesSnapshot snapshot;
  snapshot.offers = parseSide(reader, 0, depth, "offer");
  // The bid half starts after a full-depth offer half, however few offers there are. The size
  // check above also keeps this sum within 32 bits.
  snapshot.bids = parseSide(reader, 4 + kEntrySize * static_cast<uint32_t>(depth), depth, "bid");
  return snapshot;
}

QuotesSnapshot sequenceBook(int64_t n, int32_t depth, bool full) {
  QuotesSnapshot book;
  if (depth < 1) return book;
  // Both counts stay in 1..depth. Book 9 of depth 20 has 9 % 20 + 1 = 10 bids and 63 % 20 + 1 = 4
  // offers.
  const int64_t bids = full ? depth : n % depth + 1;
  const int64_t offers = full ? depth : 7 * n % depth + 1;
  for (int64_t i = offers; i >= 1; --i)
    book.offers.push_back({200 + 0.25 * double(i), static_cast<int32_t>(n + i)});
  for (int64_t i = bids; i >= 1; --i) book.bids.push_back({100 + 0.25 * double(i), static_cast<int32_t>(n)});
  return book;
}

std::string BookCheck::add(const QuotesSnapshot& snapshot) {
  ++checked_;
  // Every bid of book n has quantity n, so the first one names the book to rebuild and compare
  // with. No bids gives 0, which is refused below, as numbering starts at 1.
  const int64_t n = snapshot.bids.empty() ? 0 : snapshot.bids.front().quantity;
  std::string problem;
  if (n < 1 || !(snapshot == sequenceBook(n, depth_, full_)))
    problem = "torn book: " + std::to_string(snapshot.offers.size()) + " offers, " +
              std::to_string(snapshot.bids.size()) + " bids, first bid quantity " + std::to_string(n);
  else if (n < last_)
    problem = "book " + std::to_string(n) + " after " + std::to_string(last_);
  if (!problem.empty()) {
    ++wrong_;
    return problem;
  }
  // Reached by good books alone, so a wrong one does not move the mark that later books are held
  // against.
  last_ = n;
  return {};
}

QuotesReader::QuotesReader(AgentConnection& agent, const std::string& secCode, const std::string& classCode) {
  const Reply reply =
      agent.request(Request::Quotes, {listener_.mutexName(), listener_.eventName(), secCode, classCode});
  Reader fields = reply.fields();
  mutexName_ = fields.string();
  blockName_ = fields.string();
  const int32_t size = fields.int32();
  // A size of 80 gives depth (80 - 8) / 24 = 3; 81 leaves a remainder of 1 and is refused.
  if (size < 8 || (size - 8) % 24 != 0)
    throw badReply("quotes: block size " + std::to_string(size) + " is no book's (8 + 24 x depth)");
  size_ = static_cast<uint32_t>(size);
  depth_ = (size - 8) / 24;
  mutex_ = openMutex(mutexName_);
  block_ = MappedBlock(blockName_);
  if (block_.size() < size_)
    throw badReply("quotes: block " + blockName_ + " maps " + std::to_string(block_.size()) + " bytes, not " +
                   std::to_string(size_));
}

bool QuotesReader::wait(DWORD timeoutMs) {
  switch (WaitForSingleObject(listener_.event(), timeoutMs)) {
    case WAIT_OBJECT_0:
      return true;
    case WAIT_TIMEOUT:
      return false;
    case WAIT_ABANDONED:  // not for an event
    case WAIT_FAILED:
    default:
      throw ClientError(ClientError::Kind::System,
                        "WaitForSingleObject on the listener event: error " + std::to_string(GetLastError()));
  }
}

std::vector<uint8_t> QuotesReader::bytes(DWORD lockTimeoutMs) {
  // Allocated before the mutex is taken, so the hold covers just the copy.
  std::vector<uint8_t> copy(size_);
  MutexHold hold(mutex_.get(), lockTimeoutMs, "quotes mutex");
  std::memcpy(copy.data(), block_.data(), size_);
  return copy;
}

QuotesSnapshot QuotesReader::read(DWORD lockTimeoutMs) {
  const std::vector<uint8_t> copy = bytes(lockTimeoutMs);
  return parseQuotes(copy.data(), size_, depth_);
}

}  // namespace tovask::client
