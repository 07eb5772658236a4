// The order-book side of the client against blocks written in the agent's layout: the
// snapshot's decoding, the numbered stream of books and its check, and the join.
#include "client/quotes.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "client/fake_agent.h"

namespace tovask::client::testing {
namespace {

using Kind = ClientError::Kind;

// Gives nullopt when nothing was thrown, which compares unequal to any Kind, so a missing error
// fails the expectation. Exceptions of other types pass through.
std::optional<Kind> thrownKind(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const ClientError& e) {
    return e.kind();
  }
  return std::nullopt;
}

QuotesSnapshot book(std::vector<QuoteEntry> offers, std::vector<QuoteEntry> bids) { return {offers, bids}; }

TEST(Quotes, BothSidesDecodedFromTheirHalves) {
  // Depth 3: the bid half starts at H = 4 + 12 * 3 = 40; bytes behind a half's last
  // entry carry no meaning.
  std::vector<uint8_t> block(quotesBlockSize(3), 0xee);
  // The writer leaves the 0xee filler in the third offer's slot, at bytes 28 to 39, so reading on
  // past the count would show up as a wrong book.
  BlockWriter w(block.data(), uint32_t(block.size()));
  w.int32(2).float64(251.5).int32(10).float64(251.25).int32(3);
  w.at(40).int32(1).float64(251).int32(5);
  EXPECT_EQ(block.size(), 80u);
  EXPECT_EQ(parseQuotes(block.data(), 80, 3), book({{251.5, 10}, {251.25, 3}}, {{251, 5}}));

  std::vector<uint8_t> empty(quotesBlockSize(0), 0);
  EXPECT_EQ(empty.size(), 8u);
  EXPECT_EQ(parseQuotes(empty.data(), 8, 0), book({}, {}));
}

TEST(Quotes, CountsOutsideTheDepthAreBadReplies) {
  struct Case {
    const char* name;
    int32_t offers, bids;
    uint32_t size;
  };
  // In the last case the counts are valid and the size alone is wrong, one byte short of the 80
  // that depth 3 needs.
  for (const Case& c : {Case{"negative_offer_count", -1, 0, 80}, Case{"offers_beyond_the_depth", 4, 0, 80},
                        Case{"bids_beyond_the_depth", 0, 4, 80}, Case{"block_too_small", 0, 0, 79}}) {
    std::vector<uint8_t> block(80, 0);
    BlockWriter(block.data(), 80).int32(c.offers).at(40).int32(c.bids);
    EXPECT_EQ(thrownKind([&] { parseQuotes(block.data(), c.size, 3); }), Kind::BadReply) << c.name;
  }
}

TEST(Quotes, NumberedBooksAndTheirCheck) {
  // Book 5 of depth 4: 5 % 4 + 1 = 2 bids, 35 % 4 + 1 = 4 offers, each side reversed.
  EXPECT_EQ(sequenceBook(5, 4), book({{201, 9}, {200.75, 8}, {200.5, 7}, {200.25, 6}}, {{100.5, 5}, {100.25, 5}}));
  EXPECT_EQ(sequenceBook(5, 4, true).bids.size(), 4u);

  // Book 8 has 17 offers and book 9 has 4, so the mixed snapshot matches neither, though its bids
  // still say 8.
  QuotesSnapshot torn = sequenceBook(8, 20);
  torn.offers = sequenceBook(9, 20).offers;  // the sides of two refreshes
  // Book 10 has 11 bids; without the last one its first bid still says 10, and only the comparison
  // with the whole book finds the loss.
  QuotesSnapshot cut = sequenceBook(10, 20);
  cut.bids.pop_back();
  BookCheck check(20, false);
  EXPECT_EQ(check.add(sequenceBook(7, 20)), "");
  EXPECT_EQ(check.add(sequenceBook(7, 20)), "") << "the same book again is no fault";
  EXPECT_EQ(check.add(torn).rfind("torn book: ", 0), 0u);
  EXPECT_EQ(check.add(cut).rfind("torn book: ", 0), 0u);
  EXPECT_EQ(check.add(book({}, {})).rfind("torn book: ", 0), 0u);
  EXPECT_EQ(check.add(sequenceBook(12, 20)), "") << "books missed in between are no fault";
  EXPECT_EQ(check.add(sequenceBook(9, 20)), "book 9 after 12");
  // Still 12, because the late book 9 was refused. The four wrong ones are the torn, the cut, the
  // empty and the late book.
  EXPECT_EQ(check.last(), 12);
  EXPECT_EQ(check.checked(), 7u);
  EXPECT_EQ(check.wrong(), 4u);
  EXPECT_FALSE(check.ok());
}

// An agent that answers a Quotes request with the given block size, over a block of its
// own of `mapped` bytes.
class QuotesJoin : public ::testing::Test {
 protected:
  // Request and reply share one buffer, so all four strings are copied out before the first reply
  // field overwrites them. Other requests are left as they came.
  bool serve(uint8_t* data, uint32_t size) {
    Reader request(data, size);
    BlockWriter reply(data, size);
    if (request.int32() != 0x0010) return true;
    for (std::string* field : {&listenerMutex, &listenerEvent, &sec, &cls}) *field = request.string();
    reply.int32(kStatusOk).string(mutexName).string(blockName).int32(replySize);
    return true;
  }
  std::string agentName = "Agent1", folder = "C:\\QUIK\\" + makeName();
  // Builds the mapping name from the agent's name and the folder with each backslash turned into a
  // colon: C:\QUIK\x becomes Agent1$C::QUIK:x$mem.
  std::string mapping() const {
    std::string f = folder;
    for (char& c : f)
      if (c == '\\') c = ':';
    return agentName + "$" + f + "$mem";
  }

