#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace hdcore {

struct RouteEndpoint;

// One point of the ring: the server's position in the sorted address list
// and the point's hash.
struct RouteKetamaContinuum {
  uint32_t index = 0;
  uint32_t point = 0;
};

// The consistent-hash ring of a ketama-located bucket: 160 points per server,
// ascending. Immutable once built.
class KetamaContinuum {
 public:
  explicit KetamaContinuum(const std::vector<RouteEndpoint>& endpoints);

  bool IsValid() const { return !entries_.empty(); }
  base::Result<int> NodeByKey(std::string_view key) const;
  const std::vector<RouteKetamaContinuum>& entries() const { return entries_; }

  // "{entries:[{index:0 point:12} ...]}".
  std::string DebugString() const;

  // The first four bytes of the key's MD5, little-endian.
  static uint32_t KetamaHash(std::string_view key);
  // Server 0 together with ErrClientInternal on an empty ring.
  base::Result<int> NodeByHash(uint32_t hash) const;

 private:
  std::vector<RouteKetamaContinuum> entries_;
};

}  // namespace hdcore
