#include "db/kvstore_config.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "kvstore/format.h"
#include "statistics/histogram_stats.h"
#include "util/checksummed_file.h"
#include "util/default_file_system.h"
#include "util/file_test_util.h"
#include "util/thread_pool.h"
#include "util/wait_group.h"

namespace larch {
namespace {

class KVStoreConfigTest : public ::testing::Test {
 protected:
  KVStoreConfigTest() {
    config_.Path = dir_.path();
    config_.FileSystem = DefaultFileSystem();
  }
  KVStoreConfig Make(uint16_t vbid = 12, uint32_t revision = 3,
                     KVStoreConfig::EngineServices services = {}) {
    return KVStoreConfig(config_, vbid, revision, std::move(services));
  }

  TempDir dir_;
  Larch::Config config_;
};

TEST_F(KVStoreConfigTest, NamesFollowTheRevision) {
  KVStoreConfig a = Make(12, 3);
  EXPECT_EQ(a.kvstoreRelPath, "kvstore-12/rev-000000003");
  EXPECT_EQ(a.kvstorePath, dir_ / "kvstore-12/rev-000000003");
  EXPECT_EQ(a.kvstoreName, "larch/kvstore-12/rev-000000003");
  EXPECT_EQ(a.LockFilePath(), dir_ / "kvstore-12/rev-000000003/file.lock");
  LSMTreeConfig key = a.GetKeyTreeConfig();
  EXPECT_EQ(key.Name, "larch/kvstore-12/rev-000000003/keyIndex");
  EXPECT_EQ(key.Path, dir_ / "kvstore-12/rev-000000003/keyIndex");
  EXPECT_EQ(key.LockFilePath, a.LockFilePath());
  EXPECT_EQ(Make(12, 4).GetSeqTreeConfig().Path, dir_ / "kvstore-12/rev-000000004/seqIndex");
  EXPECT_EQ(a.config, &config_);
  EXPECT_EQ(a.seqnoFromMetaHook, &config_.GetSeqnoFromMeta);
  EXPECT_EQ(a.storeHook, &config_.StoreHook);
}

TEST_F(KVStoreConfigTest, TreeSettingsPerKind) {
  KVStoreConfig::EngineServices services;
  services.keyTreeDataBlockSize = 1000;
  services.seqTreeDataBlockSize = 2000;
  services.keyTreeIndexBlockSize = 3000;
  services.seqTreeIndexBlockSize = 4000;
  services.seqTreeValueBlockSize = 8000;
  KVStoreConfig c = Make(12, 3, std::move(services));
  const LSMTreeConfig key = c.GetKeyTreeConfig();
  const LSMTreeConfig seq = c.GetSeqTreeConfig();
  const LSMTreeConfig local = c.GetLocalTreeConfig();

  struct Row {
    const char* what;
    double key, seq, local;
  } rows[] = {
      {"BloomFilterAccuracy", key.BloomFilterAccuracy, seq.BloomFilterAccuracy,
       local.BloomFilterAccuracy},
      {"BloomFilterAccuracyForBottomLevel", key.BloomFilterAccuracyForBottomLevel,
       seq.BloomFilterAccuracyForBottomLevel, local.BloomFilterAccuracyForBottomLevel},
      {"EnableDataBlockCaching", double(key.EnableDataBlockCaching),
       double(seq.EnableDataBlockCaching), double(local.EnableDataBlockCaching)},
      {"SSTableDataBlockSize", double(key.SSTableDataBlockSize), double(seq.SSTableDataBlockSize),
       double(local.SSTableDataBlockSize)},
      {"IndexBlockSize", double(key.IndexBlockSize), double(seq.IndexBlockSize),
       double(local.IndexBlockSize)},
      {"ValueBlockSize", double(key.ValueBlockSize), double(seq.ValueBlockSize),
       double(local.ValueBlockSize)},
      {"NumLevels", double(key.NumLevels), double(seq.NumLevels), double(local.NumLevels)},
      {"MaxNumLevel0Tables", double(key.MaxNumLevel0Tables), double(seq.MaxNumLevel0Tables),
       double(local.MaxNumLevel0Tables)},
      {"SizeMultiplierBaseLevel", double(key.SizeMultiplierBaseLevel),
       double(seq.SizeMultiplierBaseLevel), double(local.SizeMultiplierBaseLevel)},
      {"MaxSSTableDynamicSizeRatio", key.MaxSSTableDynamicSizeRatio, seq.MaxSSTableDynamicSizeRatio,
       local.MaxSSTableDynamicSizeRatio},
      {"CompressionAlgo", double(key.CompressionAlgo), double(seq.CompressionAlgo),
       double(local.CompressionAlgo)},
      {"DataCompressionAlgo", double(key.DataCompressionAlgo), double(seq.DataCompressionAlgo),
       double(local.DataCompressionAlgo)},
      {"EnableLSD", double(key.EnableLSD), double(seq.EnableLSD), double(local.EnableLSD)},
      {"LSDFragmentationRatio", key.LSDFragmentationRatio, seq.LSDFragmentationRatio,
       local.LSDFragmentationRatio},
      {"MaxMemtableSize", double(key.MaxMemtableSize), double(seq.MaxMemtableSize),
       double(local.MaxMemtableSize)},
      {"BlockWritesThresholdRatio", key.BlockWritesThresholdRatio, seq.BlockWritesThresholdRatio,
       local.BlockWritesThresholdRatio},
      {"MaxCheckpoints", double(key.MaxCheckpoints), double(seq.MaxCheckpoints),
       double(local.MaxCheckpoints)},
      {"SSTableIOSize", double(key.AuxSize1), double(seq.AuxSize1), double(local.AuxSize1)},
  };
  const double want[][3] = {
      {0.99, 0.0, 0.99},   {0.95, 0.0, 0.99},  {1, 0, 0},
      {1000, 2000, 16384}, {3000, 4000, 4096}, {-1, 8000, -1},
      {5, 5, 2},           {16, 16, 4},        {1, 1, 0},
      {0.05, 0.05, 0.25},  {1, 1, 1},  // LZ4
      {1, 2, 1},                       // the seq index alone takes DataCompressionAlgo (Zstd)
      {0, 1, 0},           {1.0, 0.25, 1.0},   {64 << 20, 64 << 20, 64 << 20},
      {8.0, 8.0, 8.0},     {5, 5, 5},          {65536, 65536, 65536},
  };
  static_assert(std::size(rows) == std::size(want));
  for (size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_DOUBLE_EQ(rows[i].key, want[i][0]) << rows[i].what << " of keyIndex";
    EXPECT_DOUBLE_EQ(rows[i].seq, want[i][1]) << rows[i].what << " of seqIndex";
    EXPECT_DOUBLE_EQ(rows[i].local, want[i][2]) << rows[i].what << " of localIndex";
  }
  for (const LSMTreeConfig* t : {&key, &seq, &local}) {
    EXPECT_EQ(t->InitMeta, "0");
    EXPECT_FALSE(t->UseCheckpointCompression);
    EXPECT_TRUE(t->EnableSSTablePreallocation);
    EXPECT_EQ(t->UUID.size(), 36u);
  }
  EXPECT_NE(c.getTreeConfigTemplate().UUID, c.getTreeConfigTemplate().UUID);

  config_.DataCompressionAlgo = "Snappy";
  EXPECT_EQ(c.GetSeqTreeConfig().DataCompressionAlgo, CompressionAlgo::Snappy);
  EXPECT_EQ(c.GetKeyTreeConfig().DataCompressionAlgo, CompressionAlgo::LZ4);
}

TEST_F(KVStoreConfigTest, WithoutAPoolTreesGetNone) {
  KVStoreConfig c = Make();
  EXPECT_EQ(c.GetThreadPool(), nullptr);
  EXPECT_EQ(c.GetTaskGroupId(), -1);
  EXPECT_EQ(c.GetKeyTreeConfig().Pool, nullptr);
  EXPECT_EQ(c.GetInitWALOffset(), WALOffset{});
  EXPECT_EQ(c.GetCoroutineRuntime(), nullptr);

  auto pool = ThreadPool::GetOrCreate(1, 1, 0, 0);
  KVStoreConfig::EngineServices services;
  services.threadPool = pool.get();
  services.initWALOffset = {3, 40};
  KVStoreConfig d = Make(1, 1, std::move(services));
  EXPECT_GE(d.GetTaskGroupId(), 0);
  EXPECT_NE(Make(1, 1, {.threadPool = pool.get()}).GetTaskGroupId(), d.GetTaskGroupId());
  EXPECT_EQ(d.GetSeqTreeConfig().Pool, pool.get());
  EXPECT_EQ(d.GetLocalTreeConfig().InitWALOffset, (WALOffset{3, 40}));

  WaitGroup wg("flush");
  std::atomic<bool> ran{false};
  ASSERT_TRUE(d.ScheduleFlushTask([&] { ran = true; }, [] {}, &wg));
  wg.Wait();
  EXPECT_TRUE(ran.load());
}

TEST_F(KVStoreConfigTest, WriterCompactionsRecordIntoTheEngineHistograms) {
  EXPECT_EQ(Make().GetKeyTreeConfig().LatencyHistogram, nullptr);
  LarchHistogramStats histograms;
  KVStoreConfig c = Make(1, 1, {.histogramStats = &histograms});
  EXPECT_EQ(c.GetKeyTreeConfig().LatencyHistogram, &histograms.KeyIndexWriteBlockingCompactTime);
  EXPECT_EQ(c.GetSeqTreeConfig().LatencyHistogram, &histograms.SeqIndexWriteBlockingCompactTime);
  EXPECT_EQ(c.GetLocalTreeConfig().LatencyHistogram, nullptr);
  // The seq index records only with file histograms on.
  config_.EnableFileHistograms = false;
  KVStoreConfig off = Make(1, 1, {.histogramStats = &histograms});
  EXPECT_EQ(off.GetKeyTreeConfig().LatencyHistogram, &histograms.KeyIndexWriteBlockingCompactTime);
  EXPECT_EQ(off.GetSeqTreeConfig().LatencyHistogram, nullptr);
}

TEST_F(KVStoreConfigTest, MemtableSizeFollowsTheWriteCacheLimit) {
  bool zero = false;
  KVStoreConfig c = Make(1, 1, {.isWriteCacheLimitZero = [&zero] { return zero; }});
  const LSMTreeConfig t = c.GetKeyTreeConfig();
  EXPECT_EQ(t.MemtableSizeFn(), 16384u);
  zero = true;
  EXPECT_EQ(t.MemtableSizeFn(), 0u);
}

// The trees' own defaults differ from the engine's; the template replaces
// them with the engine's values.
TEST_F(KVStoreConfigTest, TemplateReplacesTheTreeDefaults) {
  int marker = 0;
  config_.ExecutionEnv = ExecutionEnv{&marker, 7};
  config_.DiskSnapshotLockWaitTime = 45;
  config_.LSMMaxLevel0CompactionTTL = 120;
  const LSMTreeConfig defaults;
  ASSERT_EQ(defaults.ExecEnv, DefaultExecutionEnv());
  ASSERT_FALSE(defaults.EnableDataBlockCaching);
  KVStoreConfig c = Make();
  for (const LSMTreeConfig& t :
       {c.GetKeyTreeConfig(), c.GetSeqTreeConfig(), c.GetLocalTreeConfig()}) {
    SCOPED_TRACE(t.Name);
    EXPECT_EQ(t.ExecEnv, (ExecutionEnv{&marker, 7}));
    EXPECT_EQ(t.MaxMemtableSize, config_.MaxWriteCacheSize);
    EXPECT_EQ(t.MaxCheckpoints, config_.MaxCheckpoints);
    EXPECT_EQ(t.BlockWritesThresholdRatio, config_.LSMBlockWritesThresholdRatio);
    EXPECT_EQ(t.LogLevel, config_.LogLevel);
    EXPECT_EQ(t.EnableHistoryCompaction, config_.EnableHistoryCompaction);
    EXPECT_EQ(t.DiskSnapshotLockWaitTime, 45);
    EXPECT_EQ(t.MaxLevel0CompactionTTL, 120);
    EXPECT_EQ(t.InitMeta, "0");
  }
  EXPECT_TRUE(c.GetKeyTreeConfig().EnableDataBlockCaching);
  // A negative wait from the host is no wait, not a huge one.
  config_.DiskSnapshotLockWaitTime = -5;
  EXPECT_EQ(Make().GetKeyTreeConfig().DiskSnapshotLockWaitTime, 0);
}

TEST_F(KVStoreConfigTest, ConfigHookDefaultsToOne) {
  KVStoreConfig c = Make();
  EXPECT_EQ(c.CallConfigHook(Slice("a"), Slice("b"), Slice("c")), 1);
  config_.WriteEncodingHook = [](const Slice& a, const Slice& b, const Slice& c) {
    return static_cast<int64_t>(a.size() + b.size() + c.size());
  };
  EXPECT_EQ(c.CallConfigHook(Slice("a"), Slice("bb"), Slice("ccc")), 6);
  EXPECT_FALSE(c.SkipUpdateStatusForSet());
  config_.EnableUpdateStatusForSet = false;
  EXPECT_TRUE(c.SkipUpdateStatusForSet());
}

TEST_F(KVStoreConfigTest, SeqTreeFunctions) {
  KVStoreConfig c = Make();
  LSMTreeConfig seq = c.GetSeqTreeConfig();
  EXPECT_EQ(seq.KeyFormatter(Slice(EncodeSeqnoKey(258))), R"({"Seqno":258})");
  EXPECT_FALSE(seq.MetaNumberFn) << "only with the configuration's metadata hook";

  ValueFormat stale;
  stale.SetSize(40);
  stale.SetMarker();
  const std::string record = stale.Encode().ToString();
  EXPECT_EQ(record, std::string("\x18\x28\x00\x00\x00", 5));
  IOBuf value = IOBuf::WrapBufferAsValue(record.data(), record.size());
  EXPECT_TRUE(seq.MarkerTestFn(value));
  EXPECT_EQ(seq.ItemSizeFn(Slice("k"), value), 40u) << "the size field when present";
  IOBuf plain = IOBuf::WrapBufferAsValue("\x02xyz", 4);
  EXPECT_FALSE(seq.MarkerTestFn(plain));
  EXPECT_EQ(seq.ItemSizeFn(Slice("k"), plain), 4u);

  config_.MetaValueHook = [](const Slice& meta) { return static_cast<uint64_t>(meta.size()); };
  seq = c.GetSeqTreeConfig();
  ValueFormat doc;
  doc.SetMeta(Slice("meta!"));
  const std::string withMeta = doc.Encode().ToString();
  EXPECT_EQ(seq.MetaNumberFn(IOBuf::WrapBufferAsValue(withMeta.data(), withMeta.size())), 5);
  EXPECT_EQ(seq.MetaNumberFn(plain), 0);

  std::string scratch;
  IOBuf out;
  bool isDelta = false;
  IOBuf base = IOBuf::WrapBufferAsValue("b", 1);
  EXPECT_TRUE(seq.DeltaMergeFn({Slice("d1"), Slice("d2")}, &base, scratch, &out, &isDelta));
  EXPECT_FALSE(seq.DeltaMergeFn({Slice("d1"), Slice("d2")}, nullptr, scratch, &out, &isDelta));
  EXPECT_TRUE(isDelta);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), out.length()), "d1");
}

