#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace hdcore {

// 8 random bytes from the system's cryptographic source.
std::array<uint8_t, 8> RandomHdUID();
// A random version-4 UUID in its 36-character text form. A failing random
// source is logged and gives a predictable id; use TryRandomUUIDString where
// the id must be random.
std::string RandomUUIDString();
// Fills `n` bytes at `out`; false when the source failed.
using RandomSource = std::function<bool(uint8_t* out, size_t n)>;
// A random version-4 UUID text from `source` (empty: the system's
// cryptographic source), or an error when the source fails.
base::Result<std::string> TryRandomUUIDString(const RandomSource& source = nullptr);
// 16 lower-case hex digits.
std::string FormatHdUID(const std::array<uint8_t, 8>& uid);
// {"a":"hdcore/v10.9.0[ user agent]","i":"<connection id>"}; "" on failure.
std::string ClientInfoString(std::string_view conn_id, std::string_view user_agent);
// Everything after the first "://", or the address unchanged.
std::string TrimSchemePrefix(std::string_view address);
// "0x" and 16 hex digits of a little-endian CAS (nanoseconds) -> milliseconds.
base::Result<int64_t> ParseCASToMilliseconds(std::string_view cas);
base::Result<int64_t> ParseHLCToSeconds(std::string_view text);

}  // namespace hdcore
