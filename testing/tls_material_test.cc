#include "testing/tls_material.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

namespace hd_testing {
namespace {

// The directory belongs to the process that made it: a forked child that
// destroys its copy of the object (as a normal exit does to the shared one)
// leaves the files to its parent, which removes them when its own goes.
TEST(TLSMaterialTest, OnlyTheProcessThatMadeItRemovesIt) {
  auto tls = std::make_unique<TLSMaterial>();
  ASSERT_TRUE(tls->ok()) << tls->error();
  const std::filesystem::path ca = tls->Path("ca.pem");
  ASSERT_TRUE(std::filesystem::exists(ca));
  const pid_t kid = fork();
  ASSERT_GE(kid, 0);
  if (kid == 0) {
    tls.reset();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(kid, &status, 0), kid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(std::filesystem::exists(ca));
  tls.reset();
  EXPECT_FALSE(std::filesystem::exists(ca.parent_path()));
}

}  // namespace
}  // namespace hd_testing
