#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "lsm/memtable/arena.h"
#include "lsm/mvcc/mvcc_key.h"
#include "util/slice.h"

namespace larch {

// The memtable's index: a skip list of records in the arena, ordered by
// their MVCC keys. One insert at a time; readers traverse it concurrently
// without locks, since a node is complete before it is published.
//
// Record layout (host byte order, no alignment):
//   key length k (2 bytes) | value length v (4 bytes) | MVCC key | value
class SkipList {
 public:
  static constexpr int kMaxLevels = 32;
  static constexpr uint64_t kRecordHeaderSize = 6;

  // A node: its record, then one link per level it is on (0..height-1).
  struct Node {
    const char* record;
    std::atomic<Node*>* links() {
      return reinterpret_cast<std::atomic<Node*>*>(reinterpret_cast<char*>(this) + sizeof(Node));
    }
    Node* Next(int level) { return links()[level].load(std::memory_order_acquire); }
  };
  static_assert(sizeof(Node) == 8);

  SkipList(Arena* arena, KeyVersionCompare comparator);
  SkipList(const SkipList&) = delete;
  SkipList& operator=(const SkipList&) = delete;

  // Storage for a record of n bytes, right after the links of the node that
  // will hold it: a search step then finds the node and the start of its
  // record in one or two adjacent cache lines instead of two random ones.
  // The record goes to the next Insert. Writer only.
  char* AllocateRecord(uint64_t n);
  // Links the record of the last AllocateRecord, filled in by then.
  // REQUIRES: no other Insert runs at the same time.
  void Insert(const char* record);

  bool Empty() const { return First() == nullptr; }
  Node* First() const { return head()->Next(0); }
  // The first node whose key is not below `key`, or null.
  Node* FindGreaterOrEqual(const Slice& key) const;

  static Slice RecordKey(const char* record) {
    uint16_t k;
    std::memcpy(&k, record, sizeof k);
    return Slice(record + kRecordHeaderSize, k);
  }
  static Slice RecordValue(const char* record) {
    uint16_t k;
    uint32_t v;
    std::memcpy(&k, record, sizeof k);
    std::memcpy(&v, record + sizeof k, sizeof v);
    return Slice(record + kRecordHeaderSize + k, v);
  }

 private:
  static constexpr uint64_t NodeSize(int height) { return 8 + 8 * height; }
  Node* head() const { return reinterpret_cast<Node*>(const_cast<char*>(headStorage)); }
  int randomHeight() const;
  // A node and the start of its record when it follows the links.
  static void prefetchNode(const Node* n) {
    if (n == nullptr) return;
    __builtin_prefetch(n);
    __builtin_prefetch(reinterpret_cast<const char*>(n) + 64);
  }
  int compare(const Node* n, const Slice& key) const {
    return comparator(RecordKey(n->record), key);
  }

  Arena* const arena;
  const KeyVersionCompare comparator;
  // Highest level in use, 0 to kMaxLevels - 1.
  std::atomic<int> topLevel{0};
  alignas(8) char headStorage[8 + 8 * kMaxLevels];
  // Insertion cursor: the neighbours of the last insertion point per level,
  // so that keys arriving in order skip the search. Writer only.
  Node* prev[kMaxLevels];
  Node* succ[kMaxLevels];
  // The last node per level (the head on an empty level): a key above all
  // appends without a search even after the cursor moved elsewhere (the
  // seq index takes ascending new seqnos between stale-version entries of
  // old ones). Writer only.
  Node* tail[kMaxLevels];
  // The node AllocateRecord prepared, and its height (levels - 1).
  Node* pending = nullptr;
  int pendingHeight = 0;
};

}  // namespace larch
