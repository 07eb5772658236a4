// The stream of all trades: OnAllTrade records as the front-end reads them, joining
// and leaving, the housekeeping sweep, the stream's lock, and callbacks at the stop.
#include <gtest/gtest.h>

#include <cstring>

#include "simulator/lua_api.h"
#include "tests/e2e/agent_fixture.h"
#include "tests/support/bytes.h"

namespace tovask::e2e {
namespace {

using client::Request;
using test::at;
using test::ChildProcess;

class DealsStream : public ::testing::Test {
 protected:
  void SetUp() override {
    agent.start();
    frontEnd.emplace(agent.connect());
    reader.emplace(*frontEnd);
  }
  void TearDown() override {
    reader.reset();
    agent.stop();
  }
  // Delivers a row and returns the 120 bytes of the record it wrote.
  std::vector<uint8_t> record(const sim::Value& row) {
    std::vector<sim::CallResult> results = agent.terminal.deliver("OnAllTrade", {row});
    EXPECT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].ok) << results[0].error;
    EXPECT_EQ(results[0].results, 0);
    std::vector<std::vector<uint8_t>> records;
    EXPECT_EQ(reader->stream().read(records), 0u);
    EXPECT_EQ(records.size(), 1u);
    return records.empty() ? std::vector<uint8_t>(120) : records[0];
  }

  HostedAgent agent;
  std::optional<client::AgentConnection> frontEnd;
  std::optional<client::DealsReader> reader;
};

TEST_F(DealsStream, RecordBytesAtTheirOffsets) {
  std::vector<uint8_t> r = record(allTradeRow("SBER", 5000000123.75, 250.5, 17, 2));
  EXPECT_EQ(at<int32_t>(r, 0), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&r[4]), 4), "SBER");
  EXPECT_EQ(at<int32_t>(r, 32), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&r[36]), 4), "TQBR");
  const int32_t datetime[] = {2026, 12, 30, 10, 15, 42, 250};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(at<int32_t>(r, 64 + 4 * i), datetime[i]) << i;
  EXPECT_EQ(at<int64_t>(r, 92), 5000000123LL);  // above 2^31, the fraction cut
  EXPECT_EQ(at<double>(r, 100), 250.5);
  EXPECT_EQ(at<int32_t>(r, 108), 17);
  EXPECT_EQ(at<int32_t>(r, 112), 1);  // flags 2: buy
  EXPECT_EQ(at<int32_t>(r, 116), 0);
  EXPECT_EQ(agent.messages().size(), kStartMessages);  // only the start's
}

TEST_F(DealsStream, DirectionFromFlags) {
  struct Case {
    int flags;
    int32_t direction;
  };
  for (Case c : {Case{0, 0}, Case{1, 2}, Case{2, 1}, Case{3, 0}, Case{5, 2}, Case{0x402, 1}})
    EXPECT_EQ(at<int32_t>(record(allTradeRow("X", 1, 1, 1, c.flags)), 112), c.direction) << c.flags;
}

