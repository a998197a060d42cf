#include "lsm/tree_owner_lock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <tuple>

#include "lsm/child_process_test_util.h"
#include "util/basic_file.h"
#include "util/default_file_system.h"
#include "util/file_lock.h"
#include "util/file_test_util.h"
#include "util/redirect_test_util.h"

namespace larch {
namespace {

constexpr char kLockPathVariable[] = "HD_TEST_OWNER_LOCK_PATH";
constexpr char kExpectVariable[] = "HD_TEST_OWNER_LOCK_EXPECT";

// Run only in a child process: tries the lock named by the environment and
// passes when the outcome is the expected one ("held" or "free").
TEST(TreeOwnerLock, DISABLED_ChildTriesTheLock) {
  const char* path = std::getenv(kLockPathVariable);
  ASSERT_NE(path, nullptr);
  const char* expected = std::getenv(kExpectVariable);
  ASSERT_NE(expected, nullptr);
  const std::string expect = expected;
  TreeOwnerLock other;
  const Status s = other.Acquire(DefaultFileSystem(), path);
  if (expect == "held") {
    EXPECT_EQ(s.code(), Status::IOError) << s.String();
    EXPECT_FALSE(other.Held());
  } else {
    EXPECT_TRUE(s.ok()) << s.String();
  }
}

int ChildTries(const std::string& path, const char* expect) {
  ::setenv(kExpectVariable, expect, 1);
  const int rc =
      RunTestInChild("TreeOwnerLock.DISABLED_ChildTriesTheLock", kLockPathVariable, path);
  ::unsetenv(kExpectVariable);
  return rc;
}

TEST(TreeOwnerLock, ExcludesOtherOwnersUntilReleased) {
  TempDir dir;
  const std::string path = dir / "file.lock";
  WriteFile(path, "");

  TreeOwnerLock first;
  ASSERT_TRUE(first.Acquire(DefaultFileSystem(), path).ok());
  EXPECT_TRUE(first.Held());

  // Another process is refused.
  EXPECT_EQ(ChildTries(path, "held"), 0);
  // So is a second owner in this process.
  TreeOwnerLock second;
  Status s = second.Acquire(DefaultFileSystem(), path);
  EXPECT_EQ(s.code(), Status::IOError);
  EXPECT_NE(s.Message().find(path), std::string::npos);

  // The disk-snapshot flock on the same file is unaffected.
  FileLock snapshotLock(DefaultFileSystem(), path);
  auto [ls, locked] = snapshotLock.TryLock();
  ASSERT_TRUE(ls.ok());
  EXPECT_TRUE(locked);
  snapshotLock.Unlock();

  first.Release();
  EXPECT_EQ(ChildTries(path, "free"), 0);
  EXPECT_TRUE(second.Acquire(DefaultFileSystem(), path).ok());
}

TEST(TreeOwnerLock, TryAcquireCanCreateTheFileAndTellsAHeldLockApart) {
  TempDir dir;
  const std::string path = dir / "engine.lock";
  TreeOwnerLock first;
  auto [s, locked] = first.TryAcquire(DefaultFileSystem(), path, false);
  EXPECT_EQ(s.code(), Status::NotFound);
  EXPECT_FALSE(locked);
  std::tie(s, locked) = first.TryAcquire(DefaultFileSystem(), path, true);
  ASSERT_TRUE(s.ok()) << s.String();
  EXPECT_TRUE(locked);
  TreeOwnerLock second;
  std::tie(s, locked) = second.TryAcquire(DefaultFileSystem(), path, true);
  EXPECT_TRUE(s.ok()) << s.String();
  EXPECT_FALSE(locked);
  EXPECT_FALSE(second.Held());
  EXPECT_EQ(ChildTries(path, "held"), 0);
  first.Release();
  std::tie(s, locked) = second.TryAcquire(DefaultFileSystem(), path, true);
  EXPECT_TRUE(locked);
}

// The lock file is made through the engine's file system; the record lock
// is the system's, so a file system that keeps the file elsewhere is
// refused with a status naming it, not locked on another file.
TEST(TreeOwnerLock, TheLockFileIsMadeThroughTheFileSystemAndMustBeTheSystemsFile) {
  TempDir dir;
  const std::string own = dir / "store", kept = dir / "kept";
  std::filesystem::create_directories(own);
  std::filesystem::create_directories(kept);
  const FileSystem elsewhere = RedirectedFileSystem(DefaultFileSystem(), own, kept, true);
  TreeOwnerLock lock;
  auto [s, locked] = lock.TryAcquire(elsewhere, own + "/engine.lock", true);
  EXPECT_EQ(s.code(), Status::Invalid) << s.String();
  EXPECT_NE(s.Message().find("at its own path"), std::string::npos) << s.String();
  EXPECT_FALSE(locked);
  EXPECT_TRUE(std::filesystem::exists(kept + "/engine.lock"));
  EXPECT_FALSE(std::filesystem::exists(own + "/engine.lock"));
  EXPECT_EQ(lock.Acquire(elsewhere, own + "/engine.lock").code(), Status::Invalid);

  int made = 0;
  FileSystem counting = DefaultFileSystem();
  counting.fileConstructor = [&made](const std::string& path) {
    ++made;
    return DefaultFileConstructor(path);
  };
  std::tie(s, locked) = lock.TryAcquire(counting, own + "/engine.lock", true);
  EXPECT_TRUE(s.ok() && locked) << s.String();
  EXPECT_GT(made, 0);
  EXPECT_TRUE(std::filesystem::exists(own + "/engine.lock"));
}

TEST(TreeOwnerLock, MissingFileIsNotFound) {
  TempDir dir;
  TreeOwnerLock lock;
  EXPECT_EQ(lock.Acquire(DefaultFileSystem(), dir / "file.lock").code(), Status::NotFound);
  EXPECT_FALSE(lock.Held());
}

}  // namespace
}  // namespace larch
