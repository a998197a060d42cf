#include "base/path.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Path, BaseName) {
  struct Case {
    const char *in, *want;
  } cases[] = {{"bin/tallyrun", "tallyrun"},
               {"bin/tallyrun//", "tallyrun"},
               {"/usr/bin/x", "x"},
               {"plain", "plain"},
               {"", "."},
               {"/", "/"},
               {"///", "/"},
               {"a/", "a"}};
  for (const Case& c : cases) EXPECT_EQ(BaseName(c.in), c.want) << c.in;
}

TEST(Path, ProgramPathIsHowTheTestStarted) {
  EXPECT_EQ(BaseName(ProgramPath()), "tallyrun_base_test");
}

}  // namespace
}  // namespace base
