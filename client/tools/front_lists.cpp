// tovask_front securities|accounts|history: a list from the agent, written as CSV (a
// header line, then one line per record) or as JSON (an array of objects), UTF-8.
//
//   tovask_front securities NAME FOLDER [--format csv|json] [--out FILE] [--timeout S]
//                           [--pause S] [--stop-after N [--stay S]]
//
// The list goes to stdout, or to FILE; what the command has to say goes to stderr: a
// progress line while the list comes when stderr is a console, a summary line at the
// end ("securities: N records from M rows in B batches, T ms", T from the request to
// the last message), and errors as
// "error KIND: text" with exit code 2 — among them "error Stopped: ..." when the agent
// stopped during the transfer, as its list may then be incomplete.
//
// For trying the agent out: --pause waits S seconds after each batch (a slow
// front-end); --stop-after takes N batches, then asks for nothing more and stays S
// seconds (12 unless told), as a front-end that hangs.
//
//   tovask_front ask-lists NAME FOLDER COUNT
//
// sends COUNT securities requests and never takes the lists, as a front-end that
// abandons them: "asked I" for each list granted, "refused: <text>" for each refused.
#include <windows.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <cstdlib>
#include <string>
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

// A double as the shortest text that reads back as the same value; empty when it is
// not finite.
std::string number(double value) {
  if (!std::isfinite(value)) return "";
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.15g", value);
  if (std::strtod(buffer, nullptr) != value) std::snprintf(buffer, sizeof buffer, "%.17g", value);
  return buffer;
}

// Windows-1251 bytes as UTF-8, by a table made once.
class Utf8Table {
 public:
  Utf8Table() {
    for (int b = 0; b < 256; ++b) {
      const char byte = static_cast<char>(b);
      wchar_t wide = L'?';
      if (b >= 0x80) MultiByteToWideChar(1251, 0, &byte, 1, &wide, 1);
      else wide = static_cast<wchar_t>(b);
      length_[b] = static_cast<uint8_t>(WideCharToMultiByte(CP_UTF8, 0, &wide, 1, bytes_[b], 4, nullptr, nullptr));
    }
  }
  void append(std::string& out, unsigned char b) const { out.append(bytes_[b], length_[b]); }

 private:
  char bytes_[256][4] = {};
  uint8_t length_[256] = {};
};

const Utf8Table& utf8Table() {
  static const Utf8Table table;
  return table;
}

// Writes records as they come, a batch at a time: the text of a batch is made in
// memory and written in one call.
class Writer {
 public:
  Writer(FILE* out, Format format, const std::vector<const char*>& columns)
      : out_(out), format_(format), columns_(columns), table_(utf8Table()) {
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
    for (unsigned char c : cp1251) {
      if (c == '"') text_ += '"';
      table_.append(text_, c);
    }
    if (quoted) text_ += '"';
  }
  void plain(const char* ascii) { text(ascii); }
  void numeral(const std::string& digits) {
    next();
    text_ += digits.empty() && format_ == Format::Json ? "null" : digits;
  }
  void integer(long long value) { numeral(std::to_string(value)); }
  void real(double value) { numeral(number(value)); }

  // Writes what the records so far made.
  void flush() {
    std::fwrite(text_.data(), 1, text_.size(), out_);
    std::fflush(out_);
    text_.clear();
  }
  // The end of a list that came whole (an array left open tells of a broken one).
  void finish() {
    if (format_ == Format::Json) text_ += written_ ? "\n]\n" : "]\n";
    flush();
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
          table_.append(text_, c);
        }
    }
  }

  FILE* out_;
  Format format_;
  const std::vector<const char*>& columns_;
  const Utf8Table& table_;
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
  w.text(a.classCodes);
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

struct Options {
  Format format = Format::Csv;
  std::string out;
  DWORD timeoutMs = ListTransfer::kDefaultTimeoutMs;
  DWORD pauseMs = 0;
  long long stopAfter = -1;
  DWORD stayMs = 12000;
};

DWORD milliseconds(const std::string& value) { return static_cast<DWORD>(seconds(value) * 1000); }

Options options(const Args& args) {
  Options o;
  for (size_t i = 4; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (a == "--format" && hasValue) {
      const std::string& f = args[++i];
      if (f == "csv")
        o.format = Format::Csv;
      else if (f == "json")
        o.format = Format::Json;
      else
        throw UsageError{"unknown format " + f + " (csv or json)"};
    } else if (a == "--out" && hasValue) {
      o.out = args[++i];
    } else if (a == "--timeout" && hasValue) {
      o.timeoutMs = milliseconds(args[++i]);
    } else if (a == "--pause" && hasValue) {
      o.pauseMs = milliseconds(args[++i]);
    } else if (a == "--stop-after" && hasValue) {
      o.stopAfter = integer(args[++i], "batch count");
      if (o.stopAfter < 0) throw UsageError{"bad batch count: " + args[i]};
    } else if (a == "--stay" && hasValue) {
      o.stayMs = milliseconds(args[++i]);
    } else {
      throw UsageError{"unknown option " + a};
    }
  }
  return o;
}

