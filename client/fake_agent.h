// The agent's side of the command channel and of a ring stream, made in the test's own
// process, in the agent's layouts, so the client can be tested without the agent.
//
// Named objects behave the same within one process as across two; only mutex ownership
// needs care, as it belongs to a thread: onOtherThread() runs a probe or a holder there.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/tovask_client.h"

namespace tovask::client::testing {

// A block created the way the agent creates its blocks: a named mapping, mapped whole.
class OwnBlock {
 public:
  OwnBlock(const std::string& name, uint32_t size);
  OwnBlock(const OwnBlock&) = delete;
  OwnBlock& operator=(const OwnBlock&) = delete;
  ~OwnBlock();
  uint8_t* data() const { return data_; }
  uint32_t size() const { return size_; }  // as asked for; the view holds whole pages

 private:
  Handle mapping_;
  uint8_t* data_ = nullptr;
  uint32_t size_ = 0;
};

// Writes values as the agent writes them: little-endian, unaligned. A write past the
// end fails the test that made it and writes nothing.
class BlockWriter {
 public:
  BlockWriter(uint8_t* data, uint32_t size, uint32_t offset = 0) : data_(data), size_(size), pos_(offset) {}
  BlockWriter& at(uint32_t offset) {
    pos_ = offset;
    return *this;
  }
  BlockWriter& int32(int32_t v) { return put(&v, 4); }
  BlockWriter& uint32(uint32_t v) { return put(&v, 4); }
  BlockWriter& int64(int64_t v) { return put(&v, 8); }
  BlockWriter& float64(double v) { return put(&v, 8); }
  BlockWriter& bytes(const std::string& b) { return put(b.data(), static_cast<uint32_t>(b.size())); }
  BlockWriter& string(const std::string& text) { return int32(static_cast<int32_t>(text.size())).bytes(text); }
  uint32_t position() const { return pos_; }

 private:
  BlockWriter& put(const void* p, uint32_t n);
  uint8_t* data_;
  uint32_t size_;
  uint32_t pos_;
};

// The bytes of a request as the client should encode it.
std::vector<uint8_t> encoded(int32_t code, const std::vector<std::string>& params);

// The command channel of an agent: the rendezvous block (172 bytes, layout tag 7), the
// command block with its mutex, the request and reply events, and a thread that serves
// each request with `handler`. The handler reads the request from the block and writes
// its reply over it, as the agent does; it returns false to leave the reply event unset.
class FakeAgent {
 public:
  using Handler = std::function<bool(uint8_t* block, uint32_t size)>;

  FakeAgent(const std::string& rendezvousMapping, Handler handler, int32_t commandSize = 256,
            uint32_t version = 0x080B0042);
  ~FakeAgent();

  uint8_t* rendezvous() const { return rendezvous_.data(); }  // to corrupt it
  const std::string& mutexName() const { return mutexName_; }
  const std::string& mappingName() const { return mappingName_; }
  const std::string& requestEventName() const { return requestEventName_; }
  const std::string& replyEventName() const { return replyEventName_; }

  // Each request as the block held it when the request event came.
  std::vector<std::vector<uint8_t>> requests() const;
  // Waits until `count` requests have been served (the reply event set, if it is).
  bool waitServed(size_t count, DWORD timeoutMs = 60000) const;

 private:
  void serve();

  std::string mutexName_ = makeName();
  std::string mappingName_ = makeName();
  std::string requestEventName_ = makeName();
  std::string replyEventName_ = makeName();
  int32_t commandSize_;
  OwnBlock command_;
  Handle mutex_;
  Handle requestEvent_;
  Handle replyEvent_;
  OwnBlock rendezvous_;
  Handle stop_;
  Handler handler_;

  mutable std::mutex lock_;
  mutable std::condition_variable served_;
  std::vector<std::vector<uint8_t>> requests_;
  size_t servedCount_ = 0;
  std::thread thread_;
};

// A ring stream block with its mutex, as a stream channel of the agent keeps it.
class FakeRing {
 public:
  FakeRing(int32_t depth, uint32_t recordSize, uint32_t firstWritten = 0);
  // Appends one record as the agent's writer does, under the mutex.
  void write(const std::vector<uint8_t>& record);
  void setNext(int32_t next);

  const std::string& mutexName() const { return mutexName_; }
  const std::string& blockName() const { return blockName_; }
  int32_t depth() const { return depth_; }

 private:
  std::string mutexName_ = makeName();
  std::string blockName_ = makeName();
  int32_t depth_;
  uint32_t recordSize_;
  OwnBlock block_;
  Handle mutex_;
};

// Runs `fn` on a new thread and waits for it to end.
void onOtherThread(const std::function<void()>& fn);

// What the agent's liveness check sees of a front-end's mutex: a zero wait from another
// thread (WAIT_TIMEOUT while someone holds it). The probe gives it back if it got it.
DWORD probeMutex(const std::string& name);

// A thread that takes a named mutex and holds it until release() (or destruction).
class MutexHolder {
 public:
  explicit MutexHolder(const std::string& name);
  ~MutexHolder() { release(); }
  void release();

 private:
  Handle taken_;
  Handle done_;
  std::thread thread_;
};

}  // namespace tovask::client::testing
