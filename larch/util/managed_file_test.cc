#include "util/managed_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "util/basic_file.h"
#include "util/default_file_system.h"
#include "util/file_test_util.h"

namespace larch {
namespace {

class ManagedFileTest : public ::testing::Test {
 protected:
  void TearDown() override { SetMaxOpenFiles(64000, true); }

  ManagedFile::PathFn PathOf(const std::string& name) {
    std::string p = dir_ / name;
    return [p] { return p; };
  }
  TempDir dir_;
};

TEST_F(ManagedFileTest, OpeningIsLazy) {
  ManagedFile mf(DefaultFileConstructor, PathOf("missing"), nullptr);
  EXPECT_TRUE(mf.Open(OpenMode::ReadOnly).ok());
  uint64_t size = 0;
  EXPECT_EQ(mf.GetSize(size).code(), Status::NotFound);
  WriteFile(dir_ / "missing", "now here");
  ASSERT_TRUE(mf.GetSize(size).ok());
  EXPECT_EQ(size, 8u);
}

TEST_F(ManagedFileTest, TransientOpenIsRetriedElevenTimes) {
  struct Flaky : BasicFile {
    Flaky(const std::string& p, std::atomic<int>* opens, int failures)
        : BasicFile(p), opens(opens), failures(failures) {}
    Status Open(uint32_t mode) override {
      if (opens->fetch_add(1) < failures) return Status(Status::TransientIO, "busy");
      return BasicFile::Open(mode);
    }
    std::atomic<int>* opens;
    int failures;
  };
  WriteFile(dir_ / "f", "x");
  std::atomic<int> opens{0};
  ManagedFile always([&](const std::string& p) { return std::make_unique<Flaky>(p, &opens, 1000); },
                     PathOf("f"), nullptr);
  EXPECT_EQ(always.Sync().code(), Status::TransientIO);
  EXPECT_EQ(opens.load(), 11);

  opens = 0;
  ManagedFile twice([&](const std::string& p) { return std::make_unique<Flaky>(p, &opens, 2); },
                    PathOf("f"), nullptr);
  EXPECT_TRUE(twice.Sync().ok());
  EXPECT_EQ(opens.load(), 3);
}

TEST_F(ManagedFileTest, HeldFileStaysOpenAfterItsManagedFileGoes) {
  WriteFile(dir_ / "f", "abc");
  uint64_t before = GetNumOpenFiles();
  auto mf = std::make_unique<ManagedFile>(DefaultFileConstructor, PathOf("f"), nullptr);
  auto [s, handle] = mf->Acquire();
  ASSERT_TRUE(s.ok());
  mf.reset();
  EXPECT_EQ(GetNumOpenFiles(), before + 1);
  char buf[3];
  ASSERT_TRUE(handle->Read(0, 3, buf, nullptr).ok()) << "the descriptor must still be open";
  ManagedFile::ReleaseHandle(handle);
  EXPECT_EQ(GetNumOpenFiles(), before);
}

TEST_F(ManagedFileTest, TwoManagedFilesOfOnePathAreSeparate) {
  WriteFile(dir_ / "f", "abc");
  ManagedFile a(DefaultFileConstructor, PathOf("f"), nullptr);
  ManagedFile b(DefaultFileConstructor, PathOf("f"), nullptr);
  EXPECT_NE(a.GetId(), b.GetId());
  auto [sa, fa] = a.Acquire();
  auto [sb, fb] = b.Acquire();
  EXPECT_NE(fa.get(), fb.get());
  auto [sa2, fa2] = a.Acquire();
  EXPECT_EQ(fa.get(), fa2.get()) << "a second use shares the cached file";
}

TEST_F(ManagedFileTest, LimitBelowShardCountCachesNothing) {
  WriteFile(dir_ / "f", "abc");
  SetMaxOpenFiles(10, true);
  EXPECT_EQ(GetMaxOpenFiles(), 0u);
  uint64_t before = GetNumOpenFiles();
  ManagedFile mf(DefaultFileConstructor, PathOf("f"), nullptr);
  uint64_t size = 0;
  ASSERT_TRUE(mf.GetSize(size).ok());
  EXPECT_EQ(GetNumOpenFiles(), before) << "opened and closed again";
  auto [s, handle] = mf.Acquire();
  EXPECT_EQ(GetNumOpenFiles(), before + 1);
  ManagedFile::ReleaseHandle(handle);
  EXPECT_EQ(GetNumOpenFiles(), before);
}

TEST_F(ManagedFileTest, LoweredLimitWithoutTrimAppliesFromTheNextMiss) {
  std::vector<std::unique_ptr<ManagedFile>> files;
  uint64_t before = GetNumOpenFiles();
  for (int i = 0; i < 5; ++i) {
    WriteFile(dir_ / std::to_string(i), "x");
    files.push_back(
        std::make_unique<ManagedFile>(DefaultFileConstructor, PathOf(std::to_string(i)), nullptr));
    ASSERT_TRUE(files.back()->Sync().ok());
  }
  EXPECT_EQ(GetNumOpenFiles(), before + 5);
  SetMaxOpenFiles(64, false);  // one per shard from now on
  EXPECT_EQ(GetNumOpenFiles(), before + 5) << "no trim: cached files stay open";
  SetMaxOpenFiles(64, true);
  EXPECT_LE(GetNumOpenFiles(), before) << "trimming below one per shard closes them";
}

TEST_F(ManagedFileTest, UsersMayHoldMoreFilesThanTheLimit) {
  WriteFile(dir_ / "f", "x");
  SetMaxOpenFiles(64, true);  // one per shard
  uint64_t before = GetNumOpenFiles();
  std::vector<std::unique_ptr<ManagedFile>> files;
  std::vector<std::shared_ptr<File>> held;
  for (int i = 0; i < 130; ++i) {
    files.push_back(std::make_unique<ManagedFile>(DefaultFileConstructor, PathOf("f"), nullptr));
    auto [s, handle] = files.back()->Acquire();
    ASSERT_TRUE(s.ok()) << s.String();
    held.push_back(handle);
  }
  EXPECT_EQ(GetNumOpenFiles(), before + 130);
  for (auto& h : held) ManagedFile::ReleaseHandle(h);
  EXPECT_LE(GetNumOpenFiles(), 64u);
}

TEST_F(ManagedFileTest, LimitRespectsTheDescriptorLimit) {
  struct rlimit rl;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  SetMaxOpenFiles(64000, false);
  if (rl.rlim_cur != RLIM_INFINITY) {
    EXPECT_LT(GetMaxOpenFiles(), rl.rlim_cur);
  }
  EXPECT_EQ(ClampToDescriptorLimit(100), 100u);
}

TEST_F(ManagedFileTest, RemoveDropsTheEntryAndThePath) {
  WriteFile(dir_ / "f", "abc");
  ManagedFile mf(DefaultFileConstructor, PathOf("f"), nullptr);
  ASSERT_TRUE(mf.Sync().ok());
  ASSERT_TRUE(mf.Remove(DefaultFileSystem()).ok());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "f"));
}

