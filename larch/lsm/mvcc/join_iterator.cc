#include "lsm/mvcc/join_iterator.h"

#include <utility>

#include "lsm/mvcc/key_utils.h"

namespace larch {

JoinIterator::JoinIterator(std::vector<std::shared_ptr<Table>> tables, KeyComparator comparator)
    : tables(std::move(tables)), comparator(std::move(comparator)) {}

JoinIterator::~JoinIterator() = default;

void JoinIterator::SeekToFirst() {
  index = 0;
  open(Slice());
}

void JoinIterator::Seek(const Slice& key) {
  index = static_cast<size_t>(FindTableForKey(tables, key, comparator));
  open(key);
}

void JoinIterator::open(const Slice& key) {
  Slice position = key;
  while (true) {
    // A seek that lands in the table already open re-seeks its iterator,
    // which keeps its file handle and root index: random seeks mostly stay
    // in the table they were in.
    const bool reuse = current && openIndex == index;
    if (current && !reuse) {
      closedStats += current->GetReaderStats();
      current.reset();
    }
    if (index >= tables.size()) return;
    if (!reuse) {
      current = tables[index]->NewIterator();
      openIndex = index;
      current->SetCachingMode(cachingMode);
      if (sequentialReads) current->SetSequentialReads();
    }
    if (position.empty()) {
      current->SeekToFirst();
    } else {
      current->Seek(position);
    }
    if (current->Valid() || !current->status().ok()) return;
    // Continue in the next table from its first item.
    index++;
    position = Slice();
  }
}

bool JoinIterator::Valid() const {
  if (index >= tables.size() || status().code() >= 2) return false;
  return !current || current->Valid();
}

void JoinIterator::Next() {
  if (!current) return;
  current->Next();
  if (current->Valid() || !current->status().ok()) return;
  index++;
  open(Slice());
}

Status JoinIterator::status() const { return current ? current->status() : Status(); }

ReaderStats JoinIterator::GetReaderStats() const {
  ReaderStats total = closedStats;
  if (current) total += current->GetReaderStats();
  return total;
}

}  // namespace larch