// Integer fields given as floats, with fractions or as texts, and trade numbers as the
// integers of Lua 5.3 and 5.4: the same record in every build, but that the 32-bit Lua
// 5.1 rounds a fraction where the others cut it toward zero.
TEST_F(DealsStream, NumbersOfEveryKind) {
  using sim::Value;
  struct Case {
    const char* name;
    const char* field;
    Value value;
    size_t offset;
    int64_t stored;
    bool wide = false;  // an int64 field
  };
  const Value floatDateTime = Value::table({{"year", Value(2026.0)}, {"month", Value(12.0)}, {"day", Value(30.0)},
                                            {"hour", Value(10.0)}, {"min", Value(15.0)}, {"sec", Value(42.9)},
                                            {"ms", Value(250.5)}});
  const Case cases[] = {
      {"qty as a whole float", "qty", Value(2.0), 108, 2},
      {"qty with a fraction", "qty", Value(2.7), 108, integerRead(2, 3)},
      {"negative qty with a fraction", "qty", Value(-2.7), 108, integerRead(-2, -3)},
      {"qty as a text", "qty", Value("15"), 108, 15},
      {"qty as a text with a fraction", "qty", Value("2.7"), 108, integerRead(2, 3)},
      {"qty beyond 32 bits", "qty", Value(4294967301LL), 108, 5},
      {"flags 2.0: buy", "flags", Value(2.0), 112, 1},
      {"flags 5.0: sell", "flags", Value(5.0), 112, 2},
      {"flags 2.7: buy, or both bits when rounded", "flags", Value(2.7), 112, integerRead(1, 0)},
      {"flags as a text", "flags", Value("1"), 112, 2},
      {"open interest with a fraction", "open_interest", Value(7.5), 116, integerRead(7, 8)},
      {"datetime parts as floats: the second", "datetime", floatDateTime, 64 + 20, integerRead(42, 43)},
      {"datetime parts as floats: the millisecond", "datetime", floatDateTime, 64 + 24, integerRead(250, 250)},
      {"datetime parts as floats: the year", "datetime", floatDateTime, 64, 2026},
      {"trade_num as an integer", "trade_num", Value(5000000123LL), 92, 5000000123, true},
      {"trade_num as a whole float", "trade_num", Value(5000000123.0), 92, 5000000123, true},
      {"trade_num with a fraction", "trade_num", Value(5000000123.75), 92, 5000000123, true},
      {"trade_num as a text", "trade_num", Value("5000000123.5"), 92, 5000000123, true},
      // Taken whole where the terminal's Lua holds an integer (5.3, 5.4); Lua 5.1 holds
      // the nearest double.
      {"trade_num as an integer beyond 2^53", "trade_num", Value(9007199254740993LL), 92,
       sim::lua::kIntegerSubtype ? 9007199254740993 : 9007199254740992, true},
      {"trade_num as a text beyond 2^53", "trade_num", Value("9007199254740993"), 92,
       sim::lua::kIntegerSubtype ? 9007199254740993 : 9007199254740992, true},
  };
  for (const Case& c : cases) {
    sim::Value row = allTradeRow("X", 1, 1, 1);
    row.set(c.field, c.value);
    std::vector<uint8_t> r = record(row);
    EXPECT_EQ(c.wide ? at<int64_t>(r, c.offset) : at<int32_t>(r, c.offset), c.stored) << c.name;
  }
  // A price given as an integer is the same double.
  sim::Value row = allTradeRow("X", 1, 1, 1);
  row.set("price", Value(250));
  EXPECT_EQ(at<double>(record(row), 100), 250.0);
  EXPECT_EQ(agent.messages().size(), kStartMessages);  // only the start's
}

TEST_F(DealsStream, TextFields) {
  struct Case {
    sim::Value value;
    std::string stored;
  };
  const Case cases[] = {
      {sim::Value("ABCDEFGHIJKLMNOPQRSTUVWXYZ1234"), "ABCDEFGHIJKLMNOPQRSTUVWXYZ12"},  // 30 bytes: cut to 28
      {sim::Value(""), ""},
      {sim::Value(), ""},
      // A number counts as its text, Lua 5.1's in every build: a whole float without ".0".
      {sim::Value(1234), "1234"},
      {sim::Value(1234.0), "1234"},
      {sim::Value(12.5), "12.5"},
      {sim::Value(1e15), "1e+15"},
      {sim::Value("\xd1\xc1\xc5\xd0"), "\xd1\xc1\xc5\xd0"},  // Windows-1251 bytes as they are
  };
  for (const Case& c : cases) {
    sim::Value row = allTradeRow("X", 1, 1, 1);
    row.set("sec_code", c.value);
    std::vector<uint8_t> r = record(row);
    EXPECT_EQ(at<int32_t>(r, 0), int32_t(c.stored.size()));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&r[4]), c.stored.size()), c.stored);
  }
}

TEST_F(DealsStream, RowWithoutDateTimeIsWrittenWithAMessage) {
  sim::Value first = allTradeRow("A", 1, 1, 1);
  record(first);
  sim::Value row = allTradeRow("B", 2, 3, 4);
  row.set("datetime", sim::Value());
  std::vector<uint8_t> r = record(row);
  EXPECT_EQ(at<int64_t>(r, 92), 2);
  EXPECT_EQ(at<int32_t>(r, 108), 4);
  std::vector<sim::Message> messages = agent.messages();
  ASSERT_EQ(messages.size(), kStartMessages + 1);
  EXPECT_EQ(messages[kStartMessages].text, agent.name() + ": * -> неверный тип даты и времени.");
  EXPECT_EQ(messages[kStartMessages].icon, 3);
  EXPECT_TRUE(messages[kStartMessages].onTerminalThread);
}

