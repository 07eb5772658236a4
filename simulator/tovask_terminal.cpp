// tovask_terminal: a terminal of its own, for the demo and for tests that need the agent
// in another process. It hosts one script, runs the launcher (the agent's settings, then
// require "TovaskAgent"), runs main for a while, stops the script as the terminal's stop
// button does and closes it, which unloads the DLL. Everything it sees goes to stdout as
// UTF-8 lines, flushed one by one:
//   [message icon N] <text>   a message the script showed in the message window
//   [log] <line>              a new line of the agent's log <folder>\<AgentName>.log
//   [terminal] <event>        what the terminal did (first: "working folder <path>")
//   [front-end] <line>        what the front-end process printed (with --frontend)
//
// For the demo, while main serves, --trades R delivers R anonymous trades a second to
// the script's OnAllTrade, and --frontend starts tovask_front in another process, which
// joins the stream of all trades and prints what it receives. --lists N fills the
// terminal's tables (securities, trade accounts and client codes, the day's all trades)
// with N rows each; with --frontend, front-end processes then fetch each list, one after
// another, and print it. --trading gives the terminal its trading (sendTransaction and
// an order model, simulator/trading.h) and, while main serves, runs a trader's session
// through tovask_front in other processes: a tape of the trader stream ("[trades] ..."),
// an order that fills at once, one that rests, and the kill of the resting one
// ("[front-end] ..."). --params R makes R changes a second of the parameters of a few
// securities (getParamEx) and tells the script by OnParam; with --frontend a front-end
// process follows the parameters of SBER meanwhile. --books R changes the order book of
// SBER R times a second and tells the script by OnQuote; with --frontend a front-end
// process follows that book meanwhile ("[book front-end] snapshot ..."). The terminal
// answers getTradeDate and CreateDataSource in every run, and getQuoteLevel2 and the
// level II orders.
//
// Usage: tovask_terminal [--version V] [--folder DIR] [--set Name=Value]... [--launcher FILE]
//                        [--seconds N] [--trades R] [--lists N] [--params R] [--books R]
//                        [--frontend] [--trading] [--quiet]
#include <windows.h>
// After windows.h, which it builds on.
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/text.h"
#include "simulator/data_sources.h"
#include "simulator/lua_api.h"
#include "simulator/processes.h"
#include "simulator/lua_source.h"
#include "simulator/order_books.h"
#include "simulator/tables.h"
#include "simulator/terminal.h"
#include "simulator/trading.h"

