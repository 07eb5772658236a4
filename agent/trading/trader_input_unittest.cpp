#include "trading/trader_input.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "report/agent_error.h"
#include "config/settings.h"
#include "report/texts.h"
#include "ipc/front_end_testing.h"
#include "ipc/kernel_api_fake.h"
#include "ipc/linked_list.h"
#include "tests/support/bytes.h"
#include "tests/support/test_support.h"
#include "workers/worker.h"

namespace tovask::trading {
namespace {

using ipc::testing::FrontEndListener;
using ipc::testing::KernelSpy;

TEST(TransactionIds, SeedIsTheTimeAsInt32ModuloTwoDays) {
  struct Case {
    int64_t time;
    int32_t seed;
  };
  const Case cases[] = {
      {0, 0},
      {172799, 172799},
      {172800, 0},
      {1767052800 + 86400 + 5, (1767052800 + 86400 + 5) % 172800},
      {int64_t(1) << 31, -(int64_t(1) << 31) % 172800},  // 2038: a negative signed 32-bit time
  };
  for (const Case& c : cases) EXPECT_EQ(transactionIdSeed(c.time), c.seed) << c.time;
  const int32_t first = nextTransactionId();
  EXPECT_EQ(nextTransactionId(), first + 1);
}

// ---- a request served on a Lua state ----

// The request bytes the front-end writes.
using test::Bytes;

// A terminal in Lua: sendTransaction keeps its table as `sent` and answers `answer`
// (or raises `raise`); message keeps its text and icon.
const char kTerminal[] = R"lua(
sent, answer, raise, shown = nil, nil, nil, {}
function sendTransaction(t)
  sent = t
  if raise ~= nil then error(raise, 0) end
  return answer
end
function message(text, icon) shown[#shown + 1] = text .. " (" .. icon .. ")" end
)lua";

class Serving : public ::testing::Test {
 protected:
  Serving() : L(luaL_newstate()), block(256, 0xEE) {
    luaL_openlibs(L);
    EXPECT_EQ(luaL_dostring(L, kTerminal), 0);
    AgentSettings s;
    s.agentName = "Agent1";
    installSettings(std::move(s));
  }
  ~Serving() override {
    lua_close(L);
    releaseSettings();
  }

  // Writes the request, serves it; the stack must be as it was.
  bool serve(const Bytes& request) {
    std::memcpy(block.data(), request.bytes().data(), std::min(request.bytes().size(), block.size()));
    const int top = lua_gettop(L);
    const bool goOn = serveTraderRequest(L, {block.data(), uint32_t(block.size())});
    EXPECT_EQ(lua_gettop(L), top);
    return goOn;
  }
  int32_t int32At(size_t offset) const {
    int32_t v;
    std::memcpy(&v, block.data() + offset, 4);
    return v;
  }
  std::string refusal() const {
    EXPECT_EQ(int32At(0), kStatusRefused);
    return std::string(reinterpret_cast<const char*>(block.data() + 8), size_t(int32At(4)));
  }
  // The fields of the table that sendTransaction received, "KEY=value" sorted.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    lua_getglobal(L, "sent");
    if (lua_istable(L, -1)) {
      EXPECT_EQ(qlua::rawLength(L, -1), 0u);  // no array part
      lua_pushnil(L);
      while (lua_next(L, -2)) {
        EXPECT_EQ(lua_type(L, -1), LUA_TSTRING);
        out.push_back(std::string(lua_tostring(L, -2)) + "=" + lua_tostring(L, -1));
        lua_pop(L, 1);
      }
    }
    lua_pop(L, 1);
    std::sort(out.begin(), out.end());
    return out;
  }
  void set(const char* global, const char* luaValue) {
    ASSERT_EQ(luaL_dostring(L, (std::string(global) + " = " + luaValue).c_str()), 0);
  }
  std::vector<std::string> shown() {
    std::vector<std::string> out;
    lua_getglobal(L, "shown");
    for (int i = 1; i <= int(qlua::rawLength(L, -1)); ++i) {
      lua_rawgeti(L, -1, i);
      out.push_back(lua_tostring(L, -1));
      lua_pop(L, 1);
    }
    lua_pop(L, 1);
    return out;
  }

