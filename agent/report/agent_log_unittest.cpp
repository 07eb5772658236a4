/*
 * Checks the log and the terminal messages by writing through the public calls and reading the
 * file back. The log's state is one per process, so the tests open and close it themselves, and
 * the fixture's destructor clears what a test cut short by an ASSERT leaves behind. After one
 * openLog and closeLog the file has the opening line first and the closing line last: expected
 * counts are two above the lines written, and a test's own lines start at index 1. The message
 * tests add a simulated terminal that records the messages shown.
 */
#include "report/agent_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <iterator>
#include <thread>
#include <string>
#include <vector>

#include "config/settings.h"
#include "report/texts.h"
#include "simulator/terminal.h"
#include "tests/support/test_support.h"

namespace tovask {
namespace {

using test::logLines;
using test::readLines;

class AgentLogTest : public ::testing::Test {
 protected:
  // `folder` is set from `temp`, so `temp` must stay declared before it.
  AgentLogTest() : folder(temp.path()) { useSettings(false); }
  ~AgentLogTest() override {
    // Does nothing when the test has closed the log already. The clock is global too: left
    // replaced, it would stamp the lines of the next test.
    closeLog();
    setLogClock(nullptr);
    releaseSettings();
  }
  // openLog reads the path and the append flag only when it opens the file, so a change made here
  // counts from the next opening.
  void useSettings(bool append) {
    AgentSettings s;
    s.agentName = "Log1";
    s.logPath = folder + "\\Log1.log";
    s.baseName = "Log1$C::QUIK";
    s.logAppend = append;
    // One byte for each part of the version: 08, 0B, 00, 42 are written as 8.11.0.66.
    s.quikVersion = 0x080B0042;
    installSettings(std::move(s));
  }
  std::string path() const { return folder + "\\Log1.log"; }

