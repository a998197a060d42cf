#include "toolkit/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace toolkit::random {
namespace {

base::Result<uint64_t> Uint64() {
  uint64_t v = 0;
  size_t got = 0;
  while (got < sizeof(v)) {
    const ssize_t n = getrandom(reinterpret_cast<char*>(&v) + got, sizeof(v) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errorf("failed to read random bytes: {}", std::strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
  return v;
}

}  // namespace

base::Result<int64_t> Integer(int64_t min, int64_t max) {
  if (max < min) return base::Errorf("invalid random range: {} is above {}", min, max);
  // Wraps to 0 only for the full 64-bit range, where every draw fits.
  const uint64_t span = static_cast<uint64_t>(max) - static_cast<uint64_t>(min) + 1;
  // Draws at or above `limit` would favour small values; they are redrawn.
  const uint64_t limit = span == 0 ? 0 : UINT64_MAX - (UINT64_MAX % span + 1) % span;
  for (;;) {
    base::Result<uint64_t> draw = Uint64();
    if (!draw.ok()) return draw.error();
    if (span == 0) return static_cast<int64_t>(*draw);
    if (*draw > limit) continue;
    return static_cast<int64_t>(static_cast<uint64_t>(min) + *draw % span);
  }
}

}  // namespace toolkit::random
