#pragma once

#include <cstddef>

#include "base/error.h"
#include "base/result.h"

namespace hdcore {

// The open body of an HTTP response. Reads come from one task at a time;
// Close may come from any task and ends a read that is blocked.
class ReadCloser {
 public:
  virtual ~ReadCloser() = default;
  // Reads at most `n` bytes; 0 means the body has ended. A failed read keeps
  // failing with the same error.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  // Releases the body; a body not read to its end gives up its connection.
  virtual base::Error Close() = 0;
};

}  // namespace hdcore
