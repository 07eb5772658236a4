// The parameter streams as the front-end reads them: the AuxInfo join and its records,
// the rule that only a change of a watched value writes one, the data sources that a
// channel holds on newer terminals, the terminal's odd answers and Lua errors, and a
// channel's end with its last listener and at the stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "client/params.h"
#include "simulator/lua_api.h"

extern "C" {
}
#include "tests/e2e/agent_fixture.h"

namespace tovask::e2e {
namespace {

using client::Request;
using test::ChildProcess;
using Answer = sim::DataSourcesArea::Answer;

constexpr const char* kClass = "TQBR";
constexpr const char* kSec = "SBER";

AgentOptions paramsOptions(int depth = 16, const char* version = "8.11.0.66") {
  AgentOptions options;
  options.settings = {{"CommandBuffer", sim::Value(4096)},
                      {"DealsQueueDepth", sim::Value(64)},
                      {"AuxInfoQueueDepth", sim::Value(depth)}};
  options.version = version;
  return options;
}

using Values = std::initializer_list<std::pair<const char*, double>>;

// Parameters of a security as getParamEx gives them: texts.
void setParams(HostedAgent& agent, const char* sec, Values values) {
  for (const auto& [name, value] : values) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", value);
    agent.tables.setParam(kClass, sec, name, sim::Value(text));
  }
}

// The terminal's change of parameters: set, then OnParam(class, security) delivered.
std::vector<sim::CallResult> changeParams(HostedAgent& agent, const char* sec, Values values) {
  setParams(agent, sec, values);
  return agent.terminal.deliver("OnParam", {sim::Value(kClass), sim::Value(sec)});
}

// The watched values of one security and its change time.
void setValues(HostedAgent& agent, const char* sec = kSec) {
  setParams(agent, sec,
            {{"LAST", 250.5},
             {"OFFERDEPTHT", 100},
             {"BIDDEPTHT", 80},
             {"PRICEMAX", 275.25},
             {"PRICEMIN", 225.75},
             {"NUMCONTRACTS", 12345},
             {"CHANGETIME", 93005}});
}

// What getParamEx answers for one parameter of SBER: its table, nil, a text, or a Lua
// error "getParamEx: no parameter <name>".
void answerParam(HostedAgent& agent, const char* name, Answer answer) {
  agent.tables.clearParamAnswer(kClass, kSec, name);
  agent.tables.failParam(kClass, kSec, name, "");
  if (answer == Answer::Nil) agent.tables.setParamAnswer(kClass, kSec, name, sim::Value());
  if (answer == Answer::NotTable) agent.tables.setParamAnswer(kClass, kSec, name, sim::Value("not a table"));
  if (answer == Answer::Error) agent.tables.failParam(kClass, kSec, name, std::string("getParamEx: no parameter ") + name);
}

// Records the names that getParamEx is asked for, in the global `asked`.
void recordAsked(HostedAgent& agent) {
  ASSERT_TRUE(agent.script->run(
      "asked = {} local get = getParamEx "
      "getParamEx = function(class, sec, name) asked[#asked + 1] = name return get(class, sec, name) end"));
}
std::vector<std::string> asked(HostedAgent& agent) {
  std::vector<std::string> names;
  lua_State* L = agent.script->state();
  lua_getglobal(L, "asked");
  for (int i = 1; lua_istable(L, -1) && i <= int(sim::lua::rawLength(L, -1)); ++i) {
    lua_rawgeti(L, -1, i);
    names.push_back(lua_tostring(L, -1));
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  agent.script->run("asked = {}");
  return names;
}

std::vector<std::string> sourceParams(const std::vector<sim::DataSourcesArea::DataSource>& sources) {
  std::vector<std::string> params;
  for (const auto& s : sources) params.push_back(s.hasParam ? s.param : "(none)");
  return params;
}

size_t countLines(const std::vector<std::string>& lines, const std::string& prefix) {
  return size_t(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// The stream's count of records written, from its header.
uint32_t written(client::AuxInfoReader& reader) {
  uint32_t count;
  std::memcpy(&count, reader.stream().block(), 4);
  return count;
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class ParamsStream : public ::testing::Test {
 protected:
  explicit ParamsStream(AgentOptions options = paramsOptions()) : agent(std::move(options)) {}
  void SetUp() override {
    setValues(agent);
    agent.start();
    frontEnd.emplace(agent.connect());
  }
  void TearDown() override { agent.stop(); }

  // The records written since the reader's last read.
  std::vector<client::AuxInfo> fresh(client::AuxInfoReader& reader) {
    std::vector<std::vector<uint8_t>> records;
    EXPECT_EQ(reader.stream().read(records), 0u);
    std::vector<client::AuxInfo> out;
    for (const auto& r : records) out.push_back(client::parseAuxInfo(r.data()));
    return out;
  }
  void change(std::initializer_list<std::pair<const char*, double>> values, const char* sec = kSec) {
    std::vector<sim::CallResult> results = changeParams(agent, sec, values);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].ok) << results[0].error;
    EXPECT_EQ(results[0].results, 0);
  }

  HostedAgent agent;
  std::optional<client::AgentConnection> frontEnd;
};

// The reply's bytes, the first record with the values at the join, and one record per
// change of a watched value, which carries the last price of that moment.
TEST_F(ParamsStream, JoinAndChanges) {
  client::ListenerObjects listener;
  client::Reply reply =
      frontEnd->request(Request::AuxInfo, {listener.mutexName(), listener.eventName(), kSec, kClass});
  client::Reader fields = reply.fields();
  EXPECT_EQ(fields.int32(), 36);
  fields.seek(44);
  EXPECT_EQ(fields.int32(), 36);
  fields.seek(84);
  EXPECT_EQ(fields.int32(), 16);  // AuxInfoQueueDepth, a count of records
  fields.seek(4);
  const std::string mutexName = fields.string();
  const std::string blockName = fields.string();
  EXPECT_TRUE(agent.waitForLogLine("AuxInfoChannel created: 1032, " + mutexName + " / " + blockName));

  client::RingStream stream(mutexName, blockName, 16, client::kAuxInfoSize);
  EXPECT_EQ(stream.written(), 1u);  // the first record, written before the reply
  stream.replay(1);
  std::vector<std::vector<uint8_t>> records;
  stream.read(records);
  ASSERT_EQ(records.size(), 1u);
  const std::vector<uint8_t>& r = records[0];
  auto at = [&r](size_t offset, auto value) {
    std::memcpy(&value, r.data() + offset, sizeof value);
    return value;
  };
  const int32_t dateTime[] = {2026, 12, 30, 9, 30, 5, 0};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(at(4 * i, int32_t()), dateTime[i]) << i;
  EXPECT_EQ(at(28, double()), 250.5);
  EXPECT_EQ(at(36, int32_t()), 100);
  EXPECT_EQ(at(40, int32_t()), 80);
  EXPECT_EQ(at(44, int32_t()), 0);  // OldOI is off on QUIK 8
  EXPECT_EQ(at(48, double()), 275.25);
  EXPECT_EQ(at(56, double()), 225.75);

  // The last price alone, or the change time alone, writes nothing and wakes nobody.
  change({{"LAST", 251}});
  change({{"CHANGETIME", 93010}});
  EXPECT_EQ(WaitForSingleObject(listener.event(), 0), DWORD(WAIT_TIMEOUT));
  stream.read(records);
  EXPECT_TRUE(records.empty());

  // A watched value writes a record with the last price and change time of now.
  change({{"BIDDEPTHT", 81}});
  EXPECT_EQ(WaitForSingleObject(listener.event(), 0), WAIT_OBJECT_0);
  stream.read(records);
  ASSERT_EQ(records.size(), 1u);
  client::AuxInfo a = client::parseAuxInfo(records[0].data());
  EXPECT_EQ(a.last, 251);
  EXPECT_EQ(a.bidDepth, 81);
  EXPECT_EQ(a.datetime.second, 10);
  const std::pair<const char*, double> watched[] = {{"OFFERDEPTHT", 99}, {"PRICEMAX", 276}, {"PRICEMIN", 226.5}};
  for (auto [name, value] : watched) {
    change({{name, value}});
    stream.read(records);
    EXPECT_EQ(records.size(), 1u) << name;
  }
  EXPECT_EQ(stream.written(), 5u);

  std::vector<std::string> log = agent.log();
  EXPECT_TRUE(has(log, "AuxInfo request: SBER TQBR, " + listener.mutexName() + " / " + listener.eventName()));
  EXPECT_EQ(agent.messages().size(), kStartMessages);  // only the start's
}

// The values read, in the order the terminal is asked; only the start message shows.
TEST_F(ParamsStream, ReadsInOrderAndNothingForOtherSecurities) {
  recordAsked(agent);
  client::AuxInfoReader reader(*frontEnd, kSec, kClass);
  EXPECT_EQ(asked(agent),
            (std::vector<std::string>{"OFFERDEPTHT", "BIDDEPTHT", "PRICEMAX", "PRICEMIN", "CHANGETIME", "LAST"}));
  EXPECT_EQ(agent.sources.tradeDateCalls(), 1);
  change({{"LAST", 1}});  // unchanged: the five reads only
  EXPECT_EQ(asked(agent), (std::vector<std::string>{"OFFERDEPTHT", "BIDDEPTHT", "PRICEMAX", "PRICEMIN"}));
  setValues(agent, "GAZP");
  change({{"OFFERDEPTHT", 7}}, "GAZP");  // a security without a channel: nothing asked
  EXPECT_TRUE(asked(agent).empty());
  std::vector<client::AuxInfo> got;
  reader.next(got, 0);
  EXPECT_EQ(got.size(), 1u);  // the record of the join only
}

// A second join of the same security gets the same stream without a new record, and a
// change wakes both listeners.
TEST_F(ParamsStream, SecondJoinSharesTheChannel) {
  client::AuxInfoReader first(*frontEnd, kSec, kClass);
  client::AuxInfoReader second(*frontEnd, kSec, kClass);
  EXPECT_EQ(first.names().mutexName, second.names().mutexName);
  EXPECT_EQ(first.names().blockName, second.names().blockName);
  EXPECT_EQ(written(second), 1u);
  EXPECT_EQ(countLines(agent.log(), "AuxInfoChannel created"), 1u);
  change({{"PRICEMAX", 300}});
  std::vector<client::AuxInfo> a, b;
  first.next(a, 5000);
  second.next(b, 5000);
  EXPECT_EQ(a.size(), 2u);  // the values at the join, then the change
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[1].priceMax, 300);
  EXPECT_EQ(agent.sources.dataSources().size(), 5u);  // one set of data sources
}

// The change time gives the time of a record, the trade date its date; without a
// change time, or without a trade date, the record has 1.1.1 0:00:00.
TEST_F(ParamsStream, DateAndTime) {
  client::AuxInfoReader reader(*frontEnd, kSec, kClass);
  fresh(reader);
  struct Case {
    const char* name;
    double changeTime;
    Answer tradeDate;
    client::DateTime expected;
    bool dateAsked;
    bool wrongType;
  };
  const Case cases[] = {
      {"hhmmss", 93005, Answer::Table, {2026, 12, 30, 9, 30, 5, 0}, true, false},
      {"end_of_day", 235959, Answer::Table, {2026, 12, 30, 23, 59, 59, 0}, true, false},
      {"no_change_time", 0, Answer::Table, {1, 1, 1, 0, 0, 0, 0}, false, false},
      {"negative_change_time", -5, Answer::Table, {1, 1, 1, 0, 0, 0, 0}, false, false},
      {"trade_date_nil", 101500, Answer::Nil, {1, 1, 1, 0, 0, 0, 0}, true, true},
      {"trade_date_text", 101500, Answer::NotTable, {1, 1, 1, 0, 0, 0, 0}, true, true},
  };
  double offer = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent.sources.answerTradeDate(c.tradeDate);
    const int dates = agent.sources.tradeDateCalls();
    const size_t messages = agent.messages().size();
    change({{"CHANGETIME", c.changeTime}, {"OFFERDEPTHT", ++offer}});
    std::vector<client::AuxInfo> got = fresh(reader);
    ASSERT_EQ(got.size(), 1u);
    const client::DateTime& d = got[0].datetime;
    const client::DateTime& e = c.expected;
    EXPECT_EQ(std::vector<int32_t>({d.year, d.month, d.day, d.hour, d.minute, d.second, d.millisecond}),
              std::vector<int32_t>({e.year, e.month, e.day, e.hour, e.minute, e.second, e.millisecond}));
    EXPECT_EQ(agent.sources.tradeDateCalls() - dates, c.dateAsked ? 1 : 0);
    ASSERT_EQ(agent.messages().size(), messages + (c.wrongType ? 1 : 0));
    if (c.wrongType) {
      EXPECT_EQ(agent.messages().back().text, agent.name() + ": getTradeDate -> неверный тип результата.");
      EXPECT_EQ(agent.messages().back().icon, 3);
    }
  }
}

// With depth 3, five records leave written 5 and next 2: slots 0, 1, 2 hold records 4,
// 5 and 3.
TEST(ParamsRing, WrapsAtItsDepth) {
  HostedAgent agent(paramsOptions(3));
  setValues(agent);
  agent.start();
  client::AgentConnection frontEnd = agent.connect();
  client::AuxInfoReader reader(frontEnd, kSec, kClass);
  for (double offer : {200, 300, 400, 500}) changeParams(agent, kSec, {{"OFFERDEPTHT", offer}});
  const uint8_t* block = reader.stream().block();
  int32_t written, next;
  std::memcpy(&written, block, 4);
  std::memcpy(&next, block + 4, 4);
  EXPECT_EQ(written, 5);
  EXPECT_EQ(next, 2);
  const int32_t expected[] = {400, 500, 300};
  for (int slot = 0; slot < 3; ++slot)
    EXPECT_EQ(client::parseAuxInfo(block + 8 + 64 * slot).offerDepth, expected[slot]) << slot;
  std::vector<client::AuxInfo> got;
  EXPECT_EQ(reader.next(got, 0), 2u);  // the join's record and the first change were lapped
  EXPECT_EQ(got.size(), 3u);
  EXPECT_TRUE(agent.stop());
}

// OldOI and the terminal's version: which data sources a channel opens, in their
// order, and whether its records carry the open interest.
TEST(ParamsVersions, DataSourcesAndOpenInterest) {
  struct Case {
    const char* version;
    bool oldOISetting;
    std::vector<std::string> sources;
    int32_t openInterest;
  };
  const std::vector<std::string> five = {"LAST", "OFFERDEPTHT", "BIDDEPTHT", "PRICEMAX", "PRICEMIN"};
  const std::vector<std::string> seven = {"LAST",      "CHANGETIME", "NUMCONTRACTS", "OFFERDEPTHT",
                                          "BIDDEPTHT", "PRICEMAX",   "PRICEMIN"};
  const Case cases[] = {
      {"8.11.0.66", false, five, 0},
      {"8.11.0.66", true, seven, 12345},
      {"6.20.0.0", false, seven, 12345},   // below 7.0 OldOI is implied
      {"6.15.1.17", false, seven, 12345},  // the first version with data sources
      {"6.15.1.16", false, {}, 12345},     // none below it; the records are written all the same
      {"6.6.0.0", true, {}, 12345},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version) + (c.oldOISetting ? " OldOI" : ""));
    AgentOptions options = paramsOptions(16, c.version);
    if (c.oldOISetting) options.settings.push_back({"OldOI", sim::Value(true)});
    HostedAgent agent(options);
    setValues(agent);
    agent.start();
    recordAsked(agent);
    client::AgentConnection frontEnd = agent.connect();
    client::AuxInfoReader reader(frontEnd, kSec, kClass);
    std::vector<sim::DataSourcesArea::DataSource> sources = agent.sources.dataSources();
    EXPECT_EQ(sourceParams(sources), c.sources);
    for (const auto& s : sources) {
      EXPECT_EQ(s.classCode, kClass);
      EXPECT_EQ(s.secCode, kSec);
      EXPECT_EQ(s.interval, 0);
      EXPECT_TRUE(s.emptyCallback) << s.param;
    }
    std::vector<std::string> listened;  // the parameters of the "Listen to" lines, in order
    for (const std::string& line : agent.log())
      if (line.rfind("Listen to SBER TQBR ", 0) == 0) listened.push_back(line.substr(20, line.find(' ', 20) - 20));
    EXPECT_EQ(listened, c.sources);
    std::vector<std::string> names = asked(agent);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names[0], c.openInterest ? "NUMCONTRACTS" : "OFFERDEPTHT");
    std::vector<client::AuxInfo> got;
    reader.next(got, 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].openInterest, c.openInterest);
    // NUMCONTRACTS is a watched value only with OldOI.
    changeParams(agent, kSec, {{"NUMCONTRACTS", 20000}});
    got.clear();
    reader.next(got, 0);
    EXPECT_EQ(got.size(), c.openInterest ? 1u : 0u);
    EXPECT_TRUE(agent.stop());
    EXPECT_TRUE(agent.sources.openDataSources().empty());  // closed with the channel at the stop
    EXPECT_EQ(countLines(agent.log(), "Stopping {"), c.sources.size());
  }
}

