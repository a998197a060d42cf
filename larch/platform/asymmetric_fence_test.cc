#include "platform/asymmetric_fence.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace hd {
namespace {

// A forked child that has not registered anew still gets its barrier. (The
// light and heavy fences meeting is shown by the trace log's ChunkLock test.)
TEST(AsymmetricFence, HeavyFenceWorksInAForkedChild) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    AsymmetricHeavyFence();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace hd
