// tovask_front securities|accounts|history: a list from the agent, written as CSV (a
// header line, then one line per record) or as JSON (an array of objects), UTF-8.
//
//   tovask_front securities NAME FOLDER [--format csv|json] [--out FILE] [--timeout S]
//
// The list goes to stdout, or to FILE; what the command has to say goes to stderr: a
// progress line while the list comes when stderr is a console and the list goes
// elsewhere (at most ten times a second, cleared at the end), a summary line at the end
// ("securities: N records from M rows in B batches, T ms", T from the request to the last message), and errors as
// "error KIND: text" with exit code 2: among them "error Output: ..." when FILE cannot
// be written, and "error Stopped: ..." when the agent stopped during the transfer, as its
// list may then be incomplete. In JSON an account's class_codes are an array of codes
// ("|TQBR|EQOB|" is ["TQBR","EQOB"]); in CSV they are the terminal's text.
//
// For tests, left out of the usage: --pause waits S seconds after each batch (a slow
// front-end); --stop-after takes N batches, then asks for nothing more and stays S
// seconds (12 unless told), as a front-end that hangs. `tovask_front ask-lists NAME
// FOLDER COUNT` sends COUNT securities requests and never takes the lists, as a
// front-end that abandons them: "asked I" for each list granted, "refused: <text>" for
// each refused.
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/lists.h"
#include "client/tools/front.h"

namespace tovask::front {
namespace {

using client::Account;
using client::AllTrade;
using client::ClientError;
using client::ListTransfer;
using client::Request;
using client::Security;

enum class Format { Csv, Json };

// A double as the shortest text that reads back as the same value ("%.15g", else
// "%.17g"); empty when it is not finite. to_chars with a precision writes what printf
// writes, several times faster under Wine, where a list's decimals took as long as
// the agent's reading of its rows.
std::string number(double value) {
  if (!std::isfinite(value)) return "";
  char buffer[40];
  auto made = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 15);
  double back = 0;
  std::from_chars(buffer, made.ptr, back);
  if (back != value) made = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 17);
  return std::string(buffer, made.ptr);
}

// Writes records as they come, a batch at a time: the text of a batch is made in
// memory and written in one call.
class Writer {
 public:
  Writer(client::TextWriter& out, Format format, const std::vector<const char*>& columns)
      : out_(out), format_(format), columns_(columns) {
    if (format_ == Format::Csv) {
      for (size_t i = 0; i < columns_.size(); ++i) {
        if (i) text_ += ',';
        text_ += columns_[i];
      }
      text_ += '\n';
    } else {
      text_ += '[';
    }
  }

  void begin() {
    column_ = 0;
    if (format_ == Format::Json) text_ += written_ ? ",\n{" : "\n{";
  }
  void end() {
    text_ += format_ == Format::Csv ? "\n" : "}";
    ++written_;
  }
  // The next column: a text of the agent (Windows-1251), a text of this program, a number.
  void text(const std::string& cp1251) {
    next();
    if (format_ == Format::Json) {
      text_ += '"';
      for (unsigned char c : cp1251) json(c);
      text_ += '"';
      return;
    }
    const bool quoted = cp1251.find_first_of(",\"\r\n") != std::string::npos ||
                        (!cp1251.empty() && (cp1251.front() == ' ' || cp1251.back() == ' '));
    if (quoted) text_ += '"';
    for (size_t at = 0; at < cp1251.size();) {  // each '"' doubled
      const size_t quote = cp1251.find('"', at);
      const size_t end = quote == std::string::npos ? cp1251.size() : quote + 1;
      client::appendUtf8FromCp1251(text_, std::string_view(cp1251).substr(at, end - at));
      if (quote != std::string::npos) text_ += '"';
      at = end;
    }
    if (quoted) text_ += '"';
  }
  // The next column: a text of the terminal's that lists codes between separators
  // ("|TQBR|EQOB|"): in JSON an array of the codes, in CSV the text itself.
  void codes(const std::string& cp1251, char separator) {
    if (format_ == Format::Csv) {
      text(cp1251);
      return;
    }
    next();
    text_ += '[';
    bool first = true;
    for (size_t at = 0; at <= cp1251.size();) {
      size_t end = cp1251.find(separator, at);
      if (end == std::string::npos) end = cp1251.size();
      if (end > at) {
        if (!first) text_ += ',';
        first = false;
        text_ += '"';
        for (size_t i = at; i < end; ++i) json(static_cast<unsigned char>(cp1251[i]));
        text_ += '"';
      }
      at = end + 1;
    }
    text_ += ']';
  }
  void plain(const char* ascii) { text(ascii); }
  void numeral(const std::string& digits) {
    next();
    text_ += digits.empty() && format_ == Format::Json ? "null" : digits;
  }
  void integer(long long value) { numeral(std::to_string(value)); }
  void real(double value) { numeral(number(value)); }