// A getParamEx result that is not a table gives 0 and the wrong-type message, for each
// read; OnParam with wrong arguments shows its own and writes nothing.
TEST_F(ParamsStream, WrongTypes) {
  answerParam(agent, "BIDDEPTHT", Answer::Nil);
  client::AuxInfoReader reader(*frontEnd, kSec, kClass);
  std::vector<client::AuxInfo> got;
  reader.next(got, 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bidDepth, 0);
  EXPECT_EQ(got[0].offerDepth, 100);
  std::vector<sim::Message> messages = agent.messages();
  ASSERT_EQ(messages.size(), kStartMessages + 1);
  EXPECT_EQ(messages[kStartMessages].text, agent.name() + ": getParamEx -> неверный тип результата.");
  EXPECT_EQ(messages[kStartMessages].icon, 3);
  answerParam(agent, "LAST", Answer::NotTable);
  change({{"OFFERDEPTHT", 5}});
  got = fresh(reader);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].last, 0);
  EXPECT_EQ(agent.messages().size(), kStartMessages + 3);  // and BIDDEPTHT's and LAST's

  agent.terminal.clearMessages();
  for (std::initializer_list<sim::Value> args : {std::initializer_list<sim::Value>{},
                                                 {sim::Value(kClass)},
                                                 {sim::Value(kClass), sim::Value::table({})},
                                                 {sim::Value(kClass), sim::Value(kSec), sim::Value(1)},
                                                 {sim::Value(true), sim::Value(kSec)}}) {
    sim::CallResult result = agent.script->call("OnParam", args);
    EXPECT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.results, 0);
  }
  messages = agent.messages();
  ASSERT_EQ(messages.size(), 5u);
  for (const sim::Message& m : messages) {
    EXPECT_EQ(m.text, agent.name() + ": OnParam -> неверный тип входных параметров.");
    EXPECT_TRUE(m.onTerminalThread);
  }
  EXPECT_TRUE(fresh(reader).empty());
}

