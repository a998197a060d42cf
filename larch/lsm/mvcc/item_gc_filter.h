#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lsm/mvcc/gc_context.h"
#include "util/buffer.h"
#include "util/iobuf.h"
#include "util/slice.h"

namespace larch {

class Logger;

// Folds delta versions onto a base. `operands` are the delta values, newest
// first; `base` is the value of the update ending the run, or null. Returns
// true when the key yields no item; otherwise `result` holds the merged value
// and `*isDelta` says whether it is still a delta.
using MergeOperator = std::function<bool(const std::vector<Slice>& operands, const IOBuf* base,
                                         std::string& scratch, IOBuf* result, bool* isDelta)>;

// Whether a version is kept as history.
using HistoryPredicate = std::function<bool(const IOBuf& value)>;

// State of garbage collection over one flush or compaction, passed to
// MVCCDeltaMerge once per user key.
struct ItemGCFilter {
  Logger* logger = nullptr;
  // Keys in reports are written as they are instead of wrapped as user data.
  bool PlainKeysInLogs = false;
  // Versions above it pass unchanged; the newest at or below it is decided on.
  int64_t GCBoundarySeqno = 0;
  // When positive, versions above it are skipped altogether.
  int64_t DropAboveSeqno = 0;
  // Deletes and deltas at or below the boundary are dropped unless retained.
  bool BottomLevel = false;

  uint64_t NItemsGarbageCollected = 0;
  uint64_t NItemsMerged = 0;
  uint64_t NItemsTransformed = 0;
  uint64_t NItemsDropped = 0;

  std::unique_ptr<GCContext> context;
  // Updates at or below the boundary go through context->Transform.
  bool TransformEnabled = false;
  MergeOperator mergeOperator;
  HistoryPredicate historyPredicate;

  // Scratch space reused from key to key.
  std::vector<std::string> deltaValues;
  std::vector<Slice> operands;
  std::string mergeScratch;
  std::string transformOutput;
  Buffer keyBuffer;
};

}  // namespace larch
