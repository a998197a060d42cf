#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "statistics/kvstore_stats.h"
#include "statistics/larch_stats.h"
#include "util/file_test_util.h"

namespace larch {
namespace {

template <typename Record>
std::string Print(const Record& r, int width = 0) {
  std::ostringstream os;
  os.width(width);
  os << r;
  return os.str();
}

std::vector<std::string> Keys(const nlohmann::json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Every number anywhere in the document is 0.
void ExpectAllZero(const nlohmann::json& j, const std::string& path = "") {
  if (j.is_object() || j.is_array()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      ExpectAllZero(*it, path + "/" + (j.is_object() ? it.key() : "[]"));
    }
  } else if (j.is_number()) {
    EXPECT_EQ(j.get<double>(), 0.0) << path;
  }
}

TEST(LarchStatsJSON, ConstructedRecord) {
  LarchStats stats;
  nlohmann::json j = stats.JSON();
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j.size(), 172u);
  EXPECT_EQ(Keys(j).front(), "ActiveBloomFilterSize");
  EXPECT_EQ(Keys(j).back(), "walStats");
  ExpectAllZero(j);
  EXPECT_EQ(j["ReplayWALOffset"], "");
  for (const char* tree : {"keyStats", "seqStats", "localStats"}) {
    EXPECT_EQ(j[tree].size(), 82u) << tree;
    EXPECT_EQ(j[tree]["LevelStats"], nlohmann::json::array()) << tree;
  }
  EXPECT_EQ(j["walStats"]["PreallocateSupported"], true);
  EXPECT_EQ(j["backupStats"].size(), 6u);
  EXPECT_EQ(j["encryptionStats"].size(), 4u);
  EXPECT_EQ(j["FusionFSStats"].size(), 31u);
  // The capitalised keys all sort before the nested lower-case ones.
  const std::vector<std::string> keys = Keys(j);
  const std::vector<std::string> tail(keys.end() - 6, keys.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"backupStats", "encryptionStats", "keyStats",
                                            "localStats", "seqStats", "walStats"}));
}

// The golden file's one line: the compact JSON of a constructed record.
std::string Golden(const std::string& root, const std::string& name) {
  std::ifstream in(root + "/larch/statistics/testdata/" + name);
  std::string line;
  std::getline(in, line);
  return line;
}

TEST(StatsJSON, ConstructedRecordsMatchTheirGoldenFiles) {
  const std::string root = FindSourceDir("larch/statistics/testdata");
  if (root.empty()) GTEST_SKIP() << "source tree not found: set HD_SOURCE_DIR to it";
  EXPECT_EQ(Print(LarchStats()), Golden(root, "larch_stats.json"));
  EXPECT_EQ(Print(LSMTreeStats()), Golden(root, "lsm_tree_stats.json"));
  EXPECT_EQ(Print(KVStoreStats()), Golden(root, "kvstore_stats.json"));
}

TEST(LarchStatsJSON, FilledRecordKeepsTypesAndWidensFloats) {
  LarchStats stats;
  stats.BloomFilterFPR = 0.1f;
  stats.FlushWaitGroupCounter = -3;
  stats.CheckpointOverheadPeriod = -40;
  stats.NGets = 18446744073709551615ull;
  stats.DataBlocksCompressionRatio = 2.5;
  stats.ReplayWALOffset = "12:4096";
  stats.walStats.PreallocateSupported = false;
  stats.walStats.NTxns = 7;
  stats.keyStats.LevelStats.resize(2);
  stats.encryptionStats.NEncrypt = 5;
  const std::string text = Print(stats);
  EXPECT_NE(text.find("\"BloomFilterFPR\":0.10000000149011612,"), std::string::npos);
  EXPECT_NE(text.find("\"FlushWaitGroupCounter\":-3,"), std::string::npos);
  EXPECT_NE(text.find("\"CheckpointOverheadPeriod\":-40,"), std::string::npos);
  EXPECT_NE(text.find("\"NGets\":18446744073709551615,"), std::string::npos);
  EXPECT_NE(text.find("\"DataBlocksCompressionRatio\":2.5,"), std::string::npos);
  EXPECT_NE(text.find("\"ReplayWALOffset\":\"12:4096\","), std::string::npos);
  EXPECT_NE(text.find("\"encryptionStats\":{\"NDecrypt\":0,\"NDecryptBytes\":0,\"NEncrypt\":5,"
                      "\"NEncryptBytes\":0}"),
            std::string::npos);
  nlohmann::json j = nlohmann::json::parse(text);
  EXPECT_EQ(j["keyStats"]["LevelStats"].size(), 2u);
  EXPECT_EQ(j["keyStats"]["LevelStats"][1]["Level"], 0u);
  EXPECT_EQ(j["walStats"]["PreallocateSupported"], false);
  EXPECT_EQ(j["walStats"]["NTxns"], 7u);
  EXPECT_TRUE(j["FlushWaitGroupCounter"].is_number_integer());
  EXPECT_FALSE(j["FlushWaitGroupCounter"].is_number_unsigned());
  EXPECT_TRUE(j["NumKVStores"].is_number_unsigned());
}

