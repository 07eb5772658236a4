// tovask_terminal: a terminal of its own, for the demo, for trying the agent by hand and
// for tests that need the agent in another process. It hosts one script, runs the
// launcher (the agent's settings, then require "TovaskAgent"), runs main for a while or
// until Ctrl-C, stops the script as the terminal's stop button does (OnStop, then main's
// end) and closes it, which unloads the DLL. Everything it sees goes to stdout as lines,
// flushed one by one:
//   [message icon N] <text>   a message the script showed in the message window
//   [log] <line>              a new line of the agent's log <folder>\<AgentName>.log
//   [terminal] <event>        what the terminal did (first: "working folder <path>")
//   [front-end] <line>        what a front-end process printed (with --frontend)
//
// The terminal trades a few securities on an exchange of its own (simulator/market.h):
// SBER, GAZP and LKOH in TQBR, whose books of other traders' orders and last prices the
// feeds move, and the securities and accounts of its tables, which only own orders
// move. --books R moves the three books R times a second (OnQuote), --trades R makes R
// anonymous trades a second against them (OnAllTrade), each change also changing the
// security's parameters (getParamEx, OnParam); --params R tells R changes a second of a
// security's change time. --lists N adds N rows to each of the terminal's tables
// (securities, trade accounts, the day's all trades). --trading gives the terminal its
// trading: sendTransaction, with orders that cross the books, rest in them and trade when
// the market reaches them, and stop orders that fire. --trading-session runs, besides,
// a trader's session through tovask_front in other processes: a tape of the trader stream
// ("[trades] ..."), an order that fills at once, one that rests, and the kill of the
// resting one ("[front-end] ..."). --frontend starts front-end processes that follow the
// stream of all trades, SBER's parameters (with --params) and SBER's book (with --books),
// and then fetch each list (with --lists). The terminal answers getTradeDate,
// CreateDataSource, getQuoteLevel2 and the level II orders in every run, and refuses
// them for a security it does not trade.
//
// The terminal can be told to misbehave, for trying the agent's side of it: --slow MS
// makes each getItem and sendTransaction take that long, --transactions has
// sendTransaction refuse, reject, raise a Lua error or take every transaction without a
// callback, --odd-types gives texts where getParamEx and getNumberOf give a table and a
// number.
//
// The launcher is one made of the --set settings, or the file of --launcher, whose own
// settings the --set ones win over. The working folder is made when it does not exist.
// Ctrl-C (or Ctrl-Break, or the console's closing) stops the script in order; a second
// Ctrl-C ends the program at once.
//
// Usage: see kUsage below, or tovask_terminal --help.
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
#include "simulator/lua_source.h"
#include "simulator/market.h"
#include "simulator/order_books.h"
#include "simulator/pace.h"
#include "simulator/processes.h"
#include "simulator/tables.h"
#include "simulator/terminal.h"
#include "simulator/texts.h"
#include "simulator/trading.h"

