// Pieces of Lua source text, shared by Value::luaSource and the launcher script.
#pragma once

#include <string>

namespace tovask::sim {

// Whether `s` can stand as a Lua name (letters, digits, '_', not a reserved word).
bool isLuaName(const std::string& s);
// A Lua string literal that reads back as exactly the bytes of `s`.
std::string luaQuote(const std::string& s);

}  // namespace tovask::sim
