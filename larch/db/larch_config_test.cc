#include "db/larch_config.h"

#include <gtest/gtest.h>

namespace larch {
namespace {

TEST(LarchConfigTest, DefaultsOfTheRecord) {
  Larch::Config c;
  EXPECT_EQ(c.InstanceName, "larch");
  EXPECT_EQ(c.GroupName, "default");
  EXPECT_EQ(c.LogLevel, "debug");
  EXPECT_EQ(c.CompressionAlgo, "LZ4");
  EXPECT_EQ(c.DataCompressionAlgo, "Zstd");
  EXPECT_EQ(c.MaxKVStores, 1024);
  EXPECT_EQ(c.HeartbeatInterval, 10000);
  EXPECT_EQ(c.MaxRecoveryBytes, 64u << 20);
  EXPECT_EQ(c.MaxWALSize, 4ull << 30);
  EXPECT_EQ(c.MemoryQuota, 640u << 20);
  EXPECT_EQ(c.BlockCacheNumPartitions, 64u);
  EXPECT_EQ(c.TreeTemplateSize, 65536u);
  EXPECT_DOUBLE_EQ(c.BloomFilterAccuracyForBottomLevel, 0.95);
  EXPECT_DOUBLE_EQ(c.LSMBlockWritesThresholdRatio, 8.0);
  EXPECT_EQ(c.LSMMaxNumLevel0Tables, 16u);
  EXPECT_EQ(c.SeqTreeValueBlockSize, -1);
  EXPECT_EQ(c.LocalNumLevels, 2);
  EXPECT_EQ(c.LocalSizeMultiplierBaseLevel, 0);
  EXPECT_EQ(c.DiskSnapshotLockWaitTime, 30);
  EXPECT_EQ(c.KVStorePurgerInterval, 3600);
  EXPECT_EQ(c.BackupInterval, 2);
  EXPECT_EQ(c.SpareCount1, 10000u);
  EXPECT_TRUE(c.EnableShutdownCheckpoint);
  EXPECT_FALSE(c.EnableHistoryCompaction);
  EXPECT_TRUE(c.Path.empty());
  EXPECT_EQ(c.HostLogger, nullptr);
  EXPECT_TRUE(c.FileSystem.IsUninitialized());
  EXPECT_EQ(c.ExecutionEnv, DefaultExecutionEnv());
  EXPECT_FALSE(c.KeyComparator);
  EXPECT_FALSE(c.BackupMetadataHook);
  EXPECT_TRUE(c.SettingsMap.empty());
}

TEST(LarchConfigTest, CopiesCarryTheirFunctionsAndOutliveTheSource) {
  auto source = std::make_unique<Larch::Config>();
  source->Path = "/data";
  int calls = 0;
  source->GetSeqnoFromMeta = [&calls](const Slice& meta) {
    ++calls;
    return static_cast<uint64_t>(meta.size());
  };
  source->SettingsMap[1] = 2;
  Larch::Config copy(*source);
  source.reset();
  EXPECT_EQ(copy.Path, "/data");
  ASSERT_TRUE(copy.GetSeqnoFromMeta);
  EXPECT_EQ(copy.GetSeqnoFromMeta(Slice("abc")), 3u);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(copy.CheckDocMeta) << "an empty function stays empty";
  EXPECT_EQ(copy.SettingsMap.at(1), 2u);
}

}  // namespace
}  // namespace larch
