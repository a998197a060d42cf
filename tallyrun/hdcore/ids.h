#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace hdcore {

// 8 random bytes from the system's cryptographic source.
std::array<uint8_t, 8> RandomHdUID();
// A random version-4 UUID in its 36-character text form.
std::string RandomUUIDString();
// The same, or an error when the system's source fails (an all-zero id would
// make every caller's requests and attempts share one id).
base::Result<std::string> TryRandomUUIDString();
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
