#include "gateway/client_queue.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tovask::gateway {
namespace {

Text text(const std::string& s) { return std::make_shared<const std::string>(s); }
Text record(uint64_t n) { return text("{\"n\":" + std::to_string(n) + "}"); }

const StreamKey kTrades{StreamKind::Trades, {}, {}};
const StreamKey kTrading{StreamKind::Trading, {}, {}};
const StreamKey kSber{StreamKind::Book, "SBER", "TQBR"};
const StreamKey kGazp{StreamKind::Book, "GAZP", "TQBR"};

// Everything that waits, as the client would read it.
std::vector<Json> drain(ClientQueue& q) {
  std::vector<Json> out;
  while (Text m = q.next()) out.push_back(Json::parse(*m));
  EXPECT_TRUE(q.empty());
  return out;
}

TEST(ClientQueue, RecordsOfAStreamGoOutTogetherInOrder) {
  ClientQueue q({100, 3});
  for (uint64_t n = 1; n <= 5; ++n) q.pushRecord(StreamKind::Trades, n, record(n));
  const auto out = drain(q);
  ASSERT_EQ(out.size(), 2u);  // batches of at most 3
  EXPECT_EQ(out[0]["seq"], 1);
  EXPECT_EQ(out[0]["trades"], Json::parse(R"([{"n":1},{"n":2},{"n":3}])"));
  EXPECT_EQ(out[1]["seq"], 4);
  EXPECT_EQ(out[1]["trades"].size(), 2u);
}

TEST(ClientQueue, AFullQueueDropsRecordsAndTellsTheGapBeforeTheNextOne) {
  ClientQueue q({4, 100});
  for (uint64_t n = 1; n <= 10; ++n) q.pushRecord(StreamKind::Trades, n, record(n));
  EXPECT_EQ(q.queuedRecords(), 4u);
  EXPECT_EQ(q.droppedRecords(), 6u);
  auto out = drain(q);
  // 1..4 waited; 5..10 were dropped and are told once the queue has drained.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["seq"], 1);
  EXPECT_EQ(out[0]["trades"].size(), 4u);
  EXPECT_EQ(out[1], Json::parse(R"({"type":"gap","stream":"trades","from":5,"to":10,"reason":"queue"})"));

  // Room again: the gap comes before the next record that is taken.
  for (uint64_t n = 11; n <= 16; ++n) q.pushRecord(StreamKind::Trades, n, record(n));
  q.pushRecord(StreamKind::Trades, 17, record(17));  // dropped: full
  q.next();                                           // 11..14 written
  q.pushRecord(StreamKind::Trades, 18, record(18));
  out = drain(q);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["type"], "gap");
  EXPECT_EQ(out[0]["from"], 15);
  EXPECT_EQ(out[0]["to"], 17);
  EXPECT_EQ(out[1]["seq"], 18);
}

TEST(ClientQueue, EachStreamHasItsOwnGaps) {
  ClientQueue q({2, 100});
  q.pushRecord(StreamKind::Trades, 1, record(1));
  q.pushRecord(StreamKind::Trading, 7, record(7));
  q.pushRecord(StreamKind::Trades, 2, record(2));  // dropped
  q.pushRecord(StreamKind::Trading, 8, record(8));  // dropped
  const auto out = drain(q);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0]["type"], "trades");
  EXPECT_EQ(out[1]["type"], "trading");
  EXPECT_EQ(out[1]["events"], Json::parse(R"([{"n":7}])"));
  std::set<std::string> gaps;
  for (size_t i = 2; i < 4; ++i) {
    EXPECT_EQ(out[i]["type"], "gap");
    gaps.insert(out[i]["stream"].get<std::string>() + " " + std::to_string(out[i]["from"].get<int>()) + "-" +
                std::to_string(out[i]["to"].get<int>()));
  }
  EXPECT_EQ(gaps, (std::set<std::string>{"trades 2-2", "trading 8-8"}));
}

TEST(ClientQueue, GapsOfTheAgentStandInOrderAmongTheRecords) {
  ClientQueue q({100, 100});
  q.pushRecord(StreamKind::Trades, 1, record(1));
  q.pushGap(StreamKind::Trades, 2, 9);
  q.pushRecord(StreamKind::Trades, 10, record(10));
  const auto out = drain(q);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0]["seq"], 1);
  EXPECT_EQ(out[1], Json::parse(R"({"type":"gap","stream":"trades","from":2,"to":9,"reason":"agent"})"));
  EXPECT_EQ(out[2]["seq"], 10);
}

TEST(ClientQueue, AnAgentGapWhileFullJoinsTheDroppedOnes) {
  ClientQueue q({1, 100});
  q.pushRecord(StreamKind::Trades, 1, record(1));
  q.pushRecord(StreamKind::Trades, 2, record(2));  // dropped
  q.pushGap(StreamKind::Trades, 3, 5);
  q.pushRecord(StreamKind::Trades, 6, record(6));  // dropped
  const auto out = drain(q);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1], Json::parse(R"({"type":"gap","stream":"trades","from":2,"to":6,"reason":"queue"})"));
}

TEST(ClientQueue, TheNewestBookWinsAndControlGoesFirst) {
  ClientQueue q;
  q.pushRecord(StreamKind::Trades, 1, record(1));
  q.pushLatest(kSber, text(R"({"type":"book","seq":1})"));
  q.pushLatest(kGazp, text(R"({"type":"book","seq":1,"g":1})"));
  q.pushLatest(kSber, text(R"({"type":"book","seq":2})"));
  ASSERT_TRUE(q.pushControl(text(R"({"type":"reply"})")));
  const auto out = drain(q);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0]["type"], "reply");
  EXPECT_EQ(out[1], Json::parse(R"({"type":"book","seq":2})"));  // SBER's place, its newest
  EXPECT_EQ(out[2]["g"], 1);
  EXPECT_EQ(out[3]["type"], "trades");
}

TEST(ClientQueue, ControlMessagesAreBounded) {
  ClientQueue q;
  for (size_t i = 0; i < ClientQueue::kMaxControl; ++i) ASSERT_TRUE(q.pushControl(text("{}")));
  EXPECT_FALSE(q.pushControl(text("{}")));
}

TEST(ClientQueue, ForgettingAStreamDropsWhatWaitsOfIt) {
  ClientQueue q({2, 100});
  q.pushRecord(StreamKind::Trades, 1, record(1));
  q.pushRecord(StreamKind::Trading, 1, record(1));
  q.pushRecord(StreamKind::Trades, 2, record(2));  // dropped: a gap waits
  q.pushLatest(kSber, text(R"({"type":"book"})"));
  q.forget(kTrades);
  q.forget(kSber);
  EXPECT_EQ(q.queuedRecords(), 1u);
  const auto out = drain(q);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["type"], "trading");
  // Room for two records again.
  q.pushRecord(StreamKind::Trades, 3, record(3));
  q.pushRecord(StreamKind::Trades, 4, record(4));
  EXPECT_EQ(q.droppedRecords(), 1u);
  (void)kTrading;
}

}  // namespace
}  // namespace tovask::gateway
