#include "lsm/mvcc/merge_iterator.h"

#include <algorithm>
#include <utility>

#include "platform/precondition.h"

namespace larch {

MergeIterator::MergeIterator(KeyComparator comparator) : comparator(std::move(comparator)) {}

MergeIterator::~MergeIterator() = default;

void MergeIterator::AddIterator(std::unique_ptr<Iterator> child) {
  child->SetCachingMode(cachingMode);
  if (sequentialReads) child->SetSequentialReads();
  children.push_back(child.get());
  owned.push_back(std::move(child));
}

void MergeIterator::AddIteratorNoOwn(Iterator* child) { children.push_back(child); }

void MergeIterator::Seek(const Slice& key) {
  // A repositioning keeps the heap's storage: a seek allocates nothing here.
  queue.clear();
  deferred.clear();
  status_ = Status();
  for (size_t i = 0; i < children.size(); ++i) seekChild(i, key);
}

void MergeIterator::SeekDeferring(const Slice& key, const std::vector<bool>& defer) {
  HD_EXPECTS(defer.size() == children.size() && !key.empty());
  queue.clear();
  deferred.clear();
  status_ = Status();
  for (size_t i = 0; i < children.size(); ++i) {
    if (defer[i]) {
      deferred.push_back(i);
    } else {
      seekChild(i, key);
    }
  }
  if (!deferred.empty()) deferredKey.assign(key.data(), key.size());
}

void MergeIterator::PositionDeferred() {
  for (const size_t i : deferred) seekChild(i, Slice(deferredKey));
  deferred.clear();
}

Iterator* MergeIterator::PositionDeferredChild(size_t child) {
  const auto at = std::find(deferred.begin(), deferred.end(), child);
  HD_EXPECTS(at != deferred.end());
  deferred.erase(at);
  seekChild(child, Slice(deferredKey));
  return children[child];
}

void MergeIterator::seekChild(size_t i, const Slice& key) {
  Iterator* child = children[i];
  if (key.empty()) {
    child->SeekToFirst();
  } else {
    child->Seek(key);
  }
  if (child->Valid()) {
    push(i);
  } else {
    takeStatus(child);
  }
}

bool MergeIterator::Valid() const { return !queue.empty() && status_.code() < 2; }

Slice MergeIterator::Key() const { return at(0)->Key(); }

Slice MergeIterator::Value() const { return at(0)->Value(); }

void MergeIterator::Next() {
  if (!Valid()) return;
  // The deferred children join before the top moves: one of them may hold
  // the key that comes next.
  if (!deferred.empty()) {
    PositionDeferred();
    if (!Valid()) return;
  }
  Iterator* top = at(0);
  top->Next();
  if (!top->Valid()) {
    takeStatus(top);
    queue.front() = queue.back();
    queue.pop_back();
  }
  if (!queue.empty()) siftDown(0);
}

ReaderStats MergeIterator::GetReaderStats() const {
  ReaderStats total = stats;
  for (const Iterator* child : children) total += child->GetReaderStats();
  return total;
}

bool MergeIterator::greater(size_t i, size_t j) const {
  return comparator(at(i)->Key(), at(j)->Key()) > 0;
}

void MergeIterator::push(size_t child) {
  queue.push_back(child);
  size_t pos = queue.size() - 1;
  while (pos > 0) {
    const size_t parent = (pos - 1) / 2;
    if (!greater(parent, pos)) break;
    std::swap(queue[parent], queue[pos]);
    pos = parent;
  }
}

// Equal keys still swap, and the left child wins a tie: the order of equal
// keys is fixed by these rules.
void MergeIterator::siftDown(size_t pos) {
  const size_t n = queue.size();
  while (true) {
    const size_t left = 2 * pos + 1;
    if (left >= n) return;
    size_t c = left;
    if (left + 1 < n && greater(left, left + 1)) c = left + 1;
    if (greater(c, pos)) return;
    std::swap(queue[c], queue[pos]);
    pos = c;
  }
}

void MergeIterator::takeStatus(const Iterator* child) {
  if (status_.ok()) status_ = child->status();
}

}  // namespace larch
