// Helpers shared by the unit and end-to-end tests.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "simulator/processes.h"

namespace tovask::test {

// The bytes of a file, or empty when it cannot be read.
std::string readFile(const std::string& path);
// The lines of a text file written in text mode (CR LF), without the CR LF; each line
// also reported with whether it ended in CR LF.
std::vector<std::string> readLines(const std::string& path, bool* allCrLf = nullptr);
// A log line without its 19-character time stamp and the two blanks after it.
std::string withoutStamp(const std::string& line);
// The log's lines without their time stamps.
std::vector<std::string> logLines(const std::string& path);
// How many of `lines` begin with `prefix`.
size_t countStarting(const std::vector<std::string>& lines, const std::string& prefix);

// The terminal's getQuoteLevel2 for the numbered stream of books (client::sequenceBook),
// in Lua, with subscription functions that always succeed: a fresh table of texts at each
// call, for the book whose number is the global book_n. With `full`, both sides are
// `depth` deep; with `emptyAtZero`, book 0 (before the first refresh) has no levels.
std::string sequenceBookLua(int32_t depth, bool full, bool emptyAtZero);

// How long a test waits for what must come before it calls it a failure. Under Wine on
// a loaded machine of two cores, what takes milliseconds alone may take seconds; the
// wait costs nothing when the thing comes, so it is long.
inline constexpr DWORD kPatienceMs = 60000;

// Polls `condition` until it holds or `timeoutMs` passes.
template <class Condition>
bool eventually(Condition condition, DWORD timeoutMs = kPatienceMs) {
  DWORD start = GetTickCount();
  while (!condition()) {
    if (GetTickCount() - start > timeoutMs) return condition();
    Sleep(10);
  }
  return true;
}

using sim::ChildProcess;
using sim::makeTempFolder;
using sim::TempFolder;
using sim::programFolder;

}  // namespace tovask::test
