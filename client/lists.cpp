// The front-end's side of the list transfers. Every value of the transfer's block is
// read through Reader, bounded by the mapped view.
#include "client/lists.h"

#include <cstdio>
#include <stdexcept>

namespace tovask::client {
namespace {

constexpr uint32_t kHeaderSize = 4;
constexpr uint32_t kAllTradeSize = protocol::all_trade::kSize;

ClientError badCount(int32_t count) {
  return ClientError(ClientError::Kind::BadReply, "batch count " + std::to_string(count) + " is negative");
}

template <class Record, class Decode>
std::vector<Record> decode(const uint8_t* data, uint32_t size, int32_t count, Decode one) {
  if (count < 0) throw badCount(count);
  Reader reader(data, size);
  std::vector<Record> records;
  records.reserve(static_cast<size_t>(count) < size ? static_cast<size_t>(count) : size);
  for (int32_t i = 0; i < count; ++i) records.push_back(one(reader));
  return records;
}

const char* listName(Request list) {
  switch (list) {
    case Request::Accounts: return "Accounts";
    case Request::Securities: return "Securities";
    case Request::History: return "History";
    default: return nullptr;
  }
}

TransferNames requestList(AgentConnection& agent, Request list, DWORD timeoutMs) {
  if (!listName(list))
    throw std::invalid_argument("not a list request: " + std::to_string(int32_t(list)));
  const Reply reply = agent.request(list, {}, timeoutMs);
  if (!reply.ok())
    throw ClientError(ClientError::Kind::BadReply,
                      std::string(listName(list)) + " reply with status " + std::to_string(reply.status));
  Reader fields = reply.fields();
  TransferNames names;
  names.block = fields.string();
  names.requestEvent = fields.string();
  names.replyEvent = fields.string();
  return names;
}

template <class Record, class Decode>
std::vector<Record> fetch(AgentConnection& agent, Request list, const Progress& progress, DWORD timeoutMs,
                          Decode decodeBatch) {
  ListTransfer transfer(agent, list, timeoutMs);
  std::vector<Record> records;
  ListTransfer::Batch batch;
  while (transfer.next(batch)) {
    std::vector<Record> some = decodeBatch(batch.data, batch.size, batch.count);
    records.insert(records.end(), std::make_move_iterator(some.begin()), std::make_move_iterator(some.end()));
    if (progress) progress(records.size(), transfer.rows());
  }
  return records;
}

}  // namespace

std::vector<Security> decodeSecurities(const uint8_t* data, uint32_t size, int32_t count) {
  return decode<Security>(data, size, count, [](Reader& r) {
    Security s;
    s.code = r.string();
    s.name = r.string();
    s.classCode = r.string();
    s.className = r.string();
    s.priceStep = r.float64();
    return s;
  });
}

std::vector<Account> decodeAccounts(const uint8_t* data, uint32_t size, int32_t count) {
  return decode<Account>(data, size, count, [](Reader& r) {
    Account a;
    a.clientCode = r.string();
    a.tradingAccount = r.string();
    a.classCodes = r.string();
    return a;
  });
}

std::vector<AllTrade> decodeHistory(const uint8_t* data, uint32_t size, int32_t count) {
  if (count < 0) throw badCount(count);
  if (static_cast<uint64_t>(count) * kAllTradeSize > size)
    throw ClientError(ClientError::Kind::BadReply, std::to_string(count) + " history records of 120 bytes run past " +
                                                       std::to_string(size) + " bytes");
  std::vector<AllTrade> trades;
  trades.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) trades.push_back(parseAllTrade(data + static_cast<size_t>(i) * kAllTradeSize));
  return trades;
}

ListTransfer::ListTransfer(AgentConnection& agent, Request list, DWORD timeoutMs)
    : names_(requestList(agent, list, timeoutMs)), timeoutMs_(timeoutMs) {
  open(timeoutMs);
}

ListTransfer::ListTransfer(const TransferNames& names, DWORD timeoutMs) : names_(names), timeoutMs_(timeoutMs) {
  open(timeoutMs);
}

void ListTransfer::open(DWORD timeoutMs) {
  block_ = MappedBlock(names_.block);
  if (block_.size() < kHeaderSize)
    throw ClientError(ClientError::Kind::BadReply, "transfer block " + names_.block + " maps fewer than 4 bytes");
  requestEvent_ = openEvent(names_.requestEvent);
  replyEvent_ = openEvent(names_.replyEvent);
  timeoutMs_ = timeoutMs;
  waitReply("first message");
  rows_ = Reader(block_.data(), block_.size()).int32();
}

void ListTransfer::waitReply(const char* what) {
  switch (WaitForSingleObject(replyEvent_.get(), timeoutMs_)) {
    case WAIT_OBJECT_0:
      return;
    case WAIT_TIMEOUT:
      throw ClientError(ClientError::Kind::NoReply, std::string("no ") + what + " of the transfer within " +
                                                        std::to_string(timeoutMs_) + " ms");
    case WAIT_FAILED:
    default:
      throw ClientError(ClientError::Kind::System,
                        "WaitForSingleObject on the reply event failed: error " + std::to_string(GetLastError()));
  }
}

void ListTransfer::ask() {
  if (!SetEvent(requestEvent_.get()))
    throw ClientError(ClientError::Kind::System, "SetEvent " + names_.requestEvent + ": error " +
                                                     std::to_string(GetLastError()));
  asked_ = true;
}

bool ListTransfer::next(Batch& batch) {
  batch = Batch{};
  if (finished_) return false;
  if (!asked_) ask();
  waitReply("batch");
  asked_ = false;
  const int32_t count = Reader(block_.data(), block_.size()).int32();
  if (count < 0) throw badCount(count);
  if (count == 0) {
    finished_ = true;
    return false;
  }
  // The block is the front-end's until it asks again: copy, then ask for the next.
  copy_.assign(block_.data() + kHeaderSize, block_.data() + block_.size());
  ask();
  ++batches_;
  batch.count = count;
  batch.data = copy_.data();
  batch.size = static_cast<uint32_t>(copy_.size());
  return true;
}

std::vector<Security> fetchSecurities(AgentConnection& agent, const Progress& progress, DWORD timeoutMs) {
  return fetch<Security>(agent, Request::Securities, progress, timeoutMs, decodeSecurities);
}

std::vector<Account> fetchAccounts(AgentConnection& agent, const Progress& progress, DWORD timeoutMs) {
  return fetch<Account>(agent, Request::Accounts, progress, timeoutMs, decodeAccounts);
}

std::vector<AllTrade> fetchHistory(AgentConnection& agent, const Progress& progress, DWORD timeoutMs) {
  return fetch<AllTrade>(agent, Request::History, progress, timeoutMs, decodeHistory);
}

}  // namespace tovask::client