namespace {

namespace lua = tovask::sim::lua;
using tovask::sim::isLuaName;
using tovask::sim::Level;
using tovask::sim::OrderBooks;
using tovask::sim::luaQuote;
using tovask::sim::Message;
using tovask::sim::Script;
using tovask::sim::Terminal;
using tovask::sim::TerminalConfig;
using tovask::sim::TradingArea;
using tovask::sim::Value;
using tovask::sim::toUtf8;

constexpr const char* kDefaultAgentName = "{NonameAgent}";
constexpr DWORD kPollMs = 100;
constexpr DWORD kStopTimeoutMs = 20000;

enum ExitCode { kExitOk = 0, kExitScriptError = 1, kExitUsage = 2, kExitMainDidNotStop = 3 };

struct Options {
  std::string version = TerminalConfig{}.version;
  std::string folder;                                  // empty: a fresh temp folder
  std::vector<std::pair<std::string, Value>> settings;  // --set, in order
  std::string launcherFile;                            // empty: launcherScript(settings)
  std::optional<std::string> agentName;  // AgentName as the agent reads it, when --set
  double seconds = 3;
  double tradesPerSecond = 0;
  double lists = 0;  // rows of each terminal table
  double paramsPerSecond = 0;
  double booksPerSecond = 0;
  bool frontEnd = false;
  bool trading = false;
  bool quiet = false;
};

// Command-line texts: settings become Windows-1251 (texts the agent shows), paths the
// ANSI code page that the file functions use.
std::string narrow(const wchar_t* text, UINT codePage) {
  const int bytes = WideCharToMultiByte(codePage, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (bytes <= 1) return {};
  std::string out(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(codePage, 0, text, -1, out.data(), bytes, nullptr, nullptr);
  out.pop_back();  // the terminator
  return out;
}

// A --set value: a boolean for true/false, a number if the whole text reads as one (an
// integer when it is one in Lua's source: digits with an optional sign, within 64
// bits), else the text itself.
Value settingValue(const std::string& text) {
  if (text == "true") return Value(true);
  if (text == "false") return Value(false);
  if (!text.empty()) {
    char* end = nullptr;
    errno = 0;
    const long long whole = std::strtoll(text.c_str(), &end, 10);
    if (*end == '\0' && errno == 0 && text.find_first_not_of("+-0123456789") == std::string::npos)
      return Value(whole);
    errno = 0;
    const double n = std::strtod(text.c_str(), &end);
    if (*end == '\0' && errno == 0 && std::isfinite(n)) return Value(n);
  }
  return Value(text);
}

// A number's text as the agent takes it: Lua 5.1's (LUA_NUMBER_FMT of the double) in
// every build, an integer of Lua 5.3 and 5.4 as its digits.
std::string luaNumberText(const Value& value) {
  if (lua::kIntegerSubtype && value.kind() == Value::Kind::Integer) return std::to_string(value.integer());
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.14g", value.number());
  return buf;
}

std::optional<Options> parseOptions(int argc, wchar_t** argv, std::string& error) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string option = narrow(argv[i], CP_ACP);
    if (option == "--quiet" || option == "--frontend" || option == "--trading") {
      (option == "--quiet" ? options.quiet : option == "--frontend" ? options.frontEnd : options.trading) = true;
      continue;
    }
    static const char* const withValue[] = {"--version", "--folder", "--launcher", "--seconds",
                                            "--set", "--trades", "--lists", "--params", "--books"};
    if (std::find(std::begin(withValue), std::end(withValue), option) == std::end(withValue)) {
      error = "unknown option " + option;
      return std::nullopt;
    }
    if (i + 1 >= argc) {
      error = option + " needs a value";
      return std::nullopt;
    }
    const wchar_t* value = argv[++i];
    if (option == "--version") {
      options.version = narrow(value, CP_ACP);
    } else if (option == "--folder") {
      options.folder = narrow(value, CP_ACP);
    } else if (option == "--launcher") {
      options.launcherFile = narrow(value, CP_ACP);
    } else if (option == "--seconds" || option == "--trades" || option == "--lists" || option == "--params" ||
               option == "--books") {
      char* end = nullptr;
      const std::string text = narrow(value, CP_ACP);
      double& number = option == "--seconds"  ? options.seconds
                       : option == "--trades" ? options.tradesPerSecond
                       : option == "--lists"  ? options.lists
                       : option == "--params" ? options.paramsPerSecond
                                              : options.booksPerSecond;
      number = std::strtod(text.c_str(), &end);
      if (text.empty() || *end != '\0' || !(number >= 0)) {
        error = option + " needs a number, not " + text;
        return std::nullopt;
      }
    } else if (option == "--set") {
      const std::string setting = narrow(value, 1251);
      const size_t equals = setting.find('=');
      if (equals == std::string::npos || equals == 0) {
        error = "--set needs Name=Value, not " + setting;
        return std::nullopt;
      }
      const std::string name = setting.substr(0, equals);
      const std::string text = setting.substr(equals + 1);
      const Value value = settingValue(text);
      options.settings.emplace_back(name, value);
      if (name == "AgentName") {  // the agent takes a string, or a number in its text form
        if (value.kind() == Value::Kind::String) options.agentName = text;
        else if (value.isNumber()) options.agentName = luaNumberText(value);
        else options.agentName.reset();
      }
    }
  }
  return options;
}

// stdout, one whole line at a time from any thread, flushed at once (readers use a pipe);
// on a console through the wide console API, elsewhere as UTF-8 bytes.
class Console {
 public:
  explicit Console(bool quiet) : quiet_(quiet) { _setmode(_fileno(stdout), _O_BINARY); }

