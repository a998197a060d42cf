#include "platform/asymmetric_fence.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

namespace hd {
namespace {

// A forked child that has not registered anew still gets its barrier. (The
// light and heavy fences meeting is shown by the trace log's ChunkLock test.)
TEST(AsymmetricFence, HeavyFenceWorksInAForkedChild) {
  // A bare fork: the child runs no fork handlers (a sanitizer's would not
  // cope with the allocator's) and makes only system calls.
  const pid_t child = static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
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
