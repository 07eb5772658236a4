// The agent's end of one front-end reader of a stream. The front-end creates a named
// event and a named mutex, holds the mutex for as long as it listens, and sends both
// names; the agent opens them, sets the event after each new record, and takes the
// front-end's holding of the mutex as the sign that the reader is still there.
//
// Every join of a stream builds its listener here, before it answers: a listener that
// exists has both objects open, and neither is one of the agent's own.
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
  // Opens the front-end's event, then its mutex. Fails, with an error reply that names
  // the object concerned and with nothing left open, when either cannot be opened
  // ("Ошибка открытия event/mutex слушателя: <name>"), when either is an object that
  // this agent made, under whatever alias ("Объект слушателя принадлежит агенту:
  // <name>"), when the kernel does not tell which object it is ("Ошибка проверки
  // объекта слушателя: <name>"), or when nobody holds the mutex, released or abandoned
  // ("Mutex слушателя не удерживается: <name>"; the liveness test of isAlive, made at
  // the join: the front-end holds it while it listens, and the mutex is given back).
  Listener(const char* mutexName, const char* eventName);
  ~Listener() override;

  // True while another owner holds the front-end's mutex. A mutex that could be taken
  // (released, or abandoned by a front-end that died) means the reader is gone: it is
  // released again at once, so that the agent never keeps what the front-end let go. A
  // failed wait means gone as well. A listener found gone logs "Listener gone: <name>,
  // <how>".
  bool isAlive() override;

  // Wakes the reader (terminal thread, under the stream's mutex).
  void notify() const { event_.set(); }
  const std::string& name() const { return name_; }

 private:
  void giveBack(const char* how);

  std::string name_;  // the front-end's mutex name: the listener's identity
  Mutex mutex_;
  Event event_;
};

}  // namespace tovask::ipc
