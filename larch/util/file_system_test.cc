#include "util/file_system.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <future>

#include "util/basic_file.h"
#include "util/default_file_system.h"
#include "util/directory.h"
#include "util/file_lock.h"
#include "util/file_test_util.h"
#include "util/managed_file.h"
#include "util/thread_pool.h"
#include "util/wait_group.h"

namespace larch {
namespace {

namespace fs = std::filesystem;

TEST(ErrnoToStatusTest, MapsEveryErrorNumber) {
  struct Case {
    int err;
    Status::Code code;
  } cases[] = {
      {EPERM, Status::NoAccess},  {EACCES, Status::NoAccess},    {ENOENT, Status::NotFound},
      {EBADF, Status::Invalid},   {EFAULT, Status::Invalid},     {EINVAL, Status::Invalid},
      {ENOSYS, Status::Invalid},  {EAGAIN, Status::TransientIO}, {EMFILE, Status::TransientIO},
      {ENOSPC, Status::DiskFull}, {EIO, Status::IOError},        {3, Status::IOError},
      {37, Status::IOError},      {39, Status::IOError},         {ENOTEMPTY, Status::IOError},
      {1000, Status::IOError},
  };
  for (const auto& c : cases) {
    Status s = ErrnoToStatus("", "m", -1, 0, c.err, "text");
    EXPECT_EQ(s.code(), c.code) << c.err;
  }
}

TEST(ErrnoToStatusTest, MessageLayout) {
  EXPECT_TRUE(ErrnoToStatus("/p", "msg", 5, 6, 0, "").ok());
  Status s = ErrnoToStatus("/p", "msg", 5, 6, EIO, "Input/output error");
  EXPECT_EQ(s.Message(), "path:/p  msg:msg  error:Input/output error.  offset:5 len:6");
  s = ErrnoToStatus("/nonexistent-root/x/y", "", -1, 0, ENOENT, "No such file or directory");
  EXPECT_NE(s.Message().find("Closest non-empty parent directory:/ "), std::string::npos);
  EXPECT_EQ(s.Message().find(" offset:"), std::string::npos);
}

TEST(ClosestNonEmptyParentTest, WalksUpToAnExistingDirectory) {
  TempDir dir;
  const std::string a = dir / "a";
  // The answer is the parent of the first existing ancestor: the
  // directory that holds the entry found.
  fs::create_directory(a);
  EXPECT_EQ(ClosestNonEmptyParent(a + "/b/c"), dir.path());
  fs::create_directory(a + "/b");
  EXPECT_EQ(ClosestNonEmptyParent(a + "/b/c"), a);
  WriteFile(a + "/b/c", "x");
  EXPECT_EQ(ClosestNonEmptyParent(a + "/b/c"), a + "/b");
  EXPECT_EQ(ClosestNonEmptyParent("/nonexistent-root-xyz/b/c"), "/");
  EXPECT_EQ(ClosestNonEmptyParent("no-such-rel-1/no-such-rel-2"), ".");
}

TEST(PathFunctionsTest, RemovePathAndMakeDirectories) {
  TempDir dir;
  EXPECT_TRUE(RemovePath(dir / "missing").ok());
  EXPECT_TRUE(MakeDirectories(dir / "x/y/z").ok());
  EXPECT_TRUE(MakeDirectories(dir / "x/y/z").ok());
  WriteFile(dir / "x/y/z/f", "1");
  EXPECT_TRUE(RemovePath(dir / "x").ok());
  EXPECT_EQ(FileExists(dir / "x").code(), Status::NotFound);
  WriteFile(dir / "file", "1");
  Status s = MakeDirectories(dir / "file/sub");
  EXPECT_EQ(s.code(), Status::IOError);
  EXPECT_EQ(s.Message().rfind("Unable to create directory: " + (dir / "file/sub") + " - ", 0), 0u);
}

TEST(PathFunctionsTest, FindFilesWithPrefix) {
  TempDir dir;
  WriteFile(dir / "state.1", "1");
  WriteFile(dir / "state.10", "1");
  WriteFile(dir / "sstable.1.data", "1");
  auto [paths, s] = FindFilesWithPrefix(dir.path(), "state.");
  ASSERT_TRUE(s.ok()) << s.String();
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{dir / "state.1", dir / "state.10"}));

  auto [none, ms] = FindFilesWithPrefix(dir / "missing", "state.");
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(ms.code(), Status::NotFound);
  EXPECT_NE(ms.Message().find("msg:Could not find files with prefix state."), std::string::npos)
      << ms.Message();
}