// The row as a Lua constructor, for rows that the script builds itself.
const char kLuaRow[] =
    "{sec_code = 'SBER', class_code = 'TQBR', trade_num = 7, price = 1.5, qty = 3, flags = 2, open_interest = 4,"
    " datetime = {year = 2026, month = 12, day = 30, hour = 10, min = 15, sec = 42, ms = 250}}";

// A row, or its datetime, with a metatable is read raw: a metamethod that would answer
// a missing field is not asked, and the bytes are those of the same row without one.
TEST_F(DealsStream, RowsWithMetatablesAreReadRaw) {
  struct Case {
    const char* name;
    const char* change;  // Lua statements on the row r
    std::vector<std::pair<size_t, int32_t>> int32s;  // offsets and values expected there
    bool wrongDateTime;
  };
  const Case cases[] = {
      {"row_index_function",
       "r.qty = nil r.open_interest = nil setmetatable(r, {__index = function() return 99 end})",
       {{108, 0}, {116, 0}, {64, 2026}}, false},
      {"protected_metatable",
       "r.qty = nil setmetatable(r, {__index = function() return 99 end, __metatable = 'locked'})",
       {{108, 0}, {112, 1}}, false},
      {"row_index_table_with_datetime",
       "r.datetime = nil setmetatable(r, {__index = {datetime = {year = 1999}, qty = 99}})", {{108, 3}}, true},
      {"datetime_index_function",
       "r.datetime = setmetatable({year = 2026, ms = 9}, {__index = function() return 5 end})",
       {{64, 2026}, {68, 0}, {72, 0}, {76, 0}, {80, 0}, {84, 0}, {88, 9}}, false},
  };
  std::vector<std::vector<uint8_t>> records;
  size_t wrongTypes = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    ASSERT_TRUE(agent.script->run(std::string("local r = ") + kLuaRow + " " + c.change + " OnAllTrade(r)", &error))
        << error;
    ASSERT_EQ(reader->stream().read(records), 0u);
    ASSERT_EQ(records.size(), 1u);
    for (auto [offset, value] : c.int32s) EXPECT_EQ(at<int32_t>(records[0], offset), value) << offset;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&records[0][4]), 4), "SBER");
    EXPECT_EQ(at<int64_t>(records[0], 92), 7);
    if (c.wrongDateTime) ++wrongTypes;
    EXPECT_EQ(agent.messages().size(), kStartMessages + wrongTypes);
  }

  // The same rows with and without an empty metatable, byte for byte.
  for (const char* change : {"", "r.sec_code = 1234 r.trade_num = 5000000123.75 r.flags = 5",
                             "r.sec_code = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ1234' r.datetime.ms = nil r.price = '2.5'"}) {
    SCOPED_TRACE(change);
    std::vector<std::vector<uint8_t>> plain, withMetatable;
    std::string row = std::string("local r = ") + kLuaRow + " " + change;
    ASSERT_TRUE(agent.script->run(row + " OnAllTrade(r)"));
    reader->stream().read(plain);
    ASSERT_TRUE(agent.script->run(row + " setmetatable(r, {}) setmetatable(r.datetime, {}) OnAllTrade(r)"));
    reader->stream().read(withMetatable);
    ASSERT_EQ(plain.size(), 1u);
    ASSERT_EQ(withMetatable.size(), 1u);
    EXPECT_EQ(plain[0], withMetatable[0]);
  }
}

