#include "lsm/memtable/memtable_iterator.h"

#include <stdexcept>
#include <utility>

namespace larch {

void MemtableIterator::SeekToFirst() {
  node = memtable->List().First();
  skipNewer();
}

void MemtableIterator::Seek(const Slice& key) {
  node = memtable->List().FindGreaterOrEqual(key);
  skipNewer();
}

void MemtableIterator::Next() {
  node = node->Next(0);
  skipNewer();
}

void MemtableIterator::skipNewer() {
  const int64_t mark = memtable->GetSequenceMark();
  if (mark < 1) return;
  while (node != nullptr) {
    const Slice key = SkipList::RecordKey(node->record);
    if (key.empty() || lsm::MVCCKey::Decode(key).seqno <= mark) return;
    node = node->Next(0);
  }
}

mvccIteratorAdaptor::mvccIteratorAdaptor(std::unique_ptr<OperationIterator> inner, int64_t seqno)
    : inner(std::move(inner)), seqno(seqno) {}

void mvccIteratorAdaptor::Seek(const Slice&) { throw std::runtime_error("unimplemented"); }

Slice mvccIteratorAdaptor::Key() const {
  return EncodeMVCCKey(keyBuffer, inner->Key(), seqno, inner->GetOperation());
}

}  // namespace larch
