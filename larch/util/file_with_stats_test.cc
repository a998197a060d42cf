#include "util/file_with_stats.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>

#include "util/default_file_system.h"
#include "util/file_test_util.h"

namespace larch {
namespace {

// Records every value, as the engine's histograms would count them.
struct RecordingHist {
  void addValueAndCount(int64_t value, int64_t count) {
    std::lock_guard<std::mutex> lock(mu);
    for (int64_t i = 0; i < count; ++i) values.push_back(value);
  }
  std::mutex mu;
  std::vector<int64_t> values;
};

struct TestStats {
  RecordingHist ReadTimeHist, WriteTimeHist, SyncTimeHist, RemoveTimeHist, WriteSizeHist,
      ReadSizeHist;
  std::atomic<uint64_t> TotalBytesRead{0}, TotalBytesWritten{0}, TotalPhysicalBytesRead{0},
      TotalPhysicalBytesWritten{0};
};

class FileWithStatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 3; ++i) shards_.push_back(std::make_unique<TestStats>());
    fs_ = FileSystemWithHistogram<TestStats>(DefaultFileSystem(), &shards_);
  }
  // The shard this thread feeds.
  TestStats& Mine() { return *shards_[ThreadShardHash() % shards_.size()]; }

  TempDir dir_;
  FileWithStats<TestStats>::Shards shards_;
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
  EXPECT_TRUE(Mine().ReadTimeHist.values.empty()) << "open and size pass through unrecorded";
  ASSERT_TRUE(f->Write(4095, "ab", 2).ok());
  char buf[2];
  ASSERT_TRUE(f->Read(4095, 2, buf, nullptr).ok());
  ASSERT_TRUE(f->Read(0, 0, buf, nullptr).ok());
  EXPECT_FALSE(f->Read(10000, 2, buf, nullptr).ok());  // failures count too
  ASSERT_TRUE(f->Sync().ok());
  TestStats& s = Mine();
  EXPECT_EQ(s.TotalBytesWritten.load(), 2u);
  EXPECT_EQ(s.TotalPhysicalBytesWritten.load(), 8192u);
  EXPECT_EQ(s.WriteSizeHist.values, std::vector<int64_t>{2});
  EXPECT_EQ(s.WriteTimeHist.values.size(), 1u);
  EXPECT_EQ(s.TotalBytesRead.load(), 4u);
  EXPECT_EQ(s.TotalPhysicalBytesRead.load(), 8192u + 0 + 4096);
  EXPECT_EQ(s.ReadSizeHist.values, (std::vector<int64_t>{2, 0, 2}));
  EXPECT_EQ(s.ReadTimeHist.values.size(), 3u);
  EXPECT_EQ(s.SyncTimeHist.values.size(), 1u);
  ASSERT_TRUE(f->Remove(DefaultRemoveAll).ok());
  EXPECT_EQ(s.RemoveTimeHist.values.size(), 1u);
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
    total += s->TotalBytesRead.load();
    EXPECT_EQ(s->TotalBytesRead.load() % 40, 0u) << "a thread's reads stay in one shard";
  }
  EXPECT_EQ(total, 160u);
}

TEST_F(FileWithStatsTest, EmptyInnerConstructorThrows) {
  FileSystem fs = FileSystemWithHistogram<TestStats>(FileSystem(), &shards_);
  EXPECT_THROW(fs.fileConstructor("x"), std::bad_function_call);
}

}  // namespace
}  // namespace larch
