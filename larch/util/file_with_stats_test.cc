#include "util/file_with_stats.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "util/coroutine.h"
#include "util/default_file_system.h"
#include "util/file_test_util.h"

namespace larch {
namespace {

class FileWithStatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 3; ++i) shards_.push_back(std::make_unique<LarchFileStats>());
    fs_ = FileSystemWithHistogram(DefaultFileSystem(), &shards_);
  }
  // The shard this thread feeds.
  LarchFileStats& Mine() { return *shards_[ThreadShardHash() % shards_.size()]; }

  TempDir dir_;
  FileWithStats::Shards shards_;
  FileSystem fs_;
};

TEST_F(FileWithStatsTest, PhysicalBytesCountTouchedPages) {
  EXPECT_EQ(PhysicalBytes(4095, 2), 8192u);
  EXPECT_EQ(PhysicalBytes(4095, 1), 4096u);
  EXPECT_EQ(PhysicalBytes(0, 4096), 4096u);
  EXPECT_EQ(PhysicalBytes(0, 0), 0u);
}

TEST_F(FileWithStatsTest, ReadsAndWritesAreSizedAndTimed) {
  auto f = fs_.fileConstructor(dir_ / "f");
  ASSERT_TRUE(f->Open(OpenMode::ReadWrite | OpenMode::Create).ok());
  uint64_t size = 0;
  ASSERT_TRUE(f->GetSize(size).ok());
  EXPECT_TRUE(Mine().ReadTime.isEmpty()) << "open and size pass through unrecorded";
  ASSERT_TRUE(f->Write(4095, "ab", 2).ok());
  char buf[2];
  ASSERT_TRUE(f->Read(4095, 2, buf, nullptr).ok());
  ASSERT_TRUE(f->Read(0, 0, buf, nullptr).ok());
  EXPECT_FALSE(f->Read(10000, 2, buf, nullptr).ok());  // failures count too
  ASSERT_TRUE(f->Sync().ok());
  LarchFileStats& s = Mine();
  EXPECT_EQ(s.WriteBytes.load(), 2u);
  EXPECT_EQ(s.PhysicalWriteBytes.load(), 8192u);
  EXPECT_EQ(s.WriteSize.getValueCount(), 1u);
  EXPECT_EQ(s.WriteSize.getMaxValue(), 2u);
  EXPECT_EQ(s.WriteTime.getValueCount(), 1u);
  EXPECT_EQ(s.ReadBytes.load(), 4u);
  EXPECT_EQ(s.PhysicalReadBytes.load(), 8192u + 0 + 4096);
  EXPECT_EQ(s.ReadSize.getValueCount(), 3u);
  EXPECT_EQ(s.ReadSize.getMinValue(), 0u);
  EXPECT_EQ(s.ReadTime.getValueCount(), 3u);
  EXPECT_EQ(s.SyncTime.getValueCount(), 1u);
  EXPECT_TRUE(s.ReadAsyncTime.isEmpty());
  ASSERT_TRUE(f->Remove(DefaultRemoveAll).ok());
  EXPECT_EQ(s.SyncTime.getValueCount(), 1u) << "removal passes through";
  // Nothing else was counted in any shard.
  uint64_t writes = 0;
  for (auto& shard : shards_) writes += shard->WriteSize.getValueCount();
  EXPECT_EQ(writes, 1u);
}

TEST_F(FileWithStatsTest, ReadsOfRoutinesAreTimedAsAsynchronousReads) {
  WriteFile(dir_ / "f", std::string(8192, 'x'));
  auto f = fs_.fileConstructor(dir_ / "f");
  ASSERT_TRUE(f->Open(OpenMode::ReadOnly).ok());
  CoroutineRuntime runtime(256 * 1024);
  // Two routines: a lone routine would run inline, as a plain read. Where
  // the kernel refuses asynchronous I/O the reads fail, and count all the
  // same.
  char bufs[2][4096];
  for (int r = 0; r < 2; ++r) {
    runtime.AddRoutine([&, r] { f->Read(r * 4096, 4096, bufs[r], nullptr); });
  }
  runtime.Run();
  char plain[1];
  ASSERT_TRUE(f->Read(0, 1, plain, nullptr).ok());
  LarchFileStats& s = Mine();
  EXPECT_EQ(s.ReadAsyncTime.getValueCount(), 2u);
  EXPECT_EQ(s.ReadTime.getValueCount(), 1u);
  EXPECT_EQ(s.ReadBytes.load(), 8193u) << "every read is sized";
  EXPECT_EQ(s.ReadSize.getValueCount(), 3u);
}

TEST_F(FileWithStatsTest, EachThreadFeedsOneShard) {
  WriteFile(dir_ / "f", "data");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      auto f = fs_.fileConstructor(dir_ / "f");
      ASSERT_TRUE(f->Open(OpenMode::ReadOnly).ok());
      char buf[4];
      for (int i = 0; i < 10; ++i) ASSERT_TRUE(f->Read(0, 4, buf, nullptr).ok());
    });
  }
  for (auto& t : threads) t.join();
  uint64_t total = 0;
  for (auto& s : shards_) {
    total += s->ReadBytes.load();
    EXPECT_EQ(s->ReadBytes.load() % 40, 0u) << "a thread's reads stay in one shard";
  }
  EXPECT_EQ(total, 160u);
}

TEST_F(FileWithStatsTest, EmptyInnerConstructorThrows) {
  FileSystem fs = FileSystemWithHistogram(FileSystem(), &shards_);
  EXPECT_THROW(fs.fileConstructor("x"), std::bad_function_call);
}

}  // namespace
}  // namespace larch
