#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace base {

// Integer texts: an optional sign, then digits of `base` (2 to 36). With base
// 0 the base comes from a prefix, "0x"/"0X" hexadecimal, "0o"/"0O" or a lone
// leading "0" octal, "0b"/"0B" binary, else decimal, and single underscores
// may separate digits (also right after a prefix). Errors read
// `parsing "<text>": invalid syntax` or `parsing "<text>": value out of range`.
Result<int64_t> ParseInt(std::string_view s, int base = 0);
// The same without a sign.
Result<uint64_t> ParseUint(std::string_view s, int base = 0);

// "1", "t", "T", "TRUE", "true", "True" and their false counterparts.
Result<bool> ParseBool(std::string_view s);

}  // namespace base
