#include "util/disk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>

#include "platform/precondition.h"
#include "util/file_test_util.h"

namespace larch {
namespace {

namespace fs = std::filesystem;

TEST(DiskUsageTest, SumsLikeDu) {
  TempDir dir;
  fs::create_directories(dir / "a/b");
  WriteFile(dir / "top", std::string(100, 'x'));
  WriteFile(dir / "a/one", std::string(5000, 'y'));
  WriteFile(dir / "a/b/two", std::string(7, 'z'));
  WriteFile(dir / "a/b/empty", "");
  auto [files, bytes] = GetLogicalDiskUsed(dir.path(), "");
  EXPECT_EQ(files, 4u);
  EXPECT_EQ(bytes, 5107u);
  // Allocated sizes: what `du -B1 --apparent-size=no` would add.
  uint64_t expected = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
    struct stat st;
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    if (S_ISREG(st.st_mode)) expected += st.st_blocks * 512;
  }
  auto [pfiles, pbytes] = GetPhysicalDiskUsed(dir.path(), "");
  EXPECT_EQ(pfiles, 4u);
  EXPECT_EQ(pbytes, expected);
}

TEST(DiskUsageTest, FilterMatchesTheWholePath) {
  TempDir dir;
  fs::create_directories(dir / "keyIndex");
  WriteFile(dir / "keyIndex/sstable.1.data", "12345");
  WriteFile(dir / "wal.1", "123");
  EXPECT_EQ(GetLogicalDiskUsed(dir.path(), "sstable"), (std::pair<uint64_t, uint64_t>{1, 5}));
  EXPECT_EQ(GetLogicalDiskUsed(dir.path(), "keyIndex"), (std::pair<uint64_t, uint64_t>{1, 5}));
  // A filter found in the root's own path matches every file below it.
  EXPECT_EQ(GetLogicalDiskUsed(dir.path(), "larch-file-"), (std::pair<uint64_t, uint64_t>{2, 8}));
}

TEST(DiskUsageTest, EdgeCases) {
  TempDir dir;
  EXPECT_EQ(GetLogicalDiskUsed(dir.path(), ""), (std::pair<uint64_t, uint64_t>{0, 0}));
  EXPECT_EQ(GetLogicalDiskUsed(dir / "missing", ""), (std::pair<uint64_t, uint64_t>{0, 0}));
  WriteFile(dir / "e1", "");
  WriteFile(dir / "e2", "");
  EXPECT_EQ(GetLogicalDiskUsed(dir.path(), ""), (std::pair<uint64_t, uint64_t>{2, 0}));
  WriteFile(dir / "f", "abc");
  EXPECT_EQ(GetLogicalDiskUsed(dir / "f", ""), (std::pair<uint64_t, uint64_t>{1, 3}));
  EXPECT_EQ(GetLogicalDiskUsed(dir / "f", "f"), (std::pair<uint64_t, uint64_t>{1, 3}));
  // A link cycle ends the walk.
  fs::create_directory(dir / "d");
  fs::create_directory_symlink(dir.path(), dir / "d/loop");
  EXPECT_EQ(GetLogicalDiskUsed(dir.path(), ""), (std::pair<uint64_t, uint64_t>{3, 3}));
}

TEST(DiskUsageTest, SparseFileCountsAllocatedBlocks) {
  TempDir dir;
  {
    std::FILE* f = std::fopen((dir / "sparse").c_str(), "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(::ftruncate(fileno(f), 100 << 20), 0);
    std::fclose(f);
  }
  auto [size, s] = GetPhysicalFileSize(dir / "sparse");
  ASSERT_TRUE(s.ok());
  EXPECT_LT(size, 1u << 20);
  auto [missing, ms] = GetPhysicalFileSize(dir / "missing");
  EXPECT_EQ(missing, 0u);
  EXPECT_EQ(ms.code(), Status::NotFound);
}

TEST(DiskUsageTest, BlockSize) {
  TempDir dir;
  auto [bs, s] = GetBlockSize(dir.path());
  EXPECT_TRUE(s.ok());
  EXPECT_GT(bs, 0u);
  auto [def, ms] = GetBlockSize(dir / "missing");
  EXPECT_EQ(def, 4096u);
  EXPECT_EQ(ms.code(), Status::IOError);
  EXPECT_NE(ms.Message().find("Using default of 4096."), std::string::npos);
}

class DiskStatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    struct stat st;
    ASSERT_EQ(::stat(dir_.path().c_str(), &st), 0);
    major_ = major(st.st_dev);
    minor_ = minor(st.st_dev);
    sources_.diskstats = dir_ / "diskstats";
    sources_.processIo = dir_ / "io";
    sources_.xfsStatsFormat = dir_.path() + "/xfs-%s";
    WriteFile(sources_.processIo,
              "rchar: 100\nwchar: 200\nsyscr: 3\nsyscw: 4\nread_bytes: 4096\n"
              "write_bytes: 8192\ncancelled_write_bytes: 0\n");
  }
  void WriteDiskstats(uint64_t reads) {
    WriteFile(sources_.diskstats, "   7       0 loop0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17\n" +
                                      std::to_string(major_) + " " + std::to_string(minor_) +
                                      " testdev " + std::to_string(reads) +
                                      " 0 10 20 30 0 40 50 0 60 70 0 0 0 0\n");
  }
  TempDir dir_;
  uint64_t major_ = 0, minor_ = 0;
  DiskStatsSources sources_;
};

