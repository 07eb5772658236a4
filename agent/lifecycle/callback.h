// The discipline of every terminal callback that reaches a stream (OnAllTrade, OnQuote,
// OnParam, the trading callbacks), written once:
//
//   1. a callback that finds the agent not serving leaves at once;
//   2. its arguments are read before the pass, the settings and any mutex are taken,
//      into plain bytes, so that the only Lua errors that reading can raise (memory)
//      leave nothing held and skip no destructor;
//   3. under the pass: arguments of the wrong kind show the wrong-type message
//      ("<callback>: входных параметров -> неверный тип ..."), else the callback's work
//      runs; a stopped agent (no pass) leaves everything alone;
//   4. a failure that escapes the work is logged ("<callback>: unexpected failure");
//   5. the work's Lua error (a stream's lock) is raised once the pass is given back.
//
// It allocates nothing and takes the pass once. Terminal thread.
#pragma once

#include <type_traits>

#include "lifecycle/lifecycle.h"
#include "qlua/lua.h"
#include "report/agent_log.h"
#include "report/texts.h"

namespace tovask::lifecycle {

namespace detail {

// Steps 3 and 4; `input` is null when the arguments were of the wrong kind. Returns 0,
// or a Lua error status with the error value on top of L.
template <class Input, class Work>
int underPass(lua_State* L, const char* callback, const Input* input, Work& work) noexcept {
  try {
    Lifecycle::CallbackPass pass(process());
    if (!pass) return 0;  // stopped: nothing is read, written or shown
    if (!input) {
      showWrongType(L, callback, texts::kInputParameters);
      return 0;
    }
    return work(L, *input);
  } catch (...) {
    writeLog("%s: unexpected failure", callback);
    return 0;
  }
}

}  // namespace detail

// A terminal callback named `callback`. `read(L, input)` reads its arguments into
// `input` and says whether they were what the callback takes; it may raise only a
// memory error. `work(L, input)` is the callback's work under the pass: it makes no Lua
// call that can raise outside a protected call, and returns 0 or the Lua error status
// of a protected call with the error value on top of L.
template <class Input, class Read, class Work>
int terminalCallback(lua_State* L, const char* callback, Read read, Work work) {
  static_assert(std::is_trivially_destructible_v<Input>, "a Lua error may jump over it");
  static_assert(std::is_trivially_destructible_v<Read> && std::is_trivially_destructible_v<Work>,
                "a Lua error may jump over them");
  if (!process().serving()) return 0;
  Input input;
  const bool taken = read(L, input);
  if (detail::underPass(L, callback, taken ? &input : nullptr, work) != 0)
    return lua_error(L);  // nothing with a destructor lives here
  return 0;
}

}  // namespace tovask::lifecycle