// A Lua error while the row is read (only memory can fail there) leaves the callback
// without a record and with nothing held: the front-end takes the stream's mutex at
// once, the next record is written, and the agent stops.
TEST_F(DealsStream, MemoryErrorWhileReadingLeavesNothingHeld) {
  lua_State* L = agent.script->state();
  // While armed, every allocation that grows fails: Lua 5.3 and 5.4 try a failed one
  // again after an emergency collection before they raise.
  struct Allocator {
    lua_Alloc original;
    void* ud;
    bool armed = false;
    int failures = 0;
    static void* allocate(void* self, void* block, size_t oldSize, size_t newSize) {
      auto* a = static_cast<Allocator*>(self);
      if (a->armed && newSize > oldSize) {
        ++a->failures;
        return nullptr;
      }
      return a->original(a->ud, block, oldSize, newSize);
    }
  } allocator{};
  allocator.original = lua_getallocf(L, &allocator.ud);
  lua_setallocf(L, Allocator::allocate, &allocator);

  // Turning the number 2222 into the text of sec_code is the row's only allocation
  // (the first call made the reader; the stack has room for both calls).
  record(allTradeRow("A", 1, 1, 1));
  ASSERT_TRUE(lua_checkstack(L, 100));
  lua_getglobal(L, "OnAllTrade");
  sim::Value row = allTradeRow("A", 2, 1, 1);
  row.set("sec_code", sim::Value(2222));
  row.push(L);
  allocator.armed = true;
  int status = lua_pcall(L, 1, 0, 0);
  allocator.armed = false;
  EXPECT_EQ(status, LUA_ERRMEM);
  EXPECT_GE(allocator.failures, 1);
  EXPECT_STREQ(lua_tostring(L, -1), "not enough memory");
  lua_pop(L, 1);

  std::vector<std::vector<uint8_t>> records;
  EXPECT_EQ(reader->stream().read(records, 100), 0u);  // the mutex is free
  EXPECT_TRUE(records.empty());
  std::vector<uint8_t> next = record(row);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&next[4]), 4), "2222");
  lua_setallocf(L, allocator.original, allocator.ud);
  EXPECT_TRUE(agent.stop());  // no pass left open: the stop's gate closes
}

TEST_F(DealsStream, WrongArgumentsWriteNothing) {
  for (std::initializer_list<sim::Value> args :
       {std::initializer_list<sim::Value>{}, {sim::Value("text")}, {allTradeRow("A", 1, 1, 1), sim::Value(1)}}) {
    sim::CallResult result = agent.script->call("OnAllTrade", args);
    EXPECT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.results, 0);
  }
  std::vector<std::vector<uint8_t>> records;
  reader->stream().read(records);
  EXPECT_TRUE(records.empty());
  std::vector<sim::Message> messages = agent.messages();
  ASSERT_EQ(messages.size(), kStartMessages + 3);
  for (size_t i = kStartMessages; i < messages.size(); ++i)
    EXPECT_EQ(messages[i].text, agent.name() + ": OnAllTrade -> неверный тип входных параметров.");
}

// A front-end in another process receives every record, byte for byte.
TEST_F(DealsStream, FrontEndProcessReceivesEveryRecord) {
  ChildProcess frontEndProcess("tovask_front.exe",
                               {"deals", agent.name(), agent.folder(), "--count", "200", "--seconds", "60", "--print"});
  ASSERT_TRUE(frontEndProcess.waitForLine("joined"));
  for (int i = 1; i <= 200; ++i) {
    agent.terminal.deliver("OnAllTrade", {allTradeRow("GAZP", 1000 + i, 100 + i * 0.25, i, 1)});
    // The ring holds 64 records: after each 40 the reader catches up.
    if (i % 40 == 0) {
      ASSERT_TRUE(frontEndProcess.waitForLine("trade #" + std::to_string(1000 + i) + " "));
    }
  }
  EXPECT_EQ(frontEndProcess.wait(), 0) << frontEndProcess.output();
  EXPECT_TRUE(frontEndProcess.waitForLine("received 200 lost 0", 0)) << frontEndProcess.output();
  EXPECT_TRUE(frontEndProcess.waitForLine("trade #1001 GAZP/TQBR sell 100.25 x 1 ", 0)) << frontEndProcess.output();
  EXPECT_TRUE(frontEndProcess.waitForLine("trade #1200 GAZP/TQBR sell 150 x 200 ", 0)) << frontEndProcess.output();
}

