#include "base/text.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace base {
namespace {

// Decodes one UTF-8 rune at s[i]; returns its length, or 0 when invalid.
int DecodeRune(std::string_view s, size_t i, uint32_t* rune) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  auto cont = [&](size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<uint8_t>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  }
  int len;
  uint32_t r, min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  for (int k = 1; k < len; ++k) {
    const int c = cont(k);
    if (c < 0) return 0;
    r = (r << 6) | static_cast<uint32_t>(c);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *rune = r;
  return len;
}

// Letters, marks, numbers, punctuation, symbols and the ASCII space. A hand
// list of exceptions printed format characters such as U+200B and U+2060
// raw, so a quoted one showed as nothing between the quotes; every other
// space, control, format, private-use or unassigned code point is escaped.
bool IsPrintableRune(uint32_t r) {
  if (r < 0x80) return r >= 0x20 && r != 0x7F;
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_CONNECTOR_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

constexpr char kHex[] = "0123456789abcdef";

// Writes v/10^prec with trailing zeros of the fraction removed.
void AppendFraction(std::string& out, uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  out += std::to_string(v);
  if (print) out += "." + frac;
}

}  // namespace

namespace {

// "\xNN" of one byte.
void AppendByteEscape(std::string& out, uint8_t b) {
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

// `s` between `quote` characters, escaped as Quote says; the other quote
// character is kept as it is.
std::string QuoteWith(std::string_view s, char quote) {
  std::string out(1, quote);
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    const int len = DecodeRune(s, i, &r);
    if (len == 0) {
      AppendByteEscape(out, static_cast<uint8_t>(s[i]));
      ++i;
      continue;
    }
    switch (r) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
      case '\'':
        if (static_cast<char>(r) == quote) out += '\\';
        out += static_cast<char>(r);
        break;
      default:
        if (IsPrintableRune(r)) {
          out.append(s.substr(i, len));
        } else if (r < 0x80) {
          out += "\\x";
          out += kHex[r >> 4];
          out += kHex[r & 0xF];
        } else if (r < 0x10000) {
          out += "\\u";
          for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
        } else {
          out += "\\U";
          for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
        }
    }
    i += len;
  }
  out += quote;
  return out;
}

}  // namespace

std::string Quote(std::string_view s) { return QuoteWith(s, '"'); }

std::string EscapeInvalidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    const int len = DecodeRune(s, i, &r);
    if (len == 0) {
      AppendByteEscape(out, static_cast<uint8_t>(s[i]));
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string QuoteRune(uint32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  std::string utf8;
  if (r < 0x80) {
    utf8 += static_cast<char>(r);
  } else if (r < 0x800) {
    utf8 += static_cast<char>(0xC0 | (r >> 6));
    utf8 += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    utf8 += static_cast<char>(0xE0 | (r >> 12));
    utf8 += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    utf8 += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    utf8 += static_cast<char>(0xF0 | (r >> 18));
    utf8 += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    utf8 += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    utf8 += static_cast<char>(0x80 | (r & 0x3F));
  }
  return QuoteWith(utf8, '\'');
}

int DecodeUTF8Rune(std::string_view s, size_t i, uint32_t* rune) { return DecodeRune(s, i, rune); }

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  if (ns == 0) return "0s";
  const bool neg = ns < 0;
  // Magnitude as unsigned so that the minimum value does not overflow.
  const uint64_t u = neg ? ~static_cast<uint64_t>(ns) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000000000ULL) {
    int prec;
    const char* unit;
    if (u < 1000ULL) {
      prec = 0, unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3, unit = "µs";
    } else {
      prec = 6, unit = "ms";
    }
    AppendFraction(out, u, prec);
    out += unit;
  } else {
    const uint64_t secs = u / 1000000000ULL;
    const uint64_t sub = u % 1000000000ULL;
    const uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
    if (h > 0) out += std::to_string(h) + "h";
    if (h > 0 || m > 0) out += std::to_string(m) + "m";
    AppendFraction(out, s * 1000000000ULL + sub, 9);
    out += "s";
  }
  return neg ? "-" + out : out;
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return Errorf("time: invalid duration {}", Quote(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double value = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        value += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
        digits = true;
      }
    }
    if (!digits) return invalid();
    size_t j = i;
    while (j < s.size() && s[j] != '.' && (s[j] < '0' || s[j] > '9')) ++j;
    const std::string_view unit = s.substr(i, j - i);
    if (unit.empty()) return Errorf("time: missing unit in duration {}", Quote(orig));
    long double mult;
    if (unit == "ns") {
      mult = 1;
    } else if (unit == "us" || unit == "µs" || unit == "μs") {
      mult = 1e3L;
    } else if (unit == "ms") {
      mult = 1e6L;
    } else if (unit == "s") {
      mult = 1e9L;
    } else if (unit == "m") {
      mult = 60e9L;
    } else if (unit == "h") {
      mult = 3600e9L;
    } else {
      return Errorf("time: unknown unit {} in duration {}", Quote(unit), Quote(orig));
    }
    total += value * mult;
    if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return invalid();
    s.remove_prefix(j);
  }
  const auto ns = static_cast<int64_t>(std::llround(total));
  return std::chrono::nanoseconds(neg ? -ns : ns);
}

std::string FormatFloat(double v, int exponent_limit) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // Shortest round-trip digits in scientific form: -d.ddde[+-]XX
  char buf[64];
  const char* end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
  const char* p = buf;
  const bool negative = *p == '-';
  if (negative) ++p;
  const char* e = std::find(p, end, 'e');
  char digits[32];
  size_t n = 0;
  for (const char* q = p; q < e; ++q) {
    if (*q != '.') digits[n++] = *q;
  }
  int exp = 0;
  std::from_chars(e[1] == '+' ? e + 2 : e + 1, end, exp);

  std::string out;
  out.reserve(n + 8 + static_cast<size_t>(std::clamp(exp, 0, exponent_limit)));
  if (negative) out += '-';
  if (exp < -4 || exp >= exponent_limit) {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits + 1, n - 1);
    }
    out += exp < 0 ? "e-" : "e+";
    const int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    char num[8];
    out.append(num, std::to_chars(num, num + sizeof num, a).ptr);
    return out;
  }
  const size_t whole = static_cast<size_t>(exp) + 1;  // digits before the point
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, n);
  } else if (whole >= n) {
    out.append(digits, n);
    out.append(whole - n, '0');
  } else {
    out.append(digits, whole);
    out += '.';
    out.append(digits + whole, n - whole);
  }
  return out;
}

}  // namespace base