TEST(PathFunctionsTest, RemovalFailureIsNeverOK) {
  // Even root may not unlink entries of /proc.
  Status s = RemovePath("/proc/self/comm");
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.code(), Status::NoAccess) << s.String();
}

TEST(PathFunctionsTest, SafePathJoinRefusesEscapes) {
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {
      {"a", true},     {"a/b", true},        {"a..b", true},         {"..", false},
      {"../x", false}, {"a/../../x", false}, {"/etc/passwd", false}, {"", false},
  };
  for (const auto& c : cases) {
    auto [path, s] = SafePathJoin("/engine", c.name);
    EXPECT_EQ(s.ok(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(path, std::string("/engine/") + c.name);
    } else {
      EXPECT_EQ(s.code(), Status::Invalid);
    }
  }
}

TEST(FileSystemTest, UninitializedUntilEveryOperationIsSet) {
  EXPECT_TRUE(FileSystem().IsUninitialized());
  EXPECT_FALSE(DefaultFileSystem().IsUninitialized());
  EXPECT_FALSE(ReadOnlyFileSystem().IsUninitialized());
  FileSystem partial = DefaultFileSystem();
  partial.link = nullptr;
  EXPECT_TRUE(partial.IsUninitialized());
}

TEST(DefaultFileSystemTest, WriteSyncReopenReadBack) {
  TempDir dir;
  FileSystem fsys = DefaultFileSystem();
  const std::string path = dir / "data";
  {
    auto f = fsys.fileConstructor(path);
    ASSERT_TRUE(f->Open(OpenMode::WriteOnly | OpenMode::Create).ok());
    ASSERT_TRUE(f->Write(0, "hello world", 11).ok());
    ASSERT_TRUE(f->Sync().ok());
    ASSERT_TRUE(f->Close().ok());
  }
  auto f = fsys.fileConstructor(path);
  ASSERT_TRUE(f->Open(OpenMode::ReadOnly).ok());
  char buf[11];
  ASSERT_TRUE(f->Read(0, 11, buf, nullptr).ok());
  EXPECT_EQ(std::string(buf, 11), "hello world");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
}

TEST(DefaultFileSystemTest, RemoveAllReportsOutcomes) {
  TempDir dir;
  Status seen;
  int calls = 0;
  auto done = [&](Status s) {
    seen = s;
    ++calls;
  };
  Status s = DefaultRemoveAll(dir / "missing", true, done);
  EXPECT_EQ(s.code(), Status::NotFound);
  EXPECT_EQ(seen.code(), Status::NotFound);
  fs::create_directories(dir / "t/u");
  WriteFile(dir / "t/u/f", "x");
  EXPECT_TRUE(DefaultRemoveAll(dir / "t", true, done).ok());
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(fs::exists(dir / "t"));
}

TEST(DefaultFileSystemTest, BlockingRemovalThatGivesUpFails) {
  int calls = 0;
  Status seen;
  Status s = RemoveAllRetrying(
      "/proc/self/comm", true,
      [&](Status st) {
        seen = st;
        ++calls;
      },
      RemoveRetryPolicy{3, 1000000});
  EXPECT_EQ(s.code(), Status::NoAccess) << s.String();
  EXPECT_EQ(seen.code(), Status::NoAccess);
  EXPECT_EQ(calls, 1);
  // Non-blocking: exactly one attempt, its failure reported.
  EXPECT_FALSE(DefaultRemoveAll("/proc/self/comm", false, nullptr).ok());
}

TEST(DefaultFileSystemTest, RenameAndLink) {
  TempDir dir;
  FileSystem fsys = DefaultFileSystem();
  WriteFile(dir / "a", "payload");
  ASSERT_TRUE(fsys.rename(dir / "a", dir / "b").ok());
  ASSERT_TRUE(fsys.link(dir / "b", dir / "c").ok());
  EXPECT_EQ(ReadFile(dir / "c"), "payload");
  Status s = fsys.rename(dir / "missing", dir / "x");
  EXPECT_EQ(s.code(), Status::NotFound);
  EXPECT_NE(s.Message().find("Failed to rename " + (dir / "missing") + " to " + (dir / "x")),
            std::string::npos);
  s = fsys.link(dir / "b", dir / "c");
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.Message().find("Failed to create hard link " + (dir / "c")), std::string::npos);
}

class ASyncFileRemoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ThreadPool::SetNumThreads(ThreadPool::WorkerType::Compactor, 1);
    pool_ = ThreadPool::GetOrCreate(1, 1, 0, 0);
    remover_ =
        ASyncFileRemover{&fs_, pool_.get(), pool_->NewGroupId(), DefaultExecutionEnv(), &wg_};
  }
  void TearDown() override { wg_.Wait(); }

  // Occupies the single compactor worker until the returned promise is set.
  std::shared_ptr<std::promise<void>> BlockCompactor() {
    auto release = std::make_shared<std::promise<void>>();
    auto started = std::make_shared<std::promise<void>>();
    Task block;
    block.run = [release, started] {
      started->set_value();
      release->get_future().wait();
    };
    EXPECT_TRUE(pool_->Submit(ThreadPool::WorkerType::Compactor, block, pool_->NewGroupId()));
    started->get_future().wait();
    return release;
  }

  TempDir dir_;
  FileSystem fs_ = DefaultFileSystem();
  std::shared_ptr<ThreadPool> pool_;
  WaitGroup wg_{"fileRemoverWg"};
  ASyncFileRemover remover_;
};

TEST_F(ASyncFileRemoverTest, NonBlockingRemovalRunsOnThePool) {
  WriteFile(dir_ / "f", "x");
  std::promise<Status> result;
  ASSERT_TRUE(remover_(dir_ / "f", false, [&](Status s) { result.set_value(s); }).ok());
  EXPECT_TRUE(result.get_future().get().ok());
  wg_.Wait();
  EXPECT_FALSE(fs::exists(dir_ / "f"));
}

TEST_F(ASyncFileRemoverTest, BlockingRemovalIsTheWrappedOne) {
  Status seen;
  Status s = remover_(dir_ / "missing", true, [&](Status st) { seen = st; });
  EXPECT_EQ(s.code(), Status::NotFound);
  EXPECT_EQ(seen.code(), Status::NotFound);
}

TEST_F(ASyncFileRemoverTest, CancelledRemovalStillReportsItself) {
  WriteFile(dir_ / "f", "x");
  auto release = BlockCompactor();
  std::atomic<int> pending{1};
  Status seen;
  ASSERT_TRUE(remover_(dir_ / "f", false, [&](Status st) {
                seen = st;
                --pending;
              }).ok());
  pool_->CancelGroup(remover_.GetGroupId());
  release->set_value();
  wg_.Wait();
  EXPECT_EQ(pending.load(), 0) << "a cancelled removal must settle its count";
  EXPECT_EQ(seen.code(), Status::Cancelled);
  EXPECT_TRUE(fs::exists(dir_ / "f")) << "nothing was removed";
}

TEST_F(ASyncFileRemoverTest, RefusedTaskRemovesAtOnce) {
  WriteFile(dir_ / "f", "x");
  wg_.Deactivate();
  Status seen;
  EXPECT_TRUE(remover_(dir_ / "f", false, [&](Status st) { seen = st; }).ok());
  EXPECT_TRUE(seen.ok());
  EXPECT_FALSE(fs::exists(dir_ / "f"));
  wg_.Activate();
}

// The owner's file system, wait group and pool may all be gone by the time a
// copy of its remover is used: once closed, the copy removes at once and
// touches none of them.
TEST_F(ASyncFileRemoverTest, ACopyUsedAfterItsOwnerClosedItRemovesAtOnce) {
  WriteFile(dir_ / "f", "x");
  auto ownerFs = std::make_unique<FileSystem>(DefaultFileSystem());
  auto ownerWg = std::make_unique<WaitGroup>("fileRemoverWg");
  auto owner = std::make_unique<ASyncFileRemover>(ownerFs.get(), pool_.get(), pool_->NewGroupId(),
                                                  DefaultExecutionEnv(), ownerWg.get());
  const RemoveAllFn kept = *owner;  // as a file guard keeps it
  owner->Close();
  owner.reset();
  ownerWg.reset();
  ownerFs.reset();

  auto release = BlockCompactor();  // a queued task would not run yet
  Status seen(Status::Invalid, "not called");
  EXPECT_TRUE(kept(dir_ / "f", false, [&](Status s) { seen = s; }).ok());
  EXPECT_TRUE(seen.ok()) << seen.String();
  EXPECT_FALSE(fs::exists(dir_ / "f"));
  EXPECT_EQ(pool_->GetNumQueuedTasks(ThreadPool::WorkerType::Compactor), 0u);
  EXPECT_EQ(kept(dir_ / "f", true, nullptr).code(), Status::NotFound);
  release->set_value();
}

