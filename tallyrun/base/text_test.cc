#include "base/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

namespace base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(Text, Quote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"h\xC3\xA9llo", "\"h\xC3\xA9llo\""},  // printable UTF-8 kept
      {"\xff", R"("\xff")"},                 // invalid UTF-8
      {"\xC2\x85", R"("\u0085")"},           // C1 control
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// A character that shows nothing is escaped, so a quoted one is never an
// empty-looking literal; visible ones of every script stay as they are.
TEST(Text, QuoteRuneEscapesEveryInvisibleCharacter) {
  struct Case {
    uint32_t rune;
    const char* want;
  } cases[] = {
      {'/', "'/'"},
      {' ', "' '"},
      {'\'', R"('\'')"},
      {'\n', R"('\n')"},
      {0x00E9, "'\xC3\xA9'"},           // é
      {0x0663, "'\xD9\xA3'"},           // Arabic-Indic digit three
      {0x0301, "'\xCC\x81'"},           // a combining mark
      {0x20AC, "'\xE2\x82\xAC'"},       // €
      {0x1F600, "'\xF0\x9F\x98\x80'"},  // an emoji
      {0x200B, R"('\u200b')"},          // zero width space
      {0x200E, R"('\u200e')"},          // left-to-right mark
      {0x2060, R"('\u2060')"},          // word joiner
      {0x061C, R"('\u061c')"},          // Arabic letter mark
      {0x00AD, R"('\u00ad')"},          // soft hyphen
      {0xFEFF, R"('\ufeff')"},          // byte order mark
      {0x2028, R"('\u2028')"},          // line separator
      {0x2029, R"('\u2029')"},          // paragraph separator
      {0x00A0, R"('\u00a0')"},          // no-break space
      {0x3000, R"('\u3000')"},          // ideographic space
      {0x0085, R"('\u0085')"},          // a C1 control
      {0xE000, R"('\ue000')"},          // private use
      {0x0378, R"('\u0378')"},          // unassigned
      {0xE0001, R"('\U000e0001')"},     // language tag
      {0x10FFFD, R"('\U0010fffd')"},    // private use, plane 16
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteRune(c.rune), c.want) << std::hex << c.rune;
  EXPECT_EQ(Quote("a\xE2\x80\x8B"
                  "b"),
            R"("a\u200bb")");
}

TEST(Text, EscapeInvalidUTF8KeepsValidTextAndEscapesTheRestAsBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain \"key\"\n", "plain \"key\"\n"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {std::string("k\xff\xfe", 3), "k\\xff\\xfe"},
      {std::string("\xc3", 1), "\\xc3"},
      {std::string("a\xe2\x82", 3), "a\\xe2\\x82"},
      {std::string("\xed\xa0\x80", 3), "\\xed\\xa0\\x80"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(base::EscapeInvalidUTF8(in), want) << want;
}

TEST(Text, FormatDuration) {
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1100), "1.1µs"},
      {milliseconds(250), "250ms"},
      {microseconds(2500), "2.5ms"},
      {milliseconds(1500), "1.5s"},
      {seconds(90), "1m30s"},
      {hours(1), "1h0m0s"},
      {hours(2) + minutes(3) + milliseconds(4500), "2h3m4.5s"},
      {-seconds(5), "-5s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(Text, ParseDuration) {
  struct Case {
    const char* in;
    nanoseconds want;
  } cases[] = {
      {"0", nanoseconds(0)},          {"300ms", milliseconds(300)},
      {"1.5h", minutes(90)},          {"2h45m", hours(2) + minutes(45)},
      {"-1.5s", -milliseconds(1500)}, {"10us", microseconds(10)},
      {"10µs", microseconds(10)},     {"1m30s", seconds(90)},
      {".5s", milliseconds(500)},
  };
  for (const Case& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  for (const char* bad : {"", "1", "s", "1x", "1.s5", "-", "."}) {
    EXPECT_FALSE(ParseDuration(bad).ok()) << bad;
  }
  EXPECT_EQ(ParseDuration("1").error().Message(), R"(time: missing unit in duration "1")");
  EXPECT_EQ(ParseDuration("1x").error().Message(), R"(time: unknown unit "x" in duration "1x")");
}

TEST(Text, FormatFloat) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},         {1, "1"},
      {0.5, "0.5"},     {123456, "123456"},
      {1e6, "1e+06"},   {1234567, "1.234567e+06"},
      {1e-5, "1e-05"},  {0.0001, "0.0001"},
      {-2.25, "-2.25"}, {12.3456, "12.3456"},
      {1e21, "1e+21"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatFloat(c.v), c.want) << c.v;
}

// Whatever the magnitude, the text reads back as the same double.
TEST(Text, FormatFloatReadsBack) {
  std::mt19937_64 rng(11);
  for (int i = 0; i < 200000; ++i) {
    const uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    for (int limit : {6, 21}) {
      const std::string text = FormatFloat(v, limit);
      ASSERT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    }
  }
}

TEST(Text, FormatFloatWithExponentLimit) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {1234567.89, "1234567.89"}, {1e20, "100000000000000000000"}, {1e21, "1e+21"}, {1e-5, "1e-05"},
      {0.0001, "0.0001"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatFloat(c.v, 21), c.want) << c.v;
}

}  // namespace
}  // namespace base
