// tovask_front book: a live order book.
//
//   tovask_front book NAME FOLDER SEC CLASS [--count N] [--seconds S] [--plain] [--die]
//                     [--check [--full] [--until LAST]]
//
// Joins the order book of security SEC of class CLASS and shows each snapshot the agent
// writes, until N snapshots were shown (0: no limit) or S seconds (30) have passed. On a
// console the book is redrawn in place: the offers above the line, highest price first,
// the bids below it, highest first. Otherwise, or with --plain, each snapshot is one line:
//   snapshot 3 offers(2) 251.5x10 251.4x3 bids(1) 251.3x5
// The first line is "joined MUTEX / EVENT depth D", the last "snapshots N". --die ends
// the process without giving up the listener mutex (exit code 3).
//
// --check takes the book for the numbered stream of books of the client library
// (sequenceBook; --full: every side at the full depth): every snapshot must be a whole
// book of the stream, none older than the one before. --until LAST reads until book LAST
// has come. Each wrong snapshot is printed ("check: ..."), the end line says whether the
// check passed ("check ok: ...", or "check failed: ..." and exit code 4).
#include <windows.h>

#include <algorithm>
#include <optional>
#include <cstdio>
#include <string>
#include <vector>

#include "client/quotes.h"
#include "client/tools/front.h"

namespace tovask::front {
namespace {

using client::QuoteEntry;
using client::QuotesSnapshot;

std::string number(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.10g", value);
  return text;
}

std::string sideText(const char* name, const std::vector<QuoteEntry>& side) {
  std::string out = std::string(name) + "(" + std::to_string(side.size()) + ")";
  for (const QuoteEntry& e : side) out += " " + number(e.price) + "x" + std::to_string(e.quantity);
  return out;
}

// The book on a console, drawn over the previous drawing.
class ConsoleView {
 public:
  // False when stdout is not a console.
  bool open() {
    out_ = GetStdHandle(STD_OUTPUT_HANDLE);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(out_, &info)) return false;
    start_ = info.dwCursorPosition;
    width_ = std::max<SHORT>(20, info.dwSize.X);
    return true;
  }

  void draw(const std::string& title, const QuotesSnapshot& book) {
    std::vector<std::string> rows{title, "         price      quantity"};
    for (const QuoteEntry& e : book.offers) rows.push_back(row("offer", e));
    rows.push_back("  ---------------------------");
    for (const QuoteEntry& e : book.bids) rows.push_back(row("bid  ", e));
    SetConsoleCursorPosition(out_, start_);
    const size_t lines = std::max(rows.size(), drawn_);
    for (size_t i = 0; i < lines; ++i) {
      std::string text = i < rows.size() ? rows[i] : std::string();
      text.resize(size_t(width_ - 1), ' ');  // blanks over what the last drawing left
      std::fputs(text.c_str(), stdout);
      std::fputc('\n', stdout);
    }
    std::fflush(stdout);
    drawn_ = rows.size();
    // Where the buffer scrolled while drawing, the drawing now starts higher up.
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(out_, &info)) start_.Y = SHORT(std::max(0, info.dwCursorPosition.Y - int(lines)));
  }

 private:
  static std::string row(const char* side, const QuoteEntry& e) {
    char text[80];
    std::snprintf(text, sizeof text, "  %s %12s %12ld", side, number(e.price).c_str(), static_cast<long>(e.quantity));
    return text;
  }

  HANDLE out_ = nullptr;
  COORD start_{};
  SHORT width_ = 80;
  size_t drawn_ = 0;
};

int book(client::AgentConnection& agent, const Args& args) {
  if (args.size() < 6) throw UsageError{"book needs SEC and CLASS"};
  long long count = 0;
  double limit = 30;
  bool plain = false;
  bool die = false;
  bool checking = false;
  bool full = false;
  long long last = 0;  // --until: the last book of the stream
  for (size_t i = 6; i < args.size(); ++i) {
    if (args[i] == "--count" && i + 1 < args.size())
      count = integer(args[++i], "count");
    else if (args[i] == "--seconds" && i + 1 < args.size())
      limit = seconds(args[++i]);
    else if (args[i] == "--plain")
      plain = true;
    else if (args[i] == "--die")
      die = true;
    else if (args[i] == "--check")
      checking = true;
    else if (args[i] == "--until" && i + 1 < args.size())
      last = integer(args[++i], "last book");
    else if (args[i] == "--full")
      full = true;
    else
      throw UsageError{"unknown option " + args[i]};
  }
  if (count < 0) throw UsageError{"bad count: " + std::to_string(count)};
  if (last < 0) throw UsageError{"bad last book: " + std::to_string(last)};
  if ((last > 0 || full) && !checking) throw UsageError{"--until and --full go with --check"};

  client::QuotesReader reader(agent, args[4], args[5]);
  line("joined %s / %s depth %ld", utf8(reader.listener().mutexName()).c_str(),
       utf8(reader.listener().eventName()).c_str(), static_cast<long>(reader.depth()));
  if (die) ExitProcess(3);
  std::optional<client::BookCheck> check;
  if (checking) check.emplace(reader.depth(), full);
  ConsoleView view;
  const bool console = !check && !plain && view.open();
  constexpr unsigned long long kProblemLines = 20;

  const std::string title = utf8(args[4]) + " " + utf8(args[5]);
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(limit * 1000);
  long long shown = 0;
  while (count == 0 || shown < count) {
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) break;
    if (!reader.wait(static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, 500)))) continue;
    const QuotesSnapshot snapshot = reader.read();
    ++shown;
    if (check) {
      const std::string problem = check->add(snapshot);
      if (!problem.empty() && check->wrong() <= kProblemLines) line("check: %s", problem.c_str());
      if (last > 0 && check->last() >= last) break;
      continue;
    }
    if (console)
      view.draw(title + "  snapshot " + std::to_string(shown) + "  depth " + std::to_string(reader.depth()), snapshot);
    else
      line("snapshot %lld %s %s", shown, sideText("offers", snapshot.offers).c_str(),
           sideText("bids", snapshot.bids).c_str());
  }
  reader.leave();
  line("snapshots %lld", shown);
  if (!check) return 0;
  if (check->wrong() > kProblemLines) line("check: %llu more", static_cast<unsigned long long>(check->wrong() - kProblemLines));
  if (check->ok() && check->last() >= last) {
    line("check ok: %llu snapshots, up to book %lld", static_cast<unsigned long long>(check->checked()),
         static_cast<long long>(check->last()));
    return 0;
  }
  line("check failed: %llu wrong of %llu snapshots, the last book seen %lld of %lld",
       static_cast<unsigned long long>(check->wrong()), static_cast<unsigned long long>(check->checked()),
       static_cast<long long>(check->last()), last);
  return 4;
}

Commands bookCommands{
    {"book",
     "book NAME FOLDER SEC CLASS [--count N] [--seconds S (30)] [--plain] [--die] [--check [--full] [--until LAST]]",
     &book},
};

}  // namespace
}  // namespace tovask::front
