#pragma once

#include <cstdint>

#include "base/result.h"

namespace toolkit::random {

// A value drawn uniformly from min..max, both included, from the system's
// cryptographic random source. An empty range (max < min) is an error, as is
// a failure of the source.
base::Result<int64_t> Integer(int64_t min, int64_t max);

}  // namespace toolkit::random
