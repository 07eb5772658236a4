// tovask_front book: a live order book.
//
//   tovask_front book NAME FOLDER SEC CLASS [--count N] [--seconds S (30)] [--plain]
//
// Joins the order book of security SEC of class CLASS and shows each snapshot the agent
// writes, until N snapshots were read (0: no limit) or S seconds have passed. On a
// console the book is drawn in place: the offers above the line, highest price first,
// the bids below it, highest first; each drawing is one whole snapshot, written in one
// call and only where it differs from the one on the screen, at most ten a second (a
// book that changes faster shows its latest snapshot). A pane too short for the whole
// book shows the levels nearest the spread. Otherwise, or with --plain, each snapshot is
// one line:
//   snapshot 3 offers(2) 251.5x10 251.4x3 bids(1) 251.3x5
// On stderr the first line is "joined MUTEX / EVENT depth D", the last "snapshots N".
// When the agent stops meanwhile: "error Stopped: ..." and exit code 2.
//
// For tests, left out of the usage: --die ends the process without giving up the
// listener mutex (exit code 3). --check takes the book for the numbered stream of books
// of the client library (sequenceBook; --full: every side at the full depth): every
// snapshot must be a whole book of the stream, none older than the one before. --until
// LAST reads until book LAST has come; --done EVENT until the named event is set and one
// more snapshot is read, when the writer has finished. Each wrong snapshot is printed ("check: ..."),
// the end line says whether the check passed ("check ok: ...", or "check failed: ..."
// and exit code 4).
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "client/quotes.h"
#include "client/tools/front.h"
#include "client/tools/front_book.h"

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

std::string level(const char* side, const QuoteEntry& e) {
  return format("  %-5s %12s %12ld", side, number(e.price).c_str(), static_cast<long>(e.quantity));
}

std::wstring wide(const std::string& utf8) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
  std::wstring text(size_t(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), text.data(), n);
  return text;
}

}  // namespace

size_t bookRowsNeeded(const QuotesSnapshot& book) { return 3 + book.offers.size() + book.bids.size(); }

std::vector<std::string> bookRows(const std::string& title, const QuotesSnapshot& book, size_t rows) {
  rows = std::max(rows, kMinBookRows);
  const size_t n = book.offers.size(), m = book.bids.size();
  const size_t room = rows - 3;  // the title, the column heads and the line between the sides
  // The levels nearest the spread: the last offers and the first bids, half the room
  // each, and what one side leaves to the other.
  size_t offers = std::min(n, (room + 1) / 2);
  const size_t bids = std::min(m, room - offers);
  offers = std::min(n, room - bids);

  std::vector<std::string> out;
  out.reserve(rows);
  std::string head = title + "  offers " + std::to_string(n) + "  bids " + std::to_string(m);
  if (offers < n || bids < m)
    head += "  (nearest the spread: " + std::to_string(offers) + " and " + std::to_string(bids) + ")";
  out.push_back(head);
  out.push_back("               price     quantity");
  for (size_t i = n - offers; i < n; ++i) out.push_back(level("offer", book.offers[i]));
  if (n && m)
    out.push_back("  ------ spread " + number(book.offers.back().price - book.bids.front().price) + " ------");
  else
    out.push_back("  ---------------------------");
  for (size_t i = 0; i < bids; ++i) out.push_back(level("bid", book.bids[i]));
  out.resize(rows);
  return out;
}

namespace {

// The book on a console: a band of rows right above the cursor, which stays under it.
// Every drawing is one WriteConsoleOutputW of the rows that changed: it neither moves
// the cursor nor scrolls, and the console shows the rows whole.
class ConsoleBook {
 public:
  explicit ConsoleBook(HANDLE console) : out_(console) {}

  void draw(const std::string& title, const QuotesSnapshot& book) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(out_, &info)) return;
    const size_t width = size_t(std::max(1, info.srWindow.Right - info.srWindow.Left + 1));
    const size_t most = size_t(std::max<int>(int(kMinBookRows), info.srWindow.Bottom - info.srWindow.Top));
    if (width != width_ || most < rows_) {  // a resized window: all of it again
      width_ = width;
      rows_ = std::min(rows_, most);
      shown_.clear();
    }
    const size_t wanted = std::min(most, std::max(bookRowsNeeded(book), kMinBookRows));
    if (wanted > rows_) {
      grow(wanted - rows_, info);
      rows_ = wanted;
      shown_.clear();
      if (!GetConsoleScreenBufferInfo(out_, &info)) return;
    }
    attributes_ = info.wAttributes;
    top_ = std::max(0, int(info.dwCursorPosition.Y) - int(rows_));

    std::vector<std::wstring> rows;
    for (const std::string& r : bookRows(title, book, rows_)) {
      std::wstring w = wide(r);
      w.resize(width_, L' ');
      rows.push_back(std::move(w));
    }
    size_t first = 0, last = rows.size();
    if (shown_.size() == rows.size()) {
      while (first < last && rows[first] == shown_[first]) ++first;
      while (last > first && rows[last - 1] == shown_[last - 1]) --last;
    }
    shown_ = rows;
    if (first == last) return;

