// The front-end's side of the list transfers: securities, client codes with trading
// accounts, and the day's all-trades history.
//
// A list request (Accounts 0x0101, Securities 0x0102, History 0x0103) is answered with
// the names of a block of the transfer's own and of its request and reply events. Then:
//   1. wait for the reply event: the block's int32 at offset 0 is the table's row count;
//   2. set the request event and wait for the reply event: the int32 at offset 0 is the
//      number of records that follow from offset 4; 0 is the last message. Repeat 2.
// The agent gives the front-end 9 seconds to ask for each next batch; after that it
// gives up and sends nothing more.
//
// Records, back to back (strings: int32 length, then the bytes, Windows-1251):
//   security: code, name, class code, class name (strings), price step (double)
//   account:  client code, trading account, class codes (strings)
//   history:  the 120-byte all-trade record (AllTrade)
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client/tovask_client.h"

namespace tovask::client {

struct Security {
  std::string code;
  std::string name;
  std::string classCode;
  std::string className;
  double priceStep = 0;
};

struct Account {
  std::string clientCode;  // empty when the terminal has no client codes
  std::string tradingAccount;
  std::string classCodes;
};

// Decoders of one batch: `count` records back to back in `size` bytes. A record that
// runs past the end, or a negative count, gives BadReply.
std::vector<Security> decodeSecurities(const uint8_t* data, uint32_t size, int32_t count);
std::vector<Account> decodeAccounts(const uint8_t* data, uint32_t size, int32_t count);
std::vector<AllTrade> decodeHistory(const uint8_t* data, uint32_t size, int32_t count);

// The names in a list request's reply.
struct TransferNames {
  std::string block;
  std::string requestEvent;
  std::string replyEvent;
};

// One list transfer from the front-end's side. Each batch is copied out of the block
// and the next one asked for at once, so that the agent fills the next batch while the
// caller works on this one.
class ListTransfer {
 public:
  static constexpr DWORD kDefaultTimeoutMs = 15000;

  // Sends the list request and opens the transfer's objects. ErrorReply when the agent
  // refuses (its text); NoReply when the first message does not come in `timeoutMs`.
  ListTransfer(AgentConnection& agent, Request list, DWORD timeoutMs = kDefaultTimeoutMs);
  // Opens a transfer whose reply was read elsewhere, and waits for its first message.
  explicit ListTransfer(const TransferNames& names, DWORD timeoutMs = kDefaultTimeoutMs);

  const TransferNames& names() const { return names_; }
  // The table's row count, from the first message.
  int32_t rows() const { return rows_; }

  // One batch: `count` records in `size` bytes from `data`, a copy of the block's
  // records; valid until the next call of next().
  struct Batch {
    int32_t count = 0;
    const uint8_t* data = nullptr;
    uint32_t size = 0;
  };
  // The next batch, waited for. False at the last message, after which the transfer
  // is over. NoReply when nothing comes within the time-out (the agent gave up or
  // stopped); BadReply for a count that cannot be right. A front-end that stops calling
  // has asked for one batch more than it took.
  bool next(Batch& batch);
  bool finished() const { return finished_; }
  size_t batches() const { return batches_; }

 private:
  void open(DWORD timeoutMs);
  void waitReply(const char* what);
  void ask();

  TransferNames names_;
  DWORD timeoutMs_;
  MappedBlock block_;
  Handle requestEvent_;
  Handle replyEvent_;
  std::vector<uint8_t> copy_;  // the batch handed out
  int32_t rows_ = 0;
  bool asked_ = false;  // the request for the next batch is out
  bool finished_ = false;
  size_t batches_ = 0;
};

// Whole lists. `progress(records so far, rows)` is called after each batch.
using Progress = std::function<void(size_t records, int32_t rows)>;
std::vector<Security> fetchSecurities(AgentConnection& agent, const Progress& progress = {},
                                      DWORD timeoutMs = ListTransfer::kDefaultTimeoutMs);
std::vector<Account> fetchAccounts(AgentConnection& agent, const Progress& progress = {},
                                   DWORD timeoutMs = ListTransfer::kDefaultTimeoutMs);
std::vector<AllTrade> fetchHistory(AgentConnection& agent, const Progress& progress = {},
                                   DWORD timeoutMs = ListTransfer::kDefaultTimeoutMs);

}  // namespace tovask::client