  // Members are built in this order: the names before the mutex and block that use them, and the
  // agent before the client that connects to it. Destruction runs backwards, so the client and the
  // agent go before the strings that serve() fills.
  std::string mutexName = makeName(), blockName = makeName();
  Handle mutex{CreateMutexA(nullptr, FALSE, mutexName.c_str())};
  OwnBlock block{blockName, 80};
  // Kept apart from the block's real size, so a test can make the reply disagree with it.
  int32_t replySize = 80;
  std::string listenerMutex, listenerEvent, sec, cls;
  FakeAgent agent{mapping(), [this](uint8_t* b, uint32_t s) { return serve(b, s); }};
  AgentConnection client = AgentConnection::connect(agentName, folder);
};

TEST_F(QuotesJoin, JoinsWithItsListenerAndReadsTheBlock) {
  BlockWriter(block.data(), 80).int32(1).float64(7.5).int32(2).at(40).int32(0);
  QuotesReader reader(client, "SBER", "TQBR");
  EXPECT_EQ(listenerMutex, reader.listener().mutexName());
  EXPECT_EQ(listenerEvent, reader.listener().eventName());
  EXPECT_EQ(sec, "SBER");
  EXPECT_EQ(cls, "TQBR");
  EXPECT_EQ(reader.depth(), 3);
  EXPECT_EQ(reader.blockSize(), 80u);
  EXPECT_EQ(reader.read(), book({{7.5, 2}}, {}));
  // Nothing in this test sets the listener event, so a wait of zero times out at once.
  EXPECT_FALSE(reader.wait(0));
}

TEST_F(QuotesJoin, BlockSizesOfNoBookAreBadReplies) {
  // 0 and 7 are below the smallest block and 81 is not 8 plus a multiple of 24. The last, 4808, is
  // a well-formed size for depth 200 and fails only against the mapped block.
  for (int32_t size : {0, 7, 81, 8 + 24 * 200}) {  // the last maps more than the block holds
    replySize = size;
    EXPECT_EQ(thrownKind([&] { QuotesReader reader(client, "SBER", "TQBR"); }), Kind::BadReply) << size;
  }
}

TEST_F(QuotesJoin, MutexHeldByTheWriterGivesBusy) {
  QuotesReader reader(client, "SBER", "TQBR");
  MutexHolder writer(mutexName);
  // A Windows mutex can be taken again by the thread that owns it, so Busy depends on the holder
  // owning it from another thread.
  EXPECT_EQ(thrownKind([&] { reader.read(50); }), Kind::Busy);
  writer.release();
  EXPECT_EQ(reader.read(50), book({}, {}));
}

}  // namespace
}  // namespace tovask::client::testing
