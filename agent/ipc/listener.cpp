#include "ipc/listener.h"

#include "report/agent_error.h"
#include "report/agent_log.h"
#include "report/texts.h"
#include "ipc/own_objects.h"

namespace tovask::ipc {
namespace {

// A join refused: the reply names the front-end's object; the log line of the catcher
// also has the call and its error.
[[noreturn]] void refuse(const char* text, const char* call, uint32_t code, const char* name) {
  AgentError error(text, call, code);
  error.object = name;
  error.reply = std::string(text) + ": " + name;
  throw error;
}

// Refuses an object that this agent made, whatever alias the front-end named it by.
void requireForeign(HANDLE handle, const char* name) {
  LONG status = 0;
  switch (ownershipOf(handle, status)) {
    case Ownership::Foreign:
      return;
    case Ownership::Agent:
      writeLog("Listener refused: %s is an object of the agent", name);
      refuse(texts::kListenerOwnObject, nullptr, 0, name);
    case Ownership::Unknown:
      // An object opened by its name has a name that the kernel can tell. When it does
      // not, the object could still be one of the agent's under an alias that cannot be
      // told from the front-end's: refused, since a wrong refusal costs the front-end a
      // join, while a wrong acceptance lets it make the agent hold or signal its own
      // objects.
      writeLog("Listener refused: the kernel name of %s is unknown: %x", name, int(status));
      refuse(texts::kListenerUncheckable, "NtQueryObject", uint32_t(status), name);
  }
}

// The front-end holds its listener mutex for as long as it listens: a join whose mutex
// nobody holds would be swept at the next tick after its reply said StatusOk. Asked
// after requireForeign, so that no wait ever takes one of the agent's own mutexes.
void requireHeld(const Mutex& mutex, const char* name) {
  const char* how = nullptr;
  switch (mutex.wait(0)) {
    case WaitResult::Timeout:
      return;  // another owner holds it
    case WaitResult::Signalled:
      how = "released";
      break;
    case WaitResult::Abandoned:
      how = "abandoned";  // its owner ended without releasing it
      break;
    case WaitResult::Failed: {
      const DWORD error = GetLastError();
      writeLog("Listener refused: wait on %s failed: %x", name, int(error));
      refuse(texts::kListenerUncheckable, "WaitForSingleObject", error, name);
    }
  }
  // The wait took it: given back at once, so that the front-end can still take it.
  if (!mutex.release()) writeLog("Listener refused: ReleaseMutex of %s failed: %x", name, int(GetLastError()));
  writeLog("Listener refused: %s is not held (%s)", name, how);
  refuse(texts::kListenerMutexNotHeld, nullptr, 0, name);
}

}  // namespace

Listener::Listener(const char* mutexName, const char* eventName) : name_(mutexName) {
  // Anything opened here is closed by its member's destructor when a later step fails.
  event_ = Event(kernel().openEvent(EVENT_MODIFY_STATE, FALSE, eventName));
  if (!event_) {
    DWORD error = GetLastError();
    writeLog(texts::kListenerEventLog, int(error), eventName);
    refuse(texts::kListenerEventError, "OpenEventA", error, eventName);
  }
  mutex_ = Mutex(kernel().openMutex(MUTEX_ALL_ACCESS, FALSE, mutexName));
  if (!mutex_) {
    DWORD error = GetLastError();
    writeLog(texts::kListenerMutexLog, int(error), mutexName);
    refuse(texts::kListenerMutexError, "OpenMutexA", error, mutexName);
  }
  requireForeign(event_.get(), eventName);
  requireForeign(mutex_.get(), mutexName);
  requireHeld(mutex_, mutexName);
  writeLog("Listener created: %s / %s", mutexName, eventName);
}

Listener::~Listener() {
  mutex_ = Mutex();
  event_ = Event();
  writeLog("Listener deleted: %s", name_.c_str());
}

// The liveness wait took the mutex: it goes back at once, so that whoever takes it next
// finds it free.
void Listener::giveBack(const char* how) {
  if (mutex_.release())
    writeLog("Listener gone: %s, %s", name_.c_str(), how);
  else
    writeLog("Listener gone: %s, %s; ReleaseMutex failed: %x", name_.c_str(), how, int(GetLastError()));
}

bool Listener::isAlive() {
  switch (mutex_.wait(0)) {
    case WaitResult::Timeout:
      return true;  // another owner, the front-end, holds it
    case WaitResult::Signalled:
      giveBack("released");
      return false;
    case WaitResult::Abandoned:
      giveBack("abandoned");  // its owner ended without releasing it
      return false;
    case WaitResult::Failed:
      writeLog("Listener gone: %s, wait failed: %x", name_.c_str(), int(GetLastError()));
      return false;
  }
  return false;
}

}  // namespace tovask::ipc