TEST(LarchStatsJSON, StreamWidthChoosesTheForm) {
  LarchStats stats;
  const std::string compact = Print(stats, 0);
  EXPECT_EQ(compact.find('\n'), std::string::npos);
  EXPECT_EQ(compact.find(' '), std::string::npos);
  EXPECT_EQ(compact.rfind("{\"ActiveBloomFilterSize\":0,", 0), 0u);

  std::ostringstream os;
  os.width(4);
  os.fill('.');
  os << stats << "|";
  const std::string indented = os.str();
  EXPECT_EQ(indented.rfind("{\n....\"ActiveBloomFilterSize\": 0,\n", 0), 0u);
  EXPECT_NE(indented.find("\n........\"DiskUsed\": 0,\n"), std::string::npos) << "nested level";
  EXPECT_EQ(indented.substr(indented.size() - 9), "\n....}\n}|") << "width reset after the record";
  EXPECT_EQ(os.width(), 0);
}

TEST(WALStatsJSON, ConstructedAndFilled) {
  WALStats wal;
  EXPECT_EQ(Print(wal),
            "{\"DiskUsed\":0,\"NActiveSegments\":0,\"NInserts\":0,\"NLoggedBytes\":0,"
            "\"NSegments\":0,\"NSyncs\":0,\"NTxns\":0,\"NWriteBytes\":0,\"NWrites\":0,"
            "\"PreallocateSupported\":true,\"TxnSizeEstimate\":0}");
  wal = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, false};
  EXPECT_EQ(Print(wal),
            "{\"DiskUsed\":8,\"NActiveSegments\":7,\"NInserts\":2,\"NLoggedBytes\":5,"
            "\"NSegments\":6,\"NSyncs\":10,\"NTxns\":1,\"NWriteBytes\":4,\"NWrites\":3,"
            "\"PreallocateSupported\":false,\"TxnSizeEstimate\":9}");
}

TEST(BackupStatsJSON, SumAndPrint) {
  BackupStats a{1, 2, 3, 4, 5, 6};
  a += BackupStats{10, 20, 30, 40, 50, 60};
  EXPECT_EQ(Print(a),
            "{\"NBackupHardlinks\":33,\"NBackups\":11,\"NBytesWritten\":66,"
            "\"NFailedBackups\":22,\"NTableBytesBackedup\":44,\"NWriteIOs\":55}");
}

