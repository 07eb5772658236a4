#include "ipc/linked_list.h"

#include "report/agent_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovask::ipc {
namespace {

std::vector<std::string> journal;  // what the items did, in order

struct TestItem : LinkedList::Item {
  TestItem(std::string n, bool a = true) : name(std::move(n)), alive(a) {}
  ~TestItem() override {
    journal.push_back("deleted " + name);
    for (TestItem* item : retireOnDelete) RetiredItems::retire(item);
  }
  bool isAlive() override {
    journal.push_back("asked " + name);
    return alive;
  }
  std::string name;
  bool alive;
  std::vector<TestItem*> retireOnDelete;
};

std::vector<std::string> names(const LinkedList& list) {
  std::vector<std::string> out;
  for (LinkedList::Item* item = list.head(); item; item = item->next())
    out.push_back(static_cast<TestItem*>(item)->name);
  return out;
}

class LinkedListTest : public ::testing::Test {
 protected:
  void SetUp() override { journal.clear(); }
  void TearDown() override { RetiredItems::purge(); }
  LinkedList list;
};

TEST_F(LinkedListTest, CollectAsksEachItemOnceInOrderAndRetiresTheDead) {
  struct Case {
    std::vector<bool> alive;
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {{false, false, false}, {}},
      {{true, true, false}, {"0", "1"}},
      {{false, true, false, true}, {"1", "3"}},
      {{true, false, false, true}, {"0", "3"}},
  };
  for (const Case& c : cases) {
    journal.clear();
    LinkedList l;
    std::vector<std::string> asked, deleted;
    for (size_t i = 0; i < c.alive.size(); ++i) {
      l.add(new TestItem(std::to_string(i), c.alive[i]));
      asked.push_back("asked " + std::to_string(i));
      if (!c.alive[i]) deleted.push_back("deleted " + std::to_string(i));
    }
    l.collect();
    EXPECT_EQ(journal, asked);
    EXPECT_EQ(names(l), c.left);
    EXPECT_EQ(l.count(), int32_t(c.left.size()));
    journal.clear();
    RetiredItems::purge();  // the dead are deleted in the order they were retired
    EXPECT_EQ(journal, deleted);
    l.retireAll();
    RetiredItems::purge();
  }
}

TEST_F(LinkedListTest, AddRefusesAnItemThatIsLinked) {
  auto* a = new TestItem("a");
  auto* b = new TestItem("b");
  list.add(a);
  list.add(b);
  LinkedList other;
  try {
    other.add(a);  // a's next link points at b
    FAIL() << "no failure";
  } catch (const AgentError& e) {
    EXPECT_STREQ(e.text, "Can't add used item to LinkedList");
  }
  EXPECT_EQ(other.count(), 0);
  EXPECT_EQ(other.head(), nullptr);
  list.retireAll();
}

TEST_F(LinkedListTest, RetiredItemKeepsItsLinkUntilPurged) {
  auto* a = new TestItem("a", false);
  auto* b = new TestItem("b");
  list.add(a);
  list.add(b);
  list.collect();
  EXPECT_EQ(names(list), std::vector<std::string>{"b"});
  EXPECT_EQ(a->next(), b);  // a walker standing on a still reaches b
  list.retireAll();
  EXPECT_EQ(list.count(), 0);
  EXPECT_EQ(list.head(), nullptr);
}

TEST_F(LinkedListTest, PurgeDeletesWhatDestructorsRetire) {
  auto* parent = new TestItem("parent");
  parent->retireOnDelete = {new TestItem("child1"), new TestItem("child2")};
  RetiredItems::retire(parent);
  RetiredItems::purge();
  EXPECT_EQ(journal, (std::vector<std::string>{"deleted parent", "deleted child1", "deleted child2"}));
  EXPECT_EQ(RetiredItems::size(), 0u);
  RetiredItems::purge();  // empty: nothing happens
  EXPECT_EQ(journal.size(), 3u);
}

}  // namespace
}  // namespace tovask::ipc