// Codes given as numbers are taken in their text form.
TEST_F(ParamsStream, NumericCodes) {
  setParams(agent, "1234", {{"OFFERDEPTHT", 1}});
  client::AuxInfoReader reader(*frontEnd, "1234", kClass);
  fresh(reader);
  setParams(agent, "1234", {{"OFFERDEPTHT", 2}});
  sim::CallResult result = agent.script->call("OnParam", {sim::Value(kClass), sim::Value(1234)});
  EXPECT_TRUE(result.ok) << result.error;
  std::vector<client::AuxInfo> got = fresh(reader);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].offerDepth, 2);
  // A float as the code is Lua 5.1's text of it in every build: 1234, not 1234.0.
  setParams(agent, "1234", {{"OFFERDEPTHT", 3}});
  result = agent.script->call("OnParam", {sim::Value(kClass), sim::Value(1234.0)});
  EXPECT_TRUE(result.ok) << result.error;
  got = fresh(reader);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].offerDepth, 3);
}

// Values given as numbers rather than texts, floats with fractions among them: the
// integers are cut toward zero (rounded by the 32-bit Lua 5.1), the doubles are the
// numbers themselves, an integer of Lua 5.3 and 5.4 included.
TEST_F(ParamsStream, ValuesAsNumbersOfEveryKind) {
  client::AuxInfoReader reader(*frontEnd, kSec, kClass);
  fresh(reader);
  agent.tables.setParam(kClass, kSec, "OFFERDEPTHT", sim::Value(7.9));
  agent.tables.setParam(kClass, kSec, "BIDDEPTHT", sim::Value(80));
  agent.tables.setParam(kClass, kSec, "PRICEMAX", sim::Value(275));
  agent.tables.setParam(kClass, kSec, "PRICEMIN", sim::Value(225.75));
  agent.tables.setParam(kClass, kSec, "LAST", sim::Value(250));
  agent.tables.setParam(kClass, kSec, "CHANGETIME", sim::Value(93005.6));
  std::vector<sim::CallResult> results = agent.terminal.deliver("OnParam", {sim::Value(kClass), sim::Value(kSec)});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].ok) << results[0].error;
  std::vector<client::AuxInfo> got = fresh(reader);
  ASSERT_EQ(got.size(), 1u);
  const client::AuxInfo& a = got[0];
  EXPECT_EQ(a.offerDepth, integerRead(7, 8));
  EXPECT_EQ(a.bidDepth, 80);
  EXPECT_EQ(a.priceMax, 275.0);
  EXPECT_EQ(a.priceMin, 225.75);
  EXPECT_EQ(a.last, 250.0);
  EXPECT_EQ(std::vector<int32_t>({a.datetime.hour, a.datetime.minute, a.datetime.second}),
            std::vector<int32_t>({9, 30, int32_t(integerRead(5, 6))}));
}

