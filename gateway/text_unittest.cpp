/*
 * Checks the text functions against exact expected bytes, mostly at their edges: refused UTF-8,
 * cut text, formula-like fields and the two number forms. The tests are independent of each other
 * and share only the helper that turns a u8 literal into a std::string.
 */
#include "gateway/text.h"

#include <gtest/gtest.h>

namespace tovask::gateway {
namespace {

// Sources are compiled to Windows-1251; the clients' texts are UTF-8.
std::string U(const char8_t* text) { return reinterpret_cast<const char*>(text); }

TEST(Text, Windows1251AndUtf8BothWays) {
  const std::string cp = "\xd1\xe1\xe5\xf0\xe1\xe0\xed\xea \xb9 \xa8";  // "Сбербанк № Ё"
  EXPECT_EQ(utf8(cp), U(u8"Сбербанк № Ё"));
  EXPECT_EQ(cp1251(U(u8"Сбербанк № Ё")), cp);
  EXPECT_EQ(utf8("\x98"), "\xc2\x98");  // the code page's one control character above 0x7f
  struct Case {
    const char* name;
    std::string text;
  };
  // The cases leave cp1251() at different points: the table search, the lead byte, the length
  // check and the overlong check.
  const Case refused[] = {
      {"a character Windows-1251 lacks", "\xe6\xbc\xa2"},  // 漢
      {"an emoji, four bytes", "\xf0\x9f\x98\x80"},
      {"a lone continuation byte", "\x80"},
      {"a sequence cut short", "\xd0"},
      {"an overlong slash", "\xc0\xaf"},
      {"U+FFFD", "\xef\xbf\xbd"},
  };
  for (const Case& c : refused) EXPECT_FALSE(cp1251(c.text)) << c.name;
}

TEST(Text, PrintableEscapesAndCuts) {
  EXPECT_EQ(printable("SBER"), "SBER");
  // The length 5 is given because the literal holds a NUL, at which the string would otherwise end
  // after three characters.
  EXPECT_EQ(printable(std::string("a\nb\x00\\", 5)), "a\\x0ab\\x00\\x5c");
  EXPECT_EQ(printable("\xd1\xe1"), "\\xd1\\xe1");
  EXPECT_EQ(printable(std::string(100, 'x'), 10), std::string(10, 'x') + "...");
}

TEST(Text, CsvFields) {
  const std::pair<const char*, const char*> cases[] = {
      {"SBER", "SBER"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"line\nend", "\"line\nend\""},
      {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
      {"+1+1", "\"'+1+1\""},
      {"@SUM(A1)", "\"'@SUM(A1)\""},
      {"-3.5", "-3.5"},
      {"-1+1", "\"'-1+1\""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(csvField(in), out) << in;
}

TEST(Text, NumbersReadBackAsTheSameDouble) {
  EXPECT_EQ(number(250.1), "250.1");
  EXPECT_EQ(number(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(number(160.48999999999995), "160.48999999999995");
  // "5e+09" has 5 characters against 10 for 5000000000; in the next case the fixed form wins, with
  // 9 characters.
  EXPECT_EQ(number(5e9), "5e+09");  // the shorter of the two forms
  EXPECT_EQ(number(123456789), "123456789");
  EXPECT_EQ(number(-0.25), "-0.25");
  EXPECT_EQ(number(1.0 / 0.0), "null");
}

TEST(Text, EqualInConstantTime) {
  EXPECT_TRUE(equalConstantTime("abc", "abc"));
  EXPECT_FALSE(equalConstantTime("abc", "abd"));
  EXPECT_FALSE(equalConstantTime("abc", "ab"));
  EXPECT_FALSE(equalConstantTime("", "a"));
  // Padded with zero, the bytes of both texts match, so only the difference in length makes them
  // unequal.
  EXPECT_FALSE(equalConstantTime(std::string("ab\0", 3), "ab"));
  EXPECT_TRUE(equalConstantTime("", ""));
}

}  // namespace
}  // namespace tovask::gateway