  void line(const std::string& utf8) {
    std::lock_guard lock(mutex_);
    out_.write(utf8 + "\n");
  }
  void terminal(const std::string& event) { line("[terminal] " + event); }
  void message(const Message& m) {
    line("[message icon " + std::to_string(m.icon) + "] " + toUtf8(m.text));
  }
  void log(const std::string& cp1251) {
    if (!quiet_) line("[log] " + toUtf8(cp1251));
  }

 private:
  std::mutex mutex_;
  bool quiet_;
  tovask::client::TextWriter out_{stdout};
};

// Follows a log file that another module writes: each poll reads what was added since the
// last one and hands over the complete lines, without CR LF. A file that got shorter was
// started anew, and is read again from its start.
class LogFollower {
 public:
  LogFollower(std::string path, Console& console) : path_(std::move(path)), console_(console) {}

  // Skips what the file holds now (lines of earlier runs, for a log that is appended to).
  void skipExisting() { offset_ = size().value_or(0); }

  void poll() {
    HANDLE file = CreateFileA(path_.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    LARGE_INTEGER size{};
    if (GetFileSizeEx(file, &size)) {
      if (size.QuadPart < offset_) {
        offset_ = 0;
        pending_.clear();
      }
      LARGE_INTEGER position{};
      position.QuadPart = offset_;
      if (SetFilePointerEx(file, position, nullptr, FILE_BEGIN)) {
        char buffer[4096];
        DWORD got = 0;
        while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) {
          offset_ += got;
          pending_.append(buffer, got);
        }
      }
    }
    CloseHandle(file);
    emitLines();
  }

  // Hands over a last line that has no line end yet.
  void finish() {
    poll();
    if (!pending_.empty()) console_.log(stripCr(pending_));
    pending_.clear();
  }

