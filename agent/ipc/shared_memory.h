// The building blocks of every channel: UUID names, named shared blocks without and
// with a guarding mutex, and named request/reply event pairs. Each acquires its kernel
// objects in its constructor and releases them in its destructor; a constructor that
// fails releases what it had already acquired. Every named object they make is entered
// among the agent's own objects (see OwnObject) for as long as its handle is open; one
// whose kernel name cannot be read fails as its creation would.
#pragma once

#include <cstdint>

#include "ipc/block_cursor.h"
#include "ipc/handles.h"
#include "ipc/own_objects.h"

namespace tovask::ipc {

// The 36-character lower-case text of a fresh UUID, used as a kernel object's name.
struct UuidName {
  char text[37] = {};
  const char* c_str() const { return text; }
};

// Fails with "UUID generate error".
UuidName makeUuidName();

// A named file-mapping block backed by the paging file, mapped whole. A mapping of the
// same name that exists already is opened and used as it is. The cursor belongs to the
// agent's object: one thread at a time uses it, as the owning channel arranges.
class ShMemory {
 public:
  // Fails with "CreateFileMapping error" or "MapViewOfFile error".
  ShMemory(const char* name, int32_t size);
  virtual ~ShMemory() = default;
  ShMemory(const ShMemory&) = delete;
  ShMemory& operator=(const ShMemory&) = delete;

  int32_t size() const { return size_; }
  ByteSpan bytes() const { return {static_cast<uint8_t*>(view_.get()), static_cast<uint32_t>(size_)}; }

  BlockCursor cursor;

 private:
  int32_t size_;
  OwnObject ownMapping_;
  KernelHandle mapping_;
  MappedView view_;
};

// A ShMemory guarded by a named mutex that this constructor creates; the calling
// thread owns the mutex on return. A mutex of that name that exists already is refused.
class LckMemory : public ShMemory {
 public:
  // Fails as ShMemory, or with "CreateMutex error" or "Mutex already exist".
  LckMemory(const char* mappingName, const char* mutexName, int32_t size);

  const Mutex& mutex() const { return mutex_; }

 private:
  OwnObject ownMutex_;
  Mutex mutex_;
};

// Two named auto-reset events with UUID names: the front-end sets the request event,
// the agent the reply event.
class EventPair {
 public:
  // Fails with "UUID generate error", "CreateEvent (request) error" or
  // "CreateEvent (reply) error".
  EventPair();

  const UuidName& requestName() const { return requestName_; }
  const UuidName& replyName() const { return replyName_; }
  const Event& request() const { return request_; }
  const Event& reply() const { return reply_; }

 private:
  UuidName requestName_;
  UuidName replyName_;
  OwnObject ownRequest_;
  OwnObject ownReply_;
  Event request_;
  Event reply_;
};

}  // namespace tovask::ipc