TEST(LSMTreeStatsJSON, MembersAndHiddenFields) {
  LSMTreeStats tree;
  tree.ActiveDataBlocksCompressSize = 1;
  tree.LSMTreeObjectMemUsed = 2;
  tree.ItemCount = 3;
  tree.NTableFiles = -1;
  tree.LogicalDiskSize = -2;
  tree.LogicalDataSize = -3;
  tree.CheckpointOverheadPeriod = -4;
  nlohmann::json j;
  LSMTreeStatsToJSON(j, tree);
  EXPECT_EQ(j.size(), 82u);
  for (const char* hidden : {"ActiveDataBlocksCompressSize", "LSMTreeObjectMemUsed", "ItemCount"}) {
    EXPECT_FALSE(j.contains(hidden)) << hidden;
  }
  EXPECT_EQ(j["LevelStats"], nlohmann::json::array());
  for (const char* w : {"Writer", "CompactWriter", "FileCountCompactWriter"}) {
    EXPECT_EQ(j[w].size(), 8u) << w;
  }
  for (const char* r : {"Reader", "CompactReader", "FileCountCompactReader", "IterateReader"}) {
    EXPECT_EQ(j[r].size(), 7u) << r;
  }
  const std::string text = Print(tree);
  for (const char* field : {"\"NTableFiles\":-1", "\"LogicalDiskSize\":-2",
                            "\"LogicalDataSize\":-3", "\"CheckpointOverheadPeriod\":-4"}) {
    EXPECT_NE(text.find(field), std::string::npos) << field;
  }

  LSMTreeStats sum;
  sum += tree;
  sum += tree;
  EXPECT_EQ(sum.ActiveDataBlocksCompressSize, 2u);
  EXPECT_EQ(sum.LSMTreeObjectMemUsed, 4u);
  EXPECT_EQ(sum.ItemCount, 6u);
}

TEST(LSMLevelStatsJSON, FilledRow) {
  LSMLevelStats row{1, 2, 3, 4, 5, 6, 7, 8, 9, 0.5, 1.5, 10, 11, 12, 0.25, 13, 14};
  EXPECT_EQ(Print(row),
            "{\"CompactingSize\":12,\"DataBlocksCompressSize\":9,"
            "\"DataBlocksCompressionRatio\":0.5,\"DataBlocksSize\":8,"
            "\"DataBlocksSpaceReductionEstimate\":1.5,\"HistoryLogicalSize\":4,"
            "\"HistoryPhysicalSize\":5,\"ItemCount\":13,\"Level\":1,\"LogicalSize\":3,"
            "\"LogicalWastedSpace\":7,\"NWriteBytes\":14,\"NumTables\":10,\"PhysicalSize\":2,"
            "\"SizeRatio\":0.25,\"TargetSize\":11,\"WastedSpace\":6}");
}

TEST(LSMTreeStatsCombine, CheckpointPeriodAndHistoryStart) {
  struct Case {
    int64_t mine, other, want;
  };
  for (const Case& c :
       {Case{20, 40, 30}, Case{0, 40, 40}, Case{40, 0, 40}, Case{40, 20, 30}, Case{-10, 11, 0}}) {
    LSMTreeStats a, b;
    a.CheckpointOverheadPeriod = c.mine;
    b.CheckpointOverheadPeriod = c.other;
    a += b;
    EXPECT_EQ(a.CheckpointOverheadPeriod, c.want) << c.mine << " + " << c.other;
  }
  struct TsCase {
    uint64_t mine, other, want;
  };
  for (const TsCase& c : {TsCase{0, 17, 17}, TsCase{17, 5, 5}, TsCase{5, 0, 5}, TsCase{5, 9, 5}}) {
    LSMTreeStats a, b;
    a.HistoryStartTimestamp = c.mine;
    b.HistoryStartTimestamp = c.other;
    a += b;
    EXPECT_EQ(a.HistoryStartTimestamp, c.want) << c.mine << " + " << c.other;
  }
}

TEST(LSMTreeStatsCombine, OneLevelPlusThree) {
  LSMTreeStats one;
  one.LevelStats.resize(1);
  one.LevelStats[0].LogicalSize = 100;
  one.LevelStats[0].TargetSize = 100;
  one.LevelStats[0].LogicalWastedSpace = 9;
  LSMTreeStats three;
  three.LevelStats.resize(3);
  for (uint64_t i = 0; i < 3; ++i) {
    LSMLevelStats& row = three.LevelStats[i];
    row.Level = i;
    row.LogicalSize = 300;
    row.HistoryLogicalSize = 100;
    row.TargetSize = 400;
    row.DataBlocksSize = 1000;
    row.DataBlocksCompressSize = 250;
    row.LogicalWastedSpace = 77;
    row.NumTables = i + 1;
  }
  one += three;
  ASSERT_EQ(one.LevelStats.size(), 3u);
  EXPECT_EQ(one.LevelStats[0].LogicalWastedSpace, 9u) << "kept, not added";
  EXPECT_EQ(one.LevelStats[0].LogicalSize, 400u);
  EXPECT_DOUBLE_EQ(one.LevelStats[0].SizeRatio, 300.0 / 500.0);
  for (size_t i = 1; i < 3; ++i) {
    const LSMLevelStats& row = one.LevelStats[i];
    EXPECT_EQ(row.Level, i);
    EXPECT_EQ(row.NumTables, i + 1);
    EXPECT_EQ(row.LogicalWastedSpace, 0u);
    EXPECT_DOUBLE_EQ(row.SizeRatio, 0.5);
    EXPECT_DOUBLE_EQ(row.DataBlocksCompressionRatio, 4.0);
    EXPECT_DOUBLE_EQ(row.DataBlocksSpaceReductionEstimate, 75.0);
  }
}

