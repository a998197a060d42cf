#pragma once

#include <compare>
#include <cstdint>
#include <iosfwd>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace larch {

// A byte position in the write-ahead log: segment id ("wal.<SegID>") and the
// offset inside that segment. {0, 0} is the null position. Ordered segment
// first, then offset.
struct WALOffset {
  uint64_t SegID = 0;
  uint64_t SegOffset = 0;

  friend auto operator<=>(const WALOffset&, const WALOffset&) = default;

  // "<SegID>:<SegOffset>" in decimal, e.g. "3:8192".
  std::string String() const;

  // {"SegID": n, "SegOffset": m}.
  nlohmann::json EncodeJSON() const;
  // Reads "SegID", then "SegOffset"; throws the JSON library's exceptions
  // (type error 304 for a non-object, out-of-range 403 for a missing member,
  // type error 302 for a non-number). A failure on "SegOffset" leaves the new
  // SegID in place.
  void DecodeJSON(const nlohmann::json& j);
};

// The value that stands for "no position": SegID all ones and SegOffset
// 2^32 - 1. Recognised by its SegID alone.
inline constexpr WALOffset kNoWALOffset{UINT64_MAX, 4294967295u};

std::ostream& operator<<(std::ostream& os, const WALOffset& offset);

}  // namespace larch
