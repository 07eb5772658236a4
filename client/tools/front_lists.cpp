// tovask_front securities|accounts|history: a list from the agent, written as CSV (a
// header line, then one line per record) or as JSON (an array of objects), UTF-8.
//
//   tovask_front securities NAME FOLDER [--format csv|json] [--out FILE] [--timeout S]
//                           [--pause S] [--stop-after N [--stay S]]
//
// The list goes to stdout, or to FILE; what the command has to say goes to stderr: a
// progress line while the list comes when stderr is a console, a summary line at the
// end ("securities: N records from M rows in B batches, T ms"), and errors as
// "error KIND: text" with exit code 2 — among them "error Stopped: ..." when the agent
// stopped during the transfer, as its list may then be incomplete.
//
// For trying the agent out: --pause waits S seconds before asking for each next batch
// (a slow front-end); --stop-after stops asking after N batches and stays S seconds
// (12 unless told) without asking, as a front-end that hangs.
#include <windows.h>

#include <cmath>
#include <cstdio>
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

struct Field {
  std::string text;     // UTF-8
  bool number = false;  // written bare in JSON
};

// A double as the shortest text that reads back as the same value.
std::string number(double value) {
  if (!std::isfinite(value)) return "";
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.15g", value);
  if (std::strtod(buffer, nullptr) != value) std::snprintf(buffer, sizeof buffer, "%.17g", value);
  return buffer;
}

Field text(const std::string& cp1251) { return {utf8(cp1251), false}; }
Field whole(long long value) { return {std::to_string(value), true}; }
Field real(double value) {
  std::string t = number(value);
  return {t.empty() ? "null" : t, true};
}

std::vector<Field> fields(const Security& s) {
  return {text(s.code), text(s.name), text(s.classCode), text(s.className), real(s.priceStep)};
}

std::vector<Field> fields(const Account& a) {
  return {text(a.clientCode), text(a.tradingAccount), text(a.classCodes)};
}

std::vector<Field> fields(const AllTrade& t) {
  const client::DateTime& d = t.datetime;
  char when[64];
  std::snprintf(when, sizeof when, "%04ld-%02ld-%02ld %02ld:%02ld:%02ld.%03ld", long(d.year), long(d.month),
                long(d.day), long(d.hour), long(d.minute), long(d.second), long(d.millisecond));
  const char* direction = t.direction == 1 ? "buy" : t.direction == 2 ? "sell" : "";
  return {whole(t.tradeNum), text(t.secCode), text(t.classCode), {when, false}, real(t.price),
          whole(t.qty),        {direction, false}, whole(t.openInterest)};
}

const std::vector<const char*> kSecurityColumns = {"code", "name", "class_code", "class_name", "price_step"};
const std::vector<const char*> kAccountColumns = {"client_code", "trading_account", "class_codes"};
const std::vector<const char*> kHistoryColumns = {"trade_num", "sec_code", "class_code", "datetime",
                                                  "price",     "qty",      "direction",  "open_interest"};

std::string csvField(const Field& f) {
  if (f.number) return f.text == "null" ? "" : f.text;
  if (f.text.find_first_of(",\"\r\n") == std::string::npos && (f.text.empty() || (f.text.front() != ' ' && f.text.back() != ' ')))
    return f.text;
  std::string out = "\"";
  for (char c : f.text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", c);
          out += escape;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Writes records as they come.
class Writer {
 public:
  Writer(FILE* out, Format format, const std::vector<const char*>& columns)
      : out_(out), format_(format), columns_(columns) {
    if (format_ == Format::Csv) {
      for (size_t i = 0; i < columns_.size(); ++i) std::fprintf(out_, i ? ",%s" : "%s", columns_[i]);
      std::fputc('\n', out_);
    } else {
      std::fputs("[", out_);
    }
  }
  void record(const std::vector<Field>& values) {
    if (format_ == Format::Csv) {
      for (size_t i = 0; i < values.size(); ++i) {
        if (i) std::fputc(',', out_);
        std::fputs(csvField(values[i]).c_str(), out_);
      }
      std::fputc('\n', out_);
      return;
    }
    std::fputs(written_ ? ",\n{" : "\n{", out_);
    for (size_t i = 0; i < values.size(); ++i)
      std::fprintf(out_, "%s\"%s\":%s", i ? "," : "", columns_[i],
                   values[i].number ? values[i].text.c_str() : jsonString(values[i].text).c_str());
    std::fputc('}', out_);
    ++written_;
  }
  // The end of a list that came whole (an array left open tells of a broken one).
  void finish() {
    if (format_ == Format::Json) std::fputs(written_ ? "\n]\n" : "]\n", out_);
    std::fflush(out_);
  }

 private:
  FILE* out_;
  Format format_;
  const std::vector<const char*>& columns_;
  size_t written_ = 0;
};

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
  const ULONGLONG start = GetTickCount64();
  try {
    ListTransfer transfer(agent, request, o.timeoutMs);
    rows = transfer.rows();
    Writer writer(out, o.format, columns);
    ListTransfer::Batch batch;
    for (;;) {
      if (o.stopAfter >= 0 && static_cast<long long>(batches) >= o.stopAfter) {
        std::fflush(out);
        progress.end();
        std::fprintf(stderr, "%s: stopped asking after %zu batches\n", list, batches);
        std::fflush(stderr);
        Sleep(o.stayMs);
        return 0;
      }
      if (o.pauseMs && batches > 0) Sleep(o.pauseMs);
      if (!transfer.next(batch)) break;
      ++batches;
      for (const Record& r : decode(batch.data, batch.size, batch.count)) writer.record(fields(r));
      records += static_cast<size_t>(batch.count);
      progress.show(list, records, rows);
    }
    writer.finish();
  } catch (const ClientError& e) {
    std::fflush(out);
    if (!client::agentServes(args[2], args[3]))
      return fail(progress, "Stopped",
                  "the agent stopped during the transfer (" + std::to_string(records) + " records received)");
    return fail(progress, client::kindName(e.kind()), utf8(e.what()));
  }
  progress.end();
  const ULONGLONG elapsed = GetTickCount64() - start;
  std::fprintf(stderr, "%s: %zu records from %ld rows in %zu batches, %llu ms\n", list, records,
               static_cast<long>(rows), batches, static_cast<unsigned long long>(elapsed));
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

#define LIST_OPTIONS "[--format csv|json] [--out FILE] [--timeout S] [--pause S] [--stop-after N [--stay S]]"

Commands lists{
    {"securities", "securities NAME FOLDER " LIST_OPTIONS, &securities},
    {"accounts", "accounts NAME FOLDER " LIST_OPTIONS, &accounts},
    {"history", "history NAME FOLDER " LIST_OPTIONS, &history},
};

}  // namespace
}  // namespace tovask::front
