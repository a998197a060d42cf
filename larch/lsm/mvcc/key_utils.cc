#include "lsm/mvcc/key_utils.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace larch {

int CompareKeys(const Slice& a, const Slice& b) {
  if (!a.empty() && !b.empty()) {
    const int r = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
    if (r != 0) return r;
  }
  const int64_t d = static_cast<int64_t>(a.size()) - static_cast<int64_t>(b.size());
  return static_cast<int>(std::clamp<int64_t>(d, INT_MIN, INT_MAX));
}

bool KeyRangesOverlap(const KeyComparator& comparator, const Slice& aMin, const Slice& aMax,
                      const Slice& bMin, const Slice& bMax) {
  if (comparator(aMin, bMax) > 0) return false;
  return comparator(bMin, aMax) <= 0;
}

int FindTableForKey(const std::vector<std::shared_ptr<Table>>& tables, const Slice& key,
                    const KeyComparator& comparator) {
  size_t lo = 0;
  size_t hi = tables.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (comparator(tables[mid]->GetMaxKey(), key) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return static_cast<int>(lo);
}

}  // namespace larch
