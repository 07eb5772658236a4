#include "simulator/pace.h"

#include <gtest/gtest.h>

namespace tovask::sim {
namespace {

TEST(Pace, DeliversTheSteadyRateAndNeverBurstsAfterAStall) {
  Pace pace(100);  // events a second
  EXPECT_EQ(pace.due(5000), 0);  // the first ask starts the count
  EXPECT_EQ(pace.due(5010), 1);
  EXPECT_EQ(pace.due(5015), 0);  // half an event: owed to the next ask
  EXPECT_EQ(pace.due(5020), 1);
  EXPECT_EQ(pace.due(5120), 10);
  // Ten seconds without an ask: a quarter of a second's worth, the rest forgotten.
  EXPECT_EQ(pace.due(15120), 25);
  EXPECT_EQ(pace.due(15130), 1);  // and the steady rate again, not the backlog
  EXPECT_EQ(pace.due(15230), 10);
}

TEST(Pace, ASlowRateStillDeliversOneAfterAStall) {
  Pace pace(0.5);
  pace.due(0);
  EXPECT_EQ(pace.due(1999), 0);
  EXPECT_EQ(pace.due(2000), 1);
  EXPECT_EQ(pace.due(60000), 1);  // 29 owed, one delivered
  EXPECT_EQ(pace.due(61999), 0);
  EXPECT_EQ(pace.due(62000), 1);
}

TEST(Pace, IsOffAtARateOfZeroOrLess) {
  for (double rate : {0.0, -5.0}) {
    Pace pace(rate);
    EXPECT_FALSE(pace.on());
    EXPECT_EQ(pace.due(0), 0);
    EXPECT_EQ(pace.due(100000), 0);
  }
  EXPECT_TRUE(Pace(1).on());
}

}  // namespace
}  // namespace tovask::sim
