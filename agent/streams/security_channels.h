// Stream channels of one security each (the order book, the parameters): at most one
// channel per security code and class code, kept in a process-wide list of its kind,
// made by the front-end's first request for the security and dropped by the housekeeping
// tick once its last listener has gone.
//
// The script thread (the dispatcher) finds, adds, collects and retires; the terminal
// thread's callbacks find a channel and write to it under a pass of the lifecycle. The
// list's links are atomic and a channel that leaves the list is retired, not deleted,
// so a callback that found it can still write to it (see LinkedList); it is deleted
// once no callback can stand on it any more.
#pragma once

#include <string>

#include "ipc/linked_list.h"

namespace tovask::streams {

// The item part of a per-security channel: its codes, and its life in the list. The
// channel class derives from its stream base (which owns `listeners`) and from this.
class SecurityItem : public ipc::LinkedList::Item {
 public:
  SecurityItem(ipc::LinkedList& listeners, const char* secCode, const char* classCode)
      : listeners_(listeners), secCode_(secCode), classCode_(classCode) {}

  const std::string& secCode() const { return secCode_; }
  const std::string& classCode() const { return classCode_; }
  bool is(const char* secCode, const char* classCode) const {
    return secCode_ == secCode && classCode_ == classCode;  // byte for byte, case counts
  }

  // The housekeeping tick: sweeps the channel's own listeners first; the channel lives
  // while one is left.
  bool isAlive() override {
    listeners_.collect();
    return listeners_.count() > 0;
  }

 private:
  ipc::LinkedList& listeners_;
  std::string secCode_;
  std::string classCode_;
};

// The list of one kind of per-security channel.
template <class Channel>
class SecurityChannels {
 public:
  // The first channel for the security, or null. Any thread.
  Channel* find(const char* secCode, const char* classCode) const {
    for (ipc::LinkedList::Item* item = list_.head(); item; item = item->next()) {
      auto* channel = static_cast<Channel*>(static_cast<SecurityItem*>(item));
      if (channel->is(secCode, classCode)) return channel;
    }
    return nullptr;
  }
  // Script thread: appends a complete channel at the tail (the list owns it then).
  void add(Channel* channel) { list_.add(static_cast<SecurityItem*>(channel)); }
  // Script thread: the housekeeping tick; retires the channels without listeners.
  void collect() { list_.collect(); }
  // Script thread: main's stop; retires every channel.
  void retireAll() { list_.retireAll(); }
  int32_t count() const { return list_.count(); }

 private:
  ipc::LinkedList list_;
};

}  // namespace tovask::streams