  test::TempFolder temp;  // removed after the log is closed
  std::string folder;
};

TEST_F(AgentLogTest, OpeningLineStampsAndCrLfEndings) {
  openLog();
  writeLog("one");
  closeLog();
  bool crlf = false;
  std::vector<std::string> raw = readLines(path(), &crlf);
  // The log writes a bare '\n'; the CR comes from the file's text mode.
  EXPECT_TRUE(crlf);
  ASSERT_EQ(raw.size(), 3u);
  for (const std::string& line : raw) {
    // DD.MM.YYYY HH:MM:SS, two blanks, the text
    ASSERT_GE(line.size(), 22u) << line;
    const std::string digits = "0123456789";
    // The digit positions of the 19-character stamp; the separators between them, at 2, 5, 10, 13
    // and 16, are compared below.
    for (int i : {0, 1, 3, 4, 6, 7, 8, 9, 11, 12, 14, 15, 17, 18})
      EXPECT_NE(digits.find(line[i]), std::string::npos) << line;
    EXPECT_EQ(line.substr(2, 1) + line.substr(5, 1) + line.substr(10, 1) + line.substr(13, 1) + line.substr(16, 1),
              ".. ::")
        << line;
    EXPECT_EQ(line.substr(19, 2), "  ");
  }
  EXPECT_EQ(logLines(path()), (std::vector<std::string>{"*** Log opened: QUIK 8.11.0.66, Log1$C::QUIK", "one",
                                                        "*** Log closed"}));
}

TEST_F(AgentLogTest, FormatDirectives) {
  struct Case {
    // Wrapped in a function because each case passes its own variable arguments, which a table of
    // values could not hold.
    std::function<void()> write;
    const char* line;
  };
  // "%%" and "%q" take the same path: a character that is no directive is written itself and takes
  // no argument. 2.5e9 is beyond int32, so %f must not pass through an int.
  const Case cases[] = {
      {[] { writeLog("%d%%", 5); }, "5%"},
      {[] { writeLog("%x", 255); }, "0xff"},
      {[] { writeLog("%f", 1234.4); }, "1234"},
      {[] { writeLog("%f", 2.5e9); }, "2500000000"},
      {[] { writeLog("%q"); }, "q"},
      {[] { writeLog("%p", uintptr_t(0xabc0)); }, "0xabc0"},
      // An address above 4 GiB, as the 64-bit builds have them, is written whole.
      {[] { writeLog("%p", uintptr_t(sizeof(void*) == 8 ? 0x7ff812345678 : 0x12345678)); },
       sizeof(void*) == 8 ? "0x7ff812345678" : "0x12345678"},
      {[] { writeLog("%s and %s, %d", "a", "b", -7); }, "a and b, -7"},
      {[] { writeLog("Message: %s (%d)", texts::kAlreadyRunning, 3); }, "Message: агент уже запущен (3)"},
  };
  openLog();
  for (const Case& c : cases) c.write();
  closeLog();
  std::vector<std::string> lines = logLines(path());
  ASSERT_EQ(lines.size(), std::size(cases) + 2);
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(lines[i + 1], cases[i].line);
}

// Texts that reach the log from outside cannot end their line, forge another or end
// the file for a text reader: control bytes are escaped, letters kept.
TEST_F(AgentLogTest, ControlBytesOfTextsAreEscaped) {
  openLog();
  // 0x7f is above the blank but is escaped as well.
  writeLog("Deals request: %s / %s", "x\r\n30.12.2026 10:00:00  main stopped\r\n*** Log closed", "a\x1a\tb\x7f\x01");
  // A backslash already in the text is written once, not doubled.
  writeLog("name %s", "Агент\\1");
  closeLog();
  const std::string bytes = test::readFile(path());
  EXPECT_EQ(bytes.find('\x1a'), std::string::npos);
  EXPECT_EQ(logLines(path()),
            (std::vector<std::string>{"*** Log opened: QUIK 8.11.0.66, Log1$C::QUIK",
                                      "Deals request: x\\r\\n30.12.2026 10:00:00  main stopped\\r\\n*** Log closed / "
                                      "a\\x1a\\tb\\x7f\\x01",
                                      "name Агент\\1", "*** Log closed"}));
}

TEST_F(AgentLogTest, TimeStampForms) {
  struct Case {
    int64_t (*clock)();
    const char* stamp;
  };
  // Zero is answered before any conversion. The other two are refused by _localtime64_s: a time
  // before 1970, and 2^45 seconds, over a million years ahead.
  const Case cases[] = {
      {[]() -> int64_t { return 0; }, "** n/a"},
      {[]() -> int64_t { return -100; }, "** time error"},
      {[]() -> int64_t { return int64_t(1) << 45; }, "** time error"},
  };
  openLog();
  for (const Case& c : cases) {
    setLogClock(c.clock);
    writeLog("x");
  }
  setLogClock(nullptr);
  closeLog();
  std::vector<std::string> raw = readLines(path());
  ASSERT_EQ(raw.size(), std::size(cases) + 2);
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(raw[i + 1], std::string(cases[i].stamp) + "  x");
  char* stamp = formatTimeStamp(0);
  EXPECT_STREQ(stamp, "** n/a");
  std::free(stamp);
}

TEST_F(AgentLogTest, AppendKeepsEarlierLinesTruncateStartsAnew) {
  openLog();
  writeLog("first run");
  closeLog();
  useSettings(true);
  openLog();
  writeLog("second run");
  closeLog();
  std::vector<std::string> lines = logLines(path());
  // Two runs of three lines: the second opening line is at 3, so its text is at 4.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1], "first run");
  EXPECT_EQ(lines[4], "second run");

  useSettings(false);
  openLog();
  writeLog("third run");
  closeLog();
  lines = logLines(path());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "third run");
}

TEST_F(AgentLogTest, NothingIsWrittenWhileClosedAndTheForcedClosingIsMarked) {
  writeLog("before opening");
  openLog();
  openLog();  // already open: nothing happens
  writeLog("open");
  // Writes two lines, its own mark and then the usual closing line.
  forceCloseLog(false);
  writeLog("after closing");
  forceCloseLog(false);  // nothing left to close
  EXPECT_EQ(logLines(path()), (std::vector<std::string>{"*** Log opened: QUIK 8.11.0.66, Log1$C::QUIK", "open",
                                                        "Forced log closing...", "*** Log closed"}));
  EXPECT_FALSE(logIsOpen());
}

TEST_F(AgentLogTest, LinesOfManyThreadsNeverInterleave) {
  openLog();
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([t] {
      for (int i = 0; i < 200; ++i) writeLog("writer %d line %d of a longer text", t, i);
    });
  for (std::thread& w : writers) w.join();
  closeLog();
  std::vector<std::string> lines = logLines(path());
  // 4 writers of 200 lines, with the opening and closing lines: 802. A line broken in two would
  // raise the count.
  ASSERT_EQ(lines.size(), 802u);
  // The order among the threads is not fixed, so lines are parsed one by one, not compared with a
  // list.
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    int t = -1, n = -1;
    EXPECT_EQ(std::sscanf(lines[i].c_str(), "writer %d line %d of a longer text", &t, &n), 2) << lines[i];
  }
}

