#include "base/strconv.h"

#include <limits>

#include "base/error.h"
#include "base/text.h"

namespace base {
namespace {

char Lower(char c) { return static_cast<char>(c | 0x20); }

Error SyntaxError(std::string_view s) { return Errorf("parsing {}: invalid syntax", Quote(s)); }
Error RangeError(std::string_view s) { return Errorf("parsing {}: value out of range", Quote(s)); }

// Underscores may only stand between digits, or between a base prefix and a
// digit, and never at the end.
bool UnderscoresOK(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// `whole` is the text named in errors (with its sign, if any).
Result<uint64_t> ParseDigits(std::string_view s, int base, std::string_view whole) {
  if (s.empty()) return SyntaxError(whole);
  const bool base0 = base == 0;
  std::string_view digits = s;
  if (base0) {
    base = 10;
    if (s[0] == '0') {
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2;
        digits.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8;
        digits.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16;
        digits.remove_prefix(2);
      } else {
        base = 8;
        digits.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return Errorf("parsing {}: invalid base {}", Quote(whole), base);
  }
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  uint64_t n = 0;
  bool underscores = false;
  for (const char c : digits) {
    int d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = Lower(c) - 'a' + 10;
    } else {
      return SyntaxError(whole);
    }
    if (d >= base) return SyntaxError(whole);
    if (n > (max - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      return RangeError(whole);
    }
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (underscores && !UnderscoresOK(s)) return SyntaxError(whole);
  return n;
}

}  // namespace

Result<uint64_t> ParseUint(std::string_view s, int base) { return ParseDigits(s, base, s); }

Result<int64_t> ParseInt(std::string_view s, int base) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  Result<uint64_t> un = ParseDigits(digits, base, s);
  if (!un.ok()) return un.error();
  const uint64_t limit = uint64_t{1} << 63;
  if (!neg && *un >= limit) return RangeError(s);
  if (neg && *un > limit) return RangeError(s);
  return neg ? static_cast<int64_t>(0 - *un) : static_cast<int64_t>(*un);
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return SyntaxError(s);
}

}  // namespace base
