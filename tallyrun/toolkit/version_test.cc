#include "toolkit/version.h"

#include <gtest/gtest.h>

namespace toolkit {
namespace {

TEST(Version, ParseVersion) {
  EXPECT_EQ(ParseVersion("7.6.2-3721").String(), "7.6.2");
  EXPECT_EQ(ParseVersion("1.0.3-1234-vireo").String(), "1.0.3-vireo");
  EXPECT_EQ(ParseVersion("2.0.0-99-insight-suite").String(), "2.0.0-insight-suite");
  EXPECT_EQ(ParseVersion("").String(), "");
}

TEST(Version, ServerVersion) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "8.0.0"},
      {"0.0.0", "8.0.0"},
      {"1.0.3-vireo", "7.6.4"},
      {"1.0.0-vireo", "7.6.1"},
      {"1.9.9-vireo", "7.6.4"},
      {"2.0.0-insight-suite", "8.0.0"},
      {"3.0.0-insight-suite", "8.0.0"},
      {"7.2.1", "7.2.1"},
  };
  for (const Case& c : cases) EXPECT_EQ(Version(c.in).ServerVersion().String(), c.want) << c.in;
}

TEST(Version, Compare) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"1.0.3-vireo", "7.6.4", 0},
      {"2.0.0-insight-suite", "8.0.0", 0},
      {"7.6", "7.6.0", 0},
      {"8.0.0", "7.6.10", 1},
      {"7.6.2", "7.6.10", -1},
      {"", "8.0.0", 0},
      {"7.0.0-beta", "7.0.0", -1},
      {"7.0.0-alpha.1", "7.0.0-alpha.beta", -1},
      {"7.0.0-rc.2", "7.0.0-rc.10", -1},
      {"7.0.0+build1", "7.0.0+build2", 0},
      {"not-a-version", "1.0.0", -1},
      {"junk", "other junk", 0},
      {"07.1.0", "7.1.0", -1},  // leading zeros make it invalid
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Version(c.a).compare(Version(c.b)), c.want) << c.a << " vs " << c.b;
  }
  EXPECT_TRUE(Version("8.0.0").Newer(Version("7.6.10")));
  EXPECT_TRUE(Version("7.6.10").Older(Version("8.0.0")));
  EXPECT_TRUE(Version("7.6.0").AtLeast(Version("7.6")));
}

TEST(Version, Equal) {
  EXPECT_TRUE(Version("7.6").Equal(Version("7.6.0")));
  EXPECT_FALSE(Version("").Equal(Version("8.0.0")));  // compare says 0, but "" is no version
  EXPECT_TRUE(Version("junk").Equal(Version("junk")));
  EXPECT_FALSE(Version("junk").Equal(Version("junk2")));
  EXPECT_TRUE(Version("1.0.3-vireo").IsVireo());
  EXPECT_TRUE(Version("2.0.0-insight-suite").IsInsightSuite());
  EXPECT_FALSE(Version("7.6.4").IsVireo());
}

}  // namespace
}  // namespace toolkit
