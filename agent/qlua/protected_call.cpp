#include "qlua/protected_call.h"

namespace tovask::qlua {
namespace {

int registryRef = LUA_NOREF;

// Runs on the interpreter's side of lua_pcall. The invocation is the last argument.
int trampoline(lua_State* L) {
  auto* invocation = static_cast<detail::Invocation*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  try {
    invocation->invoke(invocation->body, L);
  } catch (...) {
    invocation->failure = std::current_exception();
  }
  return 0;
}

}  // namespace

void registerTrampoline(lua_State* L) {
  lua_pushcfunction(L, trampoline);
  registryRef = luaL_ref(L, LUA_REGISTRYINDEX);  // registry[ref] = trampoline
}

void detail::pushTrampoline(lua_State* L) {
  if (registryRef != LUA_NOREF) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, registryRef);
    if (lua_tocfunction(L, -1) == trampoline) return;
    lua_pop(L, 1);  // another Lua state: its registry does not hold ours
  }
  lua_pushcfunction(L, trampoline);
}

std::string popErrorText(lua_State* L) {
  size_t length = 0;
  const char* text = lua_tolstring(L, -1, &length);
  std::string result = text ? std::string(text, length) : std::string("(error object is not a string)");
  lua_pop(L, 1);
  return result;
}

}  // namespace tovask::qlua
