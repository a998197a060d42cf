#pragma once

#include <memory>
#include <vector>

#include "lsm/sstable/block.h"
#include "lsm/sstable/table.h"
#include "util/slice.h"

namespace larch {

// Bytewise order of the common prefix, then the shorter key first. The
// result is negative, zero or positive, not only -1, 0 and 1.
int CompareKeys(const Slice& a, const Slice& b);

// Whether the inclusive ranges [aMin, aMax] and [bMin, bMax] share a key.
bool KeyRangesOverlap(const KeyComparator& comparator, const Slice& aMin, const Slice& aMax,
                      const Slice& bMin, const Slice& bMax);

// The first of a level's sorted tables whose largest key is not below `key`;
// the number of tables when there is none.
int FindTableForKey(const std::vector<std::shared_ptr<Table>>& tables, const Slice& key,
                    const KeyComparator& comparator);

}  // namespace larch
