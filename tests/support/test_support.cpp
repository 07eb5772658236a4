#include "tests/support/test_support.h"


namespace tovask::test {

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

size_t countStarting(const std::vector<std::string>& lines, const std::string& prefix) {
  size_t n = 0;
  for (const std::string& line : lines) n += line.rfind(prefix, 0) == 0;
  return n;
}

}  // namespace tovask::test