// A front-end holding the stream's mutex for more than 4 seconds makes the write fail
// with the agent's Lua error; the record is kept, and reaches the reader before the
// next one once the mutex is free. The front-end holds it until the callback has failed.
TEST_F(DealsStream, FrontEndHoldingTheStreamLock) {
  const std::string failed = client::makeName();
  client::Handle failedEvent(CreateEventA(nullptr, TRUE, FALSE, failed.c_str()));
  ASSERT_TRUE(failedEvent);
  ChildProcess holder("tovask_front.exe", {"hold", agent.name(), agent.folder(), "120", "--until", failed});
  ASSERT_TRUE(holder.waitForLine("holding")) << holder.output();
  std::vector<sim::CallResult> results = agent.terminal.deliver("OnAllTrade", {allTradeRow("A", 1, 1, 1)});
  SetEvent(failedEvent.get());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].ok);
  EXPECT_EQ(results[0].error, agent.name() + ": превышено время ожидания доступа");
  EXPECT_EQ(holder.wait(), 0) << holder.output();
  EXPECT_TRUE(holder.waitForLine("released", 0)) << holder.output();
  results = agent.terminal.deliver("OnAllTrade", {allTradeRow("B", 2, 1, 1)});
  EXPECT_TRUE(results[0].ok) << results[0].error;
  std::vector<std::vector<uint8_t>> records;
  EXPECT_EQ(reader->stream().read(records), 0u);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0][4], 'A');
  EXPECT_EQ(records[1][4], 'B');
  EXPECT_TRUE(agent.waitForLogLine("Channel lock timeout"));
}

// The row of trade n of the client library's numbered stream, as the terminal gives it.
sim::Value sequenceRow(int64_t n) {
  const client::AllTrade t = client::sequenceTrade(n);
  const client::DateTime& d = t.datetime;
  return sim::Value::table({
      {"sec_code", sim::Value(t.secCode)},
      {"class_code", sim::Value(t.classCode)},
      {"trade_num", sim::Value(double(t.tradeNum))},
      {"price", sim::Value(t.price)},
      {"qty", sim::Value(t.qty)},
      {"flags", sim::Value(int(n % 4))},
      {"open_interest", sim::Value(t.openInterest)},
      {"datetime", sim::Value::table({{"year", sim::Value(d.year)},
                                      {"month", sim::Value(d.month)},
                                      {"day", sim::Value(d.day)},
                                      {"hour", sim::Value(d.hour)},
                                      {"min", sim::Value(d.minute)},
                                      {"sec", sim::Value(d.second)},
                                      {"ms", sim::Value(d.millisecond)}})},
  });
}

// What the other readers see of a record whose lock timed out while one front-end held
// the stream: a reader in another process checks every record of a numbered stream.
// The record reaches it once the holder lets go, with no later record to carry it (the
// terminal may have none for long), and nothing is lost or out of order.
TEST_F(DealsStream, RecordWhoseLockTimedOutReachesEveryReader) {
  ChildProcess checker("tovask_front.exe", {"deals", agent.name(), agent.folder(), "--check", "1", "--count", "4",
                                            "--seconds", "60", "--print"});
  ASSERT_TRUE(checker.waitForLine("joined")) << checker.output();
  ASSERT_TRUE(agent.terminal.deliver("OnAllTrade", {sequenceRow(1)})[0].ok);
  // Held until the writer's wait has run out, however late its call comes.
  const std::string failed = client::makeName();
  client::Handle failedEvent(CreateEventA(nullptr, TRUE, FALSE, failed.c_str()));
  ASSERT_TRUE(failedEvent);
  ChildProcess holder("tovask_front.exe", {"hold", agent.name(), agent.folder(), "120", "--until", failed});
  ASSERT_TRUE(holder.waitForLine("holding")) << holder.output();
  sim::CallResult held = agent.terminal.deliver("OnAllTrade", {sequenceRow(2)})[0];
  SetEvent(failedEvent.get());
  EXPECT_FALSE(held.ok);
  EXPECT_EQ(held.error, agent.name() + ": превышено время ожидания доступа");
  ASSERT_EQ(holder.wait(), 0) << holder.output();
  EXPECT_TRUE(checker.waitForLine("trade #" + std::to_string(client::kSequenceBase + 2) + " ")) << checker.output();
  for (int64_t n = 3; n <= 4; ++n) ASSERT_TRUE(agent.terminal.deliver("OnAllTrade", {sequenceRow(n)})[0].ok);
  EXPECT_EQ(checker.wait(), 0) << checker.output();
  EXPECT_TRUE(checker.waitForLine("received 4 lost 0", 0)) << checker.output();
  EXPECT_TRUE(checker.waitForLine("check ok: trades 1 to 4", 0)) << checker.output();
}

