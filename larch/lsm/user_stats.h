#pragma once

#include <memory>
#include <string>

#include "util/status.h"

namespace larch {

// Per-store statistics supplied by the host and persisted with each tree
// state.
class UserStats {
 public:
  virtual ~UserStats() = default;
  virtual std::string Serialize() = 0;
  // A failed status means the text was not accepted.
  virtual Status Deserialize(const std::string& text) = 0;
  virtual std::unique_ptr<UserStats> Clone() = 0;
};

}  // namespace larch
