#include "lsm/mvcc/iterator_with_filter.h"

#include <utility>

namespace larch {

IteratorWithFilter::IteratorWithFilter(std::unique_ptr<Iterator> inner, Predicate hide)
    : inner(std::move(inner)), hide(std::move(hide)) {}

void IteratorWithFilter::SeekToFirst() {
  inner->SeekToFirst();
  skipHidden();
}

void IteratorWithFilter::Seek(const Slice& key) {
  inner->Seek(key);
  skipHidden();
}

void IteratorWithFilter::Next() {
  inner->Next();
  skipHidden();
}

void IteratorWithFilter::skipHidden() {
  while (inner->Valid() && hide(inner->Key(), inner->Value())) inner->Next();
}

}  // namespace larch