  // Writes what the records so far made; false when it could not be written.
  bool flush() {
    const bool written = out_.write(text_);
    text_.clear();
    return written;
  }
  // The end of a list that came whole (an array left open tells of a broken one).
  bool finish() {
    if (format_ == Format::Json) text_ += written_ ? "\n]\n" : "]\n";
    return flush();
  }

 private:
  void next() {
    if (format_ == Format::Csv) {
      if (column_) text_ += ',';
    } else {
      if (column_) text_ += ',';
      text_ += '"';
      text_ += columns_[column_];
      text_ += "\":";
    }
    ++column_;
  }
  void json(unsigned char c) {
    switch (c) {
      case '"': text_ += "\\\""; return;
      case '\\': text_ += "\\\\"; return;
      case '\n': text_ += "\\n"; return;
      case '\r': text_ += "\\r"; return;
      case '\t': text_ += "\\t"; return;
      default:
        if (c < 0x20 || c == 0x7f) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", c);
          text_ += escape;
        } else {
          const char byte = char(c);
          client::appendUtf8FromCp1251(text_, std::string_view(&byte, 1));
        }
    }
  }

  client::TextWriter& out_;
  Format format_;
  const std::vector<const char*>& columns_;
  std::string text_;
  size_t column_ = 0;
  size_t written_ = 0;
};

void write(Writer& w, const Security& s) {
  w.begin();
  w.text(s.code);
  w.text(s.name);
  w.text(s.classCode);
  w.text(s.className);
  w.real(s.priceStep);
  w.end();
}

void write(Writer& w, const Account& a) {
  w.begin();
  w.text(a.clientCode);
  w.text(a.tradingAccount);
  w.codes(a.classCodes, '|');
  w.end();
}

void write(Writer& w, const AllTrade& t) {
  const client::DateTime& d = t.datetime;
  char when[96];
  std::snprintf(when, sizeof when, "%04ld-%02ld-%02ld %02ld:%02ld:%02ld.%03ld", long(d.year), long(d.month),
                long(d.day), long(d.hour), long(d.minute), long(d.second), long(d.millisecond));
  w.begin();
  w.integer(t.tradeNum);
  w.text(t.secCode);
  w.text(t.classCode);
  w.plain(when);
  w.real(t.price);
  w.integer(t.qty);
  w.plain(t.direction == 1 ? "buy" : t.direction == 2 ? "sell" : "");
  w.integer(t.openInterest);
  w.end();
}

const std::vector<const char*> kSecurityColumns = {"code", "name", "class_code", "class_name", "price_step"};
const std::vector<const char*> kAccountColumns = {"client_code", "trading_account", "class_codes"};
const std::vector<const char*> kHistoryColumns = {"trade_num", "sec_code", "class_code", "datetime",
                                                  "price",     "qty",      "direction",  "open_interest"};

struct ListOptions {
  Format format = Format::Csv;
  std::string out;
  DWORD timeoutMs = ListTransfer::kDefaultTimeoutMs;
  DWORD pauseMs = 0;
  long long stopAfter = -1;
  DWORD stayMs = 12000;
};

DWORD milliseconds(double seconds) { return static_cast<DWORD>(seconds * 1000); }

