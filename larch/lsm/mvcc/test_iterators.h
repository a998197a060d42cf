#pragma once

#include <string>
#include <utility>
#include <vector>

#include "lsm/mvcc/operation_iterator.h"
#include "lsm/sstable/block.h"

namespace larch {

// A sorted in-memory source with fault injection, for iterator tests.
class VectorIterator : public Iterator {
 public:
  using Items = std::vector<std::pair<std::string, std::string>>;

  // `items` must be sorted under `comparator`.
  explicit VectorIterator(Items items, KeyComparator comparator = BytewiseComparator())
      : items(std::move(items)), comparator(std::move(comparator)) {}

  static KeyComparator BytewiseComparator() {
    return [](const Slice& a, const Slice& b) { return a.compare(b); };
  }

  // A positioning forgets an earlier failure, as a table iterator does.
  void SeekToFirst() override {
    pos = 0;
    status_ = Status();
    fail(failAtSeek);
  }
  void Seek(const Slice& key) override {
    pos = 0;
    status_ = Status();
    while (pos < items.size() && comparator(Slice(items[pos].first), key) < 0) pos++;
    fail(failAtSeek);
  }
  bool Valid() const override { return status_.ok() && pos < items.size(); }
  void Next() override {
    pos++;
    if (pos == items.size()) fail(failAtEnd);
  }
  Slice Key() const override { return Slice(items[pos].first); }
  Slice Value() const override { return Slice(items[pos].second); }
  Status status() const override { return status_; }
  void SetCachingMode(CachingMode mode) override { cachingMode = mode; }
  void SetSequentialReads() override { sequentialReads = true; }

  // Fault injection: the status reported once positioned, or once exhausted.
  Status failAtSeek;
  Status failAtEnd;
  // Settings applied by the owner.
  int cachingMode = -1;
  bool sequentialReads = false;
  // Counters reported by GetReaderStats.
  ReaderStats& Stats() { return stats; }

 private:
  void fail(const Status& s) {
    if (!s.ok()) status_ = s;
  }

  Items items;
  KeyComparator comparator;
  size_t pos = 0;
  Status status_;
};

// Plain user keys with operations, like a document sequence buffer.
class VectorOperationIterator : public OperationIterator {
 public:
  struct Item {
    std::string key;
    std::string value;
    Operation op;
  };
  explicit VectorOperationIterator(std::vector<Item> items) : items(std::move(items)) {}

  void SeekToFirst() override { pos = 0; }
  void Seek(const Slice& key) override {
    for (pos = 0; pos < items.size() && Slice(items[pos].key).compare(key) < 0;) pos++;
  }
  bool Valid() const override { return pos < items.size(); }
  void Next() override { pos++; }
  Slice Key() const override { return Slice(items[pos].key); }
  Slice Value() const override { return Slice(items[pos].value); }
  Status status() const override { return status_; }
  Operation GetOperation() const override { return items[pos].op; }

  // Fault injection: a broken source.
  Status status_;

 private:
  std::vector<Item> items;
  size_t pos = 0;
};

}  // namespace larch
