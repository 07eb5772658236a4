// The terminal's trade date and data sources as a script sees them: the answers and
// errors a test chooses, and the record of what was made and closed.
#include <string>

#include <gtest/gtest.h>

#include "simulator/data_sources.h"
#include "simulator/terminal.h"

namespace tovask::sim {
namespace {

using Answer = DataSourcesArea::Answer;

// Each test gets a fresh terminal with one area and one script. The script's globals last through
// a test, so an object stored by run() can be used by later eval() calls.
class DataSources : public ::testing::Test {
 protected:
  DataSources() : sources(terminal.addArea<DataSourcesArea>()), script(terminal.newScript()) {}

  std::string eval(const std::string& expression) { return script.eval(expression); }

  // Must stay the first member: members are initialised in order of declaration, and the two
  // references below are obtained from the terminal.
  Terminal terminal;
  DataSourcesArea& sources;
  Script& script;
};

TEST_F(DataSources, TradeDate) {
  sources.setTradeDate(2027, 1, 5);
  EXPECT_EQ(eval("getTradeDate().year .. '-' .. getTradeDate().month .. '-' .. getTradeDate().day"), "2027-1-5");
  EXPECT_EQ(eval("getTradeDate().date"), "05.01.2027");
  sources.answerTradeDate(Answer::Nil);
  EXPECT_EQ(eval("getTradeDate()"), "nil");
  sources.answerTradeDate(Answer::NotTable);
  EXPECT_EQ(eval("type(getTradeDate())"), "string");
  sources.answerTradeDate(Answer::Error);
  // rfind with position 0 matches only at the start, so the wording after the prefix is left open.
  EXPECT_EQ(eval("getTradeDate()").rfind("error: ", 0), 0u);
  // Three calls in the first expression and one in each of the four others; the nil and error
  // answers count too.
  EXPECT_EQ(sources.tradeDateCalls(), 7);
}

TEST_F(DataSources, MadeUsedAndClosed) {
  ASSERT_TRUE(script.run("ds, err = CreateDataSource('TQBR', 'SBER', 0, 'LAST')"));
  EXPECT_EQ(eval("err"), "nil");
  EXPECT_EQ(eval("ds:SetEmptyCallback()"), "true");
  EXPECT_EQ(eval("ds:Size()"), "0");
  ASSERT_TRUE(script.run("deals = CreateDataSource('TQBR', 'GAZP', 0)"));
  EXPECT_EQ(eval("ds:Close()"), "true");
  std::vector<DataSourcesArea::DataSource> made = sources.dataSources();
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0].param, "LAST");
  EXPECT_TRUE(made[0].hasParam);
  EXPECT_TRUE(made[0].emptyCallback);
  EXPECT_TRUE(made[0].closed);
  EXPECT_EQ(made[0].closeCalls, 1);
  EXPECT_FALSE(made[1].hasParam);
  // The record's default is -1, so 0 shows that the script's interval arrived.
  EXPECT_EQ(made[1].interval, 0);
  // The closed data source is still in dataSources() above but no longer among the open ones.
  ASSERT_EQ(sources.openDataSources().size(), 1u);
  EXPECT_EQ(sources.openDataSources()[0].secCode, "GAZP");
}

TEST_F(DataSources, ChosenFailures) {
  sources.failCreate("TQBR", "SBER", "LAST", "нет данных");
  sources.failCreate("TQBR", "SBER", "", "");  // the call without a parameter raises
  // select(2, ...) passes over the nil object to reach the error text.
  EXPECT_EQ(eval("select(2, CreateDataSource('TQBR', 'SBER', 0, 'LAST'))"), "нет данных");
  EXPECT_EQ(eval("CreateDataSource('TQBR', 'SBER', 0)").rfind("error: ", 0), 0u);
  // The failures are kept by parameter, so BID is served while LAST is refused.
  EXPECT_EQ(eval("type(CreateDataSource('TQBR', 'SBER', 0, 'BID'))"), "table");
  sources.clearCreateFailures();
  EXPECT_EQ(eval("type(CreateDataSource('TQBR', 'SBER', 0, 'LAST'))"), "table");
  // Two calls refused and two served: attempts are counted, not data sources made.
  EXPECT_EQ(sources.createCalls(), 4);

  ASSERT_TRUE(script.run("ds = CreateDataSource('TQBR', 'SBER', 0)"));
  struct Case {
    Answer answer;
    const char* result;
  };
  // Table comes last so that the two refused closes go before the one that succeeds.
  for (Case c : {Case{Answer::Nil, "false"}, Case{Answer::NotTable, "done"}, Case{Answer::Table, "true"}}) {
    sources.answerMethod("Close", c.answer);
    EXPECT_EQ(eval("ds:Close()"), c.result);
  }
  sources.answerMethod("SetEmptyCallback", Answer::Error);
  EXPECT_EQ(eval("ds:SetEmptyCallback()").rfind("error: ", 0), 0u);
  // Copied by value, because the vector it comes from is a temporary that ends with this
  // statement.
  const DataSourcesArea::DataSource last = sources.dataSources().back();
  EXPECT_EQ(last.closeCalls, 3);
  EXPECT_TRUE(last.closed);  // by the one Close that answered true
  EXPECT_FALSE(last.emptyCallback);
}

}  // namespace
}  // namespace tovask::sim
