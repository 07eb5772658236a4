// Texts at the gateway's borders: the agent's Windows-1251 and the clients' UTF-8, text
// that reaches the gateway's own output, CSV fields and numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/tovask_client.h"

namespace tovask::gateway {

// Windows-1251 bytes as UTF-8, by the system's table of the code page.
std::string utf8(std::string_view cp1251);
// UTF-8 as Windows-1251; none when the text is not valid UTF-8 or holds a character
// that Windows-1251 lacks.
std::optional<std::string> cp1251(std::string_view utf8);

// Text from outside (a client's, the agent's) as it may stand in a line of the gateway's
// output: at most `limit` bytes, printable ASCII as it is, everything else as \xNN, and
// "..." after a text that was cut.
std::string printable(std::string_view text, size_t limit = 80);

// A CSV field: quoted when it holds a comma, a quote, CR or LF (quotes doubled). A field
// that a spreadsheet would take for a formula (= + - @ at its start) gets a leading
// apostrophe inside the quotes.
std::string csvField(std::string_view text);

// The shortest decimal text that reads back as the same double; "null" when the value
// is not finite (JSON has no infinities).
std::string number(double value);

// A record's date and time as "2026-12-30 10:15:42.250", as tovask_front writes it.
std::string dateTime(const client::DateTime& t);

// Whether two texts are equal, in a time that depends on their lengths only.
bool equalConstantTime(std::string_view a, std::string_view b);

}  // namespace tovask::gateway