ListOptions options(const Args& args) {
  const Options given(args, 2, {"NAME", "FOLDER"},
                      {{"--format", "csv|json"}, {"--out", "FILE"}, {"--timeout", "S"}, {"--pause", "S"},
                       {"--stop-after", "N"}, {"--stay", "S"}});
  ListOptions o;
  if (const std::string* f = given.value("--format")) {
    if (*f == "csv")
      o.format = Format::Csv;
    else if (*f == "json")
      o.format = Format::Json;
    else
      throw UsageError{"unknown format " + *f + " (csv or json)"};
  }
  if (const std::string* out = given.value("--out")) {
    if (out->empty()) throw UsageError{"--out needs a file name"};
    o.out = *out;
  }
  o.timeoutMs = milliseconds(given.seconds("--timeout", ListTransfer::kDefaultTimeoutMs / 1000.0));
  o.pauseMs = milliseconds(given.seconds("--pause", 0));
  o.stopAfter = given.count("--stop-after", -1);
  o.stayMs = milliseconds(given.seconds("--stay", 12));
  if (given.value("--stay") && o.stopAfter < 0) throw UsageError{"--stay goes with --stop-after"};
  return o;
}

// The progress line, on a console only, and only when the list goes elsewhere (records
// on that console tell the progress themselves, and a line written over them would
// overwrite the last of them): at most ten times a second (each write to a console is
// slow, under Wine most of all), and cleared before anything else is said.
class Progress {
 public:
  explicit Progress(bool listOnTheConsole) : console_(err().console() && !listOnTheConsole) {}
  void show(const char* list, size_t records, int32_t rows) {
    if (!console_) return;
    const ULONGLONG now = GetTickCount64();
    if (width_ && now - shownAt_ < kIntervalMs) return;
    shownAt_ = now;
    const std::string text = format("%s: %zu records, %ld rows", list, records, static_cast<long>(rows));
    // Blanks over what a longer line before left.
    const size_t blanks = width_ > text.size() ? width_ - text.size() : 0;
    width_ = std::max(width_, text.size());
    err().write("\r" + text + std::string(blanks, ' '));
  }
  void end() {
    if (width_) err().write("\r" + std::string(width_, ' ') + "\r");
    width_ = 0;
  }

 private:
  static constexpr ULONGLONG kIntervalMs = 100;
  bool console_;
  ULONGLONG shownAt_ = 0;
  size_t width_ = 0;  // of the longest line shown; 0: none on the screen
};

int fail(Progress& progress, const char* kind, const std::string& text) {
  progress.end();
  note("error %s: %s", kind, text.c_str());
  return kExitError;
}

