#pragma once

// The host's decisions during a compaction of a KV store's key index: which
// newest versions to drop, and statistics the compaction folds into the
// store's. One object per compaction, made by Config::MakeCompactionCallback
// for the store's vbucket id and deleted when the compaction ends.

#include "platform/export.h"
#include "util/slice.h"
#include "util/status.h"

namespace larch {

class UserStats;

class LARCH_EXPORT CompactionCallback {
 public:
  virtual ~CompactionCallback() = default;
  // True drops the document. A failure set in `status` stops the
  // compaction, and the document is then kept.
  virtual bool ShouldDrop(const Slice& key, const Slice& meta, const Slice& value) = 0;
  // Statistics to merge into the tree's, or null.
  virtual UserStats* GetUserStats() { return nullptr; }

  // The host's failure, if any; at the end of the compaction it holds the
  // compaction's own status.
  Status status;
};

}  // namespace larch
