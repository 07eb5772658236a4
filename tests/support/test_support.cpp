#include "tests/support/test_support.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

namespace tovask::test {

std::string makeTempFolder() {
  static std::atomic<int> counter{0};
  char temp[MAX_PATH];
  DWORD n = GetTempPathA(MAX_PATH, temp);
  std::string base(temp, n);
  if (!base.empty() && base.back() == '\\') base.pop_back();
  for (;;) {
    std::string folder = base + "\\tovask-" + std::to_string(GetCurrentProcessId()) + "-" +
                         std::to_string(GetTickCount()) + "-" + std::to_string(counter++);
    if (CreateDirectoryA(folder.c_str(), nullptr)) return folder;
  }
}

std::string programFolder() {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string folder(path, n);
  return folder.substr(0, folder.find_last_of('\\'));
}

std::string readFile(const std::string& path) {
  // Shared for writing: the agent keeps its log open.
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  std::string bytes;
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof(buffer), &got, nullptr) && got > 0) bytes.append(buffer, got);
  CloseHandle(file);
  return bytes;
}

std::vector<std::string> readLines(const std::string& path, bool* allCrLf) {
  std::string bytes = readFile(path);
  std::vector<std::string> lines;
  bool crlf = true;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(bytes.substr(start));
      crlf = false;
      break;
    }
    bool cr = end > start && bytes[end - 1] == '\r';
    crlf = crlf && cr;
    lines.push_back(bytes.substr(start, end - start - (cr ? 1 : 0)));
    start = end + 1;
  }
  if (allCrLf) *allCrLf = crlf;
  return lines;
}

std::string withoutStamp(const std::string& line) {
  return line.size() >= 21 && line.compare(19, 2, "  ") == 0 ? line.substr(21) : line;
}

std::vector<std::string> logLines(const std::string& path) {
  std::vector<std::string> lines = readLines(path);
  for (std::string& line : lines) line = withoutStamp(line);
  return lines;
}

struct ChildProcess::Impl {
  PROCESS_INFORMATION process{};
  HANDLE readPipe = nullptr;
  std::thread reader;
  mutable std::mutex lock;
  std::string output;
  std::vector<std::string> lines;
  std::string partial;
};

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args)
    : impl_(new Impl) {
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  HANDLE writePipe = nullptr;
  CreatePipe(&impl_->readPipe, &writePipe, &inherit, 0);
  SetHandleInformation(impl_->readPipe, HANDLE_FLAG_INHERIT, 0);

  std::string path = programFolder() + "\\" + program;
  std::string commandLine = "\"" + path + "\"";
  for (const std::string& arg : args) {
    commandLine += " \"";
    for (char c : arg) {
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
  std::vector<char> mutableLine(commandLine.begin(), commandLine.end());
  mutableLine.push_back(0);
  if (!CreateProcessA(path.c_str(), mutableLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &impl_->process)) {
    std::fprintf(stderr, "CreateProcess %s failed: %lu\n", path.c_str(), GetLastError());
  }
  CloseHandle(writePipe);

  impl_->reader = std::thread([impl = impl_] {
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(impl->readPipe, buffer, sizeof(buffer), &got, nullptr) && got > 0) {
      std::lock_guard<std::mutex> hold(impl->lock);
      impl->output.append(buffer, got);
      impl->partial.append(buffer, got);
      size_t end;
      while ((end = impl->partial.find('\n')) != std::string::npos) {
        std::string line = impl->partial.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        impl->lines.push_back(line);
        impl->partial.erase(0, end + 1);
      }
    }
  });
}

ChildProcess::~ChildProcess() {
  kill();
  if (impl_->reader.joinable()) impl_->reader.join();
  if (impl_->readPipe) CloseHandle(impl_->readPipe);
  if (impl_->process.hProcess) CloseHandle(impl_->process.hProcess);
  if (impl_->process.hThread) CloseHandle(impl_->process.hThread);
  delete impl_;
}

bool ChildProcess::waitForLine(const std::string& text, DWORD timeoutMs) {
  return eventually(
      [&] {
        std::lock_guard<std::mutex> hold(impl_->lock);
        for (const std::string& line : impl_->lines)
          if (line.find(text) != std::string::npos) return true;
        return false;
      },
      timeoutMs);
}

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
    WaitForSingleObject(impl_->process.hProcess, 5000);
  }
}

std::vector<std::string> ChildProcess::lines() const {
  std::lock_guard<std::mutex> hold(impl_->lock);
  return impl_->lines;
}

std::string ChildProcess::output() const {
  std::lock_guard<std::mutex> hold(impl_->lock);
  return impl_->output;
}

}  // namespace tovask::test
