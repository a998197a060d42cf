#include "lsm/tree_owner_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "util/file_lock.h"
#include "util/file_test_util.h"

namespace larch {
namespace {

// Runs `body` in a forked child and returns its exit code.
template <typename F>
int InChild(F body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(TreeOwnerLock, ExcludesOtherOwnersUntilReleased) {
  TempDir dir;
  const std::string path = dir / "file.lock";
  WriteFile(path, "");

  TreeOwnerLock first;
  ASSERT_TRUE(first.Acquire(path).ok());
  EXPECT_TRUE(first.Held());

  // Another process is refused.
  EXPECT_EQ(InChild([&] {
              TreeOwnerLock other;
              const Status s = other.Acquire(path);
              return s.code() == Status::IOError && !other.Held() ? 0 : 1;
            }),
            0);
  // So is a second owner in this process.
  TreeOwnerLock second;
  Status s = second.Acquire(path);
  EXPECT_EQ(s.code(), Status::IOError);
  EXPECT_NE(s.Message().find(path), std::string::npos);

  // The disk-snapshot flock on the same file is unaffected.
  FileLock snapshotLock(path);
  auto [ls, locked] = snapshotLock.TryLock();
  ASSERT_TRUE(ls.ok());
  EXPECT_TRUE(locked);
  snapshotLock.Unlock();

  first.Release();
  EXPECT_EQ(InChild([&] {
              TreeOwnerLock other;
              return other.Acquire(path).ok() ? 0 : 1;
            }),
            0);
  EXPECT_TRUE(second.Acquire(path).ok());
}

TEST(TreeOwnerLock, MissingFileIsNotFound) {
  TempDir dir;
  TreeOwnerLock lock;
  EXPECT_EQ(lock.Acquire(dir / "file.lock").code(), Status::NotFound);
  EXPECT_FALSE(lock.Held());
}

}  // namespace
}  // namespace larch
