#include "wal/wal_offset.h"

#include <nlohmann/json.hpp>
#include <ostream>

namespace larch {
namespace {

// Integers are taken bit for bit, floating-point values truncated toward
// zero (correct also at and above 2^63).
uint64_t NumberAsU64(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) return static_cast<uint64_t>(v.get<int64_t>());
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (d >= 9223372036854775808.0) {
      return static_cast<uint64_t>(d - 9223372036854775808.0) + (uint64_t{1} << 63);
    }
    if (d <= -1.0) return static_cast<uint64_t>(static_cast<int64_t>(d));
    return d > 0 ? static_cast<uint64_t>(d) : 0;
  }
  return v.get<uint64_t>();  // throws type error 302 naming the type
}

}  // namespace

std::string WALOffset::String() const {
  return std::to_string(SegID) + ":" + std::to_string(SegOffset);
}

nlohmann::json WALOffset::EncodeJSON() const {
  nlohmann::json j = nlohmann::json::object();
  j["SegID"] = SegID;
  j["SegOffset"] = SegOffset;
  return j;
}

void WALOffset::DecodeJSON(const nlohmann::json& j) {
  SegID = NumberAsU64(j.at("SegID"));
  SegOffset = NumberAsU64(j.at("SegOffset"));
}

std::ostream& operator<<(std::ostream& os, const WALOffset& offset) {
  return os << offset.String();
}

}  // namespace larch