// The price limits and the last price as texts of every form: each double in the record
// is the interpreter's own reading of its text, bit for bit, the forms that the agent
// leaves to the interpreter (exponents, hexadecimal, blanks, too many digits, junk)
// among them. A new offer depth makes every call write its record.
TEST_F(ParamsStream, PricesReadAsTheInterpreterReadsTheirTexts) {
  const std::vector<std::string> texts = {
      "250.10", "0.1", "0.3", "-12.75", "+5", "-0", "007.50", "1.", ".5", "275", "999999999999999",
      "0.000000000000001", "123456.789012345", "1234567890123456", "0.1234567890123456", "1e5", "2.5E-3",
      "0x1A", " 12.5", "12.5 ", "\t7", "", ".", "-", "+", "1.2.3", "12a", "1,5", "inf", "nan", "--1",
      std::string("12\0" "34", 5)};
  lua_State* interpreter = luaL_newstate();
  auto interpreted = [interpreter](const std::string& text) {
    lua_pushlstring(interpreter, text.data(), text.size());
    const double value = lua_tonumber(interpreter, -1);
    lua_pop(interpreter, 1);
    return value;
  };
  auto bits = [](double value) {
    uint64_t b;
    std::memcpy(&b, &value, sizeof b);
    return b;
  };
  client::AuxInfoReader reader(*frontEnd, kSec, kClass);
  fresh(reader);
  const size_t n = texts.size();
  for (size_t i = 0; i < n; ++i) {
    const std::string& max = texts[i];
    const std::string& min = texts[(i + 1) % n];
    const std::string& last = texts[(i + 2) % n];
    SCOPED_TRACE("max '" + max + "', min '" + min + "', last '" + last + "'");
    agent.tables.setParam(kClass, kSec, "PRICEMAX", sim::Value(max));
    agent.tables.setParam(kClass, kSec, "PRICEMIN", sim::Value(min));
    agent.tables.setParam(kClass, kSec, "LAST", sim::Value(last));
    change({{"OFFERDEPTHT", double(1000 + i)}});
    const std::vector<client::AuxInfo> got = fresh(reader);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].offerDepth, int32_t(1000 + i));
    EXPECT_EQ(bits(got[0].priceMax), bits(interpreted(max)));
    EXPECT_EQ(bits(got[0].priceMin), bits(interpreted(min)));
    EXPECT_EQ(bits(got[0].last), bits(interpreted(last)));
  }
  lua_close(interpreter);
}

