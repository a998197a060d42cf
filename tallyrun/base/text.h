#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

// A double-quoted literal with escapes, like "%q": \a \b \f \n \r \t \v \\ \",
// other control bytes and invalid UTF-8 as \xNN, non-printable runes as \uNNNN;
// printable UTF-8 is kept.
std::string Quote(std::string_view s);
// `s` with each byte that is not part of valid UTF-8 written as \xNN; the
// rest is kept. For text a record shows in JSON, where such bytes would
// become U+FFFD and match nothing a reader searches for.
std::string EscapeInvalidUTF8(std::string_view s);
// The rune as a single-quoted literal, like "%q" of a rune: '/', ' ', '\'',
// '\n'; an invalid code point reads as U+FFFD.
std::string QuoteRune(uint32_t r);
// Decodes the UTF-8 rune at s[i]; its length, or 0 when the bytes are not
// valid UTF-8. REQUIRES: i < s.size().
int DecodeUTF8Rune(std::string_view s, size_t i, uint32_t* rune);

// "1h2m3.5s", "1m30s", "1.5s", "250ms", "1.2µs", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Sequences of decimal numbers with units ns, us (µs), ms, s, m, h, such as
// "300ms", "-1.5h" or "2h45m"; "0" alone is allowed.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// The shortest text that reads back as `v`, in the %v style: exponent form
// ("1e+06", "1e-05") when the decimal exponent is below -4 or at least
// `exponent_limit`, else plain digits ("0.5", "123456"); "NaN", "+Inf", "-Inf".
std::string FormatFloat(double v, int exponent_limit = 6);

}  // namespace base
