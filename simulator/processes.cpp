/*
 * Runs a child program with its output captured, and finds, makes or removes the folders around
 * such a run. The ChildProcess constructor opens a pipe, starts the program and gives the read end
 * to a thread that splits the output into lines. waitForLine(), lines() and output() look at what
 * that thread has gathered, under one lock. The thread ends when the pipe's write end is closed,
 * and wait() or the destructor joins it.
 */
#include "simulator/processes.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace tovask::sim {

std::string programFolder() {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string folder(path, n);
  // The last backslash is cut off with the file name, so callers add their own.
  return folder.substr(0, folder.find_last_of('\\'));
}

std::string folderOfProgram(const std::string& program) {
  if (program == "tovask_front.exe") {
    char folder[MAX_PATH];
    const DWORD n = GetEnvironmentVariableA("TOVASK_FRONT_FOLDER", folder, sizeof folder);
    // GetEnvironmentVariableA returns 0 when the variable is absent and the size needed when the
    // buffer is too small; both cases fall back to the program's own folder.
    if (n > 0 && n < sizeof folder) return std::string(folder, n);
  }
  return programFolder();
}

std::string makeTempFolder() {
  char temp[MAX_PATH + 1];
  const DWORD length = GetTempPathA(sizeof temp, temp);
  if (length == 0 || length > MAX_PATH) throw std::runtime_error("GetTempPathA failed");
  std::string base(temp, length);
  if (base.size() > 3 && base.back() == '\\') base.pop_back();
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[80];
    std::snprintf(name, sizeof name, "\\tovask-%lu-%lu-%u", static_cast<unsigned long>(GetCurrentProcessId()),
                  static_cast<unsigned long>(GetTickCount()), ++counter);
    const std::string path = base + name;
    if (CreateDirectoryA(path.c_str(), nullptr)) return path;
    // Only a name already taken is worth another attempt, which gets a new counter value.
    if (GetLastError() != ERROR_ALREADY_EXISTS) throw std::runtime_error("CreateDirectoryA failed for " + path);
  }
  throw std::runtime_error("no fresh folder under " + base);
}

// Empties the folder depth first, since RemoveDirectoryA removes only empty ones. Failures are not
// reported.
void removeFolder(const std::string& path) {
  WIN32_FIND_DATAA entry;
  HANDLE found = FindFirstFileA((path + "\\*").c_str(), &entry);
  if (found != INVALID_HANDLE_VALUE) {
    do {
      const std::string name = entry.cFileName;
      if (name == "." || name == "..") continue;
      const std::string inner = path + "\\" + name;
      if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        removeFolder(inner);
      } else {
        // DeleteFileA refuses a read-only file, so the attribute is cleared first.
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesA(inner.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileA(inner.c_str());
      }
    } while (FindNextFileA(found, &entry));
    FindClose(found);
  }
  RemoveDirectoryA(path.c_str());
}

