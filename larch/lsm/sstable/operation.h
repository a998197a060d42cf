#pragma once

#include <cstdint>

namespace larch {

// The kind of write an MVCC version records (the last byte of its key).
enum class Operation : uint8_t {
  Update = 0,
  Delete = 1,
  // A partial value, folded onto an older version by the merge operator.
  Delta = 2,
  // Only in seek probes built by iterators; never stored.
  Seek = 3,
};

}  // namespace larch
