#include "config/settings.h"

#include <gtest/gtest.h>

namespace tovask {
namespace {

TEST(ParseVersion, PacksFourParts) {
  EXPECT_EQ(parseVersion("6.6.0.0"), 0x06060000u);
  EXPECT_EQ(parseVersion("6.15.1"), 0x060F0100u);
}

}  // namespace
}  // namespace tovask
