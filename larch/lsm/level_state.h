#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "lsm/sstable/block.h"
#include "util/slice.h"
#include "util/status.h"

namespace larch {

// Which history share a level size leaves out.
enum class HistoryExclusion : int { ExcludeWindow = 0, ExcludeHistory = 1, IncludeAll = 2 };

// Sums over a set of tables of one level.
struct TableSetSizes {
  uint64_t PhysicalSize = 0;
  uint64_t LogicalSize = 0;
  // Logical sizes of the tables whose smallest key is not below the history
  // start key.
  uint64_t HistoryWindowSize = 0;
  // Recorded logical sizes of those same tables.
  uint64_t HistorySize = 0;
  uint64_t WastedSize = 0;
  uint64_t Tables = 0;

  friend bool operator==(const TableSetSizes&, const TableSetSizes&) = default;
};

// Why a level is to be compacted, and how urgently.
struct CompactionTrigger {
  enum Reason : int32_t {
    WontTrigger = 0,
    History = 1,
    Size = 2,
    InternalFragmentation = 3,
    FileCount = 4,
    L0TTL = 5,
    ExternalCompactAll = 6,
    DropEncryptionKeys = 7,
    External = 8,
  };

  double Ratio = 0.0;
  Reason reason = WontTrigger;

  // The reason's name; empty for a value without one.
  static std::string ReasonName(int32_t reason);
};

// What a tree knows about one level beyond its snapshot: the share of the
// level under compaction, the history share of the last level, the key
// ranges being compacted and where the next candidate search starts. The
// tree mutex guards every member.
class LevelState {
 public:
  struct KeyLess {
    const KeyComparator* compare;
    bool operator()(const std::string& a, const std::string& b) const {
      return (*compare)(Slice(a), Slice(b)) < 0;
    }
  };

  // `keyCompare` must outlive the state.
  explicit LevelState(const KeyComparator& keyCompare)
      : OngoingRanges(KeyLess{&keyCompare}), keyCompare(&keyCompare) {}

  // Clears the written bytes and the ongoing ranges.
  void Reset() {
    NWriteBytes = 0;
    OngoingRanges.clear();
  }

  // Records [low, high] as under compaction; Invalid when a tracked range
  // already starts at `low`.
  Status AcquireRange(const Slice& low, const Slice& high);
  // NotFound unless exactly [low, high] is tracked.
  Status ReleaseRange(const Slice& low, const Slice& high);
  // Whether [low, high] meets a tracked range (bounds included).
  bool OverlapsOngoing(const Slice& low, const Slice& high) const;

  std::string CompactionCursor;
  bool localCompactionRunning = false;
  // Bytes flushes and compactions wrote into the level.
  uint64_t NWriteBytes = 0;
  TableSetSizes compacting;
  // Only for the last level of an LSD tree; replaced with every snapshot.
  TableSetSizes history;
  std::map<std::string, std::string, KeyLess> OngoingRanges;
  const KeyComparator* keyCompare;
};

}  // namespace larch