// A Lua error of the terminal's functions leaves OnParam as a Lua error, with nothing
// written and nothing held: the next update writes, the agent serves and stops.
TEST_F(ParamsStream, TerminalErrorsInOnParam) {
  client::AuxInfoReader reader(*frontEnd, kSec, kClass);
  fresh(reader);
  struct Case {
    const char* name;
    const char* param;  // null: getTradeDate
  };
  double offer = 100;
  for (Case c : {Case{"watched", "PRICEMIN"}, Case{"change_time", "CHANGETIME"}, Case{"last", "LAST"},
                 Case{"trade_date", nullptr}}) {
    SCOPED_TRACE(c.name);
    if (c.param)
      answerParam(agent, c.param, Answer::Error);
    else
      agent.sources.answerTradeDate(Answer::Error);
    std::vector<sim::CallResult> results = changeParams(agent, kSec, {{"OFFERDEPTHT", ++offer}});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].ok);
    EXPECT_NE(results[0].error.find(c.param ? "getParamEx: no parameter" : "getTradeDate: no trade date"),
              std::string::npos)
        << results[0].error;
    EXPECT_TRUE(fresh(reader).empty());
    if (c.param)
      answerParam(agent, c.param, Answer::Table);
    else
      agent.sources.answerTradeDate(Answer::Table);
    change({{"PRICEMAX", 275.25}});  // the failed update changed nothing it compares with
    std::vector<client::AuxInfo> got = fresh(reader);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].offerDepth, int32_t(offer));
  }
  frontEnd->ping();
  EXPECT_EQ(agent.messages().size(), kStartMessages);
}

