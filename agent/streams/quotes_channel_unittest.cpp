#include "streams/quotes_channel.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "report/agent_error.h"
#include "config/settings.h"
#include "lifecycle/lifecycle.h"
#include "ipc/front_end_testing.h"
#include "ipc/kernel_api_fake.h"
#include "qlua/protected_call.h"

namespace tovask::streams {
namespace {

using ipc::testing::FrontEndListener;
using ipc::testing::KernelSpy;

// An order-book channel against terminal functions written in Lua, with kernel calls
// that a test can make fail.
class QuotesChannelTest : public ::testing::Test {
 protected:
  QuotesChannelTest() : L(luaL_newstate()) {
    luaL_openlibs(L);
    AgentSettings s;
    s.agentName = "Q1";
    s.maxQuotesDepth = 3;
    s.quikVersion = 0x080B0000;
    installSettings(std::move(s));
    qlua::registerTrampoline(L);
    EXPECT_EQ(luaL_dostring(L, R"lua(
      calls = {}
      function message() end
      function getQuoteLevel2(class, sec)
        calls[#calls + 1] = "book"
        return {bid = {{price = "1.5", quantity = "2"}}, offer = {}}
      end
      function Subscribe_Level_II_Quotes() calls[#calls + 1] = "subscribe" return true end
      function IsSubscribed_Level_II_Quotes() return true end
      function Unsubscribe_Level_II_Quotes() calls[#calls + 1] = "unsubscribe" return true end
    )lua"), 0);
  }
  ~QuotesChannelTest() override {
    quotesChannels().retireAll();
    ipc::RetiredItems::purge();
    lua_close(L);
    releaseSettings();
  }
  std::string calls() {
    luaL_dostring(L, "return table.concat(calls, ' ')");
    std::string text = lua_tostring(L, -1);
    lua_pop(L, 1);
    return text;
  }
  lua_State* L;
};

// A block that cannot be made fails the creation with the block's error before the
// terminal is asked anything, and leaves nothing open.
TEST_F(QuotesChannelTest, BlockThatCannotBeMadeAsksTheTerminalNothing) {
  for (KernelSpy::Call call : {KernelSpy::Call::CreateFileMapping, KernelSpy::Call::MapViewOfFile,
                               KernelSpy::Call::CreateMutex}) {
    KernelSpy spy;
    spy.failCall(call);
    try {
      QuotesChannel::create(L, "SBER", "TQBR", 3);
      ADD_FAILURE() << "made";
    } catch (const AgentError&) {
    }
    EXPECT_EQ(spy.openObjects(), 0u);
  }
  EXPECT_EQ(calls(), "");
}

// A join whose lock fails is the lock's Lua error, in the kept state, and joins nothing.
TEST_F(QuotesChannelTest, JoinWhoseLockFailsJoinsNothing) {
  std::unique_ptr<QuotesChannel> channel = QuotesChannel::create(L, "SBER", "TQBR", 3);
  EXPECT_EQ(calls(), "subscribe book");
  FrontEndListener frontEnd;
  {
    KernelSpy spy;
    auto listener = std::make_unique<ipc::Listener>(frontEnd.mutexName.c_str(), frontEnd.eventName.c_str());
    spy.failCall(KernelSpy::Call::WaitForSingleObject);
    try {
      channel->join(std::move(listener));
      ADD_FAILURE() << "joined";
    } catch (const qlua::LuaError& e) {
      EXPECT_STREQ(e.what(), "Q1: ошибка получения доступа");
    }
    EXPECT_EQ(channel->listeners.count(), 0);
    EXPECT_EQ(spy.openObjects(), 0u) << "the refused listener's handles are closed";
  }
  EXPECT_EQ(lua_gettop(L), 0);
  // The block is as the creation left it, and the next join finds its entry.
  EXPECT_EQ(channel->join(std::make_unique<ipc::Listener>(frontEnd.mutexName.c_str(), frontEnd.eventName.c_str())),
            1);
  channel.reset();
  EXPECT_EQ(calls(), "subscribe book unsubscribe");
}

// OnQuote whose lock fails raises the lock's error in the callback's state, after the
// callback's pass is given back: the stop that follows is not held up.
TEST_F(QuotesChannelTest, OnQuoteWhoseLockFailsRaisesAfterThePass) {
  lifecycle::process().loaded();
  quotesChannels().add(QuotesChannel::create(L, "SBER", "TQBR", 3).release());
  lua_pushcfunction(L, OnQuote);
  lua_setglobal(L, "OnQuote");
  {
    KernelSpy spy;
    spy.failCall(KernelSpy::Call::WaitForSingleObject);
    EXPECT_NE(luaL_dostring(L, "OnQuote('TQBR', 'SBER')"), 0);
    EXPECT_STREQ(lua_tostring(L, -1), "Q1: ошибка получения доступа");
    lua_pop(L, 1);
  }
  EXPECT_EQ(luaL_dostring(L, "OnQuote('TQBR', 'SBER')"), 0);
  EXPECT_EQ(calls(), "subscribe book book book");
  lifecycle::process().beginStop();  // returns: no pass is held
  quotesChannels().retireAll();
  ipc::RetiredItems::purge();
  lifecycle::process().stopped();
}

// A refresh that lands inside a join, the book empty at the join: it finds the book's
// mutex held by the join and leaves its book waiting, which is published as soon as the
// join lets go, waking every listener, the one that joined too. Were that listener added
// after the join let go of the mutex, the book could be published before it was there,
// and it would not be woken for a book it never saw.
TEST_F(QuotesChannelTest, RefreshLandingInsideAJoinWakesTheNewListener) {
  ASSERT_EQ(luaL_dostring(L, R"lua(
    book = {bid = {}, offer = {}}
    function getQuoteLevel2() calls[#calls + 1] = "book" return book end
  )lua"), 0);
  std::unique_ptr<QuotesChannel> channel = QuotesChannel::create(L, "SBER", "TQBR", 3);
  FrontEndListener witness, joining;
  EXPECT_EQ(channel->join(std::make_unique<ipc::Listener>(witness.mutexName.c_str(), witness.eventName.c_str())), 0);
  ASSERT_EQ(luaL_dostring(L, "book = {bid = {{price = '1.5', quantity = '2'}}, offer = {}}"), 0);
  lua_State* terminal = lua_newthread(L);  // the terminal thread's stack, kept on L's
  auto listener = std::make_unique<ipc::Listener>(joining.mutexName.c_str(), joining.eventName.c_str());
  KernelSpy spy;
  bool refreshed = false;
  DWORD published = WAIT_FAILED;
  spy.aroundRelease(
      [&] {  // the join holds the book's mutex: the terminal refreshes the book now
        std::thread([&] {
          qlua::protectedCall(terminal, [&](lua_State* S) { channel->refresh(S); });
          refreshed = true;
        }).join();
      },
      [&] {  // the join has let go: the book is published, and the writing is over
        published = WaitForSingleObject(witness.event(), 10000);
        std::thread([&] {
          HANDLE mutex = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, channel->mutexName().c_str());
          if (WaitForSingleObject(mutex, 10000) == WAIT_OBJECT_0) ReleaseMutex(mutex);
          CloseHandle(mutex);
        }).join();
      });
  EXPECT_EQ(channel->join(std::move(listener)), 0) << "the book was empty at the join";
  EXPECT_TRUE(refreshed) << "the refresh did not wait for the join";
  EXPECT_EQ(published, DWORD(WAIT_OBJECT_0));
  EXPECT_EQ(WaitForSingleObject(joining.event(), 5000), DWORD(WAIT_OBJECT_0)) << "the new listener was not woken";
  const ipc::ByteSpan block = channel->bytes();
  EXPECT_EQ(block.load<int32_t>(4 + 12 * 3), 1);  // the bid count
  EXPECT_EQ(block.load<double>(4 + 12 * 3 + 4), 1.5);
  lua_pop(L, 1);
  channel.reset();
}

}  // namespace
}  // namespace tovask::streams