class TerminalMessages : public AgentLogTest {
 protected:
  // `script` refers to an object obtained from `terminal`, which therefore has to be declared
  // first.
  TerminalMessages() : terminal(sim::TerminalConfig{}), script(terminal.newScript()) {}
  sim::Terminal terminal;
  sim::Script& script;
};

TEST_F(TerminalMessages, ShowMessageLogsAndShowsWindows1251Text) {
  openLog();
  showMessage(script.state(), texts::kAlreadyRunning, icons::kError);
  closeLog();
  std::vector<sim::Message> messages = terminal.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].icon, 3);
  // "Log1: агент уже запущен." in Windows-1251
  EXPECT_EQ(messages[0].text, std::string("Log1: \xe0\xe3\xe5\xed\xf2 \xf3\xe6\xe5 \xe7\xe0\xef\xf3\xf9\xe5\xed."));
  // The log keeps the bare text and adds the icon; the agent's name and the final period belong to
  // the terminal message only.
  EXPECT_EQ(logLines(path())[1], "Message: \xe0\xe3\xe5\xed\xf2 \xf3\xe6\xe5 \xe7\xe0\xef\xf3\xf9\xe5\xed (3)");
  // The call must leave the script's Lua stack as it found it, here empty.
  EXPECT_EQ(lua_gettop(script.state()), 0);
}

TEST_F(TerminalMessages, MessagesAreShownWithoutALog) {
  // No openLog here: writeLog returns at once, while the terminal message does not depend on the
  // file.
  showMessage(script.state(), texts::kLogNotOpen, icons::kWarning);
  showWrongType(script.state(), "OnAllTrade", texts::kInputParameters);
  std::vector<sim::Message> messages = terminal.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].text, "Log1: ошибка открытия протокола работы.");
  EXPECT_EQ(messages[0].icon, 2);
  EXPECT_EQ(messages[1].text, "Log1: OnAllTrade -> неверный тип входных параметров.");
  EXPECT_EQ(messages[1].icon, 3);
}

TEST_F(TerminalMessages, WrongTypeLine) {
  openLog();
  showWrongType(script.state(), "getParamEx", texts::kResult);
  closeLog();
  // In the log "QLua" stands where the terminal message has the agent's name; the format is the
  // same.
  EXPECT_EQ(logLines(path())[1], "QLua: getParamEx -> неверный тип результата.");
}

TEST_F(TerminalMessages, FailingMessageFunctionIsContained) {
  // `message` is looked up as a global at each call, so this replacement is the one that runs.
  ASSERT_TRUE(script.run("function message() error('window closed') end"));
  openLog();
  showMessage(script.state(), "text", icons::kInfo);
  closeLog();
  std::vector<std::string> lines = logLines(path());
  // The opening, the "Message:" line written before the call, the caught error and the closing.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "Message: text (1)");
  // Searched for, not compared whole: the log puts "message error: " before the text, and Lua's
  // error() adds the position.
  EXPECT_NE(lines[2].find("window closed"), std::string::npos) << lines[2];
  EXPECT_EQ(lua_gettop(script.state()), 0);
}

}  // namespace
}  // namespace tovask