// Many threads share few cache slots: a file in use must never be closed
// under its user, and the cache never holds more than its limit.
TEST_F(ManagedFileTest, ConcurrentUseNeverClosesAFileInUse) {
  constexpr int kFiles = 40, kThreads = 8, kRounds = 300;
  std::vector<std::unique_ptr<ManagedFile>> files;
  for (int i = 0; i < kFiles; ++i) {
    WriteFile(dir_ / std::to_string(i), std::string(64, static_cast<char>('A' + i % 26)));
    files.push_back(
        std::make_unique<ManagedFile>(DefaultFileConstructor, PathOf(std::to_string(i)), nullptr));
  }
  SetMaxOpenFiles(128, true);  // 2 per shard
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        int i = (t * 7 + r * 13) % kFiles;
        auto [s, handle] = files[i]->Acquire();
        if (!s.ok()) {
          ++failures;
          continue;
        }
        char buf[64];
        if (!handle->Read(0, 64, buf, nullptr).ok() || buf[63] != static_cast<char>('A' + i % 26)) {
          ++failures;
        }
        ManagedFile::ReleaseHandle(handle);
        if (r % 50 == 0) SetMaxOpenFiles(r % 100 == 0 ? 64 : 128, true);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  SetMaxOpenFiles(128, true);
  EXPECT_LE(GetNumOpenFiles(), 128u);
  files.clear();
}

class BlockReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_.resize(64 * 1024);
    for (size_t i = 0; i < data_.size(); ++i) data_[i] = static_cast<char>(i % 251);
    WriteFile(dir_ / "table", data_);
    std::string p = dir_ / "table";
    mf_ = std::make_unique<ManagedFile>(
        DefaultFileConstructor, [p] { return p; }, &cache_);
  }

  Status Read(uint64_t offset, uint64_t length, CacheReadMode mode,
              std::shared_ptr<BlockData>& block, uint64_t& bytesRead,
              const DecodeFn& decode = nullptr) {
    return mf_->Read(static_cast<int64_t>(offset), length, block, bytesRead, mode, decode, nullptr,
                     tracking_);
  }
  std::string Text(const std::shared_ptr<BlockData>& b) {
    return std::string(b->buffer.Data(), b->buffer.Size());
  }

  TempDir dir_;
  std::string data_;
  // The cache reports to tracked_ until it is gone, so it is declared after.
  std::vector<std::pair<unsigned long, bool>> tracked_;
  TrackingCallback tracking_ = [this](unsigned long size, bool removed) {
    tracked_.push_back({size, removed});
  };
  BlockCache cache_{4, 1 << 20};
  std::unique_ptr<ManagedFile> mf_;
};

TEST_F(BlockReadTest, ModesDecideWhatTheCacheSees) {
  std::shared_ptr<BlockData> block;
  uint64_t n = 0;
  ASSERT_TRUE(Read(4096, 4096, CacheReadMode::LookupOnly, block, n).ok());
  EXPECT_EQ(Text(block), data_.substr(4096, 4096));
  EXPECT_GT(n, 0u);
  ASSERT_TRUE(Read(4096, 4096, CacheReadMode::LookupOnly, block, n).ok());
  EXPECT_GT(n, 0u) << "a look-up-only miss inserts nothing";
  EXPECT_TRUE(tracked_.empty());

  ASSERT_TRUE(Read(4096, 4096, CacheReadMode::Insert, block, n).ok());
  EXPECT_GT(n, 0u);
  ASSERT_TRUE(Read(4096, 4096, CacheReadMode::Insert, block, n).ok());
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(Text(block), data_.substr(4096, 4096));
  EXPECT_EQ(tracked_, (std::vector<std::pair<unsigned long, bool>>{{4096, false}}));

  auto cached = block;
  ASSERT_TRUE(Read(4096, 4096, CacheReadMode::Bypass, block, n).ok());
  EXPECT_GT(n, 0u);
  EXPECT_NE(block.get(), cached.get()) << "bypass never touches the cache";
}

TEST_F(BlockReadTest, DecodeFailures) {
  std::shared_ptr<BlockData> block = std::make_shared<BlockData>(FixedBuffer(1));
  auto keep = block;
  uint64_t n = 0;
  DecodeFn bad = [](const char*, uint64_t, FixedBuffer&) {
    return Status(Status::Corruption, "bad block");
  };
  for (CacheReadMode mode : {CacheReadMode::Insert, CacheReadMode::LookupOnly}) {
    EXPECT_EQ(Read(0, 100, mode, block, n, bad).code(), Status::Corruption);
    EXPECT_EQ(block.get(), keep.get());
  }
  EXPECT_EQ(Read(0, 100, CacheReadMode::Bypass, block, n, bad).code(), Status::Corruption);
  EXPECT_EQ(block->buffer.Size(), 0u);
  EXPECT_TRUE(tracked_.empty());
}

TEST_F(BlockReadTest, DecodeSeesExactlyTheRange) {
  std::shared_ptr<BlockData> block;
  uint64_t n = 0;
  DecodeFn upper = [](const char* data, uint64_t len, FixedBuffer& out) {
    FixedBuffer b(len / 2);
    std::memcpy(b.Data(), data, len / 2);
    out = std::move(b);
    return Status();
  };
  ASSERT_TRUE(Read(10, 50, CacheReadMode::Insert, block, n, upper).ok());
  EXPECT_EQ(Text(block), data_.substr(10, 25));
}

