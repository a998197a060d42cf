#include "lsm/memtable/skiplist.h"

#include <new>
#include <utility>

#include "platform/precondition.h"
#include "util/random.h"

namespace larch {

SkipList::SkipList(Arena* arena, KeyVersionCompare comparator)
    : arena(arena), comparator(std::move(comparator)) {
  Node* h = new (headStorage) Node{nullptr};
  for (int i = 0; i < kMaxLevels; ++i) {
    new (&h->links()[i]) std::atomic<Node*>(nullptr);
    prev[i] = h;
    succ[i] = nullptr;
    tail[i] = h;
  }
}

int SkipList::randomHeight() const {
  const int top = topLevel.load(std::memory_order_relaxed);
  int h = 0;
  while (h < kMaxLevels - 1 && GetRandomDouble() < 0.25f) {
    if (h > top) break;
    h++;
  }
  return h;
}

SkipList::Node* SkipList::FindGreaterOrEqual(const Slice& key) const {
  Node* x = head();
  int level = topLevel.load(std::memory_order_acquire);
  // A node found not below the key on one level is often the next node on
  // the level below too: do not compare it again.
  const Node* notBelow = nullptr;
  while (true) {
    Node* next = x->Next(level);
    if (next != nullptr && next != notBelow) {
      // As in Insert: start the misses of both possible next steps.
      prefetchNode(next->Next(level));
      if (level > 0) prefetchNode(x->Next(level - 1));
    }
    if (next != nullptr && next != notBelow && compare(next, key) < 0) {
      x = next;
    } else if (level == 0) {
      return next;
    } else {
      notBelow = next;
      level--;
    }
  }
}

char* SkipList::AllocateRecord(uint64_t n) {
  pendingHeight = randomHeight();
  const uint64_t links = NodeSize(pendingHeight + 1);
  char* mem = arena->AllocateAligned(links + n);
  pending = new (mem) Node{mem + links};
  return mem + links;
}

void SkipList::Insert(const char* record) {
  const Slice key = RecordKey(record);
  // Records come from AllocateRecord, right behind their node.
  HD_EXPECTS(pending != nullptr && pending->record == record);
  Node* const node = pending;
  const int h = pendingHeight;
  pending = nullptr;
  if (h > topLevel.load(std::memory_order_relaxed)) {
    topLevel.store(h, std::memory_order_release);
  }
  const int top = topLevel.load(std::memory_order_relaxed);

  const bool beforeSucc = succ[0] == nullptr || compare(succ[0], key) > 0;
  const bool afterPrev = prev[0] == head() || compare(prev[0], key) < 0;
  if (!(beforeSucc && afterPrev) && tail[0] != head() && compare(tail[0], key) < 0) {
    // Above every key: each level's last node is the predecessor.
    for (int level = 0; level <= top; ++level) {
      prev[level] = tail[level];
      succ[level] = nullptr;
    }
  } else if (!(beforeSucc && afterPrev)) {
    Node* x = head();
    const Node* notBelow = nullptr;
    for (int level = top; level >= 0; --level) {
      Node* next = x->Next(level);
      while (next != nullptr && next != notBelow) {
        // Each step waits for a cache miss: start the two that may come
        // next (the node after `next` here, the one after `x` below) while
        // this one is compared.
        Node* after = next->Next(level);
        prefetchNode(after);
        if (level > 0) prefetchNode(x->Next(level - 1));
        if (compare(next, key) >= 0) break;
        x = next;
        next = after;
      }
      prev[level] = x;
      succ[level] = next;
      notBelow = next;
    }
  }

  for (int level = 0; level <= h; ++level) {
    new (&node->links()[level]) std::atomic<Node*>(succ[level]);
  }
  // Publish bottom-up: a reader that reaches the node on a level finds its
  // link on that level already set.
  for (int level = 0; level <= h; ++level) {
    prev[level]->links()[level].store(node, std::memory_order_release);
    prev[level] = node;
    if (succ[level] == nullptr) tail[level] = node;
  }
}

}  // namespace larch
