// A minimal front-end of the agent on the client library: it finds the agent, joins the
// order book of a security and shows its best prices, places a limit buy order, follows
// it in the trading stream until the exchange has given its number, kills it and waits
// for the kill's answer.
//
//   minimal_front NAME FOLDER ACCOUNT CLIENT_CODE SEC CLASS PRICE QUANTITY
//
// NAME is the agent's AgentName, FOLDER the terminal's working folder, as the terminal
// has them. Build it with the project (examples/CMakeLists.txt), or alone, from the
// repository's folder:
//
//   x86_64-w64-mingw32-g++-posix -std=c++20 -O2 -I. examples/minimal_front.cpp client/lists.cpp
//       client/params.cpp client/quotes.cpp client/text.cpp client/tovask_client.cpp client/trader.cpp
//       -o minimal_front.exe -lrpcrt4 -static
//
// Everything runs on one thread: a listener's mutex belongs to the thread that made it,
// so each reader and session is made, read and ended on the same thread.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "client/quotes.h"
#include "client/text.h"
#include "client/tovask_client.h"
#include "client/trader.h"

using namespace tovask::client;

namespace {

// The agent's texts are Windows-1251: shown as UTF-8, and on a console as UTF-16.
TextWriter out(stdout);

void say(const std::string& utf8) { out.write(utf8 + "\n"); }

std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.10g", value);
  return text;
}

// Reads the trading stream for up to `seconds`, printing the records of the order, until
// `watch` has found the answer to the transaction and, with `untilOut`, a record of the
// order has shown it out of the book.
std::optional<TransactionOutcome> answer(TraderSession& session, const TransactionWatch& watch, int32_t transId,
                                         int64_t orderNum, double seconds, bool untilOut = false) {
  const ULONGLONG deadline = GetTickCount64() + ULONGLONG(seconds * 1000);
  std::optional<TransactionOutcome> outcome;
  bool out = !untilOut;
  std::vector<TraderRecord> records;
  while (!(outcome && (out || !outcome->done)) && GetTickCount64() < deadline) {
    records.clear();
    session.next(records, 200);
    for (const TraderRecord& r : records) {
      const bool ofTheOrder = (transId && r.transId == transId) || (orderNum && r.orderNum == orderNum);
      if (ofTheOrder) say("record " + utf8FromCp1251(describe(r)));
      if (ofTheOrder && r.is(TraderRecord::Kind::Order) && r.rest == 0) out = true;
      if (!outcome) outcome = watch.offer(r);
    }
  }
  return outcome;
}

int run(int argc, char** argv) {
  if (argc != 9) {
    std::fputs("usage: minimal_front NAME FOLDER ACCOUNT CLIENT_CODE SEC CLASS PRICE QUANTITY\n", stderr);
    return 1;
  }
  const std::string sec = argv[5], cls = argv[6];
  AgentConnection agent = AgentConnection::connect(argv[1], argv[2]);

  // The book: the agent sets the listener's event at once when the book holds entries.
  QuotesReader book(agent, sec, cls);
  if (book.wait(5000)) {
    const QuotesSnapshot s = book.read();
    std::string line = "book " + sec + "/" + cls + ":";
    // Both sides come highest price first: the best offer is the last, the best bid the first.
    line += s.offers.empty() ? " no offers" : " offer " + number(s.offers.back().price) + " x " +
                                                  std::to_string(s.offers.back().quantity);
    line += s.bids.empty() ? ", no bids" : ", bid " + number(s.bids.front().price) + " x " +
                                               std::to_string(s.bids.front().quantity);
    say(line);
  } else {
    say("book " + sec + "/" + cls + ": empty");
  }
  book.leave();

  // The order: sendTransaction's answer at once, the exchange's in the trading stream.
  TraderSession session(agent);
  const TraderReply placed = session.newOrder({argv[3], argv[4], sec, cls, "B", argv[7], std::atoi(argv[8])});
  if (placed.refused()) {
    say("refused: " + utf8FromCp1251(placed.text));
    return 5;
  }
  say("accepted T" + std::to_string(placed.transId));
  const std::optional<TransactionOutcome> order =
      answer(session, TransactionWatch::newOrder(placed.transId), placed.transId, 0, 10);
  if (!order) {
    say("no answer to T" + std::to_string(placed.transId));
    return 2;
  }
  if (!order->done) {
    say("refused: " + utf8FromCp1251(order->text));
    return 5;
  }
  say("order #" + std::to_string(order->number));

  // The kill's answer comes under the id of its reply, as an order's does.
  const TraderReply kill = session.killOrder(sec, cls, order->number);
  if (kill.refused()) {
    say("refused: " + utf8FromCp1251(kill.text));
    return 5;
  }
  const std::optional<TransactionOutcome> killed =
      answer(session, TransactionWatch::kill(order->number, kill.transId), placed.transId, order->number, 10, true);
  if (!killed) {
    say("no answer to the kill");
    return 2;
  }
  if (!killed->done) {
    say("refused: " + utf8FromCp1251(killed->text));
    return 5;
  }
  say("killed #" + std::to_string(killed->number));  // out of the book, unless the wait ran out first
  session.leave();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const ClientError& e) {  // the agent's texts in it are Windows-1251
    say(std::string("error ") + kindName(e.kind()) + ": " + utf8FromCp1251(e.what()));
    return 2;
  }
}
