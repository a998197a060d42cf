#pragma once

#include "lsm/mvcc/mvcc_key.h"
#include "lsm/sstable/iterator.h"

namespace larch {

// An iterator over plain user keys that also tells each item's operation
// (write batches, document sequence buffers). Its status is always OK.
class OperationIterator : public Iterator {
 public:
  virtual Operation GetOperation() const = 0;
};

}  // namespace larch
