/*
 * Reads text files such as the agent's log and generates the Lua source of a numbered order book.
 * logLines goes through readLines to readFile, so a file that cannot be opened gives no lines
 * instead of an error. The generated getQuoteLevel2 reads the global book_n at each call, so a
 * script must set it first.
 */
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
  // Stays true for an empty or unreadable file, which has no lines to contradict it.
  bool crlf = true;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(bytes.substr(start));
      crlf = false;
      break;
    }
    // With a line feed as the file's first byte, end is 0 and end - 1 would wrap around; the
    // comparison with start prevents that read.
    bool cr = end > start && bytes[end - 1] == '\r';
    crlf = crlf && cr;
    lines.push_back(bytes.substr(start, end - start - (cr ? 1 : 0)));
    start = end + 1;
  }
  if (allCrLf) *allCrLf = crlf;
  return lines;
}

// Only the two blanks at offset 19 are tested, not the stamp itself; other lines come back whole.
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

std::string sequenceBookLua(int32_t depth, bool full, bool emptyAtZero) {
  const std::string d = std::to_string(depth);
  // Both depths vary with n between 1 and depth: at depth 20, book 45 has 45 % 20 + 1 = 6 bids and
  // 315 % 20 + 1 = 16 offers.
  const std::string bids = full ? d : "n % " + d + " + 1";
  const std::string offers = full ? d : "7 * n % " + d + " + 1";
  const char* const bookZero =
      emptyAtZero ? "  if n == 0 then return {bid_count = \"0\", offer_count = \"0\", bid = {}, offer = {}} end\n" : "";
  return std::string(
             "local tostring = tostring\n"
             "function getQuoteLevel2(class, sec)\n"
             "  local n = book_n\n") +
         bookZero +
         "  local nb, no = " + bids + ", " + offers + "\n"
         "  local bid, offer = {}, {}\n"
         "  for i = 1, nb do bid[i] = {price = tostring(100 + 0.25 * i), quantity = tostring(n)} end\n"
         "  for i = 1, no do offer[i] = {price = tostring(200 + 0.25 * i), quantity = tostring(n + i)} end\n"
         "  return {bid_count = tostring(nb), offer_count = tostring(no), bid = bid, offer = offer}\n"
         "end\n"
         "function Subscribe_Level_II_Quotes() return true end\n"
         "function IsSubscribed_Level_II_Quotes() return true end\n"
         "function Unsubscribe_Level_II_Quotes() return true end\n";
}

}  // namespace tovask::test