TEST_F(KVStoreConfigTest, MountStateIsByteExactAndChecked) {
  KVStoreConfig c = Make(5, 1);
  std::filesystem::create_directories(c.kvstorePath);
  const std::string want =
      "{\n"
      "    \"InitCheckpointVersion\": 6,\n"
      "    \"InitWALOffset\": {\n"
      "        \"SegID\": 2,\n"
      "        \"SegOffset\": 4096\n"
      "    }\n"
      "}";
  EXPECT_EQ(KVStoreConfig::MountStateText({2, 4096}, 6), want);
  ASSERT_TRUE(c.WriteMountState({2, 4096}, 6).ok());
  EXPECT_EQ(c.GetInitCheckpointVersion(), 6u);
  const std::string bytes = ReadFile(c.kvstorePath + "/mount.json");
  ASSERT_EQ(bytes.size(), want.size() + kChecksumTrailerSize);
  EXPECT_EQ(bytes.substr(0, want.size()), want);
  EXPECT_EQ(bytes.substr(bytes.size() - 8), "MUSKCEGC");
  EXPECT_FALSE(std::filesystem::exists(c.kvstorePath + "/mount.json.tmp"));

  KVStoreConfig reader = Make(5, 1);
  ASSERT_TRUE(reader.ReadMountState().ok());
  EXPECT_EQ(reader.GetInitWALOffset(), (WALOffset{2, 4096}));
  EXPECT_EQ(reader.GetInitCheckpointVersion(), 6u);
  auto [size, ss] = reader.GetMountFilesSize();
  ASSERT_TRUE(ss.ok());
  EXPECT_EQ(size, bytes.size());

  std::string tampered = bytes;
  tampered[want.find('6')] = '7';
  WriteFile(c.kvstorePath + "/mount.json", tampered);
  KVStoreConfig again = Make(5, 1);
  EXPECT_EQ(again.ReadMountState().code(), Status::Corruption);
  EXPECT_EQ(again.GetInitCheckpointVersion(), 0u);
}

