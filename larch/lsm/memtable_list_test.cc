#include "lsm/memtable_list.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "lsm/memtable/memtable.h"

namespace larch {
namespace {

int Bytewise(const Slice& a, const Slice& b) { return a.compare(b); }

std::shared_ptr<Memtable> NewMemtable() {
  return std::make_shared<Memtable>(KeyVersionCompare(Bytewise), nullptr, [] { return 4096; });
}

std::vector<Memtable*> Raw(const MemtableList& list) {
  std::vector<Memtable*> out;
  for (const auto& m : list) out.push_back(m.get());
  return out;
}

TEST(MemtableListTest, EmptyListHasNoEntries) {
  const MemtableList empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_EQ(empty.begin(), empty.end());
  EXPECT_EQ(empty.rbegin(), empty.rend());
  EXPECT_TRUE(MemtableList(MemtableList::Vector{}).empty());
}

// A copy taken before a change (a snapshot's or a read view's) keeps the
// memtables it was taken with, in order, and keeps them alive.
TEST(MemtableListTest, ChangesLeaveEarlierCopiesAlone) {
  auto a = NewMemtable();
  auto b = NewMemtable();
  auto c = NewMemtable();
  MemtableList list({a, b});
  const MemtableList before = list;

  list.push_back(c);
  EXPECT_EQ(Raw(list), (std::vector<Memtable*>{a.get(), b.get(), c.get()}));
  EXPECT_EQ(Raw(before), (std::vector<Memtable*>{a.get(), b.get()}));

  const MemtableList pushed = list;
  list.eraseFront(2);
  EXPECT_EQ(Raw(list), (std::vector<Memtable*>{c.get()}));
  EXPECT_EQ(list[0].get(), c.get());
  EXPECT_EQ(pushed.size(), 3u);
  EXPECT_EQ(pushed.rbegin()->get(), c.get());

  std::weak_ptr<Memtable> held = a;
  a.reset();
  list.clear();
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(held.expired());
  EXPECT_EQ(before[0].get(), held.lock().get());
}

TEST(MemtableListTest, EraseFrontOfNoneOrAllMemtables) {
  auto a = NewMemtable();
  MemtableList list({a});
  list.eraseFront(0);
  EXPECT_EQ(Raw(list), (std::vector<Memtable*>{a.get()}));
  list.eraseFront(1);
  EXPECT_TRUE(list.empty());
}

}  // namespace
}  // namespace larch
