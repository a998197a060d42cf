#include "util/basic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

#include "util/default_file_system.h"
#include "util/file_test_util.h"

namespace larch {
namespace {

class BasicFileTest : public ::testing::Test {
 protected:
  std::string Make(const std::string& name, const std::string& contents) {
    WriteFile(dir_ / name, contents);
    return dir_ / name;
  }
  TempDir dir_;
};

TEST_F(BasicFileTest, OpenRefusesBadAccessBits) {
  BasicFile f(Make("f", "x"));
  for (uint32_t mode : {0u, OpenMode::ReadOnly | OpenMode::WriteOnly, uint32_t{OpenMode::Create}}) {
    Status s = f.Open(mode);
    EXPECT_EQ(s.code(), Status::Invalid);
    EXPECT_EQ(s.Message(), "Unknown open flag.");
  }
  // Still closed: closing reports EBADF.
  Status s = f.Close();
  EXPECT_EQ(s.code(), Status::Invalid);
  EXPECT_NE(s.Message().find("Unable to close file"), std::string::npos);
}

TEST_F(BasicFileTest, OpenOfMissingFileIsNotFound) {
  BasicFile f(dir_ / "missing");
  Status s = f.Open(OpenMode::ReadOnly);
  EXPECT_EQ(s.code(), Status::NotFound);
  EXPECT_NE(s.Message().find(dir_ / "missing"), std::string::npos);
  EXPECT_NE(s.Message().find("Unable to open file"), std::string::npos);
  EXPECT_NE(s.Message().find("Closest non-empty parent directory:"), std::string::npos);
}

TEST_F(BasicFileTest, SecondOpenThrowsUntilClosed) {
  BasicFile f(Make("f", "x"));
  ASSERT_TRUE(f.Open(OpenMode::ReadOnly).ok());
  try {
    (void)f.Open(OpenMode::ReadOnly);
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()), (dir_ / "f") + ": already open");
  }
  ASSERT_TRUE(f.Close().ok());
  EXPECT_TRUE(f.Open(OpenMode::ReadWrite).ok());
}

TEST_F(BasicFileTest, ReadsAtEndOfFile) {
  BasicFile f(Make("f", "0123456789abcdef"));
  ASSERT_TRUE(f.Open(OpenMode::ReadOnly).ok());
  char buf[16];
  uint64_t n = 99;
  ASSERT_TRUE(f.Read(0, 0, buf, &n).ok());
  EXPECT_EQ(n, 0u);
  ASSERT_TRUE(f.Read(12, 10, buf, &n).ok());
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(std::string(buf, 4), "cdef");
  // Without a count a short read is a failure, never an OK with stale bytes.
  Status s = f.Read(12, 10, buf, nullptr);
  EXPECT_EQ(s.code(), Status::IOError);
  EXPECT_NE(s.Message().find("EOF"), std::string::npos);
  EXPECT_NE(s.Message().find(" offset:16 len:10"), std::string::npos);
}

TEST_F(BasicFileTest, WriteErrorsCarryTheErrno) {
  BasicFile f(Make("f", "x"));
  ASSERT_TRUE(f.Open(OpenMode::ReadOnly).ok());
  Status s = f.Write(0, "abc", 3);
  EXPECT_EQ(s.code(), Status::Invalid);  // EBADF
  EXPECT_NE(s.Message().find("Unable to write to the file"), std::string::npos);
  EXPECT_TRUE(f.Write(0, nullptr, 0).ok());
}

TEST_F(BasicFileTest, TruncateNeverGrowsAndPreallocateNeverShrinks) {
  BasicFile f(Make("f", std::string(100, 'a')));
  ASSERT_TRUE(f.Open(OpenMode::ReadWrite).ok());
  uint64_t size = 0;
  ASSERT_TRUE(f.Truncate(200).ok());
  ASSERT_TRUE(f.GetSize(size).ok());
  EXPECT_EQ(size, 100u);
  ASSERT_TRUE(f.Truncate(40).ok());
  ASSERT_TRUE(f.GetSize(size).ok());
  EXPECT_EQ(size, 40u);
  ASSERT_TRUE(f.Preallocate(10, false).ok());
  ASSERT_TRUE(f.GetSize(size).ok());
  EXPECT_EQ(size, 40u);
  ASSERT_TRUE(f.Preallocate(1 << 20, true).ok());
  ASSERT_TRUE(f.GetSize(size).ok());
  EXPECT_EQ(size, 40u);
  struct stat st;
  ASSERT_EQ(::stat(f.Path().c_str(), &st), 0);
  EXPECT_GE(st.st_blocks * 512, 1 << 20);
  ASSERT_TRUE(f.Preallocate(8192, false).ok());
  ASSERT_TRUE(f.GetSize(size).ok());
  EXPECT_EQ(size, 8192u);
}