 private:
  std::optional<LONGLONG> size() const {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path_.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
    return (static_cast<LONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  }

  static std::string stripCr(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

  void emitLines() {
    size_t start = 0;
    for (size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1)
      console_.log(stripCr(pending_.substr(start, end - start)));
    pending_.erase(0, start);
  }

  std::string path_;
  Console& console_;
  LONGLONG offset_ = 0;
  std::string pending_;  // bytes after the last complete line
};

// The global `name` as the agent reads a text setting: a string, or a number as text
// (luaNumberText).
std::optional<std::string> globalText(lua_State* L, const char* name) {
  lua::rawGetGlobal(L, name);  /* _G[name] */
  std::optional<std::string> text;
  if (lua_type(L, -1) == LUA_TSTRING) {
    size_t length = 0;
    const char* bytes = lua_tolstring(L, -1, &length);
    text.emplace(bytes, length);
  } else if (lua_type(L, -1) == LUA_TNUMBER) {
    text = luaNumberText(lua::isInteger(L, -1) ? Value(static_cast<long long>(lua_tointeger(L, -1)))
                                               : Value(static_cast<double>(lua_tonumber(L, -1))));
  }
  lua_pop(L, 1);
  return text;
}

// The steady rate of a demo feed: how many of its events are due by now, counted from
// the first ask.
class Pace {
 public:
  explicit Pace(double perSecond) : perSecond_(perSecond) {}

  // The events due since the previous ask (none at a rate of 0 or less).
  long long due() {
    if (perSecond_ <= 0) return 0;
    const ULONGLONG now = GetTickCount64();
    if (!start_) start_ = now;
    const auto total = static_cast<long long>((now - start_) * perSecond_ / 1000.0);
    const long long fresh = total - counted_;
    counted_ = total;
    return fresh;
  }

 private:
  double perSecond_;
  ULONGLONG start_ = 0;
  long long counted_ = 0;
};

// The terminal's all-trades feed for the demo: a random walk of a few securities,
// delivered to OnAllTrade on the terminal thread at a steady rate.
class TradeFeed {
 public:
  TradeFeed(Terminal& terminal, double perSecond) : terminal_(terminal), pace_(perSecond) {}

  // Delivers the trades that are due by now.
  void deliverDue() {
    for (long long n = pace_.due(); n > 0; --n) deliverOne();
  }

 private:
  struct Security {
    const char* code;
    double price;
    double step;
  };

  void deliverOne() {
    Security& s = securities_[pick_(random_) % std::size(securities_)];
    s.price = std::max(s.step, s.price + s.step * (int(pick_(random_) % 5) - 2));
    SYSTEMTIME t;
    GetLocalTime(&t);
    const Value row = Value::table({
        {"trade_num", Value(static_cast<double>(8000000000LL + ++delivered_))},
        {"flags", Value(int(1 + pick_(random_) % 2))},
        {"price", Value(s.price)},
        {"qty", Value(int(1 + pick_(random_) % 50))},
        {"value", Value(0)},
        {"open_interest", Value(0)},
        {"sec_code", Value(s.code)},
        {"class_code", Value("TQBR")},
        {"datetime", Value::table({{"year", Value(int(t.wYear))},
                                   {"month", Value(int(t.wMonth))},
                                   {"day", Value(int(t.wDay))},
                                   {"hour", Value(int(t.wHour))},
                                   {"min", Value(int(t.wMinute))},
                                   {"sec", Value(int(t.wSecond))},
                                   {"ms", Value(int(t.wMilliseconds))}})},
    });
    terminal_.deliver("OnAllTrade", {row});
  }

  Terminal& terminal_;
  Pace pace_;
  long long delivered_ = 0;
  Security securities_[3] = {{"SBER", 250.10, 0.01}, {"GAZP", 160.50, 0.01}, {"LKOH", 7100.0, 0.5}};
  std::mt19937 random_{20261230};
  std::uniform_int_distribution<unsigned> pick_;
};

// The terminal's tables for the demo: `rows` securities of a few classes, trading
// accounts with two client codes, and the day's all trades.
void fillTables(tovask::sim::TablesArea& tables, size_t rows) {
  static const char* const codes[] = {"SBER", "GAZP", "LKOH", "GMKN", "YNDX"};
  static const char* const names[] = {"Сбербанк", "Газпром", "ЛУКОЙЛ", "Норникель", "Яндекс"};
  static const char* const classes[][2] = {{"TQBR", "МБ ФР: Т+: Акции и ДР"}, {"SPBFUT", "ФОРТС: Фьючерсы"},
                                           {"EQOB", "МБ ФР: Т+: Облигации"}};
  tables.fill("securities", rows, [](size_t i) {
    const auto& c = classes[i % 3];
    return Value::table({{"code", Value(std::string(codes[i % 5]) + (i < 5 ? "" : std::to_string(i)))},
                         {"name", Value(std::string(names[i % 5]) + " " + std::to_string(i))},
                         {"class_code", Value(c[0])},
                         {"class_name", Value(c[1])},
                         {"min_price_step", Value(i % 3 == 1 ? 1.0 : 0.01)}});
  });
  tables.fill("trade_accounts", rows, [](size_t i) {
    return Value::table({{"trdaccid", Value("L01-" + std::to_string(100 + i))},
                         {"class_codes", Value(i % 2 ? "|SPBFUT|" : "|TQBR|EQOB|")}});
  });
  tables.setRows("client_codes", {Value("10001"), Value("10002")});
  tables.fill("all_trades", rows, [](size_t i) {
    return Value::table({{"trade_num", Value(static_cast<double>(7000000000LL + i))},
                         {"flags", Value(int(1 + i % 2))},
                         {"price", Value(250.0 + double(i % 40) / 4)},
                         {"qty", Value(int(1 + i % 9))},
                         {"open_interest", Value(0)},
                         {"sec_code", Value("SBER")},
                         {"class_code", Value("TQBR")},
                         {"datetime", Value::table({{"year", Value(2026)},
                                                    {"month", Value(12)},
                                                    {"day", Value(30)},
                                                    {"hour", Value(10)},
                                                    {"min", Value(int(i / 60 % 60))},
                                                    {"sec", Value(int(i % 60))},
                                                    {"ms", Value(int(i * 7 % 1000))}})}});
  });
}

// A trader's session for the demo, each step a tovask_front in another process: the
// tape of the trader stream first, then an order that crosses the market and fills, an
// order below it that rests, and the kill of that one, each after the one before ended.
class TradingDemo {
 public:
  TradingDemo(Console& console, std::string name, std::string folder, double seconds)
      : console_(console), name_(std::move(name)), folder_(std::move(folder)), seconds_(seconds) {}

  // Moves on when the step in hand is done; call it often.
  void step() {
    switch (stage_) {
      case 0:
        tape_.emplace("tovask_front.exe",
                      std::vector<std::string>{"trades", name_, folder_, "--seconds", std::to_string(int(seconds_))},
                      [this](const std::string& line) { console_.line("[trades] " + line); });
        ++stage_;
        return;
      case 1:
        if (tape_->waitForLine("joined", 0)) start({"order", name_, folder_, kAccount, "CL1", "SBER", "TQBR", "B",
                                                   "250.50", "10", "--follow", "3"});
        return;
      case 2:
        if (ended()) start({"order", name_, folder_, kAccount, "CL1", "SBER", "TQBR", "B", "240.00", "5", "--follow",
                            "1"});
        return;
      case 3:
        if (ended()) {
          const std::string resting = restingOrder();
          if (resting.empty()) {
            console_.terminal("the resting order's number did not come");
            stage_ = 5;
            return;
          }
          start({"kill", name_, folder_, "SBER", "TQBR", resting, "--follow", "3"});
        }
        return;
      case 4:
        if (ended()) ++stage_;
        return;
      default:
        return;
    }
  }
  // Waits for the tape to leave by itself.
  void finish() {
    if (tape_) tape_->wait(5000);
  }

 private:
  static constexpr const char* kAccount = "L01-00000F00";

  void start(std::vector<std::string> args) {
    console_.terminal("tovask_front " + args[0] + " ...");
    command_.emplace("tovask_front.exe", args,
                     [this](const std::string& line) { console_.line("[front-end] " + line); });
    ++stage_;
  }
  bool ended() { return command_ && command_->wait(0) != -1; }
  // The number of the order of the last command, from its "record done T<id> #<number>".
  std::string restingOrder() const {
    for (const std::string& line : command_->lines()) {
      const size_t at = line.find("record done T");
      const size_t hash = line.find(" #");
      if (at == 0 && hash != std::string::npos) return line.substr(hash + 2);
    }
    return {};
  }

  Console& console_;
  std::string name_, folder_;
  double seconds_;
  int stage_ = 0;
  std::optional<tovask::sim::ChildProcess> tape_, command_;
};

// The terminal's parameters of a few securities for the demo: a random walk of the last
// price and of the offer and bid depths, each change told to the script by OnParam on
// the terminal thread at a steady rate. The parameters are texts, as getParamEx gives.
class ParamFeed {
 public:
  ParamFeed(Terminal& terminal, tovask::sim::TablesArea& tables, tovask::sim::DataSourcesArea& sources,
            double perSecond)
      : terminal_(terminal), tables_(tables), sources_(sources), pace_(perSecond) {
    for (const Security& s : securities_) set(s);
  }

  void deliverDue() {
    for (long long n = pace_.due(); n > 0; --n) deliverOne();
  }

 private:
  struct Security {
    const char* code;
    double last;
    double step;
    int offer;
    int bid;
  };

  static Value text(double value) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%.15g", value);
    return Value(buffer);
  }

  void set(const Security& s) {
    SYSTEMTIME t;
    GetLocalTime(&t);
    sources_.setTradeDate(t.wYear, t.wMonth, t.wDay);
    const std::pair<const char*, double> values[] = {
        {"LAST", s.last},
        {"OFFERDEPTHT", double(s.offer)},
        {"BIDDEPTHT", double(s.bid)},
        {"PRICEMAX", std::round(s.last * 1.2)},
        {"PRICEMIN", std::round(s.last * 0.8)},
        {"NUMCONTRACTS", 0},
        {"CHANGETIME", double(t.wHour * 10000 + t.wMinute * 100 + t.wSecond)}};
    for (const auto& [name, value] : values) tables_.setParam("TQBR", s.code, name, text(value));
  }

  void deliverOne() {
    Security& s = securities_[pick_(random_) % std::size(securities_)];
    s.last = std::max(s.step, s.last + s.step * (int(pick_(random_) % 5) - 2));
    s.offer = std::max(0, s.offer + int(pick_(random_) % 21) - 10);
    s.bid = std::max(0, s.bid + int(pick_(random_) % 21) - 10);
    set(s);
    terminal_.deliver("OnParam", {Value("TQBR"), Value(s.code)});
  }

  Terminal& terminal_;
  tovask::sim::TablesArea& tables_;
  tovask::sim::DataSourcesArea& sources_;
  Pace pace_;
  Security securities_[2] = {{"SBER", 250.10, 0.01, 1200, 900}, {"GAZP", 160.50, 0.01, 800, 750}};
  std::mt19937 random_{20261231};
  std::uniform_int_distribution<unsigned> pick_;
};

// The order book of SBER for the demo: ten levels a side around a price that wanders,
// with quantities that change, each change told to the script by OnQuote on the
// terminal thread at a steady rate.
class BookFeed {
 public:
  BookFeed(OrderBooks& books, double perSecond) : books_(books), pace_(perSecond) {
    books_.setBook("TQBR", "SBER", bids(), offers());
  }

