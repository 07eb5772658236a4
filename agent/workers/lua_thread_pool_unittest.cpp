#include "workers/lua_thread_pool.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "report/agent_log.h"
#include "config/settings.h"
#include "tests/support/test_support.h"

namespace tovask::workers {
namespace {

class Pool : public ::testing::Test {
 protected:
  Pool() : L(luaL_newstate()) {}
  ~Pool() override {
    pool.clear(L);
    lua_close(L);
  }
  lua_State* L;
  LuaThreadPool pool;
};

TEST_F(Pool, EntriesAreMadeOnceAndLentAgainInOrder) {
  PooledThread& first = pool.acquire(L);
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_EQ(lua_gettop(L), 0);
  pool.release(first);
  EXPECT_EQ(&pool.acquire(L), &first);  // the free entry is lent again
  PooledThread& second = pool.acquire(L);  // two workers at once: two threads
  EXPECT_NE(second.thread, first.thread);
  EXPECT_EQ(pool.size(), 2u);
  pool.release(second);
  pool.release(first);
  EXPECT_EQ(&pool.acquire(L), &first);  // entry 0 first
  EXPECT_EQ(pool.size(), 2u);

  // The threads are anchored: a full collection leaves them usable.
  lua_gc(L, LUA_GCCOLLECT, 0);
  lua_pushinteger(second.thread, 7);
  EXPECT_EQ(lua_tointeger(second.thread, -1), 7);
  lua_pop(second.thread, 1);
}

// A script that stopped the collector keeps it stopped: making a Lua thread for a worker
// does not start it again. Garbage made afterwards stays uncollected.
TEST_F(Pool, TheCollectorIsLeftAsTheScriptSetIt) {
  luaL_openlibs(L);
  ASSERT_EQ(luaL_dostring(L, "collectgarbage('stop')"), 0);
  pool.acquire(L);
  const int before = lua_gc(L, LUA_GCCOUNT, 0);  // KiB
  ASSERT_EQ(luaL_dostring(L, "for i = 1, 2000 do local s = string.rep('x', 4096) .. i end"), 0);
  EXPECT_GE(lua_gc(L, LUA_GCCOUNT, 0) - before, 7500);  // some 8 MiB of garbage, all of it kept
}

// Memory for a Lua state above 4 GiB in the 64-bit builds, where an address cut to 32
// bits would lose its high digits; the usual heap in the 32-bit build. Freed as a whole.
class HighArena {
 public:
  HighArena() {
    if (sizeof(void*) == 8)
      for (uint64_t at = uint64_t(1) << 36; !base_ && at <= uint64_t(1) << 44; at <<= 1)
        base_ = static_cast<char*>(VirtualAlloc(reinterpret_cast<void*>(static_cast<uintptr_t>(at)), kSize,
                                                MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  }
  ~HighArena() {
    if (base_) VirtualFree(base_, 0, MEM_RELEASE);
  }
  bool high() const { return base_ != nullptr; }
  static void* allocate(void* arena, void* block, size_t oldSize, size_t size) {
    HighArena& a = *static_cast<HighArena*>(arena);
    if (!a.base_) {
      if (size == 0) {
        std::free(block);
        return nullptr;
      }
      return std::realloc(block, size);
    }
    if (size == 0) return nullptr;
    const size_t at = (a.used_ + 15) & ~size_t(15);
    if (at + size > kSize) return nullptr;
    a.used_ = at + size;
    if (block) std::memcpy(a.base_ + at, block, oldSize < size ? oldSize : size);
    return a.base_ + at;
  }

 private:
  static constexpr size_t kSize = 16 << 20;
  char* base_ = nullptr;
  size_t used_ = 0;
};

// The pool's lines name each Lua thread by its address, whole in every build.
TEST(PoolLog, LinesNameTheThreadByItsWholeAddress) {
  HighArena arena;
  ASSERT_TRUE(arena.high() || sizeof(void*) == 4);
  lua_State* L = lua_newstate(&HighArena::allocate, &arena);
  ASSERT_NE(L, nullptr);
  const test::TempFolder temp;
  const std::string& folder = temp.path();
  AgentSettings s;
  s.agentName = "Pool1";
  s.logPath = folder + "\\Pool1.log";
  s.baseName = "Pool1$C::QUIK";
  installSettings(std::move(s));
  openLog();
  {
    LuaThreadPool pool;
    PooledThread& entry = pool.acquire(L);
    lua_pushinteger(entry.thread, 1);  // a value left behind shows in "stck"
    pool.release(entry);
    pool.acquire(L);
    closeLog();
    releaseSettings();

    std::ostringstream address;
    address << "0x" << std::hex << reinterpret_cast<uintptr_t>(entry.thread);
    const std::string a = address.str();
    if (arena.high()) {
      EXPECT_GT(a.size(), 10u);  // more than 8 digits
    }
    std::vector<std::string> lines = test::logLines(folder + "\\Pool1.log");
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end() - 1),
              (std::vector<std::string>{"LuaThread created, " + a + ". Pool size: 1",
                                        "Thread " + a + " released, stck 1", "Using thread 0 / 1, " + a + ", stck 1"}));
    pool.clear(L);
  }
  lua_close(L);
}

}  // namespace
}  // namespace tovask::workers