struct ChildProcess::Impl {
  PROCESS_INFORMATION process{};
  HANDLE readPipe = nullptr;
  std::thread reader;
  mutable std::mutex lock;
  std::string output;
  std::vector<std::string> lines;
  std::string partial;
  std::function<void(const std::string&)> onLine;
};

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           std::function<void(const std::string&)> onLine)
    : impl_(new Impl) {
  impl_->onLine = std::move(onLine);
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  HANDLE writePipe = nullptr;
  CreatePipe(&impl_->readPipe, &writePipe, &inherit, 0);
  // The child should inherit only the write end, so the read end is made private again.
  SetHandleInformation(impl_->readPipe, HANDLE_FLAG_INHERIT, 0);

  std::string path = folderOfProgram(program) + "\\" + program;
  std::string commandLine = "\"" + path + "\"";
  for (const std::string& arg : args) {
    commandLine += " \"";
    for (char c : arg) {
      // A quote inside an argument is escaped: a"b is passed as "a\"b".
      if (c == '"') commandLine += '\\';
      commandLine += c;
    }
    commandLine += "\"";
  }
  STARTUPINFOA startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = writePipe;
  startup.hStdError = writePipe;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  // CreateProcessA takes the command line as a writable buffer, hence the zero-ended copy.
  std::vector<char> mutableLine(commandLine.begin(), commandLine.end());
  mutableLine.push_back(0);
  // Under load, Wine's process start now and then fails with ERROR_INTERNAL_ERROR (its
  // Unix side could not spawn the process), a passing failure: the start is tried again.
  bool started = false;
  for (int attempt = 0; !started && attempt < 5; ++attempt) {
    if (attempt) Sleep(200);
    started = CreateProcessA(path.c_str(), mutableLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                             &startup, &impl_->process);
    if (!started && GetLastError() != ERROR_INTERNAL_ERROR) break;
  }
  if (!started) std::fprintf(stderr, "CreateProcess %s failed: %lu\n", path.c_str(), GetLastError());
  // The parent's copy must go: while a write handle is open, ReadFile waits for more instead of
  // reporting the end, and joining the reader would hang.
  CloseHandle(writePipe);

  impl_->reader = std::thread([impl = impl_] {
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(impl->readPipe, buffer, sizeof(buffer), &got, nullptr) && got > 0) {
      std::lock_guard<std::mutex> hold(impl->lock);
      impl->output.append(buffer, got);
      impl->partial.append(buffer, got);
      size_t end;
      // A read may end in mid-line: after "ab\ncd" the line "ab" is delivered and "cd" waits in
      // partial for the next read.
      while ((end = impl->partial.find('\n')) != std::string::npos) {
        std::string line = impl->partial.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Runs on the reader thread with the lock held, so the callback must not call lines(),
        // output() or waitForLine() on this object.
        if (impl->onLine) impl->onLine(line);
        impl->lines.push_back(line);
        impl->partial.erase(0, end + 1);
      }
    }
  });
}

// The order matters: the process is ended first so that the reader can finish, and the handle and
// impl_ it uses are released only after the join.
ChildProcess::~ChildProcess() {
  kill();
  if (impl_->reader.joinable()) impl_->reader.join();
  if (impl_->readPipe) CloseHandle(impl_->readPipe);
  if (impl_->process.hProcess) CloseHandle(impl_->process.hProcess);
  if (impl_->process.hThread) CloseHandle(impl_->process.hThread);
  delete impl_;
}

// Polls every 10 ms, checking at least once even with a timeout of 0. Earlier lines match too, but
// an unfinished last line does not.
bool ChildProcess::waitForLine(const std::string& text, DWORD timeoutMs) {
  const ULONGLONG deadline = GetTickCount64() + timeoutMs;
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(impl_->lock);
      for (const std::string& line : impl_->lines)
        if (line.find(text) != std::string::npos) return true;
    }
    if (GetTickCount64() >= deadline) return false;
    Sleep(10);
  }
}

// Gives -1 if the program never started or is still running at the timeout. Joining the reader
// before returning means the output is complete by then.
int ChildProcess::wait(DWORD timeoutMs) {
  if (!impl_->process.hProcess) return -1;
  if (WaitForSingleObject(impl_->process.hProcess, timeoutMs) != WAIT_OBJECT_0) return -1;
  DWORD code = 0;
  GetExitCodeProcess(impl_->process.hProcess, &code);
  if (impl_->reader.joinable()) impl_->reader.join();  // the pipe closes with the process
  return int(code);
}

void ChildProcess::kill() {
  if (impl_->process.hProcess && WaitForSingleObject(impl_->process.hProcess, 0) == WAIT_TIMEOUT) {
    TerminateProcess(impl_->process.hProcess, 9);
    // TerminateProcess only starts the ending, so up to five seconds are allowed for it to finish.
    WaitForSingleObject(impl_->process.hProcess, 5000);
  }
}

HANDLE ChildProcess::process() const { return impl_->process.hProcess; }

std::vector<std::string> ChildProcess::lines() const {
  std::lock_guard<std::mutex> hold(impl_->lock);
  return impl_->lines;
}

std::string ChildProcess::output() const {
  std::lock_guard<std::mutex> hold(impl_->lock);
  // Unlike lines(), this includes a last line without a newline and keeps the carriage returns.
  return impl_->output;
}

}  // namespace tovask::sim
