#include "ipc/listener.h"

#include "config/agent_log.h"

namespace tovask::ipc {

Listener::Listener(const char* mutexName, const char* eventName) : name_(mutexName) {
  event_ = Event(kernel().openEvent(EVENT_MODIFY_STATE, FALSE, eventName));
  if (!event_) {
    writeLog("Ошибка открытия event слушателя: %x, %s", int(GetLastError()), eventName);
    return;
  }
  mutex_ = Mutex(kernel().openMutex(MUTEX_ALL_ACCESS, FALSE, mutexName));
  if (!mutex_) {
    writeLog("Ошибка открытия mutex слушателя: %x, %s", int(GetLastError()), mutexName);
    return;
  }
  writeLog("Listener created: %s / %s", mutexName, eventName);
}

Listener::~Listener() {
  mutex_ = Mutex();
  event_ = Event();
  writeLog("Listener deleted: %s", name_.c_str());
}

bool Listener::isAlive() { return mutex_ && mutex_.wait(0) == WaitResult::Timeout; }

}  // namespace tovask::ipc