// Joins that are refused make nothing: no channel, no data source, nothing listed.
TEST(ParamsJoin, RefusedJoinsMakeNothing) {
  for (int depth : {0, -2}) {
    HostedAgent agent(paramsOptions(depth));
    setValues(agent);
    agent.start();
    client::AgentConnection frontEnd = agent.connect();
    client::ListenerObjects listener;
    client::Reply reply = frontEnd.request(Request::AuxInfo, {listener.mutexName(), listener.eventName(), kSec, kClass},
                                           5000, true);
    EXPECT_EQ(reply.status, client::kStatusError);
    EXPECT_EQ(reply.fields().string(), "поток параметров отключён: AuxInfoQueueDepth меньше 1");
    EXPECT_TRUE(agent.waitForLogLine("AuxInfoQueueDepth " + std::to_string(depth) +
                                     " is below 1: the parameter streams are off"));
    EXPECT_EQ(agent.sources.createCalls(), 0);
    EXPECT_EQ(agent.tables.paramCalls(), 0u);
    EXPECT_TRUE(agent.stop());
  }

  {
    // A ring of 2^31 bytes or more cannot be made: refused before any data source.
    HostedAgent big(paramsOptions(40000000));
    setValues(big);
    big.start();
    client::AgentConnection frontEnd = big.connect();
    client::ListenerObjects listener;
    client::Reply reply = frontEnd.request(Request::AuxInfo, {listener.mutexName(), listener.eventName(), kSec, kClass},
                                           5000, true);
    EXPECT_EQ(reply.status, client::kStatusError);
    EXPECT_EQ(reply.fields().string(), "CreateFileMapping error");
    EXPECT_EQ(big.sources.createCalls(), 0);
    EXPECT_EQ(countLines(big.log(), "ReplyError: CreateFileMapping error"), 1u);
    EXPECT_TRUE(big.stop());
  }

  HostedAgent agent(paramsOptions());
  setValues(agent);
  agent.start();
  client::AgentConnection frontEnd = agent.connect();
  client::DealsReader deals(frontEnd);  // the agent's own objects, to name
  client::ListenerObjects valid;
  const std::string missing = client::makeName();
  const std::vector<std::pair<std::string, std::string>> refused = {
      {valid.mutexName(), missing},                            // no such event
      {missing, valid.eventName()},                            // no such mutex
      {"Local\\" + frontEnd.rendezvous().commandMutex, valid.eventName()},  // the agent's own mutex
      {valid.mutexName(), frontEnd.rendezvous().requestEvent},              // the agent's own event
  };
  for (const auto& [mutexName, eventName] : refused) {
    client::Reply reply = frontEnd.request(Request::AuxInfo, {mutexName, eventName, kSec, kClass}, 5000, true);
    EXPECT_EQ(reply.status, client::kStatusError) << mutexName << " / " << eventName;
  }
  EXPECT_EQ(agent.sources.createCalls(), 0);
  EXPECT_EQ(agent.tables.paramCalls(), 0u);
  EXPECT_EQ(countLines(agent.log(), "AuxInfoChannel created"), 0u);
  client::AuxInfoReader reader(frontEnd, kSec, kClass);  // a sound join after them
  EXPECT_EQ(written(reader), 1u);
  EXPECT_TRUE(agent.stop());
}

// The data sources' failures: one of "LAST" refuses the join ("Ошибка заказа данных")
// and leaves no channel; one of the others is only logged.
TEST(ParamsJoin, DataSourceFailures) {
  HostedAgent agent(paramsOptions());
  setValues(agent);
  agent.start();
  client::AgentConnection frontEnd = agent.connect();
  auto join = [&] {
    client::ListenerObjects listener;
    return frontEnd.request(Request::AuxInfo, {listener.mutexName(), listener.eventName(), kSec, kClass}, 5000,
                            true);
  };
  auto refusedWithDataOrder = [&](const char* name) {
    SCOPED_TRACE(name);
    client::Reply reply = join();
    EXPECT_EQ(reply.status, client::kStatusError);
    EXPECT_EQ(reply.fields().string(), "Ошибка заказа данных");
    EXPECT_TRUE(agent.sources.openDataSources().empty());  // whatever was opened is closed
  };

  // CreateDataSource answers an error text: nothing to close.
  agent.sources.failCreate(kClass, kSec, "LAST", "нет такого инструмента");
  refusedWithDataOrder("error_text");
  EXPECT_TRUE(agent.waitForLogLine("Listen to SBER TQBR LAST {0}: нет такого инструмента", 0));
  // CreateDataSource raises a Lua error: the same, with the error as the text.
  agent.sources.failCreate(kClass, kSec, "LAST", "");
  refusedWithDataOrder("lua_error");
  agent.sources.clearCreateFailures();
  // SetEmptyCallback fails: the object was made, and is closed.
  for (Answer answer : {Answer::Nil, Answer::NotTable, Answer::Error}) {
    agent.sources.answerMethod("SetEmptyCallback", answer);
    const size_t made = agent.sources.dataSources().size();
    refusedWithDataOrder("set_empty_callback");
    std::vector<sim::DataSourcesArea::DataSource> sources = agent.sources.dataSources();
    ASSERT_EQ(sources.size(), made + 1);
    EXPECT_EQ(sources.back().param, "LAST");
    EXPECT_EQ(sources.back().closeCalls, 1);
  }
  std::vector<std::string> log = agent.log();
  EXPECT_EQ(countLines(log, "Listen to SBER TQBR LAST {0}: "), 2u);
  EXPECT_EQ(countLines(log, "AuxInfoChannel created"), 5u);
  EXPECT_EQ(countLines(log, "AuxInfoChannel deleted"), 5u);
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
    return l.rfind("Listen to SBER TQBR LAST {", 0) == 0 && l.find("}: SetEmptyCallback failed") != std::string::npos;
  }));
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
    return l.rfind("Listen to SBER TQBR LAST {", 0) == 0 &&
           l.find("}: SetEmptyCallback result type error") != std::string::npos;
  }));
  agent.sources.answerMethod("SetEmptyCallback", Answer::Table);

  // Another parameter's failure is logged; the join is made and streams.
  agent.sources.failCreate(kClass, kSec, "PRICEMIN", "нет параметра");
  client::AuxInfoReader reader(frontEnd, kSec, kClass);
  EXPECT_TRUE(agent.waitForLogLine("Listen to SBER TQBR PRICEMIN {0}: нет параметра", 0));
  EXPECT_EQ(agent.sources.openDataSources().size(), 4u);
  std::vector<client::AuxInfo> got;
  reader.next(got, 0);
  EXPECT_EQ(got.size(), 1u);
  EXPECT_TRUE(agent.stop());
  EXPECT_TRUE(agent.sources.openDataSources().empty());
}

