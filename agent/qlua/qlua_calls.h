// Calls of the terminal's functions and reads of their results.
//
// Each takes the Lua state to use (the terminal's state in a callback, main's state in
// the dispatcher, a pooled Lua thread in a worker), fetches the terminal function from
// the globals, pushes its arguments as texts, calls it for one result, reads the result
// and pops what it pushed: the stack is left as high as it was found. An error raised by
// the terminal function is a Lua error: these are bodies for a protected call
// (qlua::pcallBody / protectedCall) and keep no object with a destructor alive while
// they call Lua.
//
// Note the order: the helpers take the security code before the class code, the
// terminal's functions the class code first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ipc/block_cursor.h"
#include "qlua/lua.h"

namespace tovask::qlua {

// getParamEx(class, security, parameter).param_value, read raw: a number, or a text that
// reads as one, gives its value; anything else 0. A result that is not a table gives 0
// and the wrong-type report ("getParamEx", "результата").
double getParamNumber(lua_State* L, const char* secCode, const char* classCode, const char* param);
// The same value cut to a 32-bit integer.
int32_t getParamInteger(lua_State* L, const char* secCode, const char* classCode, const char* param);

// Subscribe_Level_II_Quotes(class, security) and IsSubscribed_Level_II_Quotes(class,
// security), each result taken as a boolean (nothing returned is false).
bool subscribeLevel2(lua_State* L, const char* secCode, const char* classCode);
bool isSubscribedLevel2(lua_State* L, const char* secCode, const char* classCode);
// Unsubscribe_Level_II_Quotes(class, security), its result taken as a boolean.
bool unsubscribeLevel2(lua_State* L, const char* secCode, const char* classCode);

// With an object table on the top of the stack: calls its method `name` (read raw)
// with the object as its only argument and expects true. Returns none on success, else
// the failure text: "Table object type error" (not a table; the stack is not touched),
// or the name followed by " not found", " result type error" or " failed".
std::optional<std::string> callTableMethod(lua_State* L, const char* name);

// Writes the text of the field `name` (read raw) of the table at `table` as a shared
// string at the cursor, if it fits; a value that is neither a text nor a number gives
// the empty text. Returns whether it fitted (the cursor stays where it was if not).
bool putFieldString(lua_State* L, int table, const char* name, ipc::BlockCursor& block);

}  // namespace tovask::qlua
