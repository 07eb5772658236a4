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

// Polls `condition` until it holds or `timeoutMs` passes.
template <class Condition>
bool eventually(Condition condition, DWORD timeoutMs = 10000) {
  DWORD start = GetTickCount();
  while (!condition()) {
    if (GetTickCount() - start > timeoutMs) return condition();
    Sleep(10);
  }
  return true;
}

using sim::ChildProcess;
using sim::makeTempFolder;
using sim::programFolder;

}  // namespace tovask::test