// A Lua error in the first update refuses the join with its text; nothing is listed.
TEST(ParamsJoin, LuaErrorInTheFirstUpdate) {
  HostedAgent agent(paramsOptions());
  setValues(agent);
  answerParam(agent, "BIDDEPTHT", Answer::Error);
  agent.start();
  client::AgentConnection frontEnd = agent.connect();
  client::ListenerObjects listener;
  client::Reply reply =
      frontEnd.request(Request::AuxInfo, {listener.mutexName(), listener.eventName(), kSec, kClass}, 5000, true);
  EXPECT_EQ(reply.status, client::kStatusError);
  EXPECT_NE(reply.fields().string().find("getParamEx: no parameter BIDDEPTHT"), std::string::npos);
  EXPECT_TRUE(agent.sources.openDataSources().empty());
  EXPECT_EQ(countLines(agent.log(), "AuxInfoChannel deleted"), 1u);
  // OnParam finds no channel: getParamEx is not asked again.
  const size_t calls = agent.tables.paramCalls();
  changeParams(agent, kSec, {{"OFFERDEPTHT", 1}});
  EXPECT_EQ(agent.tables.paramCalls(), calls);
  answerParam(agent, "BIDDEPTHT", Answer::Table);
  client::AuxInfoReader reader(frontEnd, kSec, kClass);
  EXPECT_EQ(written(reader), 1u);
  EXPECT_TRUE(agent.stop());
}

// A channel goes with its last listener: unlinked at one housekeeping tick, deleted at
// a later one with its data sources closed; a failing Close is only logged.
TEST(ParamsChannels, DroppedWithTheirLastListener) {
  HostedAgent agent(paramsOptions());
  setValues(agent);
  setValues(agent, "GAZP");
  agent.start();
  client::AgentConnection frontEnd = agent.connect();
  std::optional<client::AuxInfoReader> sber(std::in_place, frontEnd, kSec, kClass);
  std::optional<client::AuxInfoReader> sberToo(std::in_place, frontEnd, kSec, kClass);
  client::AuxInfoReader gazp(frontEnd, "GAZP", kClass);
  const std::string sberMutex = sber->names().mutexName;
  ASSERT_EQ(agent.sources.openDataSources().size(), 10u);

  sber->leave();  // one of two listeners: the channel stays
  ASSERT_TRUE(agent.waitForLogLine("Listener deleted: " + sber->listener().mutexName()));
  frontEnd.ping();  // answered once the tick that deleted the listener is over
  EXPECT_EQ(countLines(agent.log(), "AuxInfoChannel deleted"), 0u);
  agent.sources.answerMethod("Close", Answer::Error);
  sberToo->leave();
  ASSERT_TRUE(agent.waitForLogLine("AuxInfoChannel deleted: " + sberMutex));
  std::vector<sim::DataSourcesArea::DataSource> open = agent.sources.openDataSources();
  ASSERT_EQ(open.size(), 10u);  // Close failed for each of SBER's: not closed in the terminal ...
  for (const auto& s : agent.sources.dataSources())
    EXPECT_EQ(s.closeCalls, s.secCode == kSec ? 1 : 0) << s.secCode << " " << s.param;
  std::vector<std::string> log = agent.log();
  // ... and only the log says so; the references are released all the same.
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) {
              return l.rfind("Stopping {", 0) == 0 && l.find("}: Close: the data source refuses") != std::string::npos;
            }),
            5);
  agent.sources.answerMethod("Close", Answer::Table);

  // OnParam for the security finds nothing now.
  const size_t calls = agent.tables.paramCalls();
  changeParams(agent, kSec, {{"OFFERDEPTHT", 1}});
  EXPECT_EQ(agent.tables.paramCalls(), calls);
  // A new join makes a new channel.
  client::AuxInfoReader again(frontEnd, kSec, kClass);
  EXPECT_NE(again.names().mutexName, sberMutex);
  EXPECT_TRUE(agent.stop());
  EXPECT_TRUE(inOrder(agent.log(), {"main stopped", "AuxInfoChannel deleted: " + gazp.names().mutexName,
                                    "AuxInfoChannel deleted: " + again.names().mutexName, "*** Log closed"}));
  for (const auto& s : agent.sources.openDataSources()) EXPECT_EQ(s.secCode, kSec);  // only those whose Close failed
}

