#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "lsm/sstable/block.h"
#include "lsm/sstable/iterator.h"
#include "lsm/sstable/table.h"

namespace larch {

// Concatenates the sorted, non-overlapping tables of one level, with one
// table iterator open at a time. Keeps the tables alive.
class JoinIterator : public Iterator {
 public:
  // `comparator` (KeyVersionCompare) picks the table a Seek lands in.
  JoinIterator(std::vector<std::shared_ptr<Table>> tables, KeyComparator comparator);
  ~JoinIterator() override;

  void SeekToFirst() override;
  void Seek(const Slice& key) override;
  bool Valid() const override;
  void Next() override;
  Slice Key() const override { return current->Key(); }
  Slice Value() const override { return current->Value(); }
  // The open table iterator's status; a failed table stays open.
  Status status() const override;
  ReaderStats GetReaderStats() const override;
  // Only for tables opened afterwards.
  void SetCachingMode(CachingMode mode) override { cachingMode = mode; }
  void SetSequentialReads() override { sequentialReads = true; }

 private:
  // Closes the open table and opens tables[index] positioned at `key` (the
  // first item when empty), moving on past tables that hold nothing there.
  void open(const Slice& key);

  std::vector<std::shared_ptr<Table>> tables;
  KeyComparator comparator;
  size_t index = 0;
  std::unique_ptr<Iterator> current;
  // The table `current` walks.
  size_t openIndex = 0;
  ReaderStats closedStats;
  CachingMode cachingMode = LookupOnly;
  bool sequentialReads = false;
};

}  // namespace larch
