#pragma once

#include <functional>
#include <memory>

#include "lsm/sstable/iterator.h"

namespace larch {

// Hides the items of an inner iterator for which `hide` returns true.
class IteratorWithFilter : public Iterator {
 public:
  using Predicate = std::function<bool(const Slice& key, const Slice& value)>;

  IteratorWithFilter(std::unique_ptr<Iterator> inner, Predicate hide);

  void SeekToFirst() override;
  void Seek(const Slice& key) override;
  bool Valid() const override { return inner->Valid(); }
  void Next() override;
  Slice Key() const override { return inner->Key(); }
  Slice Value() const override { return inner->Value(); }
  Status status() const override { return inner->status(); }
  ReaderStats GetReaderStats() const override { return inner->GetReaderStats(); }
  void SetCachingMode(CachingMode mode) override { inner->SetCachingMode(mode); }
  void SetSequentialReads() override { inner->SetSequentialReads(); }

 private:
  void skipHidden();

  std::unique_ptr<Iterator> inner;
  Predicate hide;
};

}  // namespace larch
