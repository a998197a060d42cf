#include "base/strconv.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace base {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(Strconv, ParseIntBasePrefixesAndSeparators) {
  struct Case {
    std::string in;
    int64_t want;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"0x10", 16},
      {"0X1f", 31},
      {"-0xFF", -255},
      {"0o17", 15},
      {"0O17", 15},
      {"017", 15},  // a lone leading zero means octal
      {"00", 0},
      {"0b101", 5},
      {"0B11", 3},
      {"1_000_000", 1000000},
      {"0x_1F", 31},  // an underscore may follow the prefix
      {"0b_1_0", 2},
      {"0_7", 7},
      {"-1_0", -10},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"0x7fff_ffff_ffff_ffff", kMax},
  };
  for (const Case& c : cases) {
    Result<int64_t> got = ParseInt(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(Strconv, ParseIntRejects) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"(parsing "": invalid syntax)"},
      {"-", R"(parsing "-": invalid syntax)"},
      {"+", R"(parsing "+": invalid syntax)"},
      {"abc", R"(parsing "abc": invalid syntax)"},
      {"1.5", R"(parsing "1.5": invalid syntax)"},
      {" 1", R"(parsing " 1": invalid syntax)"},
      {"08", R"(parsing "08": invalid syntax)"},  // 8 is no octal digit
      {"0x", R"(parsing "0x": invalid syntax)"},
      {"0b2", R"(parsing "0b2": invalid syntax)"},
      {"0xg", R"(parsing "0xg": invalid syntax)"},
      {"_1", R"(parsing "_1": invalid syntax)"},
      {"1_", R"(parsing "1_": invalid syntax)"},
      {"1__0", R"(parsing "1__0": invalid syntax)"},
      {"0x_", R"(parsing "0x_": invalid syntax)"},
      {"--1", R"(parsing "--1": invalid syntax)"},
      {"9223372036854775808", R"(parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", R"(parsing "-9223372036854775809": value out of range)"},
      {"0x8000000000000000", R"(parsing "0x8000000000000000": value out of range)"},
      {"99999999999999999999999", R"(parsing "99999999999999999999999": value out of range)"},
  };
  for (const Case& c : cases) {
    Result<int64_t> got = ParseInt(c.in);
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(Strconv, ParseIntFixedBaseTakesNoPrefixOrSeparator) {
  EXPECT_EQ(*ParseInt("0017", 10), 17);
  EXPECT_EQ(*ParseInt("ff", 16), 255);
  EXPECT_FALSE(ParseInt("0x10", 10).ok());
  EXPECT_FALSE(ParseInt("1_0", 10).ok());
  EXPECT_FALSE(ParseInt("1", 1).ok());
}

TEST(Strconv, ParseUint) {
  EXPECT_EQ(*ParseUint("18446744073709551615", 10), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(ParseUint("18446744073709551616", 10).error().Message(),
            R"(parsing "18446744073709551616": value out of range)");
  EXPECT_EQ(ParseUint("-5", 10).error().Message(), R"(parsing "-5": invalid syntax)");
  EXPECT_EQ(*ParseUint("0x10"), 16u);
}

TEST(Strconv, ParseBool) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ParseBool(t)) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*ParseBool(f)) << f;
  for (const char* bad : {"", "yes", "tRUE", "2", " true"})
    EXPECT_FALSE(ParseBool(bad).ok()) << bad;
  EXPECT_EQ(ParseBool("yes").error().Message(), R"(parsing "yes": invalid syntax)");
}

}  // namespace
}  // namespace base