// The file of --out, opened for writing in text mode; its name is Windows-1251.
FILE* openOut(const std::string& name) {
  const int n = MultiByteToWideChar(1251, 0, name.data(), int(name.size()), nullptr, 0);
  std::wstring wide(size_t(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(1251, 0, name.data(), int(name.size()), wide.data(), n);
  FILE* file = _wfopen(wide.c_str(), L"w");
  if (!file) throw RunError{"Output", "cannot write " + utf8(name) + ": " + std::strerror(errno)};
  return file;
}

template <class Record, class Decode>
int runList(Agent& agent, const Args& args, const char* list, Request request, const std::vector<const char*>& columns,
            Decode decode) {
  const ListOptions o = options(args);
  FILE* file = o.out.empty() ? stdout : openOut(o.out);
  struct Closer {
    FILE* file;
    ~Closer() {
      if (file != stdout) std::fclose(file);
    }
  } closer{file};
  client::TextWriter fileText(file);
  client::TextWriter& text = file == stdout ? out() : fileText;
  const std::string where = o.out.empty() ? "the list" : utf8(o.out);
  auto written = [&](bool ok) {
    if (!ok) throw RunError{"Output", "writing " + where + " failed: " + std::strerror(errno)};
  };

  client::AgentConnection& connection = agent.connection();
  Progress progress(text.console());
  size_t records = 0;
  int32_t rows = 0;
  size_t batches = 0;
  LARGE_INTEGER start, end, frequency;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  std::optional<Writer> writer;
  try {
    ListTransfer transfer(connection, request, o.timeoutMs);
    rows = transfer.rows();
    writer.emplace(text, o.format, columns);
    ListTransfer::Batch batch;
    for (;;) {
      if (o.stopAfter >= 0 && static_cast<long long>(batches) >= o.stopAfter) {
        written(writer->flush());
        progress.end();
        note("%s: stopped asking after %zu batches", list, batches);
        Sleep(o.stayMs);
        return kExitOk;
      }
      if (o.pauseMs && batches > 0) Sleep(o.pauseMs);
      if (!transfer.next(batch)) break;
      ++batches;
      for (const Record& r : decode(batch.data, batch.size, batch.count)) write(*writer, r);
      written(writer->flush());
      records += static_cast<size_t>(batch.count);
      progress.show(list, records, rows);
    }
    written(writer->finish());
  } catch (const ClientError& e) {
    if (writer) writer->flush();
    if (!client::agentServes(agent.name(), agent.folder()))
      return fail(progress, "Stopped",
                  "the agent stopped during the transfer (" + std::to_string(records) + " records received)");
    return fail(progress, client::kindName(e.kind()), utf8(e.what()));
  } catch (const RunError&) {
    progress.end();
    throw;
  }
  QueryPerformanceCounter(&end);
  progress.end();
  const double elapsedMs = 1000.0 * double(end.QuadPart - start.QuadPart) / double(frequency.QuadPart);
  note("%s: %zu records from %ld rows in %zu batches, %.1f ms", list, records, static_cast<long>(rows), batches,
       elapsedMs);
  if (!client::agentServes(agent.name(), agent.folder()))
    return fail(progress, "Stopped",
                "the agent stopped while the list was sent: it may be incomplete (" + std::to_string(records) +
                    " records from " + std::to_string(rows) + " rows)");
  return kExitOk;
}

int securities(Agent& agent, const Args& args) {
  return runList<Security>(agent, args, "securities", Request::Securities, kSecurityColumns, client::decodeSecurities);
}

int accounts(Agent& agent, const Args& args) {
  return runList<Account>(agent, args, "accounts", Request::Accounts, kAccountColumns, client::decodeAccounts);
}

int history(Agent& agent, const Args& args) {
  return runList<AllTrade>(agent, args, "history", Request::History, kHistoryColumns, client::decodeHistory);
}

int askLists(Agent& agent, const Args& args) {
  const Options o(args, 2, {"NAME", "FOLDER", "COUNT"}, {});
  const long long count = decimal(o.arg(2), "count");
  for (long long i = 1; i <= count; ++i) {
    const client::Reply reply = agent.connection().request(Request::Securities, {}, 5000, true);
    if (reply.ok())
      line("asked %lld", i);
    else
      line("refused: %s", utf8(reply.fields().string()).c_str());
  }
  return kExitOk;
}

#define LIST_OPTIONS "[--format csv|json] [--out FILE] [--timeout S (15)]"
#define LIST_HELP                                                                                                  \
  "The list goes to stdout, or to FILE, as UTF-8; a progress line (on a console), the\n"                           \
  "summary and errors go to stderr. --timeout S bounds the wait for each batch. Errors:\n"                         \
  "\"error KIND: text\" and exit code 2 (ErrorReply: the agent refused; NoReply: a batch\n"                        \
  "did not come; Stopped: the agent stopped, the list may be incomplete; Output: FILE\n"                           \
  "cannot be written).\n"

Commands lists{
    {"securities", "NAME FOLDER", LIST_OPTIONS,
     "The terminal's securities of the classes of the agent's CList: code, name, class\n"
     "code, class name, price step.\n" LIST_HELP,
     &securities},
    {"accounts", "NAME FOLDER", LIST_OPTIONS,
     "The terminal's client codes and trading accounts: client code, trading account, the\n"
     "account's class codes (an array in JSON).\n" LIST_HELP,
     &accounts},
    {"history", "NAME FOLDER", LIST_OPTIONS,
     "The day's all-trades: number, codes, date and time, price, quantity, direction (buy,\n"
     "sell or empty), open interest.\n" LIST_HELP,
     &history},
    {"ask-lists", "NAME FOLDER COUNT", "", "", &askLists, false},
};

}  // namespace
}  // namespace tovask::front
