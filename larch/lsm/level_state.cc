#include "lsm/level_state.h"

#include "lsm/mvcc/key_utils.h"
#include "util/hex_dump.h"
#include "util/utils.h"

namespace larch {

Status LevelState::AcquireRange(const Slice& low, const Slice& high) {
  const std::string lo = low.ToString();
  if (OngoingRanges.count(lo) != 0) {
    return Status(Status::Invalid,
                  "AcquireRange : Found sstable low key:" + WrapUserData(HexDump(low, true)) +
                      " in ongoing compaction tracking");
  }
  OngoingRanges.emplace(lo, high.ToString());
  return Status();
}

Status LevelState::ReleaseRange(const Slice& low, const Slice& high) {
  auto it = OngoingRanges.find(low.ToString());
  if (it == OngoingRanges.end() || Slice(it->second) != high) {
    return Status(Status::NotFound, "ReleaseRange : Unable to find in ongoing compaction tracking");
  }
  OngoingRanges.erase(it);
  return Status();
}

bool LevelState::OverlapsOngoing(const Slice& low, const Slice& high) const {
  if (OngoingRanges.empty()) return false;
  auto it = OngoingRanges.lower_bound(low.ToString());
  auto meets = [&](const auto& range) {
    return KeyRangesOverlap(*keyCompare, low, high, Slice(range.first), Slice(range.second));
  };
  if (it != OngoingRanges.end() && meets(*it)) return true;
  if (it == OngoingRanges.begin()) return false;
  return meets(*std::prev(it));
}

}  // namespace larch
