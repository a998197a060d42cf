#include "platform/sysinfo.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace hd {
namespace {

TEST(CpuCount, IsPositive) { EXPECT_GE(get_cpu_count(), 1u); }

TEST(CpuCount, ParsesTheOverride) {
  struct Case {
    const char* text;
    uint64_t want;
  } cases[] = {{"4", 4}, {"  4", 4}, {"4  ", 4}, {"+7\n", 7}, {"2147483647", 2147483647}};
  for (const auto& c : cases) EXPECT_EQ(parse_cpu_count(c.text), c.want) << c.text;
}

TEST(CpuCount, RefusesMalformedOverrides) {
  const std::string format =
      "hd::get_available_cpu_count: Invalid format. HALDEN_CPU_COUNT should be a number";
  for (const char* text : {"4a", "0", "0 ", "-2", "4 x"}) {
    try {
      parse_cpu_count(text);
      ADD_FAILURE() << text;
    } catch (const std::logic_error& e) {
      EXPECT_EQ(e.what(), format) << text;
    }
  }
  for (const char* text : {"", "x", " "}) {
    EXPECT_THROW(parse_cpu_count(text), std::invalid_argument) << text;
  }
  EXPECT_THROW(parse_cpu_count("99999999999"), std::out_of_range);
}

// The environment is process-wide: each reading runs in a child of its own.
class CpuCountOverrideDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(CpuCountOverrideDeathTest, ReadsTheEnvironmentAtEachCall) {
  EXPECT_EXIT(
      {
        unsetenv("HALDEN_CPU_COUNT");
        if (get_cpu_count_override().has_value()) std::exit(1);
        setenv("HALDEN_CPU_COUNT", " 3 ", 1);
        if (get_cpu_count_override() != 3u) std::exit(1);
        setenv("HALDEN_CPU_COUNT", "12", 1);
        if (get_cpu_count_override() != 12u) std::exit(1);
        setenv("HALDEN_CPU_COUNT", "twelve", 1);
        try {
          get_cpu_count_override();
        } catch (const std::invalid_argument&) {
          std::exit(3);
        }
        std::exit(1);
      },
      ::testing::ExitedWithCode(3), "");
}

TEST(StrError, GivesTheSystemText) {
  EXPECT_EQ(hd_strerror(ENOENT), std::strerror(ENOENT));
  errno = EACCES;
  EXPECT_EQ(hd_strerror(), std::strerror(EACCES));
}

}  // namespace
}  // namespace hd