  void deliverDue() {
    for (long long n = pace_.due(); n > 0; --n) {
      mid_ = std::max(10 * kStep, mid_ + kStep * (int(pick_(random_) % 3) - 1));
      books_.update("TQBR", "SBER", bids(), offers());
    }
  }

 private:
  static constexpr double kStep = 0.01;
  static constexpr int kLevels = 10;

  // Rising prices, as the terminal lists both sides.
  std::vector<Level> bids() {
    std::vector<Level> side;
    for (int i = kLevels; i >= 1; --i) side.push_back({mid_ - i * kStep, quantity()});
    return side;
  }
  std::vector<Level> offers() {
    std::vector<Level> side;
    for (int i = 1; i <= kLevels; ++i) side.push_back({mid_ + i * kStep, quantity()});
    return side;
  }
  long long quantity() { return 1 + pick_(random_) % 200; }

  OrderBooks& books_;
  Pace pace_;
  double mid_ = 250.10;
  std::mt19937 random_{20261230};
  std::uniform_int_distribution<unsigned> pick_;
};

// The demo's feeds of terminal events.
struct Feeds {
  TradeFeed* trades = nullptr;
  ParamFeed* params = nullptr;
  BookFeed* books = nullptr;
  void deliverDue() const {
    if (trades) trades->deliverDue();
    if (params) params->deliverDue();
    if (books) books->deliverDue();
  }
  bool any() const { return trades || params || books; }
};

// Waits up to `ms` for main to return, following the log, delivering the feeds' events,
// stepping the trading session and running the terminal's posted work (the trading
// callbacks) meanwhile. True when it returned.
bool waitMainFollowing(Terminal& terminal, Script& script, LogFollower& log, DWORD ms, const Feeds& feeds = {},
                       TradingDemo* trading = nullptr) {
  const ULONGLONG deadline = GetTickCount64() + ms;
  for (;;) {
    feeds.deliverDue();
    if (trading) trading->step();
    terminal.runPosted();
    log.poll();
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) return script.waitMain(0);
    const DWORD pollMs = feeds.any() || trading ? 10 : kPollMs;
    if (script.waitMain(static_cast<DWORD>(std::min<ULONGLONG>(pollMs, deadline - now))))
      return true;
  }
}

int runTerminal(const Options& options) {
  Console console(options.quiet);
  TerminalConfig config;
  config.version = options.version;
  config.workingFolder = options.folder;
  config.onMessage = [&console](const Message& m) { console.message(m); };
  Terminal terminal(std::move(config));  // this thread is the terminal thread
  tovask::sim::TablesArea& tables = terminal.addArea<tovask::sim::TablesArea>();
  if (options.lists > 0) fillTables(tables, static_cast<size_t>(options.lists));
  if (options.trading) {
    TradingArea& trading = terminal.addArea<TradingArea>();
    trading.setMarketPrice("SBER", 250.10);
    trading.setMarketPrice("GAZP", 160.50);
  }
  auto& sources = terminal.addArea<tovask::sim::DataSourcesArea>();
  ParamFeed paramFeed(terminal, tables, sources, options.paramsPerSecond);  // sets the first values
  BookFeed bookFeed(terminal.addArea<OrderBooks>(), options.booksPerSecond);  // sets the first book
  Script& script = terminal.newScript();
  // A front-end finds the agent by its name and this folder.
  console.terminal("working folder " + toUtf8(terminal.workingFolder()));

  // The agent opens its log while the launcher runs; with its name known beforehand,
  // what an appended log held earlier is skipped.
  const std::optional<std::string>& presetName = options.agentName;
  std::optional<LogFollower> log;
  auto followLog = [&](const std::string& name) {
    log.emplace(terminal.workingFolder() + "\\" + name + ".log", console);
  };
  if (presetName) {
    followLog(*presetName);
    log->skipExisting();
  }

  std::string error;
  bool loaded;
  if (options.launcherFile.empty()) {
    loaded = script.run(tovask::sim::launcherScript(options.settings), &error);
  } else {
    std::string globals;
    for (const auto& [name, value] : options.settings)
      globals += (isLuaName(name) ? name : "_G[" + luaQuote(name) + "]") + " = " +
                 value.luaSource() + "\n";
    loaded = script.run(globals, &error) && script.runFile(options.launcherFile, &error);
  }
  if (!log) followLog(globalText(script.state(), "AgentName").value_or(kDefaultAgentName));
  if (!loaded) {
    log->poll();
    console.terminal("script error: " + toUtf8(error));
    script.closeState();
    log->finish();
    return kExitScriptError;
  }

  if (!script.hasMain()) {
    log->poll();
    console.terminal("script has no main");
  } else {
    script.startMain();
    const DWORD serveMs = static_cast<DWORD>(options.seconds * 1000);
    std::optional<tovask::sim::ChildProcess> frontEnd;
    std::optional<tovask::sim::ChildProcess> paramsFrontEnd;
    std::optional<tovask::sim::ChildProcess> bookFrontEnd;
    if (options.frontEnd) {
      // It finds the agent by the agent's name and this folder, and leaves by itself
      // about when the feed ends.
      waitMainFollowing(terminal, script, *log, 500);
      const std::string name = globalText(script.state(), "AgentName").value_or(kDefaultAgentName);
      const double seconds = options.seconds + 1;
      frontEnd.emplace("tovask_front.exe",
                       std::vector<std::string>{"deals", name, terminal.workingFolder(), "--print", "--count", "0",
                                                "--seconds", std::to_string(int(seconds))},
                       [&console](const std::string& line) { console.line("[front-end] " + line); });
      if (options.paramsPerSecond > 0)
        paramsFrontEnd.emplace("tovask_front.exe",
                               std::vector<std::string>{"params", name, terminal.workingFolder(), "SBER", "TQBR",
                                                        "--seconds", std::to_string(int(seconds))},
                               [&console](const std::string& line) { console.line("[front-end] " + line); });
      if (options.booksPerSecond > 0)
        bookFrontEnd.emplace("tovask_front.exe",
                             std::vector<std::string>{"book", name, terminal.workingFolder(), "SBER", "TQBR", "--plain",
                                                      "--seconds", std::to_string(int(seconds))},
                             [&console](const std::string& line) { console.line("[book front-end] " + line); });
      waitMainFollowing(terminal, script, *log, 1000);  // the front-end processes start and join
    }
    std::optional<TradingDemo> trading;
    if (options.trading)
      trading.emplace(console, globalText(script.state(), "AgentName").value_or(kDefaultAgentName),
                      terminal.workingFolder(), options.seconds + 1);
    TradeFeed feed(terminal, options.tradesPerSecond);
    Feeds feeds;
    if (options.tradesPerSecond > 0) feeds.trades = &feed;
    if (options.paramsPerSecond > 0) feeds.params = &paramFeed;
    if (options.booksPerSecond > 0) feeds.books = &bookFeed;
    bool returnedEarly = waitMainFollowing(terminal, script, *log, serveMs, feeds, trading ? &*trading : nullptr);
    if (frontEnd) frontEnd->wait(5000);  // it leaves by itself
    if (paramsFrontEnd) paramsFrontEnd->wait(5000);
    if (bookFrontEnd) bookFrontEnd->wait(5000);
    if (trading) trading->finish();
    // Then each list, fetched by a front-end process of its own and printed.
    if (options.frontEnd && options.lists > 0 && !returnedEarly) {
      const std::string name = globalText(script.state(), "AgentName").value_or(kDefaultAgentName);
      for (const char* list : {"securities", "accounts", "history"}) {
        tovask::sim::ChildProcess fetch("tovask_front.exe", {list, name, terminal.workingFolder()},
                                        [&console](const std::string& line) { console.line("[front-end] " + line); });
        while (fetch.wait(0) == -1 && !returnedEarly) returnedEarly = waitMainFollowing(terminal, script, *log, 50);
        fetch.wait(5000);
      }
    }
    bool stopped = returnedEarly;
    if (returnedEarly) {
      console.terminal("main returned");
    } else {
      script.stop(0);  // OnStop; then the wait follows the log
      stopped = waitMainFollowing(terminal, script, *log, kStopTimeoutMs);
    }
    log->poll();
    if (!script.mainError().empty() && stopped)
      console.terminal("main error: " + toUtf8(script.mainError()));
    if (!stopped) {
      console.terminal("main did not stop");
      log->finish();
      // main still runs inside the script's state, so nothing can be closed in order.
      std::fflush(stdout);
      TerminateProcess(GetCurrentProcess(), kExitMainDidNotStop);
      return kExitMainDidNotStop;
    }
    console.terminal("script stopped");
  }

  script.closeState();  // unloads the DLL, which may write a last line
  log->finish();
  return kExitOk;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv) {
    std::fprintf(stderr, "tovask_terminal: cannot read the command line\n");
    return kExitUsage;
  }
  std::string error;
  const std::optional<Options> options = parseOptions(argc, argv, error);
  LocalFree(argv);
  if (!options) {
    std::fprintf(stderr,
                 "tovask_terminal: %s\n"
                 "usage: tovask_terminal [--version V] [--folder DIR] [--set Name=Value]...\n"
                 "                       [--launcher FILE] [--seconds N] [--trades R] [--lists N]\n"
                 "                       [--params R] [--books R] [--frontend] [--trading] [--quiet]\n",
                 error.c_str());
    return kExitUsage;
  }
  try {
    return runTerminal(*options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tovask_terminal: %s\n", e.what());
    return kExitScriptError;
  }
}