TEST(LSMTreeStatsFinalize, DerivedSumsAndRatios) {
  LSMTreeStats t;
  t.Writer.NWriteBytes = 100;
  t.CompactWriter.NWriteBytes = 300;
  t.FileCountCompactWriter.NWriteBytes = 1000;  // not in the sums
  t.Reader.NReadBytes = 50;
  t.CompactReader.NReadBytes = 20;
  t.IterateReader.NReadBytes = 30;
  t.Reader.NReadIOs = 8;
  t.BytesIncoming = 200;
  t.BytesOutgoing = 25;
  t.NItemsGet = 4;
  t.NBloomFilterHits = 3;
  t.NBloomFilterMisses = 1;
  t.DeltaBytesIncoming = 10;
  t.LevelStats.resize(1);
  t.LevelStats[0].NWriteBytes = 40;
  t.DeltaWriteAmp = 7;
  t.Finalize();
  EXPECT_EQ(t.NWriteBytes, 400u);
  EXPECT_EQ(t.NReadBytes, 100u);
  EXPECT_DOUBLE_EQ(t.WriteAmp, 2.0);
  EXPECT_DOUBLE_EQ(t.ReadAmp, 2.0);
  EXPECT_DOUBLE_EQ(t.ReadIOAmp, 2.0);
  EXPECT_DOUBLE_EQ(t.BloomFilterFPR, 0.25);
  EXPECT_DOUBLE_EQ(t.DeltaWriteAmp, 7) << "one level leaves it";
  t.LevelStats.resize(2);
  t.Finalize();
  EXPECT_DOUBLE_EQ(t.DeltaWriteAmp, 4.0);
}

TEST(WriterStats, DifferenceWraps) {
  WriterStats a, b;
  a.NWriteBytes = 10;
  b.NWriteBytes = 4;
  b.NSyncs = 1;
  WriterStats d = a - b;
  EXPECT_EQ(d.NWriteBytes, 6u);
  EXPECT_EQ(d.NSyncs, ~uint64_t(0));
}

TEST(FusionFSStatsJSON, KeysInOrderAndSums) {
  FusionFSStats f;
  nlohmann::json j;
  FusionFSStatsToJSON(j, f);
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"AvgFileExtentSize",
                                               "FileMapMemUsed",
                                               "LastSyncLogSize",
                                               "LastSyncLogSummarySize",
                                               "LogStoreFragmentationRatio",
                                               "LogStoreGarbageSize",
                                               "LogStoreSize",
                                               "MigrationCompletedBytes",
                                               "MigrationTotalBytes",
                                               "NumActiveGuestVolumes",
                                               "NumBytesMigrated",
                                               "NumBytesSynced",
                                               "NumFileExtents",
                                               "NumFiles",
                                               "NumLogCleanBytesRead",
                                               "NumLogCleanReads",
                                               "NumLogSegments",
                                               "NumLogStoreReads",
                                               "NumLogStoreRemoteDeletes",
                                               "NumLogStoreRemoteGets",
                                               "NumLogStoreRemoteLists",
                                               "NumLogStoreRemotePuts",
                                               "NumLogsCleaned",
                                               "NumLogsMigrated",
                                               "NumLogsMounted",
                                               "NumReadIOErrors",
                                               "NumReads",
                                               "NumSyncs",
                                               "SyncSessionCompletedBytes",
                                               "SyncSessionTotalBytes",
                                               "TotalFileSize"}));
  EXPECT_TRUE(j["LogStoreFragmentationRatio"].is_number_float());

  FusionFSStats a, b;
  a.LogStoreFragmentationRatio = 0.5;
  a.AvgFileExtentSize = 9;
  a.NumActiveGuestVolumes = 3;
  b.NumActiveGuestVolumes = 5;
  b.Reserved3 = 2;
  a += b;
  EXPECT_EQ(a.NumActiveGuestVolumes, 5u);
  EXPECT_EQ(a.Reserved3, 2u);
  EXPECT_EQ(a.LogStoreFragmentationRatio, 0.5) << "no log store: kept";
  EXPECT_EQ(a.AvgFileExtentSize, 9u) << "no extents: kept";
  b = {};
  b.TotalFileSize = 10;
  b.NumFileExtents = 4;
  b.LogStoreSize = 8;
  b.LogStoreGarbageSize = 2;
  a += b;
  EXPECT_EQ(a.AvgFileExtentSize, 2u);
  EXPECT_EQ(a.LogStoreFragmentationRatio, 0.25);
}

