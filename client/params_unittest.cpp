// The client's side of the parameter streams: the record's fields, and the replay of
// records already in a ring, with which a reader starts from the values at its join.
#include "client/params.h"

#include <gtest/gtest.h>

#include <vector>

#include "client/fake_agent.h"

namespace tovask::client {
namespace {

using testing::BlockWriter;
using testing::FakeRing;

TEST(AuxInfo, FieldsAtTheirOffsets) {
  std::vector<uint8_t> r(kAuxInfoSize, 0xCC);
  BlockWriter w(r.data(), kAuxInfoSize);
  w.at(0).int32(2026).int32(12).int32(30).int32(9).int32(30).int32(5).int32(0);
  w.at(28).float64(250.5).int32(100).int32(-80).int32(12345).float64(275.25).float64(225.75);
  const AuxInfo a = parseAuxInfo(r.data());
  const DateTime& d = a.datetime;
  EXPECT_EQ((std::vector<int32_t>{d.year, d.month, d.day, d.hour, d.minute, d.second, d.millisecond}),
            (std::vector<int32_t>{2026, 12, 30, 9, 30, 5, 0}));
  EXPECT_EQ(a.last, 250.5);
  EXPECT_EQ(a.offerDepth, 100);
  EXPECT_EQ(a.bidDepth, -80);
  EXPECT_EQ(a.openInterest, 12345);
  EXPECT_EQ(a.priceMax, 275.25);
  EXPECT_EQ(a.priceMin, 225.75);
}

std::vector<uint8_t> numbered(uint32_t n) {
  std::vector<uint8_t> record(8);
  BlockWriter(record.data(), 8).uint32(n).uint32(~n);
  return record;
}

std::vector<uint32_t> firstWords(const std::vector<std::vector<uint8_t>>& records) {
  std::vector<uint32_t> words;
  for (const auto& r : records) words.push_back(Reader(r.data(), uint32_t(r.size())).uint32());
  return words;
}

// Replay gives again what the ring still holds of the records accounted for, newest
// last, and never more than were written or than the ring holds.
TEST(RingStream, ReplayGivesTheNewestRecordsAgain) {
  struct Case {
    const char* name;
    uint32_t before;  // records written before the join
    uint32_t replay;
    std::vector<uint32_t> read;
  };
  const Case cases[] = {
      {"nothing_written", 0, 1, {}},
      {"the_newest", 5, 1, {5}},
      {"two", 5, 2, {4, 5}},
      {"no_more_than_the_ring", 5, 10, {3, 4, 5}},
      {"no_more_than_written", 2, 10, {1, 2}},
      {"none", 5, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRing ring(3, 8);
    for (uint32_t n = 1; n <= c.before; ++n) ring.write(numbered(n));
    RingStream stream(ring.mutexName(), ring.blockName(), 3, 8);
    stream.replay(c.replay);
    std::vector<std::vector<uint8_t>> records;
    EXPECT_EQ(stream.read(records), 0u);
    EXPECT_EQ(firstWords(records), c.read);
    ring.write(numbered(c.before + 1));  // then the records as they come
    stream.read(records);
    EXPECT_EQ(firstWords(records), std::vector<uint32_t>{c.before + 1});
  }
}

}  // namespace
}  // namespace tovask::client
