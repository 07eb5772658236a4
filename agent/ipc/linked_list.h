// Singly linked lists of the agent's dynamic objects (listeners, per-security channels)
// whose links live in the items.
//
// Only the script thread (the dispatcher and, at stop, main) changes a list: it adds,
// collects and retires. The terminal thread's callbacks walk lists at the same time
// without a list lock: the head and next links are written with release stores and read
// with acquire loads, an item is fully built before add publishes it, and an item that
// leaves a list is not deleted but retired, keeping its own next link so that a walker
// standing on it can still step on. Retired items are deleted by RetiredItems::purge
// (the dispatcher's next housekeeping tick, or the stop), which its caller runs only
// once no callback can still stand on them (after the lifecycle's synchronize, or with
// its gate closed); the late writer (ipc/late_writer.h), which walks listeners outside
// that gate, is waited for by purge itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

namespace tovask::ipc {

class LinkedList {
 public:
  class Item {
   public:
    Item() = default;
    Item(const Item&) = delete;
    Item& operator=(const Item&) = delete;
    // Whether the item should stay in its list; asked once per collect.
    virtual bool isAlive() = 0;
    virtual ~Item() = default;

    Item* next() const { return next_.load(std::memory_order_acquire); }

   private:
    friend class LinkedList;
    std::atomic<Item*> next_{nullptr};
  };

  LinkedList() = default;
  LinkedList(const LinkedList&) = delete;
  LinkedList& operator=(const LinkedList&) = delete;

  // Appends at the tail. Fails with "Can't add used item to LinkedList" when the
  // item's next link is set; the list is then unchanged.
  void add(Item* item);
  // Retires, in list order, every item whose isAlive() answers false.
  void collect();
  // Retires every item; the list is then empty.
  void retireAll();

  int32_t count() const { return count_; }  // script thread
  Item* head() const { return head_.load(std::memory_order_acquire); }  // any thread

 private:
  int32_t count_ = 0;
  std::atomic<Item*> head_{nullptr};
};

// The process-wide items waiting for deletion. Script thread only.
class RetiredItems {
 public:
  static void retire(LinkedList::Item* item);
  // Deletes every retired item, also those that the destructors retire meanwhile.
  static void purge();
  static size_t size();
};

}  // namespace tovask::ipc
