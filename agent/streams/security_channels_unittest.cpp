#include "streams/security_channels.h"

#include <gtest/gtest.h>

#include <memory>

#include "config/settings.h"
#include "ipc/front_end_testing.h"
#include "ipc/stm_channel.h"

namespace tovask::streams {
namespace {

using ipc::testing::FrontEndListener;

// A per-security channel as the order-book and parameter channels are made.
class TestChannel : public ipc::StmChannel, public SecurityItem {
 public:
  TestChannel(const char* sec, const char* cls) : StmChannel("Test", 16), SecurityItem(listeners, sec, cls) {
    unlock();
  }
};

class SecurityChannelsTest : public ::testing::Test {
 protected:
  SecurityChannelsTest() {
    AgentSettings s;
    s.agentName = "Sec1";
    installSettings(std::move(s));
  }
  ~SecurityChannelsTest() override {
    channels.retireAll();
    ipc::RetiredItems::purge();
    releaseSettings();
  }
  SecurityChannels<TestChannel> channels;
};

TEST_F(SecurityChannelsTest, OneChannelPerSecurityAndClass) {
  auto* sber = new TestChannel("SBER", "TQBR");
  auto* other = new TestChannel("SBER", "SMAL");
  channels.add(sber);
  channels.add(other);
  EXPECT_EQ(channels.find("SBER", "TQBR"), sber);
  EXPECT_EQ(channels.find("SBER", "SMAL"), other);
  EXPECT_EQ(channels.find("sber", "TQBR"), nullptr);  // case counts
  EXPECT_EQ(channels.find("GAZP", "TQBR"), nullptr);
}

// A channel lives while one of its listeners does; the tick that finds none retires it.
TEST_F(SecurityChannelsTest, ChannelsLeaveWithTheirLastListener) {
  FrontEndListener a, b;
  auto* kept = new TestChannel("SBER", "TQBR");
  auto* dropped = new TestChannel("GAZP", "TQBR");
  kept->listeners.add(new ipc::Listener(a.mutexName.c_str(), a.eventName.c_str()));
  dropped->listeners.add(new ipc::Listener(b.mutexName.c_str(), b.eventName.c_str()));
  channels.add(kept);
  channels.add(dropped);
  b.end(false);
  channels.collect();
  EXPECT_EQ(channels.count(), 1);
  EXPECT_EQ(channels.find("GAZP", "TQBR"), nullptr);
  EXPECT_EQ(channels.find("SBER", "TQBR"), kept);
  EXPECT_EQ(ipc::RetiredItems::size(), 2u);  // the listener, then its channel
  ipc::RetiredItems::purge();  // deletes the channel through its item base
  EXPECT_EQ(ipc::RetiredItems::size(), 0u);
}

}  // namespace
}  // namespace tovask::streams
