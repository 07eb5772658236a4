#include "command/request_dispatcher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "command/command_channel.h"
#include "config/settings.h"
#include "ipc/shared_memory.h"
#include "qlua/protected_call.h"

namespace tovask::command {
namespace {

// The command channel of an agent in this process, without the dispatcher's loop.
class GuardedRequest : public ::testing::Test {
 protected:
  GuardedRequest() : L(luaL_newstate()) {
    AgentSettings s;
    s.agentName = "Guard";
    s.commandBuffer = 64;
    s.baseName = std::string("Guard$") + ipc::makeUuidName().c_str();
    s.rendezvousName = s.baseName + "$mem";
    installSettings(std::move(s));
    channel = std::make_unique<CommandChannel>();
  }
  ~GuardedRequest() override {
    channel.reset();
    releaseSettings();
    lua_close(L);
  }
  int32_t status() const { return channel->block().bytes().load<int32_t>(0); }
  std::string errorText() const {
    ipc::ByteSpan block = channel->block().bytes();
    int32_t length = block.load<int32_t>(4);
    return std::string(reinterpret_cast<const char*>(block.data + 8), size_t(length));
  }
  lua_State* L;
  std::unique_ptr<CommandChannel> channel;
};

// A Lua error raised while a request runs never unwinds the dispatcher's frames: the
// protected call stops it, the guarded block turns it into an error reply, and the next
// request is served as usual.
TEST_F(GuardedRequest, LuaErrorBecomesAnErrorReply) {
  std::string alive = "an object with a destructor in the request's frame";
  bool served = serveGuarded(*channel, [&](ipc::BlockCursor&) {
    std::string during = alive;
    qlua::protectedCall(L, [](lua_State* S) { luaL_error(S, "Guard: превышено время ожидания доступа"); });
  });
  EXPECT_FALSE(served);
  EXPECT_EQ(status(), kStatusError);
  EXPECT_EQ(errorText(), "Guard: превышено время ожидания доступа");
  EXPECT_EQ(lua_gettop(L), 0);

  EXPECT_TRUE(serveGuarded(*channel, [](ipc::BlockCursor& reply) { reply.putInt32(42); }));
  EXPECT_EQ(status(), kStatusOk);
  EXPECT_EQ(channel->block().bytes().load<int32_t>(4), 42);
}

TEST_F(GuardedRequest, FailuresOfEveryKindBecomeErrorReplies) {
  struct Case {
    const char* name;
    void (*work)(ipc::BlockCursor&);
    std::string text;
  };
  const Case cases[] = {
      {"agent", [](ipc::BlockCursor&) { fail("Mutex already exist"); }, "Mutex already exist"},
      {"other", [](ipc::BlockCursor&) { throw std::bad_alloc(); }, "Ошибка при обработке запроса"},
      // A reply longer than the block: an error reply instead, cut to fit.
      {"too_long", [](ipc::BlockCursor& reply) { reply.putString(std::string(100, 'x').c_str()); },
       "недостаточный размер буфера"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(serveGuarded(*channel, c.work)) << c.name;
    EXPECT_EQ(status(), kStatusError) << c.name;
    EXPECT_EQ(errorText(), c.text) << c.name;
  }
  channel->replyError(std::string(200, 'e').c_str());
  EXPECT_EQ(errorText(), std::string(56, 'e'));  // 64 bytes: status, length, 56 bytes
}

}  // namespace
}  // namespace tovask::command
