#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "lsm/sstable/block_format.h"
#include "lsm/sstable/iterator.h"
#include "util/block_cache.h"
#include "util/slice.h"
#include "util/status.h"

namespace larch {

using KeyComparator = std::function<int(const Slice&, const Slice&)>;

// The parsed view of one decoded block body (generic or value body, see
// block_builder.h). Used by one thread at a time: Key() rebuilds prefixed
// keys in a scratch string shared by every iterator over the block.
class Block {
 public:
  Block() = default;
  // A view of bytes the caller keeps alive. A malformed body gives a block
  // without entries; use Init to learn why.
  explicit Block(Slice body);

  // Parses `body`, checking that the trailer, the offsets and every entry
  // lie inside it (Corruption otherwise, leaving an empty block). Takes over
  // `holder`, which keeps the bytes alive. An empty body keeps the previous
  // contents.
  Status Init(Slice body, std::shared_ptr<BlockData> holder);

  uint64_t NumEntries() const { return count; }
  BlockType GetType() const { return type; }
  uint64_t Size() const { return size; }
  // REQUIRES: index < NumEntries(). The view lasts until Key is called with
  // another index.
  Slice Key(uint64_t index) const;
  Slice Value(uint64_t index) const;
  uint32_t EntryOffset(uint64_t index) const;
  // Starts loading the body (of a large one, the offset array), or the
  // first bytes of entry `index`, into the processor's cache: a search then
  // waits for several loads at once instead of one after the other.
  void Prefetch() const;
  void PrefetchEntry(uint64_t index) const { __builtin_prefetch(data + entryStart(index)); }
  std::unique_ptr<Iterator> NewIterator(KeyComparator comparator) const;

 private:
  Status parse(bool entriesChecked);
  uint64_t entryStart(uint64_t index) const;
  uint64_t entryEnd(uint64_t index) const;

  const char* data = nullptr;
  uint64_t entriesEnd = 0;
  const char* offsets = nullptr;
  uint64_t count = 0;
  mutable int64_t cachedKeyIndex = -1;
  uint64_t size = 0;
  uint64_t prefixLength = 0;
  BlockType type = BlockType::Data;
  std::shared_ptr<BlockData> holder;
  // The prefix, then the key last rebuilt. Inline, so that a fresh block
  // (a point read makes one per level it descends) allocates nothing for
  // its keys; only keys longer than that go to the string.
  static constexpr uint64_t kInlineKey = 64;
  const char* prefixData = nullptr;
  mutable char keyInline[kInlineKey] = {};
  mutable std::string keyScratch;
};

// Iterator over one block. Seek is a floor search: it lands on the entry
// equal to the target, else on the last entry below it, else on entry 0.
// The block must outlive the iterator.
class BlockIterator : public Iterator {
 public:
  BlockIterator(const Block* block, KeyComparator comparator);
  // Borrows `comparator`, which must outlive the iterator.
  BlockIterator(const Block* block, const KeyComparator* comparator)
      : block(block), comparator(comparator) {}

  void SeekToFirst() override { index = 0; }
  void Seek(const Slice& target) override;
  bool Valid() const override { return index < block->NumEntries(); }
  void Next() override { ++index; }
  Slice Key() const override { return block->Key(index); }
  Slice Value() const override { return block->Value(index); }
  Status status() const override { return Status(); }
  // Points the iterator at a block that took over the bytes of the old one
  // (the same entries), keeping its position.
  void Rebind(const Block* moved) { block = moved; }

 private:
  const Block* block;
  std::unique_ptr<KeyComparator> owned;
  const KeyComparator* comparator;
  uint64_t index = 0;
};

}  // namespace larch
