#include "gateway/client_queue.h"

#include <algorithm>
#include <vector>

namespace tovask::gateway {
namespace {
constexpr const char* kQueueFull = "queue";  // this client's queue was full
constexpr const char* kAgent = "agent";      // the gateway fell behind the agent's ring
}  // namespace

bool ClientQueue::pushControl(Text message) {
  if (control_.size() >= kMaxControl) return false;
  control_.push_back(std::move(message));
  return true;
}

void ClientQueue::addGap(StreamKind kind, uint64_t from, uint64_t to, const char* reason) {
  auto it = pendingGaps_.find(kind);
  if (it == pendingGaps_.end()) {
    pendingGaps_[kind] = {from, to, reason};
    return;
  }
  // Gaps of a stream come in order: this one follows the one that waits.
  it->second.to = std::max(it->second.to, to);
  if (reason == kQueueFull) it->second.reason = kQueueFull;
}

void ClientQueue::pushRecord(StreamKind kind, uint64_t seq, Text record) {
  if (queuedRecords_ >= limits_.records) {
    ++dropped_;
    addGap(kind, seq, seq, kQueueFull);
    return;
  }
  if (auto it = pendingGaps_.find(kind); it != pendingGaps_.end()) {
    records_.push_back({kind, it->second.from, it->second.to, nullptr, it->second.reason});
    pendingGaps_.erase(it);
  }
  records_.push_back({kind, seq, seq, std::move(record), nullptr});
  ++queuedRecords_;
}

void ClientQueue::pushGap(StreamKind kind, uint64_t from, uint64_t to) {
  if (from > to) return;
  if (queuedRecords_ >= limits_.records || pendingGaps_.count(kind)) {
    addGap(kind, from, to, kAgent);
    return;
  }
  records_.push_back({kind, from, to, nullptr, kAgent});
}

void ClientQueue::pushLatest(const StreamKey& key, Text message) {
  auto [it, fresh] = latest_.try_emplace(key, message);
  if (fresh) latestOrder_.push_back(key);
  else it->second = std::move(message);
}

void ClientQueue::forget(const StreamKey& key) {
  if (key.perSecurity()) {
    if (latest_.erase(key)) latestOrder_.erase(std::find(latestOrder_.begin(), latestOrder_.end(), key));
    return;
  }
  pendingGaps_.erase(key.kind);
  const auto removed = std::remove_if(records_.begin(), records_.end(), [&](const Entry& e) {
    if (e.kind != key.kind) return false;
    if (e.record) --queuedRecords_;
    return true;
  });
  records_.erase(removed, records_.end());
}

Text ClientQueue::takeRecords() {
  const Entry first = records_.front();
  if (!first.record) {
    records_.pop_front();
    return std::make_shared<const std::string>(gapMessage(first.kind, first.seq, first.to, first.reason));
  }
  std::vector<const std::string*> batch;
  size_t taken = 0;
  uint64_t expected = first.seq;
  for (const Entry& e : records_) {
    if (!e.record || e.kind != first.kind || e.seq != expected || taken >= limits_.batchRecords) break;
    batch.push_back(e.record.get());
    ++taken;
    ++expected;
  }
  auto message = std::make_shared<const std::string>(recordsMessage(first.kind, first.seq, batch));
  records_.erase(records_.begin(), records_.begin() + static_cast<std::ptrdiff_t>(taken));
  queuedRecords_ -= taken;
  return message;
}

Text ClientQueue::nextControl() {
  if (control_.empty()) return nullptr;
  Text m = std::move(control_.front());
  control_.pop_front();
  return m;
}

Text ClientQueue::next() {
  if (!control_.empty()) {
    Text m = std::move(control_.front());
    control_.pop_front();
    return m;
  }
  if (!latestOrder_.empty()) {
    const StreamKey key = latestOrder_.front();
    latestOrder_.pop_front();
    auto it = latest_.find(key);
    Text m = std::move(it->second);
    latest_.erase(it);
    return m;
  }
  if (!records_.empty()) return takeRecords();
  if (!pendingGaps_.empty()) {
    // Drained: the records dropped last are told now, not at the stream's next record.
    const auto it = pendingGaps_.begin();
    Text m = std::make_shared<const std::string>(gapMessage(it->first, it->second.from, it->second.to, it->second.reason));
    pendingGaps_.erase(it);
    return m;
  }
  return nullptr;
}

bool ClientQueue::empty() const {
  return control_.empty() && latestOrder_.empty() && records_.empty() && pendingGaps_.empty();
}

}  // namespace tovask::gateway
