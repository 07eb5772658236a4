// Processes and folders of the simulator's host machine: the program folder, fresh
// working folders, and other programs of the build run in processes of their own (the
// front-end processes of the demo and of the tests).
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace tovask::sim {

// The folder of the running program, where the build puts every binary.
std::string programFolder();
// The folder that ChildProcess starts `program` from: the program folder, but the
// front-end program (tovask_front.exe) from TOVASK_FRONT_FOLDER when that is set, as
// the cross-bitness tests set it to the other machine's build.
std::string folderOfProgram(const std::string& program);

// A new empty folder under the temp folder, tovask-<process>-<ticks>-<counter>: a
// Windows path without a trailing backslash.
std::string makeTempFolder();
// Removes a folder with everything in it, as far as it can: a file that some process
// still holds open stays, and so does its folder.
void removeFolder(const std::string& path);

// A fresh folder of makeTempFolder, removed with what it holds when this goes. Declared
// before whatever writes into it or loads from it (a terminal, a front-end's process),
// so that those have let it go first.
class TempFolder {
 public:
  TempFolder() : path_(makeTempFolder()) {}
  ~TempFolder() { removeFolder(path_); }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Another program of the build in its own process, its standard output read through a
// pipe.
class ChildProcess {
 public:
  // `program` is a file name in the folder of folderOfProgram, e.g. "tovask_front.exe". Each
  // output line (without its line end) is kept, and handed to `onLine` as it comes
  // (on a reader thread).
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               std::function<void(const std::string&)> onLine = {});
  ~ChildProcess();  // kills the process if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits for an output line that contains `text`. True when it came. The time-outs are
  // long: a process that Wine starts on a loaded machine may take seconds to answer.
  bool waitForLine(const std::string& text, DWORD timeoutMs = 60000);
  // Waits for the process to end; its exit code, or -1 on time-out.
  int wait(DWORD timeoutMs = 60000);
  void kill();
  // The process's handle, owned by this object (null when it could not start).
  HANDLE process() const;
  // Every line read so far (the reader keeps reading in the background).
  std::vector<std::string> lines() const;
  std::string output() const;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace tovask::sim
