// The agent's end of one front-end reader of a stream. The front-end creates a named
// event and a named mutex, holds the mutex for as long as it listens, and sends both
// names; the agent opens them, sets the event after each new record, and takes the
// front-end's holding of the mutex as the sign that the reader is still there.
//
// Made, asked and deleted on the script thread; its event is set by the stream writers
// on the terminal thread. The handles do not change between construction and deletion.
#pragma once

#include <string>

#include "ipc/handles.h"
#include "ipc/linked_list.h"

namespace tovask::ipc {

class Listener : public LinkedList::Item {
 public:
  // Never fails: objects that cannot be opened leave their handles null, and such a
  // listener is swept at the next housekeeping tick.
  Listener(const char* mutexName, const char* eventName);
  ~Listener() override;

  // True while another owner holds the front-end's mutex. A mutex that could be
  // taken (released, or abandoned by a front-end that died) means the reader is gone;
  // the script thread then owns it and only closes its handle at deletion.
  bool isAlive() override;

  // Wakes the reader (terminal thread, under the stream's mutex).
  void notify() const {
    if (event_) event_.set();
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;  // the front-end's mutex name: the listener's identity
  Mutex mutex_;
  Event event_;
};

}  // namespace tovask::ipc
