#pragma once

#include <string>

#include "util/slice.h"
#include "util/status.h"

namespace larch {

class UserStats;

// The tree owner's hooks into garbage collection, one object per flush or
// compaction. The defaults keep every version as it is.
class GCContext {
 public:
  // An update version that garbage collection drops.
  virtual void OnDrop(const Slice& userKey, const Slice& value) {}
  // True turns the version into a delete; false keeps it with `newValue`
  // (which may point into `scratch`). Failures go into `status`.
  virtual bool Transform(const Slice& userKey, const Slice& value, std::string& scratch,
                         Slice& newValue) {
    return false;
  }
  // Whether Transform is to be called at all.
  virtual bool HasTransform() { return false; }
  // A statistics update produced during the work, or null.
  virtual UserStats* GetUserStats() { return nullptr; }
  virtual ~GCContext() = default;

  // The hooks' own result, read after every Transform.
  Status status;
};

}  // namespace larch
