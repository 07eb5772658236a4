#include "ipc/linked_list.h"

#include "report/agent_error.h"
#include "ipc/late_writer.h"

namespace tovask::ipc {
namespace {

std::vector<LinkedList::Item*>& retired() {
  static std::vector<LinkedList::Item*> items;
  return items;
}

}  // namespace

void LinkedList::add(Item* item) {
  if (item->next_.load(std::memory_order_relaxed)) fail("Can't add used item to LinkedList");
  Item* tail = head_.load(std::memory_order_relaxed);
  if (!tail) {
    head_.store(item, std::memory_order_release);
  } else {
    while (Item* next = tail->next_.load(std::memory_order_relaxed)) tail = next;
    tail->next_.store(item, std::memory_order_release);
  }
  ++count_;
}

void LinkedList::collect() {
  Item* head = head_.load(std::memory_order_relaxed);
  while (head && !head->isAlive()) {
    Item* next = head->next_.load(std::memory_order_relaxed);
    head_.store(next, std::memory_order_release);
    RetiredItems::retire(head);
    --count_;
    head = next;
  }
  if (!head) return;
  Item* p = head;
  while (Item* n = p->next_.load(std::memory_order_relaxed)) {
    if (n->isAlive()) {
      p = n;
    } else {
      p->next_.store(n->next_.load(std::memory_order_relaxed), std::memory_order_release);
      RetiredItems::retire(n);
      --count_;
    }
  }
}

void LinkedList::retireAll() {
  Item* item = head_.load(std::memory_order_relaxed);
  head_.store(nullptr, std::memory_order_release);
  count_ = 0;
  while (item) {
    Item* next = item->next_.load(std::memory_order_relaxed);
    RetiredItems::retire(item);
    item = next;
  }
}

void RetiredItems::retire(LinkedList::Item* item) { retired().push_back(item); }

void RetiredItems::purge() {
  if (retired().empty()) return;
  // The callbacks are waited for by the caller; the late writer, which wakes listeners
  // outside their gate, here.
  synchronizeLateWrites();
  // A destructor may retire further items (a channel retires its listeners): they are
  // appended and deleted in this same pass.
  for (size_t i = 0; i < retired().size(); ++i) {
    LinkedList::Item* item = retired()[i];
    retired()[i] = nullptr;
    delete item;
  }
  retired().clear();
  retired().shrink_to_fit();
}

size_t RetiredItems::size() { return retired().size(); }

}  // namespace tovask::ipc
