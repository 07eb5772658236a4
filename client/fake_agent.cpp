#include "client/fake_agent.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tovask::client::testing {

OwnBlock::OwnBlock(const std::string& name, uint32_t size) : size_(size) {
  mapping_ = Handle(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, name.c_str()));
  if (!mapping_) throw std::runtime_error("CreateFileMappingA " + name);
  data_ = static_cast<uint8_t*>(MapViewOfFile(mapping_.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
  if (!data_) throw std::runtime_error("MapViewOfFile " + name);
}

OwnBlock::~OwnBlock() {
  if (data_) UnmapViewOfFile(data_);
}

BlockWriter& BlockWriter::put(const void* p, uint32_t n) {
  if (pos_ > size_ || n > size_ - pos_) {
    ADD_FAILURE() << "fake agent writes " << n << " bytes at " << pos_ << " of a " << size_ << "-byte block";
    return *this;
  }
  std::memcpy(data_ + pos_, p, n);
  pos_ += n;
  return *this;
}

std::vector<uint8_t> encoded(int32_t code, const std::vector<std::string>& params) {
  std::vector<uint8_t> bytes(4096);
  BlockWriter w(bytes.data(), static_cast<uint32_t>(bytes.size()));
  w.int32(code);
  for (const auto& p : params) w.string(p);
  bytes.resize(w.position());
  return bytes;
}

// ---- FakeAgent ----

FakeAgent::FakeAgent(const std::string& rendezvousMapping, Handler handler, int32_t commandSize,
                     uint32_t version)
    : commandSize_(commandSize),
      command_(mappingName_, static_cast<uint32_t>(commandSize)),
      mutex_(CreateMutexA(nullptr, FALSE, mutexName_.c_str())),
      requestEvent_(CreateEventA(nullptr, FALSE, FALSE, requestEventName_.c_str())),
      replyEvent_(CreateEventA(nullptr, FALSE, FALSE, replyEventName_.c_str())),
      rendezvous_(rendezvousMapping, 172),
      stop_(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
      handler_(std::move(handler)) {
  if (!mutex_ || !requestEvent_ || !replyEvent_ || !stop_) throw std::runtime_error("fake agent objects");
  BlockWriter(rendezvous_.data(), rendezvous_.size())
      .int32(7)
      .string(mutexName_)
      .string(mappingName_)
      .int32(commandSize)
      .string(requestEventName_)
      .string(replyEventName_)
      .uint32(version);
  thread_ = std::thread([this] { serve(); });
}

FakeAgent::~FakeAgent() {
  SetEvent(stop_.get());
  thread_.join();
}

void FakeAgent::serve() {
  const HANDLE waits[] = {stop_.get(), requestEvent_.get()};
  for (;;) {
    const DWORD result = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (result != WAIT_OBJECT_0 + 1) return;  // stopped, or the wait failed
    {
      std::lock_guard<std::mutex> g(lock_);
      requests_.emplace_back(command_.data(), command_.data() + commandSize_);
    }
    if (handler_(command_.data(), static_cast<uint32_t>(commandSize_))) SetEvent(replyEvent_.get());
    {
      std::lock_guard<std::mutex> g(lock_);
      ++servedCount_;
    }
    served_.notify_all();
  }
}

std::vector<std::vector<uint8_t>> FakeAgent::requests() const {
  std::lock_guard<std::mutex> g(lock_);
  return requests_;
}

bool FakeAgent::waitServed(size_t count, DWORD timeoutMs) const {
  std::unique_lock<std::mutex> g(lock_);
  return served_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return servedCount_ >= count; });
}

// ---- FakeRing ----

FakeRing::FakeRing(int32_t depth, uint32_t recordSize, uint32_t firstWritten)
    : depth_(depth),
      recordSize_(recordSize),
      block_(blockName_, 8 + static_cast<uint32_t>(depth) * recordSize),
      mutex_(CreateMutexA(nullptr, FALSE, mutexName_.c_str())) {
  if (!mutex_) throw std::runtime_error("fake ring mutex");
  BlockWriter(block_.data(), block_.size()).uint32(firstWritten).int32(0);
}

void FakeRing::write(const std::vector<uint8_t>& record) {
  ASSERT_EQ(record.size(), recordSize_);
  ASSERT_EQ(WaitForSingleObject(mutex_.get(), 5000), WAIT_OBJECT_0);
  uint32_t written;
  int32_t next;
  std::memcpy(&written, block_.data(), 4);
  std::memcpy(&next, block_.data() + 4, 4);
  BlockWriter(block_.data(), block_.size(), 8 + static_cast<uint32_t>(next) * recordSize_)
      .bytes(std::string(record.begin(), record.end()));
  ++written;
  next = next >= depth_ - 1 ? 0 : next + 1;
  BlockWriter(block_.data(), block_.size()).uint32(written).int32(next);
  ReleaseMutex(mutex_.get());
}

void FakeRing::setNext(int32_t next) {
  ASSERT_EQ(WaitForSingleObject(mutex_.get(), 5000), WAIT_OBJECT_0);
  BlockWriter(block_.data(), block_.size(), 4).int32(next);
  ReleaseMutex(mutex_.get());
}

// ---- threads ----

void onOtherThread(const std::function<void()>& fn) { std::thread(fn).join(); }

DWORD probeMutex(const std::string& name) {
  DWORD result = WAIT_FAILED;
  onOtherThread([&] {
    Handle mutex(OpenMutexA(MUTEX_ALL_ACCESS, FALSE, name.c_str()));
    if (!mutex) return;
    result = WaitForSingleObject(mutex.get(), 0);
    if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) ReleaseMutex(mutex.get());
  });
  return result;
}

MutexHolder::MutexHolder(const std::string& name)
    : taken_(CreateEventA(nullptr, TRUE, FALSE, nullptr)), done_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {
  thread_ = std::thread([this, name] {
    Handle mutex(OpenMutexA(MUTEX_ALL_ACCESS, FALSE, name.c_str()));
    const bool got = mutex && WaitForSingleObject(mutex.get(), 5000) == WAIT_OBJECT_0;
    SetEvent(taken_.get());
    if (!got) return;
    WaitForSingleObject(done_.get(), INFINITE);
    ReleaseMutex(mutex.get());
  });
  WaitForSingleObject(taken_.get(), INFINITE);
}

void MutexHolder::release() {
  if (!thread_.joinable()) return;
  SetEvent(done_.get());
  thread_.join();
}

}  // namespace tovask::client::testing
