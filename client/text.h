// Texts for a person. The agent's and the terminal's texts (names, messages, refusals)
// are Windows-1251 bytes; a front-end shows them as UTF-8 in files and pipes, and on a
// console through the wide console API (UTF-16), which is right whatever the console's
// code page is: UTF-8 bytes written to a console are read in its code page and come
// out garbled, on Windows as under Wine.
#pragma once

#include <windows.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace tovask::client {

// Windows-1251 bytes as UTF-8, by a fixed table: every byte is a character (0x98, which
// the code page leaves unassigned, as U+0098, as Windows converts it).
std::string utf8FromCp1251(std::string_view cp1251);
// The same, appended to `out`: for writers that build a long text piece by piece.
void appendUtf8FromCp1251(std::string& out, std::string_view cp1251);

// A C stream (stdout, stderr, a file) that takes UTF-8 texts: on a console they are
// written as UTF-16 with WriteConsoleW, elsewhere as their bytes through the stream
// (a stream in text mode still writes CR LF for each line end). Every write is flushed.
// Not for use from two threads at once.
class TextWriter {
 public:
  explicit TextWriter(FILE* stream);
  // Whether the stream is a console (GetConsoleMode succeeds on its handle).
  bool console() const { return console_ != nullptr; }
  // The console's output handle, or null.
  HANDLE consoleHandle() const { return console_; }
  FILE* stream() const { return stream_; }
  // Writes `utf8` whole and flushes it; false when it could not be written.
  bool write(std::string_view utf8);

 private:
  FILE* stream_;
  HANDLE console_ = nullptr;
};

}  // namespace tovask::client