// A checking reader told that the writer has finished reads once more and gives its
// verdict then: a record that never came is told at once, not when its time runs out.
TEST_F(DealsStream, CheckerToldTheWriterHasFinishedTellsAMissingRecord) {
  const std::string doneName = client::makeName();
  client::Handle done(CreateEventA(nullptr, TRUE, FALSE, doneName.c_str()));
  ASSERT_TRUE(done);
  ChildProcess checker("tovask_front.exe", {"deals", agent.name(), agent.folder(), "--check", "1", "--count", "4",
                                            "--seconds", "600", "--done", doneName});
  ASSERT_TRUE(checker.waitForLine("joined")) << checker.output();
  for (int64_t n : {1, 2, 4}) ASSERT_TRUE(agent.terminal.deliver("OnAllTrade", {sequenceRow(n)})[0].ok);
  SetEvent(done.get());
  EXPECT_EQ(checker.wait(), 4) << checker.output();
  EXPECT_TRUE(checker.waitForLine("received 3 lost 0", 0)) << checker.output();
  EXPECT_TRUE(checker.waitForLine("check failed: 1 lost in 1 gaps, 0 out of order, 0 wrong", 0)) << checker.output();
}

TEST_F(DealsStream, FrontEndThatDiesHoldingTheStreamLock) {
  ChildProcess holder("tovask_front.exe", {"hold", agent.name(), agent.folder(), "0", "--die"});
  EXPECT_EQ(holder.wait(), 3);
  record(allTradeRow("A", 1, 1, 1));
}

// Listeners whose front-end released its mutex, or died holding it, are unlinked at the
// first housekeeping tick and deleted at the tick after; a live one stays.
TEST(DealsListeners, SweptOneTickAfterTheirFrontEndGoes) {
  HostedAgent agent;
  agent.start();
  ChildProcess leaves("tovask_front.exe", {"deals", agent.name(), agent.folder(), "--seconds", "1"});
  ChildProcess dies("tovask_front.exe", {"deals", agent.name(), agent.folder(), "--die"});
  client::AgentConnection frontEnd = agent.connect();
  client::DealsReader stays(frontEnd);
  EXPECT_EQ(leaves.wait(), 0);
  EXPECT_EQ(dies.wait(), 3);
  std::vector<std::string> gone;
  for (const std::string& line : agent.log())
    if (line.rfind("Listener created: ", 0) == 0 && line.substr(18, 36) != stays.listener().mutexName())
      gone.push_back(line.substr(18, 36));
  ASSERT_EQ(gone.size(), 2u);
  for (const std::string& name : gone) EXPECT_TRUE(agent.waitForLogLine("Listener deleted: " + name)) << name;

  // Unlinked at one tick ("Listener gone"), deleted at a later one: a pass of the loop
  // (its "stck" line) stands between the two lines of each, however late each front-end
  // came and went.
  std::vector<std::string> log = agent.log();
  for (const std::string& name : gone) {
    auto unlinked = std::find_if(log.begin(), log.end(), [&](const std::string& l) {
      return l.rfind("Listener gone: " + name + ", ", 0) == 0;
    });
    auto deleted = std::find(unlinked, log.end(), "Listener deleted: " + name);
    ASSERT_NE(deleted, log.end()) << name;
    EXPECT_GE(std::count_if(unlinked, deleted, [](const std::string& l) { return l.rfind("stck", 0) == 0; }), 1)
        << name;
  }
  EXPECT_EQ(std::count(log.begin(), log.end(), "Listener deleted: " + stays.listener().mutexName()), 0);

  agent.terminal.deliver("OnAllTrade", {allTradeRow("A", 1, 1, 1)});
  std::vector<client::AllTrade> trades;
  stays.next(trades, 5000);
  EXPECT_EQ(trades.size(), 1u);
  agent.stop();
  EXPECT_TRUE(inOrder(agent.log(), {"main stopped", "Listener deleted: " + stays.listener().mutexName(),
                                    "*** Log closed"}));
}

