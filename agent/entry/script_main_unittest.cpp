// main and its stop, on a Lua state of this program: what main does when the kernel
// refuses the objects it needs before it serves.
#include "entry/script_main.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "lifecycle/lifecycle.h"
#include "report/agent_log.h"
#include "config/settings.h"
#include "ipc/kernel_api_fake.h"
#include "ipc/shared_memory.h"
#include "qlua/protected_call.h"
#include "tests/support/test_support.h"
#include "transfer/tn_channel.h"

namespace tovask::entry {
namespace {

using ipc::testing::KernelSpy;

// The terminal's message window in Lua: `shown` keeps every text with its icon.
const char kTerminal[] = R"lua(
shown = {}
function message(text, icon) shown[#shown + 1] = text .. " (" .. icon .. ")" end
)lua";

std::vector<std::string> shown(lua_State* L) {
  std::vector<std::string> out;
  lua_getglobal(L, "shown");
  for (int i = 1; lua_rawgeti(L, -1, i), lua_isstring(L, -1); ++i) {
    out.push_back(lua_tostring(L, -1));
    lua_pop(L, 1);
  }
  lua_pop(L, 2);
  return out;
}

// Without the exit event no stop could reach the dispatcher: main does not serve. It
// shows its stop with the reason, logs it, and the stop sequence leaves nothing open.
TEST(ScriptMain, AnExitEventThatCannotBeMadeStopsMainAtOnce) {
  const test::TempFolder temp;  // removed once main has closed the log
  const std::string& folder = temp.path();
  AgentSettings s;
  s.agentName = "Ent1";
  s.logPath = folder + "\\Ent1.log";
  s.baseName = std::string("Ent1$") + ipc::makeUuidName().c_str();
  s.rendezvousName = s.baseName + "$mem";
  s.commandBuffer = 4096;
  s.quikVersion = 0x080B0000;
  installSettings(std::move(s));
  openLog();
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  ASSERT_EQ(luaL_dostring(L, kTerminal), 0);
  qlua::registerTrampoline(L);
  transfer::transfers();  // the process-wide objects of the transfers, made before the spy counts
  lifecycle::process().loaded();

  KernelSpy spy;
  spy.failCall(KernelSpy::Call::CreateEvent, 1);
  std::atomic<bool> returned{false};
  std::thread script([&] {
    scriptMain(L);
    returned = true;
  });
  const bool atOnce = test::eventually([&] { return returned.load(); }, 10000);
  if (!atOnce) lifecycle::process().requestExit();  // it serves: stop it, to report
  script.join();
  EXPECT_TRUE(atOnce);

  const std::string build = std::string("Ent1: сборка ") + qlua::kBuildName + ", " + qlua::kLuaRelease + ". (1)";
  EXPECT_EQ(shown(L),
            (std::vector<std::string>{"Ent1 запущен. (1)", build, "Ent1 остановлен: CreateEvent (exit) error. (3)"}));
  const std::vector<std::string> log = test::logLines(folder + "\\Ent1.log");
  EXPECT_TRUE(std::find(log.begin(), log.end(),
                        "main stopped by error: CreateEvent (exit) error (CreateEventA 0x5, exit event)") != log.end());
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "*** Log closed");
  EXPECT_EQ(spy.openObjects(), 0u);
  EXPECT_EQ(lifecycle::process().phase(), lifecycle::Lifecycle::Phase::Idle);
  lua_close(L);
}

}  // namespace
}  // namespace tovask::entry
