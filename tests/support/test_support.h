// Helpers shared by the unit and end-to-end tests.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tovask::test {

// A fresh folder under the temp folder (a Windows path without trailing backslash).
std::string makeTempFolder();

// The folder of the running program (where the build puts every binary).
std::string programFolder();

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

// A program of the build run in another process, with its standard output read
// through a pipe.
class ChildProcess {
 public:
  // `program` is the file name in the program folder, e.g. "tovask_front.exe".
  ChildProcess(const std::string& program, const std::vector<std::string>& args);
  ~ChildProcess();  // kills the process if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits for an output line that contains `text`. True when it came.
  bool waitForLine(const std::string& text, DWORD timeoutMs = 15000);
  // Waits for the process to end; its exit code, or -1 on time-out.
  int wait(DWORD timeoutMs = 30000);
  void kill();
  // Every line read so far (the reader keeps reading in the background).
  std::vector<std::string> lines() const;
  std::string output() const;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace tovask::test