// A store record as a store would build it from its trees.
KVStoreStats SampleStore() {
  KVStoreStats kv;
  kv.NGets = 10;
  kv.NSets = 20;
  kv.BytesIncoming = 1000;
  kv.BytesOutgoing = 400;
  kv.IteratorMemUsed = 7;
  kv.SetReader.NReadBytes = 100;
  kv.BackupStats.NBackups = 1;
  kv.FusionFSStats.NumReads = 3;
  kv.FusionFSStats.LogStoreSize = 50;
  kv.keyStats.Reader.NReadBytes = 300;
  kv.keyStats.ItemCount = 11;
  kv.keyStats.TotalItemCount = 12;
  kv.keyStats.ActiveIndexBlocksSize = 64;
  kv.seqStats.Writer.NWriteBytes = 2000;
  kv.seqStats.NonHistoryLogicalDiskSize = 800;
  kv.seqStats.NonHistoryLogicalDataSize = 600;
  kv.seqStats.HistoryStartTimestamp = 33;
  kv.seqStats.TotalDiskUsage = 4096;
  kv.seqStats.ActiveDiskUsage = 4000;
  kv.seqStats.CheckpointOverhead = 1000;
  kv.seqStats.MemtablesMemUsed = 500;
  kv.seqStats.LevelStats.resize(2);
  kv.seqStats.LevelStats[1].DataBlocksSize = 900;
  kv.seqStats.LevelStats[1].DataBlocksCompressSize = 300;
  kv.localStats.CompactReader.NReadBytes = 200;
  for (LSMTreeStats* t : {&kv.keyStats, &kv.seqStats, &kv.localStats}) t->Finalize();
  kv.FillFromTrees(/*extraDiskBytes=*/4, /*sharedMemBytes=*/1);
  return kv;
}

TEST(KVStoreStats, FillFromTreesAndDerivedFigures) {
  KVStoreStats kv = SampleStore();
  EXPECT_EQ(kv.NReadBytes, 500u);
  EXPECT_EQ(kv.NReadBytesGet, 300u);
  EXPECT_EQ(kv.NReadBytesCompact, 200u);
  EXPECT_EQ(kv.NWriteBytes, 2000u);
  EXPECT_EQ(kv.ItemCount, 11u);
  EXPECT_EQ(kv.TotalDiskUsage, 4100u);
  EXPECT_EQ(kv.TotalMemUsed, 508u);
  EXPECT_EQ(kv.HistoryStartTimestamp, 33u);
  EXPECT_FLOAT_EQ(kv.DataCompressionRatio, 3.0f);
  EXPECT_FLOAT_EQ(kv.Fragmentation, 0.25f);
  EXPECT_FLOAT_EQ(kv.CheckpointOverheadRatio, 0.25f);
  EXPECT_FLOAT_EQ(kv.WriteAmp, 2.0f);
  EXPECT_FLOAT_EQ(kv.ReadAmp, 1.0f) << "write-path reads subtracted";
  EXPECT_FLOAT_EQ(kv.ReadAmpGet, 0.5f);
}

