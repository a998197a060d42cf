#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace queries {

// A point in time as read from RFC 3339 text, keeping the zone it was written
// in so that it prints the way it came.
struct Timestamp {
  // Seconds since the Unix epoch; the default is 0001-01-01 00:00:00 UTC.
  int64_t unix_seconds = -62135596800;
  int32_t nanos = 0;
  // The zone's offset east of UTC and its abbreviation ("" when it has none).
  int32_t offset_seconds = 0;
  std::string zone = "UTC";

  // "2024-03-01 10:00:00.5 +0100 CET": the fraction only when not zero, the
  // numeric offset in place of a missing abbreviation.
  std::string String() const;

  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// Reads "2024-03-01T10:00:00Z" or "2024-03-01T10:00:00.123+01:00". An offset
// that the local zone has at that instant takes the local abbreviation.
base::Result<Timestamp> ParseRFC3339(std::string_view text);

}  // namespace queries