TEST_F(KVStoreConfigTest, MarkerAndLockFile) {
  KVStoreConfig c = Make(5, 1);
  std::filesystem::create_directories(c.kvstorePath);
  EXPECT_FALSE(c.MountingFileExists().first);
  EXPECT_TRUE(c.MountingFileExists().second.ok());
  ASSERT_TRUE(c.CreateMountingFile().ok());
  EXPECT_TRUE(c.MountingFileExists().first);
  EXPECT_EQ(std::filesystem::file_size(c.kvstorePath + "/mounting.json"), 0u);
  EXPECT_TRUE(c.GetMountFilesSize().second.ok());
  WriteFile(c.kvstorePath + "/mounting.json", "x");
  EXPECT_EQ(c.GetMountFilesSize().second.code(), Status::Corruption);
  ASSERT_TRUE(c.RemoveMountingFile().ok());
  EXPECT_FALSE(c.MountingFileExists().first);

  ASSERT_TRUE(c.CreateLockFile().ok());
  EXPECT_EQ(std::filesystem::file_size(c.LockFilePath()), 0u);
  Status again = c.CreateLockFile();
  EXPECT_EQ(again.code(), Status::Invalid);
  EXPECT_EQ(again.Message(), "File already exists:" + c.LockFilePath());

  config_.ReadOnly = true;
  ASSERT_TRUE(c.CreateMountingFile().ok());
  EXPECT_FALSE(c.MountingFileExists().first) << "a read-only engine writes nothing";
}

}  // namespace
}  // namespace larch