    cells_.resize(width_ * (last - first));
    for (size_t r = first; r < last; ++r)
      for (size_t c = 0; c < width_; ++c) {
        CHAR_INFO& cell = cells_[(r - first) * width_ + c];
        cell.Char.UnicodeChar = rows[r][c];
        cell.Attributes = attributes_;
      }
    SMALL_RECT area{0, SHORT(top_ + int(first)), SHORT(width_ - 1), SHORT(top_ + int(last) - 1)};
    WriteConsoleOutputW(out_, cells_.data(), COORD{SHORT(width_), SHORT(last - first)}, COORD{0, 0}, &area);
  }

 private:
  // Makes room for `more` rows above the cursor, scrolling the screen where it must.
  void grow(size_t more, const CONSOLE_SCREEN_BUFFER_INFO& info) {
    std::wstring lines(more + (info.dwCursorPosition.X ? 1 : 0), L'\n');
    DWORD written = 0;
    WriteConsoleW(out_, lines.data(), DWORD(lines.size()), &written, nullptr);
  }

  HANDLE out_;
  int top_ = 0;
  size_t rows_ = 0;
  size_t width_ = 0;
  WORD attributes_ = 0;
  std::vector<std::wstring> shown_;  // the rows on the screen; empty: unknown
  std::vector<CHAR_INFO> cells_;
};

// At most this often a drawing: faster is more than an eye takes, and each drawing is
// a console write.
constexpr ULONGLONG kFrameMs = 100;

int book(Agent& agent, const Args& args) {
  const Options o(args, 2, {"NAME", "FOLDER", "SEC", "CLASS"},
                  {{"--count", "N"}, {"--seconds", "S"}, {"--plain"}, {"--die"}, {"--check"}, {"--full"},
                   {"--until", "LAST"}, {"--done", "EVENT"}});
  const long long count = o.count("--count", 0);
  const client::Handle done = writerDoneEvent(o);
  const double limit = o.seconds("--seconds", 30);
  const bool checking = o.flag("--check");
  const bool full = o.flag("--full");
  const long long last = o.count("--until", 0);  // the last book of the stream
  if ((last > 0 || full) && !checking) throw UsageError{"--until and --full go with --check"};

  client::QuotesReader reader(agent.connection(), o.arg(2), o.arg(3));
  note("joined %s / %s depth %ld", utf8(reader.listener().mutexName()).c_str(),
       utf8(reader.listener().eventName()).c_str(), static_cast<long>(reader.depth()));
  if (o.flag("--die")) ExitProcess(kExitDied);
  std::optional<client::BookCheck> check;
  if (checking) check.emplace(reader.depth(), full);
  std::optional<ConsoleBook> view;
  if (!check && !o.flag("--plain") && out().console()) view.emplace(out().consoleHandle());
  constexpr unsigned long long kProblemLines = 20;

  const std::string title = utf8(o.arg(2)) + " " + utf8(o.arg(3));
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(limit * 1000);
  long long shown = 0;
  std::optional<QuotesSnapshot> pending;  // read, not drawn yet
  ULONGLONG drawnAt = 0;
  auto drawPending = [&] {
    view->draw(title + "  snapshot " + std::to_string(shown), *pending);
    pending.reset();
    drawnAt = GetTickCount64();
  };
  bool stopped = false;
  while (count == 0 || shown < count) {
    ULONGLONG now = GetTickCount64();
    if (now >= deadline) break;
    if ((stopped = agent.stopped())) break;
    // Once the writer has finished, the block holds its last book: one more read, and done.
    const bool writerDone = done && WaitForSingleObject(done.get(), 0) == WAIT_OBJECT_0;
    ULONGLONG wait = writerDone ? 0 : std::min<ULONGLONG>(deadline - now, 500);
    if (pending) wait = std::min(wait, drawnAt + kFrameMs > now ? drawnAt + kFrameMs - now : 0);
    if (reader.wait(static_cast<DWORD>(wait))) {
      const QuotesSnapshot snapshot = reader.read();
      ++shown;
      if (check) {
        const std::string problem = check->add(snapshot);
        if (!problem.empty() && check->wrong() <= kProblemLines) line("check: %s", problem.c_str());
        if (writerDone || (last > 0 && check->last() >= last)) break;
        continue;
      }
      if (!view) {
        line("snapshot %lld %s %s", shown, sideText("offers", snapshot.offers).c_str(),
             sideText("bids", snapshot.bids).c_str());
        continue;
      }
      pending = snapshot;
    }
    now = GetTickCount64();
    if (pending && now >= drawnAt + kFrameMs) drawPending();
    if (writerDone) break;
  }
  if (pending) drawPending();
  reader.leave();
  note("snapshots %lld", shown);
  if (stopped) throw agent.stoppedError();
  if (!check) return kExitOk;
  if (check->wrong() > kProblemLines)
    line("check: %llu more", static_cast<unsigned long long>(check->wrong() - kProblemLines));
  if (check->ok() && check->last() >= last) {
    line("check ok: %llu snapshots, up to book %lld", static_cast<unsigned long long>(check->checked()),
         static_cast<long long>(check->last()));
    return kExitOk;
  }
  line("check failed: %llu wrong of %llu snapshots, the last book seen %lld of %lld",
       static_cast<unsigned long long>(check->wrong()), static_cast<unsigned long long>(check->checked()),
       static_cast<long long>(check->last()), last);
  return kExitCheck;
}

Commands bookCommands{
    {"book", "NAME FOLDER SEC CLASS", "[--count N] [--seconds S (30)] [--plain]",
     "Shows the order book of security SEC of class CLASS as it changes, until N snapshots\n"
     "have come (0: no limit) or S seconds have passed. On a console the book is drawn in\n"
     "place, offers above the spread and bids below it, both highest price first; a pane\n"
     "too short for the book shows the levels nearest the spread. Otherwise, or with\n"
     "--plain, each snapshot is one line:\n"
     "  snapshot 3 offers(2) 251.5x10 251.4x3 bids(1) 251.3x5\n"
     "When the agent stops meanwhile: \"error Stopped: ...\" and exit code 2.\n",
     &book},
};

}  // namespace
}  // namespace tovask::front
