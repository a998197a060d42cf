#pragma once

#include <memory>
#include <string>

#include "util/slice.h"
#include "util/status.h"

namespace larch {

// Per-store statistics supplied by the host and persisted with each tree
// state. Objects come from the host's factory, empty.
class UserStats {
 public:
  // Folds `update` into this object. An implementation may refuse an update
  // of another type by throwing std::invalid_argument.
  virtual void Merge(const UserStats& update) = 0;
  virtual std::unique_ptr<UserStats> Clone() = 0;
  // The single piece of a persisted record.
  virtual std::string Serialize() = 0;
  // A failed status means the bytes were not accepted.
  virtual Status Deserialize(Slice bytes) = 0;
  virtual ~UserStats() = default;
};

}  // namespace larch