TEST_F(DiskStatsTest, ParsesTheKernelFiles) {
  WriteDiskstats(5);
  WriteFile(dir_ / "xfs-testdev",
            "extent_alloc 1 2 3 4\nblk_map 11 12 13\nlog 21 22 23 24 25\nrw 31 32\n"
            "rw 41 42\nattr 1 2 3 4\n");
  DiskStatsMonitor m(dir_.path(), sources_);
  DiskStats d = ReadDiskStats(m);
  EXPECT_EQ(d.readsCompleted, 5u);
  EXPECT_EQ(d.bytesRead, 10u * 512);
  EXPECT_EQ(d.readTimeMs, 20u);
  EXPECT_EQ(d.writesCompleted, 30u);
  EXPECT_EQ(d.bytesWritten, 40u * 512);
  EXPECT_EQ(d.writeTimeMs, 50u);
  EXPECT_EQ(d.ioTimeMs, 60u);
  EXPECT_EQ(d.processCharsRead, 100u);
  EXPECT_EQ(d.processReadCalls, 3u);
  EXPECT_EQ(d.processBytesRead, 4096u);
  EXPECT_EQ(d.processCharsWritten, 200u);
  EXPECT_EQ(d.processWriteCalls, 4u);
  EXPECT_EQ(d.processBytesWritten, 8192u);
  EXPECT_EQ(d.xfsBlockMapReads, 11u);
  EXPECT_EQ(d.xfsBlockMapWrites, 12u);
  EXPECT_EQ(d.xfsLogWrites, 21u);
  EXPECT_EQ(d.xfsLogBlocks, 22u);
  EXPECT_EQ(d.xfsBlocksAllocated, 2u);
  EXPECT_EQ(d.xfsBlocksFreed, 4u);
  EXPECT_EQ(d.xfsWriteCalls, 41u) << "a later line overwrites an earlier one";
  EXPECT_EQ(d.xfsReadCalls, 42u);
}

TEST_F(DiskStatsTest, UnknownDeviceKeepsOnlyProcessCounters) {
  WriteFile(sources_.diskstats, "   7       0 loop0 1 2 3 4 5 6 7 8 9 10 11\n");
  DiskStatsMonitor m(dir_.path(), sources_);
  DiskStats d = ReadDiskStats(m);
  EXPECT_EQ(d.readsCompleted, 0u);
  EXPECT_EQ(d.xfsReadCalls, 0u);
  EXPECT_EQ(d.processCharsRead, 100u);
  DiskStatsSources none;
  none.diskstats = dir_ / "absent";
  none.processIo = dir_ / "absent";
  EXPECT_EQ(ReadDiskStats(DiskStatsMonitor(dir_.path(), none)), DiskStats());
}

TEST_F(DiskStatsTest, DeltasBetweenSamplesWrapAround) {
  DiskStatsMonitor m(dir_.path(), sources_);
  EXPECT_THROW(m.GetDelta(), hd::PreconditionError);
  WriteDiskstats(5);
  m.Start();
  WriteDiskstats(8);
  EXPECT_EQ(m.GetDelta().readsCompleted, 3u);
  EXPECT_EQ(m.GetDelta().readsCompleted, 0u);
  WriteDiskstats(2);  // the counter went down
  EXPECT_EQ(m.GetDelta().readsCompleted, UINT64_MAX - 5);
  DiskStats base;
  base.readsCompleted = 1;
  EXPECT_EQ(m.GetStats(base).readsCompleted, 1u);
  EXPECT_EQ(m.GetStats().readsCompleted, 2u);
}

TEST_F(DiskStatsTest, RealSystemFilesDoNotFail) {
  DiskStatsMonitor m(dir_.path());
  m.Start();
  DiskStats d = m.GetDelta();
  (void)d;
  EXPECT_GT(ReadDiskStats(m).processCharsRead, 0u);
}

}  // namespace
}  // namespace larch