// The progress line, on a console only.
class Progress {
 public:
  Progress() : console_(GetFileType(GetStdHandle(STD_ERROR_HANDLE)) == FILE_TYPE_CHAR) {}
  void show(const char* list, size_t records, int32_t rows) {
    if (!console_) return;
    std::fprintf(stderr, "\r%s: %zu records, %ld rows", list, records, static_cast<long>(rows));
    std::fflush(stderr);
    shown_ = true;
  }
  void end() {
    if (shown_) std::fputc('\n', stderr);
    shown_ = false;
  }

 private:
  bool console_;
  bool shown_ = false;
};

int fail(Progress& progress, const char* kind, const std::string& text) {
  progress.end();
  std::fprintf(stderr, "error %s: %s\n", kind, text.c_str());
  std::fflush(stderr);
  return 2;
}

template <class Record, class Decode>
int runList(client::AgentConnection& agent, const Args& args, const char* list, Request request,
            const std::vector<const char*>& columns, Decode decode) {
  const Options o = options(args);
  FILE* out = stdout;
  if (!o.out.empty()) {
    out = std::fopen(o.out.c_str(), "w");
    if (!out) throw UsageError{"cannot write " + o.out};
  }
  struct Closer {
    FILE* file;
    ~Closer() {
      if (file != stdout) std::fclose(file);
    }
  } closer{out};

  Progress progress;
  size_t records = 0;
  int32_t rows = 0;
  size_t batches = 0;
  LARGE_INTEGER start, end, frequency;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  std::optional<Writer> writer;
  try {
    ListTransfer transfer(agent, request, o.timeoutMs);
    rows = transfer.rows();
    writer.emplace(out, o.format, columns);
    ListTransfer::Batch batch;
    for (;;) {
      if (o.stopAfter >= 0 && static_cast<long long>(batches) >= o.stopAfter) {
        writer->flush();
        progress.end();
        std::fprintf(stderr, "%s: stopped asking after %zu batches\n", list, batches);
        std::fflush(stderr);
        Sleep(o.stayMs);
        return 0;
      }
      if (o.pauseMs && batches > 0) Sleep(o.pauseMs);
      if (!transfer.next(batch)) break;
      ++batches;
      for (const Record& r : decode(batch.data, batch.size, batch.count)) write(*writer, r);
      writer->flush();
      records += static_cast<size_t>(batch.count);
      progress.show(list, records, rows);
    }
    writer->finish();
  } catch (const ClientError& e) {
    if (writer) writer->flush();
    if (!client::agentServes(args[2], args[3]))
      return fail(progress, "Stopped",
                  "the agent stopped during the transfer (" + std::to_string(records) + " records received)");
    return fail(progress, client::kindName(e.kind()), utf8(e.what()));
  }
  QueryPerformanceCounter(&end);
  progress.end();
  const double elapsedMs = 1000.0 * double(end.QuadPart - start.QuadPart) / double(frequency.QuadPart);
  std::fprintf(stderr, "%s: %zu records from %ld rows in %zu batches, %.1f ms\n", list, records,
               static_cast<long>(rows), batches, elapsedMs);
  std::fflush(stderr);
  if (!client::agentServes(args[2], args[3]))
    return fail(progress, "Stopped",
                "the agent stopped while the list was sent: it may be incomplete (" + std::to_string(records) +
                    " records from " + std::to_string(rows) + " rows)");
  return 0;
}

int securities(client::AgentConnection& agent, const Args& args) {
  return runList<Security>(agent, args, "securities", Request::Securities, kSecurityColumns, client::decodeSecurities);
}

int accounts(client::AgentConnection& agent, const Args& args) {
  return runList<Account>(agent, args, "accounts", Request::Accounts, kAccountColumns, client::decodeAccounts);
}

int history(client::AgentConnection& agent, const Args& args) {
  return runList<AllTrade>(agent, args, "history", Request::History, kHistoryColumns, client::decodeHistory);
}

int askLists(client::AgentConnection& agent, const Args& args) {
  if (args.size() != 5) throw UsageError{"ask-lists needs COUNT"};
  const long long count = integer(args[4], "count");
  for (long long i = 1; i <= count; ++i) {
    const client::Reply reply = agent.request(Request::Securities, {}, 5000, true);
    if (reply.ok())
      line("asked %lld", i);
    else
      line("refused: %s", utf8(reply.fields().string()).c_str());
  }
  return 0;
}

#define LIST_OPTIONS "[--format csv|json] [--out FILE] [--timeout S] [--pause S] [--stop-after N [--stay S]]"

Commands lists{
    {"securities", "securities NAME FOLDER " LIST_OPTIONS, &securities},
    {"accounts", "accounts NAME FOLDER " LIST_OPTIONS, &accounts},
    {"history", "history NAME FOLDER " LIST_OPTIONS, &history},
    {"ask-lists", "ask-lists NAME FOLDER COUNT", &askLists},
};

}  // namespace
}  // namespace tovask::front
