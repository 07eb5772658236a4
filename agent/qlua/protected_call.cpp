#include "qlua/protected_call.h"

#include <cctype>

#include "qlua/numbers.h"

namespace tovask::qlua {
namespace {

void run(detail::Invocation* invocation, lua_State* L) {
  try {
    invocation->invoke(invocation->body, L);
  } catch (...) {
    invocation->failure = std::current_exception();
  }
}

int cpcallTrampoline(lua_State* L) {
  auto* invocation = static_cast<detail::Invocation*>(lua_touserdata(L, 1));
  lua_pop(L, 1);
  run(invocation, L);
  return 0;
}

}  // namespace

// Runs on the interpreter's side of lua_pcall. The invocation is the last argument.
int detail::trampoline(lua_State* L) {
  auto* invocation = static_cast<Invocation*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  run(invocation, L);
  return 0;
}

#if LUA_VERSION_NUM >= 502

int detail::cpcallInvocation(lua_State* L, Invocation* invocation) {
  lua_pushcfunction(L, cpcallTrampoline);  // a plain value: no allocation
  lua_pushlightuserdata(L, invocation);
  return lua_pcall(L, 1, 0, 0);
}

void registerTrampoline(lua_State*) {}

bool detail::pushTrampoline(lua_State* L) {
  lua_pushcfunction(L, trampoline);
  return true;
}

#else

namespace {
int registryRef = LUA_NOREF;
}  // namespace

int detail::cpcallInvocation(lua_State* L, Invocation* invocation) {
  return lua_cpcall(L, cpcallTrampoline, invocation);
}

void registerTrampoline(lua_State* L) {
  protectedCall(L, [](lua_State* S) {
    lua_pushcfunction(S, detail::trampoline);
    registryRef = luaL_ref(S, LUA_REGISTRYINDEX);  // registry[ref] = trampoline
  });
}

bool detail::pushTrampoline(lua_State* L) {
  if (registryRef == LUA_NOREF) return false;
  lua_rawgeti(L, LUA_REGISTRYINDEX, registryRef);
  if (lua_tocfunction(L, -1) == trampoline) return true;
  lua_pop(L, 1);  // another Lua state: its registry does not hold ours
  return false;
}

#endif

namespace {

// The length of a position in the agent's own lines of Lua ("TovaskAgent.name:12: ")
// at the start of an error text, or 0. Lua puts it before a text that a function called
// from those lines raised; it tells a reader of the log nothing.
size_t ownPosition(const std::string& text) {
  static constexpr char kOwnChunk[] = "TovaskAgent.";
  if (text.compare(0, sizeof kOwnChunk - 1, kOwnChunk) != 0) return 0;
  size_t at = sizeof kOwnChunk - 1;
  while (at < text.size() && (std::isalnum(static_cast<unsigned char>(text[at])) || text[at] == '_')) ++at;
  if (at >= text.size() || text[at] != ':') return 0;
  const size_t digits = ++at;
  while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
  if (at == digits || text.compare(at, 2, ": ") != 0) return 0;
  return at + 2;
}

}  // namespace

std::string popErrorText(lua_State* L) {
  // Read without a call that can raise: this runs in frames with C++ objects, outside
  // any protection, and lua_tolstring would convert a number in place (allocating).
  std::string result;
  if (lua_type(L, -1) == LUA_TSTRING) {
    size_t length = 0;
    const char* text = lua_tolstring(L, -1, &length);
    result.assign(text, length);
  } else if (lua_type(L, -1) == LUA_TNUMBER) {
    char text[kNumberTextSize];
    result.assign(text, numberText(L, -1, text));
  } else {
    result = "(error object is not a string)";
  }
  lua_pop(L, 1);
  result.erase(0, ownPosition(result));
  return result;
}

}  // namespace tovask::qlua
