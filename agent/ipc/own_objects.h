// The named kernel objects that this agent made (blocks, mutexes, events), known by the
// kernel's full name of each, so that a front-end cannot pass one of them off as its own
// listener object. The text of a name does not identify an object: "x", "Local\x" and
// "Session\1\x" all open the one object \Sessions\1\BaseNamedObjects\x. Its full name,
// read back from the kernel through the handle, does.
//
// One registry per process. Every thread that makes or destroys such an object changes
// it (loading on the terminal thread, the script thread, transfer workers as their
// channels end); a join on the script thread reads it. A slim reader/writer lock guards
// it; no kernel call is made while it is held.
#pragma once

#include <windows.h>

#include <string>

namespace tovask::ipc {

// The kernel's full name of the object of `handle`, e.g. \Sessions\1\BaseNamedObjects\x.
// Returns 0, or the NTSTATUS of the failure; an object without a name fails with
// STATUS_OBJECT_NAME_NOT_FOUND.
LONG kernelName(HANDLE handle, std::wstring& name);

// One object of the agent in the registry, from adopt() until its own destruction.
// Declare it before the owner of the handle, so that the name leaves the registry only
// once the handle is closed.
class OwnObject {
 public:
  OwnObject() = default;
  ~OwnObject();
  OwnObject(const OwnObject&) = delete;
  OwnObject& operator=(const OwnObject&) = delete;

  // Enters the object of `handle`, which was made under `name`. An object whose full
  // name cannot be read could not be told from a front-end's: it fails with `text`
  // (call NtQueryObject), and nothing is entered.
  void adopt(HANDLE handle, const char* text, const char* name);

 private:
  std::wstring kernelName_;  // empty: nothing entered
};

enum class Ownership { Foreign, Agent, Unknown };

// Whether the object of `handle` is one that this agent made. Unknown, with the
// NTSTATUS in `status`, when its full name cannot be read.
Ownership ownershipOf(HANDLE handle, LONG& status);

// How many objects are entered (for tests).
size_t ownObjectCount();

}  // namespace tovask::ipc
