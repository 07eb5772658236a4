// The drawing of an order book on a console, row by row, apart from the console itself.
#pragma once

#include <string>
#include <vector>

#include "client/quotes.h"

namespace tovask::front {

// The fewest rows a drawing has: the title, the column heads, the line between the
// sides and one level.
inline constexpr size_t kMinBookRows = 4;

// The rows the whole book takes.
size_t bookRowsNeeded(const client::QuotesSnapshot& book);

// The drawing of `book` in exactly `rows` rows (at least kMinBookRows), UTF-8: the
// title with the sides' sizes, the column heads, the offers, a line with the spread,
// the bids, then blank rows. Both sides come highest price first, as the block holds
// them; where the rows cannot hold every level they hold those nearest the spread (the
// last offers, the first bids), half the room for each side and what one side leaves
// to the other, and the title says how many are shown.
std::vector<std::string> bookRows(const std::string& title, const client::QuotesSnapshot& book, size_t rows);

}  // namespace tovask::front
