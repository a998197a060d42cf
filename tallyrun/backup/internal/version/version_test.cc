#include "backup/internal/version/version.h"

#include <gtest/gtest.h>

namespace backup::version {
namespace {

TEST(Version, BuildValues) {
  EXPECT_EQ(ID, "8.0.3-5933");
  EXPECT_EQ(Hash, "18d820c7");
}

TEST(Version, ProgramNameIsTheBaseName) {
  EXPECT_EQ(ProgramName(), "tallyrun_backup_version_test");
}

}  // namespace
}  // namespace backup::version
