// The agent's Windows-1251 texts as UTF-8, byte for byte.
#include "client/text.h"

#include <gtest/gtest.h>

#include <string>

namespace tovask::client {
namespace {

// The system's own conversion of one Windows-1251 byte.
std::string systemUtf8(unsigned char byte) {
  const char in = char(byte);
  wchar_t wide = 0;
  if (MultiByteToWideChar(1251, 0, &in, 1, &wide, 1) != 1) return "<none>";
  char out[8];
  const int n = WideCharToMultiByte(CP_UTF8, 0, &wide, 1, out, sizeof out, nullptr, nullptr);
  return std::string(out, size_t(n > 0 ? n : 0));
}

TEST(Text, EveryByteAsTheSystemConvertsIt) {
  for (int b = 0; b < 256; ++b)
    EXPECT_EQ(utf8FromCp1251(std::string(1, char(b))), systemUtf8(static_cast<unsigned char>(b))) << "byte " << b;
}

TEST(Text, TextsOfTheAgent) {
  struct Case {
    const char* cp1251;  // this file is compiled to Windows-1251
    const char* utf8;
  };
  for (const Case& c : {Case{"", ""},
                        Case{"SBER TQBR 250.10", "SBER TQBR 250.10"},
                        Case{"Сбербанк", "\xd0\xa1\xd0\xb1\xd0\xb5\xd1\x80\xd0\xb1\xd0\xb0\xd0\xbd\xd0\xba"},
                        Case{"ёЁ №", "\xd1\x91\xd0\x81 \xe2\x84\x96"},
                        Case{"Заявка 5 снята.\r\n", "\xd0\x97\xd0\xb0\xd1\x8f\xd0\xb2\xd0\xba\xd0\xb0 5 "
                                                    "\xd1\x81\xd0\xbd\xd1\x8f\xd1\x82\xd0\xb0.\r\n"}}) {
    EXPECT_EQ(utf8FromCp1251(c.cp1251), c.utf8) << c.utf8;
    std::string appended = "x";
    appendUtf8FromCp1251(appended, c.cp1251);
    EXPECT_EQ(appended, std::string("x") + c.utf8);
  }
  // A zero byte is a character of a text like any other.
  EXPECT_EQ(utf8FromCp1251(std::string("a\0\xe0", 3)), std::string("a\0\xd0\xb0", 4));
}

}  // namespace
}  // namespace tovask::client