// A front-end that holds the stream's mutex for more than 4 seconds makes the update
// fail with the agent's Lua error; its record is kept, and written as soon as the mutex
// is free, with no later OnParam to carry it; the values it holds count as written, so
// that the same values again write nothing. One that ends holding the mutex does not
// block the writer.
TEST_F(ParamsStream, StreamLockHeldByTheFrontEnd) {
  client::AuxInfoReader reader(*frontEnd, kSec, kClass);
  fresh(reader);
  ResetEvent(reader.listener().event());
  // Held until the update has failed, however long the update takes to begin.
  std::atomic<bool> holding{false}, failed{false};
  std::thread holder([&] {
    HANDLE mutex = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, reader.names().mutexName.c_str());
    WaitForSingleObject(mutex, INFINITE);
    holding = true;
    while (!failed) Sleep(10);
    ReleaseMutex(mutex);
    CloseHandle(mutex);
  });
  while (!holding) Sleep(1);
  std::vector<sim::CallResult> results = changeParams(agent, kSec, {{"OFFERDEPTHT", 7}});
  failed = true;
  holder.join();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].ok);
  EXPECT_EQ(results[0].error, agent.name() + ": превышено время ожидания доступа");
  EXPECT_TRUE(agent.waitForLogLine("Channel lock timeout", 0));
  ASSERT_EQ(WaitForSingleObject(reader.listener().event(), 10000), DWORD(WAIT_OBJECT_0));
  std::vector<client::AuxInfo> got = fresh(reader);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].offerDepth, 7);
  change({});  // the same values: nothing new
  EXPECT_TRUE(fresh(reader).empty());

  std::thread dies([&] {
    HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, reader.names().mutexName.c_str());
    WaitForSingleObject(mutex, INFINITE);  // the thread ends owning it: abandoned
  });
  dies.join();
  change({{"OFFERDEPTHT", 8}});
  EXPECT_EQ(fresh(reader).size(), 1u);
}

// The terminal goes on calling OnParam while the script stops: the stop waits for an
// update that is writing, and callbacks after it find nothing and write nothing.
TEST(ParamsStop, CallbacksWhileTheScriptStops) {
  HostedAgent agent(paramsOptions());
  setValues(agent);
  agent.start();
  client::AgentConnection frontEnd = agent.connect();
  client::AuxInfoReader reader(frontEnd, kSec, kClass);
  int afterStop = 0;
  double offer = 0;
  for (int i = 0; afterStop < 500; ++i) {
    if (i == 300) {
      EXPECT_TRUE(agent.script->call("OnStop").ok);
    }
    setParams(agent, kSec, {{"OFFERDEPTHT", ++offer}});
    sim::CallResult result = agent.script->call("OnParam", {sim::Value(kClass), sim::Value(kSec)});
    ASSERT_TRUE(result.ok) << result.error;
    if (!agent.script->mainRunning()) ++afterStop;
  }
  ASSERT_TRUE(agent.script->waitMain(test::kPatienceMs));
  const size_t calls = agent.tables.paramCalls();
  agent.script->call("OnParam", {sim::Value(kClass), sim::Value(kSec)});
  EXPECT_EQ(agent.tables.paramCalls(), calls);  // after the stop nothing is asked
  std::vector<std::string> log = agent.log();
  EXPECT_EQ(log.back(), "*** Log closed");
  EXPECT_TRUE(inOrder(log, {"OnStop", "main stopped", "AuxInfoChannel deleted: " + reader.names().mutexName,
                            "*** Log closed"}));
  EXPECT_EQ(agent.messages().size(), kStartMessages + 1);  // the start's, stopped
  EXPECT_TRUE(agent.sources.openDataSources().empty());
}

// A front-end in another process reads the values at its join and each change.
TEST(ParamsFrontEnd, AnotherProcessReadsTheStream) {
  HostedAgent agent(paramsOptions());
  setValues(agent);
  agent.start();
  ChildProcess frontEnd("tovask_front.exe",
                        {"params", agent.name(), agent.folder(), kSec, kClass, "--count", "3", "--seconds", "60"});
  ASSERT_TRUE(frontEnd.waitForLine("joined"));
  ASSERT_TRUE(frontEnd.waitForLine(
      "params SBER/TQBR 30.12.2026 09:30:05 last 250.5 offer 100 bid 80 oi 0 max 275.25 min 225.75"));
  changeParams(agent, kSec, {{"OFFERDEPTHT", 101}, {"LAST", 251.25}, {"CHANGETIME", 101500}});
  ASSERT_TRUE(frontEnd.waitForLine("params SBER/TQBR 30.12.2026 10:15:00 last 251.25 offer 101"));
  changeParams(agent, kSec, {{"PRICEMIN", 200}});
  EXPECT_EQ(frontEnd.wait(), 0) << frontEnd.output();
  EXPECT_TRUE(frontEnd.waitForLine("received 3 lost 0", 0)) << frontEnd.output();
  EXPECT_TRUE(agent.stop());
}

}  // namespace
}  // namespace tovask::e2e
