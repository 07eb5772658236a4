#include "transfer/lua_thread_pool.h"

#include <gtest/gtest.h>


namespace tovask::transfer {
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

}  // namespace
}  // namespace tovask::transfer
