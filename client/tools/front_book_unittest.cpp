// The drawing of a book: whole where it fits, the levels nearest the spread where not.
#include "client/tools/front_book.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tovask::front {
namespace {

using client::QuoteEntry;
using client::QuotesSnapshot;

// `offers` offers above 100 and `bids` bids at and below it, both highest price first,
// as the block holds them; quantities tell the levels apart (offer i has 10 + i).
QuotesSnapshot book(int offers, int bids) {
  QuotesSnapshot b;
  for (int i = offers; i >= 1; --i) b.offers.push_back({100 + i * 0.5, 10 + i});
  for (int i = 0; i < bids; ++i) b.bids.push_back({100 - i * 0.5, 20 + i});
  return b;
}

TEST(BookRows, TheWholeBookWhereItFits) {
  EXPECT_EQ(bookRows("SBER TQBR", book(2, 2), 7),
            (std::vector<std::string>{"SBER TQBR  offers 2  bids 2",
                                      "               price     quantity",
                                      "  offer          101           12",
                                      "  offer        100.5           11",
                                      "  ------ spread 0.5 ------",
                                      "  bid            100           20",
                                      "  bid           99.5           21"}));
  // More rows than the book: blank ones after it. No spread without both sides.
  EXPECT_EQ(bookRows("X Y", book(0, 1), 6),
            (std::vector<std::string>{"X Y  offers 0  bids 1", "               price     quantity",
                                      "  ---------------------------", "  bid            100           20", "",
                                      ""}));
}

TEST(BookRows, ThoseNearestTheSpreadWhereNot) {
  struct Case {
    const char* name;
    int offers, bids;
    size_t rows;
    std::vector<int> shown;  // quantities, top to bottom
    const char* note;        // in the title
  };
  const Case cases[] = {
      {"even_room", 10, 10, 9, {13, 12, 11, 20, 21, 22}, "(nearest the spread: 3 and 3)"},
      {"odd_room_one_more_offer", 10, 10, 8, {13, 12, 11, 20, 21}, "(nearest the spread: 3 and 2)"},
      {"few_offers_leave_room_to_bids", 1, 10, 9, {11, 20, 21, 22, 23, 24}, "(nearest the spread: 1 and 5)"},
      {"few_bids_leave_room_to_offers", 10, 2, 9, {14, 13, 12, 11, 20, 21}, "(nearest the spread: 4 and 2)"},
      {"the_least_rows", 10, 10, 2, {11}, "(nearest the spread: 1 and 0)"},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> rows = bookRows("SBER TQBR", book(c.offers, c.bids), c.rows);
    ASSERT_EQ(rows.size(), std::max(c.rows, kMinBookRows)) << c.name;
    EXPECT_NE(rows[0].find(c.note), std::string::npos) << c.name << ": " << rows[0];
    std::vector<int> shown;
    for (const std::string& r : rows)
      if (r.rfind("  offer", 0) == 0 || r.rfind("  bid", 0) == 0) shown.push_back(std::stoi(r.substr(r.size() - 12)));
    EXPECT_EQ(shown, c.shown) << c.name;
    // The spread's line stands between the sides.
    const size_t offersShown = size_t(std::count_if(rows.begin(), rows.end(),
                                                    [](const std::string& r) { return r.rfind("  offer", 0) == 0; }));
    EXPECT_EQ(rows[2 + offersShown].rfind("  ------", 0), 0u) << c.name;
  }
}

}  // namespace
}  // namespace tovask::front