TEST(KVStoreStats, ReadsOfTheWritePathOnlyGiveNoReadAmp) {
  KVStoreStats kv;
  kv.BytesOutgoing = 10;
  kv.NReadBytes = 100;
  kv.NReadBytesGet = 40;  // fewer than the write path's: never wraps
  kv.SetReader.NReadBytes = 100;
  kv.Finalize();
  EXPECT_EQ(kv.ReadAmp, 0.0f);
  EXPECT_EQ(kv.ReadAmpGet, 0.0f);
}

TEST(KVStoreStats, FragmentationAndCompressionEdges) {
  KVStoreStats kv;
  kv.Fragmentation = 0.5f;
  kv.DataCompressionRatio = 1.5f;
  kv.Finalize();
  EXPECT_EQ(kv.Fragmentation, 0.5f) << "no disk size: kept";
  EXPECT_EQ(kv.DataCompressionRatio, 1.5f) << "no level rows: kept";
  kv.NonHistoryLogicalDiskSize = 10;
  kv.NonHistoryLogicalDataSize = 20;
  kv.Finalize();
  EXPECT_EQ(kv.Fragmentation, 0.0f);
}

TEST(KVStoreStats, SumIntoEmptyEqualsTheRecord) {
  const KVStoreStats kv = SampleStore();
  KVStoreStats sum;
  sum += kv;
  nlohmann::json a, b;
  KVStoreStatsToJSON(a, sum);
  KVStoreStatsToJSON(b, kv);
  EXPECT_EQ(a, b);
  EXPECT_EQ(sum.SetReader.NReadBytes, kv.SetReader.NReadBytes);
  EXPECT_EQ(sum.IteratorMemUsed, kv.IteratorMemUsed);
  EXPECT_EQ(sum.seqStats.LevelStats.size(), 2u);
}

TEST(KVStoreStats, AddCountersKeepsSizes) {
  const KVStoreStats kv = SampleStore();
  KVStoreStats retained;
  retained.AddCounters(kv);
  retained.AddCounters(kv);
  EXPECT_EQ(retained.NGets, 20u);
  EXPECT_EQ(retained.NReadBytes, 1000u);
  EXPECT_EQ(retained.HistoryTimeBytesEvicted, 0u);
  EXPECT_EQ(retained.SetReader.NReadBytes, 200u);
  EXPECT_EQ(retained.BackupStats.NBackups, 2u);
  EXPECT_EQ(retained.FusionFSStats.NumReads, 6u);
  EXPECT_EQ(retained.keyStats.Reader.NReadBytes, 600u);
  EXPECT_EQ(retained.keyStats.NReadBytes, 600u) << "derived sums follow the counters";
  // Sizes, history start, memory and derived figures are untouched.
  EXPECT_EQ(retained.FusionFSStats.LogStoreSize, 0u);
  EXPECT_EQ(retained.TotalDiskUsage, 0u);
  EXPECT_EQ(retained.ActiveIndexBlocksSize, 0u);
  EXPECT_EQ(retained.ItemCount, 0u);
  EXPECT_EQ(retained.HistoryStartTimestamp, 0u);
  EXPECT_EQ(retained.TotalMemUsed, 0u);
  EXPECT_EQ(retained.WriteAmp, 0.0f);
  EXPECT_EQ(retained.seqStats.TotalDiskUsage, 0u);
  EXPECT_TRUE(retained.seqStats.LevelStats.empty());
}

TEST(KVStoreStatsJSON, ConstructedRecord) {
  KVStoreStats kv;
  nlohmann::json j;
  KVStoreStatsToJSON(j, kv);
  EXPECT_EQ(j.size(), 69u);
  EXPECT_EQ(Keys(j).front(), "ActiveBloomFilterSize");
  EXPECT_EQ(Keys(j).back(), "WriteAmp");
  ExpectAllZero(j);
  EXPECT_EQ(j["BackupStats"].size(), 6u);
  EXPECT_EQ(j["FusionFSStats"].size(), 31u);
  for (const char* hidden :
       {"SetReader", "IteratorMemUsed", "BufferMemUsed", "keyStats", "seqStats", "localStats"}) {
    EXPECT_FALSE(j.contains(hidden)) << hidden;
  }
}

}  // namespace
}  // namespace larch