namespace {

namespace lua = tovask::sim::lua;
using tovask::sim::dateTimeTable;
using tovask::sim::isLuaName;
using tovask::sim::Level;
using tovask::sim::luaQuote;
using tovask::sim::Market;
using tovask::sim::Message;
using tovask::sim::OrderBooks;
using tovask::sim::Pace;
using tovask::sim::Script;
using tovask::sim::Terminal;
using tovask::sim::TerminalConfig;
using tovask::sim::TradingArea;
using tovask::sim::Value;
using tovask::sim::toUtf8;

constexpr const char* kDefaultAgentName = "{NonameAgent}";
constexpr DWORD kPollMs = 100;
constexpr DWORD kStopTimeoutMs = 20000;

enum ExitCode { kExitOk = 0, kExitScriptError = 1, kExitUsage = 2, kExitMainDidNotStop = 3, kExitInterrupted = 4 };

const char kUsage[] =
    "usage: tovask_terminal [--folder DIR] [--version V] [--set Name=Value]... [--launcher FILE]\n"
    "                       [--seconds N | --forever] [--trades R] [--books R] [--params R] [--lists N]\n"
    "                       [--trading] [--trading-session] [--frontend] [--quiet]\n"
    "                       [--slow MS] [--transactions accept|refuse|reject|raise|quiet] [--odd-types]\n"
    "       tovask_terminal --help\n";

const char kHelp[] =
    "A terminal for the agent: it runs the launcher in a script of its own, serves main, then\n"
    "stops the script in order (OnStop, then main's end) and prints what it sees: messages,\n"
    "the agent's log lines, its own events and the front-ends' lines.\n"
    "\n"
    "  --folder DIR        the working folder, made when it does not exist (a new temporary\n"
    "                      one by default); the agent's log is DIR\\<AgentName>.log\n"
    "  --version V         the terminal's version, getInfoParam(\"VERSION\") (8.11.0.66)\n"
    "  --set Name=Value    a setting, a Lua global set before the launcher; true, false, a\n"
    "                      number or a text; it wins over the launcher's own setting\n"
    "  --launcher FILE     the launcher to run (by default one made of the --set settings)\n"
    "  --seconds N         serve N seconds, then stop the script (3)\n"
    "  --forever           serve until Ctrl-C\n"
    "  --trades R          R anonymous trades a second of SBER, GAZP and LKOH (TQBR)\n"
    "  --books R           R changes a second of their order books\n"
    "  --params R          R changes a second of a security's change time\n"
    "  --lists N           N more rows in each terminal table: securities, trade accounts,\n"
    "                      the day's all trades\n"
    "  --trading           sendTransaction: orders cross the books and rest in them, stop\n"
    "                      orders fire at the last price\n"
    "  --trading-session   with --trading, a scripted trader's session in other processes\n"
    "  --frontend          front-end processes follow the feeds, then fetch the lists\n"
    "  --quiet             no log lines\n"
    "  --slow MS           a slow terminal: each getItem of its tables and each\n"
    "                      sendTransaction takes MS milliseconds before it answers\n"
    "  --transactions A    how sendTransaction answers (with --trading): accept (the\n"
    "                      exchange's answer), refuse (a refusal text), reject (taken, then\n"
    "                      rejected by the exchange), raise (a Lua error), quiet (taken,\n"
    "                      and no callbacks at all)\n"
    "  --odd-types         getParamEx of SBER, GAZP and LKOH answers a text instead of its\n"
    "                      table, and getNumberOf of every table a text instead of a number\n"
    "  --help              this text\n"
    "\n"
    "Ctrl-C stops the script in order; a second Ctrl-C ends the program at once. Exit code\n"
    "0 after the stop, 1 when the launcher failed, 2 for a wrong command line, 3 when main\n"
    "did not stop, 4 after a second Ctrl-C.\n";

struct Options {
  std::string version = TerminalConfig{}.version;
  std::string folder;                                  // empty: a fresh temp folder
  std::vector<std::pair<std::string, Value>> settings;  // --set, in order
  std::string launcherFile;                            // empty: launcherScript(settings)
  std::optional<std::string> agentName;  // AgentName as the agent reads it, when --set
  double seconds = 3;
  bool forever = false;
  double tradesPerSecond = 0;
  double lists = 0;  // rows of each terminal table
  double paramsPerSecond = 0;
  double booksPerSecond = 0;
  bool frontEnd = false;
  bool trading = false;
  bool tradingSession = false;
  bool quiet = false;
  bool help = false;
  double slowMs = 0;
  TradingArea::Answer transactions = TradingArea::Answer::Accept;
  bool oddTypes = false;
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
    static const std::pair<const char*, bool Options::*> flags[] = {
        {"--quiet", &Options::quiet},     {"--frontend", &Options::frontEnd},
        {"--trading", &Options::trading}, {"--trading-session", &Options::tradingSession},
        {"--forever", &Options::forever}, {"--help", &Options::help},
        {"--odd-types", &Options::oddTypes}};
    auto flag = std::find_if(std::begin(flags), std::end(flags), [&](const auto& f) { return option == f.first; });
    if (flag != std::end(flags)) {
      options.*(flag->second) = true;
      continue;
    }
    static const char* const withValue[] = {"--version", "--folder", "--launcher", "--seconds",
                                            "--set", "--trades", "--lists", "--params", "--books",
                                            "--slow", "--transactions"};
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
    } else if (option == "--transactions") {
      static const std::pair<const char*, TradingArea::Answer> answers[] = {
          {"accept", TradingArea::Answer::Accept},    {"refuse", TradingArea::Answer::Refuse},
          {"reject", TradingArea::Answer::Reject},    {"raise", TradingArea::Answer::RaiseError},
          {"quiet", TradingArea::Answer::AcceptQuietly}};
      const std::string text = narrow(value, CP_ACP);
      auto answer = std::find_if(std::begin(answers), std::end(answers), [&](const auto& a) { return text == a.first; });
      if (answer == std::end(answers)) {
        error = "--transactions takes accept, refuse, reject, raise or quiet, not " + text;
        return std::nullopt;
      }
      options.transactions = answer->second;
    } else if (option == "--seconds" || option == "--trades" || option == "--lists" || option == "--params" ||
               option == "--books" || option == "--slow") {
      char* end = nullptr;
      const std::string text = narrow(value, CP_ACP);
      double& number = option == "--seconds"  ? options.seconds
                       : option == "--trades" ? options.tradesPerSecond
                       : option == "--lists"  ? options.lists
                       : option == "--params" ? options.paramsPerSecond
                       : option == "--slow"   ? options.slowMs
                                              : options.booksPerSecond;
      number = std::strtod(text.c_str(), &end);
      if (text.empty() || *end != '\0' || !(number >= 0) || !std::isfinite(number)) {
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
  if (options.tradingSession) options.trading = true;
  if (options.forever && (options.frontEnd || options.tradingSession)) {
    error = "--forever is for a run by hand: the front-ends of --frontend and --trading-session leave after --seconds";
    return std::nullopt;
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

// ---- the terminal's securities, accounts and tables ----

// The securities that the feeds move, with their price steps and start prices.
struct Lively {
  const char* code;
  const char* name;
  double step;
  double price;
};
constexpr Lively kLively[] = {
    {"SBER", "Сбербанк", 0.01, 250.10}, {"GAZP", "Газпром", 0.01, 160.50}, {"LKOH", "ЛУКОЙЛ", 0.5, 7100.0}};
constexpr const char* kLivelyClass = "TQBR";
constexpr const char* kLivelyClassName = "МБ ФР: Т+: Акции и ДР";

// The trading accounts of every run: the demo's and the README's, for shares and bonds,
// and one for futures.
struct FixedAccount {
  const char* account;
  const char* classCodes;  // as the trade_accounts table gives them
};
constexpr FixedAccount kAccounts[] = {{"L01-00000F00", "|TQBR|EQOB|"}, {"SPBFUT00042", "|SPBFUT|"}};

std::vector<std::string> classesOf(const std::string& classCodes) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t bar; (bar = classCodes.find('|', start)) != std::string::npos; start = bar + 1)
    if (bar > start) out.push_back(classCodes.substr(start, bar - start));
  if (start < classCodes.size()) out.push_back(classCodes.substr(start));
  return out;
}

// The terminal's tables and the market behind them: the lively securities and the fixed
// accounts, and with `rows` more of each (securities of a few classes, trading accounts,
// the day's all trades), which the market trades too; two client codes.
void fillTerminal(tovask::sim::TablesArea& tables, Market& market, size_t rows) {
  static const char* const codes[] = {"SBER", "GAZP", "LKOH", "GMKN", "YNDX"};
  static const char* const names[] = {"Сбербанк", "Газпром", "ЛУКОЙЛ", "Норникель", "Яндекс"};
  static const char* const classes[][2] = {{"TQBR", kLivelyClassName}, {"SPBFUT", "ФОРТС: Фьючерсы"},
                                           {"EQOB", "МБ ФР: Т+: Облигации"}};
  std::vector<Value> securities;
  for (const Lively& l : kLively) {
    securities.push_back(Value::table({{"code", Value(l.code)},
                                       {"name", Value(l.name)},
                                       {"class_code", Value(kLivelyClass)},
                                       {"class_name", Value(kLivelyClassName)},
                                       {"min_price_step", Value(l.step)}}));
    market.addSecurity({kLivelyClass, l.code, l.step, l.price});
  }
  for (size_t i = 0; i < rows; ++i) {
    const auto& c = classes[i % 3];
    const std::string code = std::string(codes[i % 5]) + std::to_string(i);
    const double step = i % 3 == 1 ? 1.0 : 0.01;
    securities.push_back(Value::table({{"code", Value(code)},
                                       {"name", Value(std::string(names[i % 5]) + " " + std::to_string(i))},
                                       {"class_code", Value(c[0])},
                                       {"class_name", Value(c[1])},
                                       {"min_price_step", Value(step)}}));
    market.addSecurity({c[0], code, step, 100.0 + double(i % 50)});
  }
  tables.setRows("securities", securities);

  std::vector<Value> accounts;
  auto addAccount = [&](const std::string& account, const std::string& classCodes) {
    accounts.push_back(Value::table({{"trdaccid", Value(account)}, {"class_codes", Value(classCodes)}}));
    market.addAccount(account, classesOf(classCodes));
  };
  for (const FixedAccount& a : kAccounts) addAccount(a.account, a.classCodes);
  for (size_t i = 0; i < rows; ++i) addAccount("L01-" + std::to_string(100 + i), i % 2 ? "|SPBFUT|" : "|TQBR|EQOB|");
  tables.setRows("trade_accounts", accounts);
  tables.setRows("client_codes", {Value("10001"), Value("10002")});

  tables.fill("all_trades", rows, [](size_t i) {
    return Value::table({{"trade_num", Value(static_cast<double>(7000000000LL + i))},
                         {"flags", Value(int(1 + i % 2))},
                         {"price", Value(250.0 + double(i % 40) / 4)},
                         {"qty", Value(int(1 + i % 9))},
                         {"open_interest", Value(0)},
                         {"sec_code", Value("SBER")},
                         {"class_code", Value("TQBR")},
                         {"datetime",
                          dateTimeTable(2026, 12, 30, 10, int(i / 60 % 60), int(i % 60), int(i * 7 % 1000))}});
  });
}

// The other traders of the lively securities, at steady rates on the terminal thread:
// each book tick moves every book's middle by a step at most and sets ten levels a side
// around it with fresh quantities; each trade tick sells or buys a few lots of one
// security at the market. A trade finds its side replenished when it had been taken.
class MarketFeed {
 public:
  MarketFeed(Market& market, double tradesPerSecond, double booksPerSecond, double paramsPerSecond)
      : market_(market), trades_(tradesPerSecond), books_(booksPerSecond), params_(paramsPerSecond) {
    for (const Lively& l : kLively) walks_.push_back({l.code, l.step, std::round(l.price / l.step)});
  }

  // The first books, before the script runs.
  void open() {
    for (Walk& w : walks_) setBook(w);
  }

  void deliverDue() {
    for (long long n = books_.due(GetTickCount64()); n > 0; --n)
      for (Walk& w : walks_) {
        w.middle = std::max(20.0, w.middle + double(int(pick_(random_) % 3) - 1));
        setBook(w);
      }
    for (long long n = trades_.due(GetTickCount64()); n > 0; --n) {
      Walk& w = walks_[pick_(random_) % walks_.size()];
      const bool sell = pick_(random_) % 2 == 0;
      const long long lots = 1 + pick_(random_) % 50;
      if (market_.trade(kLivelyClass, w.code, sell, lots) == 0) {
        setBook(w);
        market_.trade(kLivelyClass, w.code, sell, lots);
      }
    }
    for (long long n = params_.due(GetTickCount64()); n > 0; --n)
      market_.touch(kLivelyClass, walks_[pick_(random_) % walks_.size()].code);
  }

  bool any() const { return trades_.on() || books_.on() || params_.on(); }

 private:
  static constexpr int kLevels = 10;
  struct Walk {
    const char* code;
    double step;
    double middle;  // in steps
  };

  // Rising prices on both sides, as the terminal lists them.
  void setBook(const Walk& w) {
    std::vector<Level> bids, offers;
    for (int i = kLevels; i >= 1; --i) bids.push_back({(w.middle - i) * w.step, quantity()});
    for (int i = 1; i <= kLevels; ++i) offers.push_back({(w.middle + i) * w.step, quantity()});
    market_.setBook(kLivelyClass, w.code, bids, offers);
  }
  long long quantity() { return 1 + pick_(random_) % 200; }

  Market& market_;
  Pace trades_, books_, params_;
  std::vector<Walk> walks_;
  std::mt19937 random_{20261230};
  std::uniform_int_distribution<unsigned> pick_;
};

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


// ---- the stop ----

// Ctrl-C, Ctrl-Break and the console's closing ask for the orderly stop; a second one
// ends the program at once. The handler runs on a thread of its own.
std::atomic<bool> stopAsked{false};
HANDLE stoppedEvent = nullptr;  // set once the script has stopped

BOOL WINAPI onConsoleControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      if (stopAsked.exchange(true)) {
        std::fflush(stdout);
        TerminateProcess(GetCurrentProcess(), kExitInterrupted);
      }
      // The system ends the process when the handler of a closing console returns.
      if (event == CTRL_CLOSE_EVENT && stoppedEvent) WaitForSingleObject(stoppedEvent, kStopTimeoutMs);
      return TRUE;
    default:
      return FALSE;
  }
}