TEST_F(BlockReadTest, ADecoderMayKeepTheBytesWhereTheyWereRead) {
  // Drops a 10-byte header in place when handed the read buffer, copies
  // otherwise; either way the block is the range without its first bytes.
  int inPlace = 0;
  DecodeFn trim = [&](const char* data, uint64_t len, FixedBuffer& out) {
    if (out.Data() == data) {
      ++inPlace;
      out.DropFront(10);
      return Status();
    }
    FixedBuffer b(len - 10);
    std::memcpy(b.Data(), data + 10, len - 10);
    out = std::move(b);
    return Status();
  };
  uint64_t at = 8192;
  for (CacheReadMode mode :
       {CacheReadMode::Insert, CacheReadMode::LookupOnly, CacheReadMode::Bypass}) {
    std::shared_ptr<BlockData> block;
    uint64_t n = 0;
    ASSERT_TRUE(Read(at, 300, mode, block, n, trim).ok());
    EXPECT_EQ(Text(block), data_.substr(at + 10, 290));
    at += 1000;
  }
  EXPECT_EQ(inPlace, 3);
  std::shared_ptr<BlockData> cached;
  uint64_t n = 0;
  ASSERT_TRUE(Read(8192, 300, CacheReadMode::Insert, cached, n, trim).ok());
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(Text(cached), data_.substr(8202, 290)) << "the cached block keeps its trimmed view";
  // A read past the end is an error whatever the decoder.
  std::shared_ptr<BlockData> block;
  EXPECT_EQ(Read(data_.size() - 5, 100, CacheReadMode::Bypass, block, n, trim).code(),
            Status::IOError);
}

TEST_F(BlockReadTest, WithoutABlockCacheEveryModeReadsDirectly) {
  std::string p = dir_ / "table";
  ManagedFile direct(
      DefaultFileConstructor, [p] { return p; }, nullptr);
  for (CacheReadMode mode :
       {CacheReadMode::Insert, CacheReadMode::LookupOnly, CacheReadMode::Bypass}) {
    std::shared_ptr<BlockData> block;
    uint64_t n = 0;
    ASSERT_TRUE(direct.Read(0, 100, block, n, mode, nullptr, nullptr).ok());
    EXPECT_EQ(n, 100u);
  }
}

TEST_F(BlockReadTest, EvictedFileBlocksStillHitAndLeaveFirst) {
  std::shared_ptr<BlockData> block;
  uint64_t n = 0;
  // Offsets chosen so that all blocks land in one shard.
  const uint64_t id = mf_->GetId();
  BlockCache::Shard* shard = &cache_.ShardOf({id, 0});
  std::vector<uint64_t> offsets;
  for (uint64_t off = 0; offsets.size() < 3; off += 1) {
    if (&cache_.ShardOf({id, off}) == shard) offsets.push_back(off);
  }
  for (uint64_t off : offsets) ASSERT_TRUE(Read(off, 10, CacheReadMode::Insert, block, n).ok());
  mf_->Evict();
  ASSERT_TRUE(Read(offsets[0], 10, CacheReadMode::LookupOnly, block, n).ok());
  EXPECT_EQ(n, 0u) << "orphaned blocks still hit";
  // Another file's miss in the same shard evicts one orphan.
  std::string p = dir_ / "table";
  ManagedFile other(
      DefaultFileConstructor, [p] { return p; }, &cache_);
  uint64_t off = 0;
  while (&cache_.ShardOf({other.GetId(), off}) != shard) ++off;
  ASSERT_TRUE(other.Read(off, 10, block, n, CacheReadMode::Insert, nullptr, nullptr).ok());
  int removed = 0;
  for (auto& [size, r] : tracked_) removed += r;
  EXPECT_EQ(removed, 1);
  EXPECT_EQ(shard->OrphanCount(), 2u);
}

TEST_F(BlockReadTest, AlignedBlocksOfOneFileSpreadOverShards) {
  std::set<BlockCache::Shard*> used;
  for (uint64_t off = 0; off < 64 * 4096; off += 4096) used.insert(&cache_.ShardOf({7, off}));
  EXPECT_EQ(used.size(), 4u);
}

TEST_F(BlockReadTest, AllOnesFileIdHasNoGroup) {
  EXPECT_EQ(BlockCache::BlockCtor::GroupId({UINT64_MAX, 0}), 0u);
  EXPECT_EQ(BlockCache::BlockCtor::GroupId({5, 0}), 6u);
}

}  // namespace
}  // namespace larch