  lua_State* L;
  std::vector<uint8_t> block;
};

Bytes newOrder(int32_t quantity = 10) {
  return Bytes().int32(0x10).string("L01").string("CL1").string("SBER").string("TQBR").string("B").string("250.5")
      .int32(quantity);
}

TEST_F(Serving, AcceptedNewOrderAndKill) {
  ASSERT_TRUE(serve(newOrder()));
  EXPECT_EQ(int32At(0), kStatusTransId);
  const int32_t id = int32At(4);
  EXPECT_EQ(sent(), (std::vector<std::string>{"ACCOUNT=L01", "ACTION=NEW_ORDER", "CLASSCODE=TQBR", "CLIENT_CODE=CL1",
                                              "OPERATION=B", "PRICE=250.5", "QUANTITY=10", "SECCODE=SBER",
                                              "TRANS_ID=" + std::to_string(id)}));
  ASSERT_TRUE(serve(Bytes().int32(0x40).string("SBER").string("TQBR").int64(5)));
  EXPECT_EQ(int32At(0), kStatusOk);
  EXPECT_EQ(int32At(4), id + 1);  // the kill's own id after the status
  EXPECT_EQ(sent(), (std::vector<std::string>{"ACTION=KILL_STOP_ORDER", "CLASSCODE=TQBR", "SECCODE=SBER",
                                              "STOP_ORDER_KEY=5", "TRANS_ID=" + std::to_string(id + 1)}));
}

// What sendTransaction returns: a text that is not empty refuses; nothing, an empty text
// or a value that is no text accepts. A number is a text to Lua.
TEST_F(Serving, TheTerminalsAnswers) {
  struct Case {
    const char* answer;  // Lua expression
    bool refused;
    std::string text;
  };
  const Case cases[] = {
      {"nil", false, ""},         {"''", false, ""},          {"true", false, ""},
      {"{}", false, ""},          {"'Нет денег'", true, "Нет денег"}, {"0", true, "0"},
      {"'a\\0b'", true, "a"},  // a shared string of the agent ends at its first zero byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    set("answer", c.answer);
    ASSERT_TRUE(serve(newOrder()));
    if (c.refused)
      EXPECT_EQ(refusal(), c.text);
    else
      EXPECT_EQ(int32At(0), kStatusTransId);
  }
}

// A Lua error of sendTransaction, of the table's making or of a missing terminal
// function is a refusal with its text; the stack stays as it was.
TEST_F(Serving, LuaErrorsBecomeRefusals) {
  struct Case {
    const char* setup;  // Lua statement
    std::string text;
  };
  const Case cases[] = {
      {"raise = 'terminal busy'", "terminal busy"},
      {"raise = {}", "(error object is not a string)"},
      {"raise = nil sendTransaction = nil", "attempt to call a nil value"},
      {"sendTransaction = function(t) return t.TRANS_ID .. nil end", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setup);
    ASSERT_EQ(luaL_dostring(L, c.setup), 0);
    ASSERT_TRUE(serve(newOrder()));
    const std::string text = refusal();
    if (c.text.empty())
      EXPECT_NE(text.find("attempt to concatenate"), std::string::npos) << text;
    else
      EXPECT_EQ(text, c.text);
  }
}

// Malformed requests: nothing is read past the block's end, nothing is sent.
TEST_F(Serving, MalformedRequestsAreRefusedUnsent) {
  struct Case {
    const char* name;
    Bytes request;
  };
  const Case cases[] = {
      {"length_past_the_end", Bytes().int32(0x10).int32(253)},
      {"negative_length_then_past_the_end", Bytes().int32(0x20).int32(-7).int32(249)},
      {"huge_length", Bytes().int32(0x30).int32(0x7FFFFFFF)},
      {"no_room_for_the_number", Bytes().int32(0x20).string(std::string(236, 'x')).string("")},  // 248: 8 left
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set("sent", "nil");
    std::memset(block.data(), 0xEE, block.size());
    ASSERT_TRUE(serve(c.request));
    if (std::string(c.name) == "no_room_for_the_number") {
      EXPECT_EQ(int32At(0), kStatusOk);  // exactly fits
      continue;
    }
    EXPECT_EQ(refusal(), texts::kMalformedRequest);
    EXPECT_TRUE(sent().empty());
  }
  // One byte more and the number does not fit.
  ASSERT_TRUE(serve(Bytes().int32(0x20).string(std::string(237, 'x')).string("")));
  EXPECT_EQ(refusal(), texts::kMalformedRequest);
}

TEST_F(Serving, RefusalThatDoesNotFitTheBlock) {
  set("answer", ("string.rep('r', " + std::to_string(block.size() - 8) + ")").c_str());
  ASSERT_TRUE(serve(newOrder()));
  EXPECT_EQ(refusal(), std::string(block.size() - 8, 'r'));
  set("answer", ("string.rep('r', " + std::to_string(block.size() - 7) + ")").c_str());
  ASSERT_TRUE(serve(newOrder()));
  EXPECT_EQ(refusal(), texts::kTraderReplyTooLong);
}

// Once its worker is stopping (main's stop has begun), a transaction is refused and
// never reaches the terminal; it spends its id, as every transaction does.
TEST_F(Serving, AStoppingWorkersTransactionIsRefusedUnsent) {
  workers::Worker worker(workers::Kind::TraderInput);
  worker.stop();
  set("sent", "nil");
  const int32_t before = nextTransactionId();
  const Bytes request = newOrder();
  std::memcpy(block.data(), request.bytes().data(), request.bytes().size());
  ASSERT_TRUE(serveTraderRequest(L, {block.data(), uint32_t(block.size())}, &worker));
  EXPECT_EQ(refusal(), "агент остановлен: заявка не отправлена");
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(nextTransactionId(), before + 2);
  EXPECT_EQ(lua_gettop(L), 0);
}

TEST_F(Serving, ExitAndUnknownCodes) {
  EXPECT_FALSE(serve(Bytes().int32(0x8003)));
  EXPECT_TRUE(serve(Bytes().int32(0x50).int32(7)));
  EXPECT_EQ(int32At(0), 0x50);  // the block as the front-end wrote it
  EXPECT_EQ(int32At(4), 7);
  EXPECT_EQ(shown(), std::vector<std::string>{"Agent1: неизвестный запрос трейдера. (2)"});
  // A failing message is contained too.
  ASSERT_EQ(luaL_dostring(L, "message = function() error('no window') end"), 0);
  EXPECT_TRUE(serve(Bytes().int32(0x11)));
}

// ---- the input's construction and end ----

class Input : public ::testing::Test {
 protected:
  Input() : L(luaL_newstate()) {
    luaL_openlibs(L);
    EXPECT_EQ(luaL_dostring(L, kTerminal), 0);
    AgentSettings s;
    s.agentName = "Agent1";
    s.traderBuffer = 256;
    installSettings(std::move(s));
  }
  ~Input() override {
    ipc::RetiredItems::purge();
    workers::luaThreadPool().clear(L);
    lua_close(L);
    releaseSettings();
  }
  lua_State* L;
};

// A construction that fails releases everything it built: no handle or view stays open
// and the Lua thread goes back to the pool, which lends it to the next input.
TEST_F(Input, FailedConstructionReleasesWhatItBuilt) {
  FrontEndListener frontEnd;
  struct Case {
    const char* name;
    KernelSpy::Call call;
    int nth;
    const char* text;
    bool pooled;  // the Lua thread was taken before the failure
  };
  const Case cases[] = {
      {"block", KernelSpy::Call::CreateFileMapping, 1, "CreateFileMapping error", false},
      {"request_event", KernelSpy::Call::CreateEvent, 1, "CreateEvent (request) error", false},
      {"stop_event", KernelSpy::Call::CreateEvent, 3, texts::kStopEventFailed, true},
      {"library", KernelSpy::Call::GetModuleHandleEx, 1, texts::kThreadStartFailed, true},
      {"worker", KernelSpy::Call::BeginThread, 1, texts::kThreadStartFailed, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KernelSpy spy;
    const size_t pooled = workers::luaThreadPool().size();
    spy.failCall(c.call, c.nth);
    try {
      TraderInput input(L, frontEnd.mutexName.c_str(), frontEnd.eventName.c_str());
      ADD_FAILURE() << "built";
    } catch (const AgentError& e) {
      EXPECT_STREQ(e.text, c.text);
    }
    EXPECT_EQ(spy.openObjects(), 0u);
    EXPECT_EQ(spy.libraryHolds(), 0);
    EXPECT_EQ(workers::live(workers::Kind::TraderInput), 0);
    EXPECT_EQ(workers::luaThreadPool().size(), c.pooled ? std::max<size_t>(pooled, 1) : pooled);
    EXPECT_EQ(lua_gettop(L), 0);
  }
  // The thread given back is lent again.
  TraderInput input(L, frontEnd.mutexName.c_str(), frontEnd.eventName.c_str());
  EXPECT_EQ(workers::luaThreadPool().size(), 1u);
}

// A front-end found gone stops the input's worker at once: its thread ends and its Lua
// thread goes back to the pool before the input is deleted.
TEST_F(Input, AFrontEndFoundGoneEndsTheWorkerAtOnce) {
  FrontEndListener frontEnd;
  TraderInput input(L, frontEnd.mutexName.c_str(), frontEnd.eventName.c_str());
  EXPECT_EQ(workers::running(), 1);
  EXPECT_TRUE(input.isAlive());
  frontEnd.end(false);
  EXPECT_FALSE(input.isAlive());
  ASSERT_TRUE(test::eventually([] { return workers::running() == 0; }));
  workers::PooledThread& again = workers::luaThreadPool().acquire(L);  // the entry given back, not a new one
  EXPECT_EQ(workers::luaThreadPool().size(), 1u);
  workers::luaThreadPool().release(again);
}

// A worker whose wait fails shows the error and ends; deleting its input then waits for
// nothing.
TEST_F(Input, AFailedWaitEndsTheWorker) {
  FrontEndListener frontEnd;
  KernelSpy spy;
  spy.failCall(KernelSpy::Call::WaitForMultipleObjects);
  auto firstShown = [this] {
    // The interpreter's lock orders this thread's reads and the worker's calls.
    lua_getglobal(L, "shown");
    lua_rawgeti(L, -1, 1);
    std::string text = lua_isstring(L, -1) ? lua_tostring(L, -1) : "";
    lua_pop(L, 2);
    return text;
  };
  {
    TraderInput input(L, frontEnd.mutexName.c_str(), frontEnd.eventName.c_str());
    // Deleted before its worker has failed, the input would end it by the stop flag.
    EXPECT_TRUE(test::eventually([&] { return !firstShown().empty(); }));
  }
  EXPECT_EQ(firstShown(), "Agent1: ошибка ожидания запроса трейдера. (3)");
  EXPECT_EQ(spy.calls(KernelSpy::Call::WaitForMultipleObjects), 1);
  EXPECT_EQ(spy.openObjects(), 0u);
}

}  // namespace
}  // namespace tovask::trading