TEST_F(BasicFileTest, TryLockSeesAnotherDescriptorsLock) {
  const std::string path = Make("f", "x");
  BasicFile a(path), b(path);
  ASSERT_TRUE(a.Open(OpenMode::ReadOnly).ok());
  ASSERT_TRUE(b.Open(OpenMode::ReadOnly).ok());
  ASSERT_TRUE(a.Lock().ok());
  auto [s, locked] = b.TryLock();
  EXPECT_TRUE(s.ok());
  EXPECT_FALSE(locked);
  ASSERT_TRUE(a.Unlock().ok());
  std::tie(s, locked) = b.TryLock();
  EXPECT_TRUE(locked);
}

TEST_F(BasicFileTest, MmapOncePerObject) {
  BasicFile f(Make("f", "mapped bytes"));
  ASSERT_TRUE(f.Open(OpenMode::ReadOnly).ok());
  void* p = nullptr;
  ASSERT_TRUE(f.Mmap(p).ok());
  EXPECT_EQ(std::string(static_cast<char*>(p), 12), "mapped bytes");
  void* q = nullptr;
  Status s = f.Mmap(q);
  EXPECT_EQ(s.code(), Status::Invalid);
  EXPECT_NE(s.Message().find("mmap still active."), std::string::npos);
  ASSERT_TRUE(f.Munmap().ok());
  EXPECT_TRUE(f.Munmap().ok());
  ASSERT_TRUE(f.Mmap(q).ok());
  ASSERT_TRUE(f.Munmap().ok());

  BasicFile empty(Make("empty", ""));
  ASSERT_TRUE(empty.Open(OpenMode::ReadOnly).ok());
  EXPECT_EQ(empty.Mmap(q).code(), Status::Invalid);  // a failed mmap leaves none behind
  EXPECT_EQ(empty.Mmap(q).code(), Status::Invalid);
  EXPECT_NE(empty.Mmap(q).Message().find("Unable to mmap file."), std::string::npos);
}

TEST_F(BasicFileTest, CachedSizeOfFreshlyWrittenFile) {
  const std::string contents(3 * 4096 + 100, 'c');
  BasicFile f(Make("f", contents));
  ASSERT_TRUE(f.Open(OpenMode::ReadOnly).ok());
  char buf[4096];
  for (uint64_t off = 0; off < contents.size(); off += 4096) {
    uint64_t n;
    ASSERT_TRUE(f.Read(off, 4096, buf, &n).ok());
  }
  uint64_t bytes = 0;
  ASSERT_TRUE(f.CachedSize(0, contents.size(), bytes).ok());
  EXPECT_EQ(bytes, contents.size());
  ASSERT_TRUE(f.CachedSize(4000, 200, bytes).ok());
  EXPECT_EQ(bytes, 200u);

  BasicFile empty(Make("empty", ""));
  ASSERT_TRUE(empty.Open(OpenMode::ReadOnly).ok());
  Status s = empty.CachedSize(0, 0, bytes);
  EXPECT_EQ(s.code(), Status::Invalid);
  EXPECT_NE(s.Message().find("Unable to mmap file."), std::string::npos);
}

TEST_F(BasicFileTest, ReadOnlyFileWithDirectIO) {
  ReadOnlyFile f(Make("f", std::string(8192, 'd')));
  Status s = f.Open(OpenMode::WriteOnly);
  EXPECT_EQ(s.code(), Status::ReadOnly);
  s = f.Open(OpenMode::ReadOnly | OpenMode::DirectIO);
  if (s.code() == Status::Invalid) GTEST_SKIP() << "no O_DIRECT on this file system";
  ASSERT_TRUE(s.ok()) << s.String();
  EXPECT_EQ(f.GetAlignment(), 4096u);
}

TEST_F(BasicFileTest, CopyRefusesAnExistingDestination) {
  BasicFile f(Make("f", "copy me"));
  ASSERT_TRUE(f.Copy(dir_ / "g").ok());
  EXPECT_EQ(ReadFile(dir_ / "g"), "copy me");
  Status s = f.Copy(dir_ / "g");
  EXPECT_EQ(s.code(), Status::IOError);
  EXPECT_EQ(
      s.Message().rfind("BasicFile::Copy(" + (dir_ / "f") + ", " + (dir_ / "g") + ") Failed. ", 0),
      0u);
}

TEST_F(BasicFileTest, RemoveClosesThenRemoves) {
  BasicFile f(Make("f", "x"));
  ASSERT_TRUE(f.Open(OpenMode::ReadOnly).ok());
  ASSERT_TRUE(f.Remove(DefaultRemoveAll).ok());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "f"));
  int64_t mtime = 0;
  EXPECT_EQ(f.GetModificationTime(mtime).code(), Status::NotFound);
}

}  // namespace
}  // namespace larch
