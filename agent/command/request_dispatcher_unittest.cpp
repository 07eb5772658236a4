#include "command/request_dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "command/command_channel.h"
#include "report/agent_log.h"
#include "config/settings.h"
#include "entry/kinds.h"
#include "ipc/shared_memory.h"
#include "qlua/protected_call.h"
#include "tests/support/test_support.h"

// This program's allocations fail on demand: while `failing` is set, every allocation of
// `failAtLeast` bytes or more throws std::bad_alloc, as in a process that has run out of
// address space.
namespace {
std::atomic<bool> failing{false};
std::atomic<size_t> failAtLeast{0};
}  // namespace

void* operator new(size_t size) {
  if (failing.load(std::memory_order_relaxed) && size >= failAtLeast.load(std::memory_order_relaxed))
    throw std::bad_alloc();
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Not inlined: the compiler would see free() of a pointer that `new` gave.
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace tovask::command {
namespace {

// The command channel of an agent in this process, without the dispatcher's loop.
class GuardedRequest : public ::testing::Test {
 protected:
  GuardedRequest() : L(luaL_newstate()), folder(temp.path()) {
    AgentSettings s;
    s.agentName = "Guard";
    s.commandBuffer = 64;
    s.baseName = std::string("Guard$") + ipc::makeUuidName().c_str();
    s.rendezvousName = s.baseName + "$mem";
    s.logPath = folder + "\\Guard.log";
    installSettings(std::move(s));
    openLog();
    channel = std::make_unique<CommandChannel>();
  }
  ~GuardedRequest() override {
    channel.reset();
    closeLog();
    releaseSettings();
    lua_close(L);
  }
  std::vector<std::string> log() const { return test::logLines(folder + "\\Guard.log"); }
  int32_t status() const { return channel->block().bytes().load<int32_t>(0); }
  std::string errorText() const {
    ipc::ByteSpan block = channel->block().bytes();
    int32_t length = block.load<int32_t>(4);
    return std::string(reinterpret_cast<const char*>(block.data + 8), size_t(length));
  }
  const test::TempFolder temp;  // removed after the destructor has closed the log
  lua_State* L;
  const std::string folder;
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

// A request served while allocations fail: its parameters cannot be read, or the log
// text of its error reply cannot be made. The request gets its error reply and a log
// line, nothing escapes to end main, and the next request is served.
TEST_F(GuardedRequest, AFailedAllocationBecomesTheRequestsErrorReply) {
  struct Case {
    const char* name;
    std::string mutexName;  // of the Deals request; the deals stream is off here
    size_t failAtLeast;
    std::string reply, logLine;
  };
  const Case cases[] = {
      {"reading_a_parameter", std::string(40, 'm'), 40, "Ошибка при обработке запроса", "ReplyError: out of memory"},
      {"making_the_log_text", "m1", 1, "поток сделок отключён: DealsQueueDepth меньше 1",
       "ReplyError: поток сделок отключён: DealsQueueDepth меньше 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ipc::BlockCursor request(channel->block().bytes());
    request.putInt32(int32_t(RequestKind::Deals));
    request.putString(c.mutexName.c_str());
    request.putString("e1");
    failAtLeast = c.failAtLeast;
    failing = true;
    const bool goOn = serveRequest(*channel, L, entry::kinds());
    failing = false;
    EXPECT_TRUE(goOn);
    EXPECT_EQ(status(), kStatusError);
    EXPECT_EQ(errorText(), c.reply);
    const std::vector<std::string> lines = log();
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.logLine), lines.end());
  }
  ipc::BlockCursor request(channel->block().bytes());
  request.putInt32(int32_t(RequestKind::Exit));
  EXPECT_FALSE(serveRequest(*channel, L, entry::kinds()));
}

}  // namespace
}  // namespace tovask::command