// Waits up to `ms` for main to return, following the log, delivering the feeds' events,
// stepping the trading session and running the terminal's posted work (the market's
// callbacks) meanwhile. True when it returned; false at the deadline, or at once when a
// stop is asked for and `interruptible`.
bool waitMainFollowing(Terminal& terminal, Script& script, LogFollower& log, DWORD ms, MarketFeed* feed = nullptr,
                       TradingDemo* trading = nullptr, bool interruptible = true) {
  const ULONGLONG deadline = ms == INFINITE ? ~0ull : GetTickCount64() + ms;
  for (;;) {
    if (feed) feed->deliverDue();
    if (trading) trading->step();
    terminal.runPosted();
    log.poll();
    if (interruptible && stopAsked.load()) return script.waitMain(0);
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) return script.waitMain(0);
    const DWORD pollMs = (feed && feed->any()) || trading ? 10 : kPollMs;
    if (script.waitMain(static_cast<DWORD>(std::min<ULONGLONG>(pollMs, deadline - now))))
      return true;
  }
}

// Makes the working folder and the folders above it that are missing.
bool makeFolder(const std::string& folder) {
  for (size_t at = folder.find_first_of("\\/", 3); ; at = folder.find_first_of("\\/", at + 1)) {
    const std::string part = folder.substr(0, at);
    if (!CreateDirectoryA(part.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return false;
    if (at == std::string::npos) break;
  }
  const DWORD attributes = GetFileAttributesA(folder.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Runs the launcher file with the --set settings as globals that its own assignments
// leave as they are: the file runs in an environment that reads the globals and passes
// every assignment on to them, but those of the names set.
std::string fileLauncher(const std::vector<std::pair<std::string, Value>>& settings, const std::string& file) {
  std::string text;
  std::string fixed = "{";
  for (const auto& [name, value] : settings) {
    text += (isLuaName(name) ? name : "_G[" + luaQuote(name) + "]") + " = " + value.luaSource() + "\n";
    fixed += "[" + luaQuote(name) + "] = true, ";
  }
  fixed += "}";
  text += "local fixed = " + fixed + "\n";
  text += R"(local env = setmetatable({}, {__index = _G, __newindex = function(_, name, value)
  if not fixed[name] then _G[name] = value end
end})
local launcher, err
if setfenv then
  launcher, err = loadfile()" + luaQuote(file) + R"()
  if launcher then setfenv(launcher, env) end
else
  launcher, err = loadfile()" + luaQuote(file) + R"(, "bt", env)
end
if not launcher then error(err, 0) end
launcher()
)";
  return text;
}

int runTerminal(const Options& options) {
  Console console(options.quiet);
  if (!options.folder.empty() && !makeFolder(options.folder)) {
    std::fprintf(stderr, "tovask_terminal: cannot make the folder %s (error %lu)\n", options.folder.c_str(),
                 GetLastError());
    return kExitUsage;
  }
  stoppedEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(onConsoleControl, TRUE);
  TerminalConfig config;
  config.version = options.version;
  config.workingFolder = options.folder;
  config.onMessage = [&console](const Message& m) { console.message(m); };
  Terminal terminal(std::move(config));  // this thread is the terminal thread
  tovask::sim::TablesArea& tables = terminal.addArea<tovask::sim::TablesArea>();
  Market& market = terminal.addArea<Market>();
  fillTerminal(tables, market, static_cast<size_t>(options.lists));
  if (options.trading) {
    TradingArea& trading = terminal.addArea<TradingArea>(&market);
    trading.setAnswer(options.transactions, tovask::sim::texts::kTransactionsRefused);
    trading.setDelay(static_cast<DWORD>(options.slowMs));
  }
  if (options.slowMs > 0)
    for (const char* table : {"securities", "trade_accounts", "client_codes", "all_trades"})
      tables.setItemDelay(table, static_cast<DWORD>(options.slowMs));
  if (options.oddTypes) {
    for (const char* table : {"securities", "trade_accounts", "client_codes", "all_trades"})
      tables.setCount(table, Value("many"));
    for (const Lively& l : kLively)
      for (const char* param : {"LAST", "BID", "OFFER", "OFFERDEPTHT", "BIDDEPTHT", "PRICEMAX", "PRICEMIN",
                                "NUMCONTRACTS", "SEC_PRICE_STEP", "CHANGETIME"})
        tables.setParamAnswer(kLivelyClass, l.code, param, Value("odd"));
  }
  auto& sources = terminal.addArea<tovask::sim::DataSourcesArea>();
  OrderBooks& books = terminal.addArea<OrderBooks>();
  market.publishTo(&books, &tables);
  books.refuseUnknown(&market);
  sources.refuseUnknown(&market);
  {
    SYSTEMTIME t;
    GetLocalTime(&t);
    sources.setTradeDate(t.wYear, t.wMonth, t.wDay);
  }
  MarketFeed feed(market, options.tradesPerSecond, options.booksPerSecond, options.paramsPerSecond);
  feed.open();  // the first books and parameters
  terminal.runPosted();  // their callbacks, to no script yet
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
  const bool loaded = script.run(options.launcherFile.empty() ? tovask::sim::launcherScript(options.settings)
                                                              : fileLauncher(options.settings, options.launcherFile),
                                 &error);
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
    const DWORD serveMs = options.forever ? INFINITE : static_cast<DWORD>(options.seconds * 1000);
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
      if (options.paramsPerSecond > 0 || options.booksPerSecond > 0 || options.tradesPerSecond > 0)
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
    if (options.tradingSession)
      trading.emplace(console, globalText(script.state(), "AgentName").value_or(kDefaultAgentName),
                      terminal.workingFolder(), options.seconds + 1);
    bool returnedEarly = waitMainFollowing(terminal, script, *log, serveMs, &feed, trading ? &*trading : nullptr);
    if (!stopAsked.load()) {
      if (frontEnd) frontEnd->wait(5000);  // it leaves by itself
      if (paramsFrontEnd) paramsFrontEnd->wait(5000);
      if (bookFrontEnd) bookFrontEnd->wait(5000);
      if (trading) trading->finish();
    }
    // Then each list, fetched by a front-end process of its own and printed.
    if (options.frontEnd && options.lists > 0 && !returnedEarly && !stopAsked.load()) {
      const std::string name = globalText(script.state(), "AgentName").value_or(kDefaultAgentName);
      for (const char* list : {"securities", "accounts", "history"}) {
        tovask::sim::ChildProcess fetch("tovask_front.exe", {list, name, terminal.workingFolder()},
                                        [&console](const std::string& line) { console.line("[front-end] " + line); });
        while (fetch.wait(0) == -1 && !returnedEarly && !stopAsked.load())
          returnedEarly = waitMainFollowing(terminal, script, *log, 50);
        fetch.wait(5000);
      }
    }
    bool stopped = returnedEarly;
    if (returnedEarly) {
      console.terminal("main returned");
    } else {
      if (stopAsked.load()) console.terminal("Ctrl-C: the script is stopped (Ctrl-C again ends at once)");
      script.stop(0);  // OnStop; then the wait follows the log
      stopped = waitMainFollowing(terminal, script, *log, kStopTimeoutMs, nullptr, nullptr, false);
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
  SetEvent(stoppedEvent);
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
    std::fprintf(stderr, "tovask_terminal: %s\n%s", error.c_str(), kUsage);
    return kExitUsage;
  }
  if (options->help) {
    std::fputs(kUsage, stdout);
    std::fputs("\n", stdout);
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  try {
    return runTerminal(*options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tovask_terminal: %s\n", e.what());
    return kExitScriptError;
  }
}