// The terminal goes on calling OnAllTrade while the script stops: the stop waits for
// a callback that is writing, and callbacks after it find nothing and write nothing.
TEST(DealsStop, CallbacksWhileTheScriptStops) {
  HostedAgent agent;
  agent.start();
  client::AgentConnection frontEnd = agent.connect();
  client::DealsReader reader(frontEnd);
  sim::Value row = allTradeRow("SBER", 1, 100, 1);
  int afterStop = 0;
  for (int i = 0; afterStop < 2000; ++i) {
    if (i == 300) {
      EXPECT_TRUE(agent.script->call("OnStop").ok);
    }
    sim::CallResult result = agent.script->call("OnAllTrade", {row});
    ASSERT_TRUE(result.ok) << result.error;
    if (!agent.script->mainRunning()) ++afterStop;
  }
  ASSERT_TRUE(agent.script->waitMain(test::kPatienceMs));
  std::vector<std::string> log = agent.log();
  EXPECT_EQ(log.back(), "*** Log closed");
  EXPECT_TRUE(inOrder(log, {"OnStop", "Exit request", "main stopped", "*** Log closed"}));
  EXPECT_EQ(agent.messages().size(), kStartMessages + 1);  // the start's, stopped: no wrong-type or error messages
}

// A row without a datetime table leaves the slot's datetime bytes as they were.
TEST(DealsDepth, RowWithoutDateTimeKeepsTheSlotsDateTime) {
  AgentOptions options;
  options.settings = {{"CommandBuffer", sim::Value(4096)}, {"DealsQueueDepth", sim::Value(1)}};
  HostedAgent agent(options);
  agent.start();
  client::AgentConnection frontEnd = agent.connect();
  client::DealsReader reader(frontEnd);
  std::vector<std::vector<uint8_t>> first, second;
  agent.terminal.deliver("OnAllTrade", {allTradeRow("A", 1, 1, 1)});
  reader.stream().read(first);
  sim::Value row = allTradeRow("B", 2, 3, 4);
  row.set("datetime", sim::Value("10:15:42"));
  agent.terminal.deliver("OnAllTrade", {row});
  reader.stream().read(second);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(std::vector<uint8_t>(second[0].begin() + 64, second[0].begin() + 92),
            std::vector<uint8_t>(first[0].begin() + 64, first[0].begin() + 92));
  EXPECT_EQ(second[0][4], 'B');
  EXPECT_EQ(agent.messages().back().text, agent.name() + ": * -> неверный тип даты и времени.");
  EXPECT_TRUE(agent.stop());
}

TEST(DealsDepth, BelowOneTurnsTheStreamOffAndTheAgentServes) {
  for (int depth : {0, -3}) {
    AgentOptions options;
    options.settings = {{"CommandBuffer", sim::Value(1024)}, {"DealsQueueDepth", sim::Value(depth)}};
    HostedAgent agent(options);
    agent.start();
    EXPECT_TRUE(agent.waitForLogLine("DealsQueueDepth " + std::to_string(depth) +
                                     " is below 1: the deals stream is off"));
    client::AgentConnection frontEnd = agent.connect();
    client::Reply reply = frontEnd.request(Request::Deals, {client::makeName(), client::makeName()}, 5000, true);
    EXPECT_EQ(reply.status, client::kStatusError);
    EXPECT_EQ(reply.fields().string(), "поток сделок отключён: DealsQueueDepth меньше 1");
    std::vector<sim::CallResult> results = agent.terminal.deliver("OnAllTrade", {allTradeRow("A", 1, 1, 1)});
    EXPECT_TRUE(results[0].ok);
    frontEnd.ping();
    EXPECT_TRUE(agent.stop());
  }
}

}  // namespace
}  // namespace tovask::e2e