TEST(ReadOnlyFileSystemTest, RefusesEveryWrite) {
  TempDir dir;
  WriteFile(dir / "f", "data");
  FileSystem ro = ReadOnlyFileSystem();
  bool called = false;
  Status s = ro.removeAll(dir / "f", true, [&](Status) { called = true; });
  EXPECT_EQ(s.code(), Status::ReadOnly);
  EXPECT_EQ(s.Message(), "ReadOnlyFileSystem does not support RemoveAll");
  EXPECT_FALSE(called);
  s = ro.rename(dir / "f", dir / "g");
  EXPECT_EQ(s.code(), Status::ReadOnly);
  EXPECT_EQ(s.Message(), "ReadOnlyFileSystem does not support Rename");
  for (uint32_t mode : {uint32_t{OpenMode::WriteOnly}, uint32_t{OpenMode::ReadWrite},
                        OpenMode::WriteOnly | OpenMode::Create | OpenMode::Truncate}) {
    auto f = ro.fileConstructor(dir / "f");
    s = f->Open(mode);
    EXPECT_EQ(s.code(), Status::ReadOnly);
    EXPECT_EQ(s.Message(), "ReadOnlyFile::Open only supports ReadOnly mode");
  }
  auto d = ro.directoryConstructor(dir / "new/dir");
  s = d->Open(DirectoryMode::Create);
  EXPECT_EQ(s.code(), Status::ReadOnly);
  EXPECT_EQ(s.Message(), "ReadOnlyDirectory::Open only supports ReadOnly mode");
  EXPECT_FALSE(fs::exists(dir / "new"));
  EXPECT_EQ(ReadFile(dir / "f"), "data");
  // Hard links are still made.
  EXPECT_TRUE(ro.link(dir / "f", dir / "h").ok());
}

TEST(DirectoryTest, CreateMakesParentsAndSyncOpensLazily) {
  TempDir dir;
  fs::create_directory(dir / "a");
  auto d = DefaultDirectoryConstructor(dir / "a/b/c");
  uint64_t before = GetNumOpenFiles();
  ASSERT_TRUE(d->Open(DirectoryMode::Create).ok());
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
  EXPECT_EQ(GetNumOpenFiles(), before);
  ASSERT_TRUE(d->Sync().ok());
  EXPECT_EQ(GetNumOpenFiles(), before + 1);
  d.reset();
  EXPECT_EQ(GetNumOpenFiles(), before);
  auto ro = ReadOnlyDirectoryConstructor(dir / "a/b");
  ASSERT_TRUE(ro->Open(DirectoryMode::ReadOnly).ok());
  EXPECT_TRUE(ro->Sync().ok());
}

TEST(FileLockTest, MissingLockFileIsNotFoundAndNotCreated) {
  TempDir dir;
  FileLock lock(DefaultFileSystem(), dir / "file.lock");
  Status s = lock.Lock();
  EXPECT_EQ(s.code(), Status::NotFound);
  EXPECT_EQ(s.Message(), "FileLock: File not found - " + (dir / "file.lock"));
  EXPECT_FALSE(fs::exists(dir / "file.lock"));
  EXPECT_EQ(lock.GetModificationTime(), 0);
  auto [ts, locked] = lock.TryLock();
  EXPECT_EQ(ts.code(), Status::NotFound);
  EXPECT_FALSE(locked);
}

TEST(FileLockTest, SecondLockWaitsForTheFirst) {
  TempDir dir;
  WriteFile(dir / "file.lock", "");
  FileLock first(DefaultFileSystem(), dir / "file.lock");
  ASSERT_TRUE(first.Lock().ok());
  EXPECT_TRUE(first.Lock().ok());  // same descriptor: at once
  EXPECT_GT(first.GetModificationTime(), 0);
  {
    FileLock second(DefaultFileSystem(), dir / "file.lock");
    auto [s, locked] = second.TryLock();
    EXPECT_TRUE(s.ok());
    EXPECT_FALSE(locked);
    first.Unlock();
    std::tie(s, locked) = second.TryLock();
    EXPECT_TRUE(s.ok());
    EXPECT_TRUE(locked);
  }
  // Destroying the holder released the lock.
  auto [s, locked] = first.TryLock();
  EXPECT_TRUE(s.ok());
  EXPECT_TRUE(locked);
}

}  // namespace
}  // namespace larch
