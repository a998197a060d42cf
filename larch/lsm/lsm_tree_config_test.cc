#include "lsm/lsm_tree_config.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/checksummed_file.h"
#include "util/directory.h"
#include "util/file_test_util.h"
#include "util/json_utils.h"
#include "util/logger.h"

namespace larch {
namespace {

nlohmann::json DefaultJSON() {
  nlohmann::json j;
  LSMTreeConfigToJSON(j, LSMTreeConfig());
  return j;
}

TEST(LSMTreeConfigDefaults, DefaultRecordHoldsTheTableDefaults) {
  const LSMTreeConfig c;
  EXPECT_TRUE(c.Path.empty());
  EXPECT_TRUE(c.Name.empty());
  EXPECT_TRUE(c.UUID.empty());
  EXPECT_TRUE(c.LockFilePath.empty());
  EXPECT_TRUE(c.InitMeta.empty());
  EXPECT_EQ(c.InitWALOffset.SegID, 0u);
  EXPECT_EQ(c.InitWALOffset.SegOffset, 0u);
  EXPECT_EQ(c.ValueBlockSize, -1);
  EXPECT_TRUE(c.EnableWAL);
  EXPECT_EQ(c.MaxMemtableSize, 1048576u);
  EXPECT_EQ(c.NumMemtables, 2u);
  EXPECT_EQ(c.MaxSSTableSize, 2097152u);
  EXPECT_EQ(c.MaxSSTableDynamicSizeRatio, 0.05);
  EXPECT_EQ(c.MaxDeltaSSTableDynamicSizeRatio, 0.025);
  EXPECT_EQ(c.MaxBaseLevelSize, 4194304u);
  EXPECT_EQ(c.MaxNumLevel0Tables, 4u);
  EXPECT_EQ(c.MaxLevel0CompactionTTL, 300);
  EXPECT_EQ(c.SizeMultiplierBaseLevel, 1);
  EXPECT_EQ(c.SSTableDataBlockSize, 16384u);
  EXPECT_EQ(c.IndexBlockSize, 4096u);
  EXPECT_EQ(c.ReadAheadSize, 0u);
  EXPECT_EQ(c.MaxIndexDepth, 3);
  EXPECT_FALSE(c.EnableDirectIO);
  EXPECT_TRUE(c.EnableDirectIOWrite);
  EXPECT_EQ(c.BloomFilterAccuracy, 0.99);
  EXPECT_EQ(c.BloomFilterAccuracyForBottomLevel, 0.99);
  EXPECT_EQ(c.LevelSizeMultiplier, 10);
  EXPECT_TRUE(c.EnableDynamicLevelSize);
  EXPECT_EQ(c.BlockWritesThresholdRatio, 2.0);
  EXPECT_EQ(c.CompactionWaitMicros, 1000u);
  EXPECT_EQ(c.NumLevels, 5);
  EXPECT_TRUE(c.UseCompression);
  EXPECT_FALSE(c.UseCheckpointCompression);
  EXPECT_EQ(c.CompressionAlgo, CompressionAlgo::LZ4);
  EXPECT_EQ(c.DataCompressionAlgo, CompressionAlgo::Zstd);
  EXPECT_FALSE(c.AutoFlush);
  EXPECT_EQ(c.ExecEnv, DefaultExecutionEnv());
  EXPECT_EQ(c.Pool, nullptr);
  EXPECT_EQ(c.BlockCacheRef, nullptr);
  EXPECT_EQ(c.EncryptionMgr, nullptr);
  EXPECT_FALSE(c.EnableDataBlockCaching);
  EXPECT_EQ(c.MaxConcurrentCompactions, 4);
  EXPECT_EQ(c.HostLogger, nullptr);
  EXPECT_EQ(c.LogLevel, "info");
  EXPECT_TRUE(c.EnableCompactVerification);
  EXPECT_EQ(c.MinCompactSize, 4194304u);
  EXPECT_EQ(c.MemtableSizeDefault, 16384u);
  EXPECT_FALSE(c.MemtableSizeFn);
  EXPECT_TRUE(c.EnableAutoCheckpointing);
  EXPECT_EQ(c.MaxCheckpoints, 10u);
  EXPECT_FALSE(c.EnableLSD);
  EXPECT_EQ(c.LSDMaxSSTableSize, 2097152u);
  EXPECT_EQ(c.LSDFragmentationRatio, 1.0);
  EXPECT_FALSE(c.ReadOnly);
  EXPECT_FALSE(c.UseStableCheckpoint);
  EXPECT_FALSE(c.AlignBlocks);
  EXPECT_FALSE(c.EnableSSTablePreallocation);
  EXPECT_TRUE(c.EnableFastOpen);
  EXPECT_TRUE(c.EnableHistoryCompaction);
  EXPECT_TRUE(c.VerifyConfig);
  EXPECT_FALSE(c.EnableKeyPrefixMode);
  EXPECT_EQ(c.KeyPrefixSize, 32u);
  EXPECT_EQ(c.DiskSnapshotLockWaitTime, 0);
  // The signed members stay signed, so a host value below zero is not
  // turned into a huge one.
  static_assert(std::is_same_v<decltype(LSMTreeConfig::MaxLevel0CompactionTTL), int64_t>);
  static_assert(std::is_same_v<decltype(LSMTreeConfig::MaxIndexDepth), int32_t>);
  static_assert(std::is_same_v<decltype(LSMTreeConfig::DiskSnapshotLockWaitTime), int64_t>);
  static_assert(std::is_same_v<decltype(LSMTreeConfig::CompactionWaitMicros), uint64_t>);
  static_assert(std::is_same_v<decltype(LSMTreeConfig::ValueBlockSize), int64_t>);
  // The members the builders leave alone, and the function members.
  EXPECT_EQ(c.AuxRatio1, 4.0);
  EXPECT_EQ(c.AuxRatio2, 0.1);
  EXPECT_TRUE(c.AuxSwitch1);
  EXPECT_EQ(c.AuxSize1, 131072u);
  EXPECT_EQ(c.AuxFlags, 0);
  EXPECT_FALSE(c.AuxSwitch4);
  EXPECT_EQ(c.AuxCount2, 4u);
  EXPECT_TRUE(c.AuxSwitch5);
  EXPECT_EQ(c.LatencyHistogram, nullptr);
  EXPECT_FALSE(c.AuxHook1);
  EXPECT_FALSE(c.DeltaMergeFn);
  EXPECT_FALSE(c.ItemSizeFn);
  EXPECT_FALSE(c.AuxHook4);
  EXPECT_FALSE(c.AuxHook2);
  EXPECT_FALSE(c.AuxHook3);
  EXPECT_FALSE(c.AuxHook5);
  EXPECT_FALSE(c.MetaNumberFn);
  EXPECT_FALSE(c.MarkerTestFn);
  EXPECT_FALSE(c.AuxHook6);
  EXPECT_FALSE(c.CanSizeRetainHistoryFn);
  EXPECT_FALSE(c.CanTimeRetainHistoryFn);
  EXPECT_FALSE(c.AuxHook7);
  EXPECT_FALSE(c.FS.IsUninitialized());
  static_assert(std::is_same_v<decltype(LSMTreeConfig::AuxFlags), uint16_t>);
  static_assert(std::is_same_v<decltype(LSMTreeConfig::AuxSize1), uint64_t>);
  static_assert(std::is_same_v<decltype(LSMTreeConfig::AuxCount2), uint64_t>);
  static_assert(
      std::is_same_v<std::invoke_result_t<decltype(LSMTreeConfig::ItemSizeFn), Slice, IOBuf&>,
                     uint64_t>);
  static_assert(std::is_same_v<std::invoke_result_t<decltype(LSMTreeConfig::MetaNumberFn), IOBuf&>,
                               uint64_t>);
  static_assert(std::is_same_v<std::invoke_result_t<decltype(LSMTreeConfig::KeyFormatter), Slice>,
                               std::string>);
}

// Members of one access level are laid out in declaration order, so their
// addresses show the record's order.
TEST(LSMTreeConfigDefaults, MembersAreDeclaredInTheRecordsOrder) {
  const LSMTreeConfig c;
  const auto at = [](const auto& member) { return reinterpret_cast<const char*>(&member); };
  const std::vector<const char*> addresses = {at(c.Path),
                                              at(c.Name),
                                              at(c.UUID),
                                              at(c.ValueBlockSize),
                                              at(c.LockFilePath),
                                              at(c.EnableWAL),
                                              at(c.InitWALOffset),
                                              at(c.InitMeta),
                                              at(c.MaxMemtableSize),
                                              at(c.NumMemtables),
                                              at(c.MaxSSTableSize),
                                              at(c.MaxSSTableDynamicSizeRatio),
                                              at(c.MaxDeltaSSTableDynamicSizeRatio),
                                              at(c.AuxRatio1),
                                              at(c.MaxBaseLevelSize),
                                              at(c.AuxRatio2),
                                              at(c.MaxNumLevel0Tables),
                                              at(c.MaxLevel0CompactionTTL),
                                              at(c.SizeMultiplierBaseLevel),
                                              at(c.SSTableDataBlockSize),
                                              at(c.AuxSwitch1),
                                              at(c.IndexBlockSize),
                                              at(c.ReadAheadSize),
                                              at(c.MaxIndexDepth),
                                              at(c.EnableDirectIO),
                                              at(c.EnableDirectIOWrite),
                                              at(c.AuxSize1),
                                              at(c.BloomFilterAccuracy),
                                              at(c.BloomFilterAccuracyForBottomLevel),
                                              at(c.LevelSizeMultiplier),
                                              at(c.EnableDynamicLevelSize),
                                              at(c.BlockWritesThresholdRatio),
                                              at(c.CompactionWaitMicros),
                                              at(c.NumLevels),
                                              at(c.KeyComparator),
                                              at(c.UseCompression),
                                              at(c.UseCheckpointCompression),
                                              at(c.CompressionAlgo),
                                              at(c.DataCompressionAlgo),
                                              at(c.AutoFlush),
                                              at(c.ExecEnv),
                                              at(c.AuxFlags),
                                              at(c.Pool),
                                              at(c.BlockCacheRef),
                                              at(c.EncryptionMgr),
                                              at(c.AuxSwitch4),
                                              at(c.EnableDataBlockCaching),
                                              at(c.MaxConcurrentCompactions),
                                              at(c.HostLogger),
                                              at(c.LogLevel),
                                              at(c.EnableCompactVerification),
                                              at(c.MinCompactSize),
                                              at(c.AuxHook1),
                                              at(c.DeltaMergeFn),
                                              at(c.ItemSizeFn),
                                              at(c.AuxHook4),
                                              at(c.MemtableSizeDefault),
                                              at(c.MemtableSizeFn),
                                              at(c.EnableAutoCheckpointing),
                                              at(c.MaxCheckpoints),
                                              at(c.EnableLSD),
                                              at(c.LSDMaxSSTableSize),
                                              at(c.LSDFragmentationRatio),
                                              at(c.AuxCount2),
                                              at(c.AuxHook2),
                                              at(c.AuxHook3),
                                              at(c.ReadOnly),
                                              at(c.UseStableCheckpoint),
                                              at(c.AlignBlocks),
                                              at(c.FS),
                                              at(c.EnableSSTablePreallocation),
                                              at(c.AuxSwitch5),
                                              at(c.EnableFastOpen),
                                              at(c.LatencyHistogram),
                                              at(c.AuxHook5),
                                              at(c.EnableHistoryCompaction),
                                              at(c.MetaNumberFn),
                                              at(c.MarkerTestFn),
                                              at(c.AuxHook6),
                                              at(c.CanSizeRetainHistoryFn),
                                              at(c.CanTimeRetainHistoryFn),
                                              at(c.KeyFormatter),
                                              at(c.VerifyConfig),
                                              at(c.EnableKeyPrefixMode),
                                              at(c.KeyPrefixSize),
                                              at(c.DiskSnapshotLockWaitTime),
                                              at(c.AuxHook7),
                                              at(c.trackingCb)};
  ASSERT_EQ(addresses.size(), 88u);
  for (size_t i = 1; i < addresses.size(); ++i) {
    EXPECT_LT(addresses[i - 1], addresses[i]) << "member " << i + 1 << " of the record";
  }
}

TEST(LSMTreeConfigDefaults, ComparatorTrackingAndCopiesBehave) {
  auto copy = std::make_unique<LSMTreeConfig>();
  EXPECT_LT(copy->KeyComparator(Slice("ab"), Slice("abc")), 0);
  EXPECT_LT(copy->KeyComparator(Slice("abc"), Slice("abd")), 0);
  EXPECT_LT(copy->KeyComparator(Slice(""), Slice("a")), 0);
  EXPECT_EQ(copy->KeyComparator(Slice("abc"), Slice("abc")), 0);
  copy->trackingCb(123, true);
  copy->trackingCb(0, false);
  const LSMTreeConfig kept = *copy;
  copy.reset();
  EXPECT_GT(kept.KeyComparator(Slice("b"), Slice("a")), 0);
  kept.trackingCb(7, true);
  EXPECT_EQ(kept.KeyFormatter(Slice("k")), KeyLenJSON(Slice("k")));
}

TEST(LSMTreeConfigJSON, DefaultRecordGivesTheSortedPersistedMembers) {
  const nlohmann::json j = DefaultJSON();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> expected = {"BlockWritesThresholdRatio",
                                             "BloomFilterAccuracy",
                                             "BloomFilterAccuracyForBottomLevel",
                                             "CompressionAlgo",
                                             "DataCompressionAlgo",
                                             "EnableCompactVerification",
                                             "EnableHistoryCompaction",
                                             "InitMeta",
                                             "InitWALOffset",
                                             "LevelSizeMultiplier",
                                             "MaxBaseLevelSize",
                                             "MaxCheckpoints",
                                             "MaxConcurrentCompactions",
                                             "MaxMemtableSize",
                                             "MaxNumLevel0Tables",
                                             "MaxSSTableSize",
                                             "Name",
                                             "NumLevels",
                                             "NumMemtables",
                                             "SSTableDataBlockSize",
                                             "SizeMultiplierBaseLevel",
                                             "UUID",
                                             "UseCheckpointCompression",
                                             "UseCompression"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(j["InitWALOffset"], nlohmann::json({{"SegID", 0}, {"SegOffset", 0}}));
  EXPECT_EQ(j["CompressionAlgo"], 1);
  EXPECT_EQ(j["DataCompressionAlgo"], 2);
  EXPECT_EQ(j["UseCheckpointCompression"], false);
  EXPECT_FALSE(j.contains("Path"));

  const std::string text = j.dump(4);
  EXPECT_EQ(text.rfind("{\n    \"BlockWritesThresholdRatio\": 2.0,\n", 0), 0u) << text;
  EXPECT_NE(text.find("\"BloomFilterAccuracy\": 0.99,"), std::string::npos);
}

TEST(LSMTreeConfigJSON, RoundTripsEveryPersistedMember) {
  LSMTreeConfig c;
  c.Name = "kv1/keyIndex";
  c.UUID = "0b6c7e4e-33c0-4d5e-9a51-5d2c8f3b1a90";
  c.InitWALOffset = {7, 8192};
  c.InitMeta = "meta";
  c.MaxMemtableSize = 11;
  c.NumMemtables = 3;
  c.MaxSSTableSize = 12;
  c.MaxBaseLevelSize = 13;
  c.MaxNumLevel0Tables = 14;
  c.SizeMultiplierBaseLevel = -2;
  c.SSTableDataBlockSize = 15;
  c.BloomFilterAccuracy = 0.5;
  c.BloomFilterAccuracyForBottomLevel = 0.25;
  c.LevelSizeMultiplier = 8;
  c.BlockWritesThresholdRatio = 1.5;
  c.NumLevels = 7;
  c.UseCompression = false;
  c.UseCheckpointCompression = true;
  c.CompressionAlgo = CompressionAlgo::Snappy;
  c.DataCompressionAlgo = CompressionAlgo::None;
  c.MaxConcurrentCompactions = 2;
  c.EnableCompactVerification = false;
  c.MaxCheckpoints = 16;
  c.Path = "/not/persisted";
  nlohmann::json j;
  LSMTreeConfigToJSON(j, c);
  EXPECT_EQ(j.size(), 24u);

  LSMTreeConfig r;
  LSMTreeConfigFromJSON(nlohmann::json::parse(j.dump(4)), r);
  nlohmann::json back;
  LSMTreeConfigToJSON(back, r);
  EXPECT_EQ(back, j);
  EXPECT_EQ(r.Path, "");  // untouched
  EXPECT_EQ(r.InitWALOffset, (WALOffset{7, 8192}));
}

// A file that a previous version wrote, edited by `edit`; `error` is empty
// when it must read back, else a text the JSON library's error names.
struct FromJSONCase {
  const char* name;
  std::function<void(nlohmann::json&)> edit;
  std::string error;
};

TEST(LSMTreeConfigJSON, ReadsOptionalAndRefusesMissingOrMistypedMembers) {
  const std::vector<FromJSONCase> cases = {
      {"UIDInsteadOfName",
       [](nlohmann::json& j) {
         j["UID"] = j["Name"];
         j.erase("Name");
       },
       ""},
      {"NeitherNameNorUID", [](nlohmann::json& j) { j.erase("Name"); }, "UID"},
      {"NoUUID", [](nlohmann::json& j) { j.erase("UUID"); }, ""},
      {"NoDataCompressionAlgo", [](nlohmann::json& j) { j.erase("DataCompressionAlgo"); }, ""},
      {"NoMaxCheckpoints", [](nlohmann::json& j) { j.erase("MaxCheckpoints"); }, "MaxCheckpoints"},
      {"NoEnableHistoryCompaction", [](nlohmann::json& j) { j.erase("EnableHistoryCompaction"); },
       ""},
      {"PerDocHistoryWithoutHistoryCompaction",
       [](nlohmann::json& j) {
         j["EnablePerDocHistory"] = true;
         j.erase("EnableHistoryCompaction");
       },
       "EnableHistoryCompaction"},
      {"NumberForUseCompression", [](nlohmann::json& j) { j["UseCompression"] = 1; },
       "type must be boolean"},
      {"StringForNumLevels", [](nlohmann::json& j) { j["NumLevels"] = "5"; },
       "type must be number"},
      {"BooleanForNumLevels", [](nlohmann::json& j) { j["NumLevels"] = true; }, ""},
      {"NotAnObject", [](nlohmann::json& j) { j = "config"; }, "string"},
      {"WALOffsetNotAnObject", [](nlohmann::json& j) { j["InitWALOffset"] = 3; }, "number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json j = DefaultJSON();
    j["Name"] = "tree";
    c.edit(j);
    LSMTreeConfig r;
    if (c.error.empty()) {
      EXPECT_NO_THROW(LSMTreeConfigFromJSON(j, r));
      EXPECT_EQ(r.Name, "tree");
    } else {
      try {
        LSMTreeConfigFromJSON(j, r);
        ADD_FAILURE() << "no error";
      } catch (const nlohmann::json::exception& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      }
    }
  }
}

TEST(LSMTreeConfigJSON, PerDocHistoryReadsHistoryCompaction) {
  nlohmann::json j = DefaultJSON();
  j["EnablePerDocHistory"] = true;
  j["EnableHistoryCompaction"] = false;
  LSMTreeConfig r;
  LSMTreeConfigFromJSON(j, r);
  EXPECT_FALSE(r.EnableHistoryCompaction);
  // Without the per-document flag the member is ignored.
  j.erase("EnablePerDocHistory");
  LSMTreeConfig r2;
  LSMTreeConfigFromJSON(j, r2);
  EXPECT_TRUE(r2.EnableHistoryCompaction);
}

TEST(LSMTreeConfigVerify, ComparesCompressionAndLevelsAndTakesIdentity) {
  LSMTreeConfig persisted;
  persisted.UUID = "persisted-uuid";
  persisted.InitMeta = "m1";
  persisted.InitWALOffset = {3, 4096};
  persisted.NumLevels = 5;

  LSMTreeConfig c;
  c.Name = "t";
  c.UUID = "fresh";
  c.UseCompression = false;
  Status s = VerifyTreeConfig(c, persisted);
  EXPECT_EQ(s.code(), Status::Invalid);
  EXPECT_EQ(s.Message(), "t Config verification failed: Expected UseCompression = 1");
  EXPECT_EQ(c.UUID, "fresh");

  c.UseCompression = true;
  c.NumLevels = 6;
  s = VerifyTreeConfig(c, persisted);
  EXPECT_EQ(s.code(), Status::Invalid);
  EXPECT_EQ(s.Message(), "t Config verification failed: Expected NumLevels <= 5");

  c.NumLevels = 3;
  c.MaxCheckpoints = 99;
  ASSERT_TRUE(VerifyTreeConfig(c, persisted).ok());
  EXPECT_EQ(c.NumLevels, 3);
  EXPECT_EQ(c.MaxCheckpoints, 99u);
  EXPECT_EQ(c.UUID, "persisted-uuid");
  EXPECT_EQ(c.InitMeta, "m1");
  EXPECT_EQ(c.InitWALOffset, (WALOffset{3, 4096}));
}

class TreeConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config.Path = dir.path();
    config.Name = "tree";
    config.UUID = "u1";
    config.InitMeta = "0";
    directory = DefaultDirectoryConstructor(dir.path());
    ASSERT_TRUE(directory->Open(DirectoryMode::Create).ok());
  }
  std::string Path() const { return GetTreeConfigPath(dir.path()); }
  // Writes `text` with a valid trailer.
  void WriteRaw(const std::string& text) {
    ASSERT_TRUE(WriteChecksummedFile(config.FS, Path(), Slice(text), false, true).second.ok());
  }

  TempDir dir;
  LSMTreeConfig config;
  std::unique_ptr<Directory> directory;
  std::unique_ptr<Logger> logger = MakeLogger(nullptr, "test", "critical");
};

TEST_F(TreeConfigFileTest, PersistsOnceAndReadsBack) {
  ASSERT_TRUE(PersistTreeConfig(config, *directory, *logger).ok());
  const std::string first = ReadFile(Path());
  auto [crc, has] = GetChecksumTrailer(Slice(first));
  EXPECT_TRUE(has);
  EXPECT_EQ(first.rfind("{\n    \"BlockWritesThresholdRatio\"", 0), 0u);
  EXPECT_FALSE(FileExists(Path() + ".tmp").ok());

  // Never rewritten, whatever the configuration says now.
  LSMTreeConfig changed = config;
  changed.MaxCheckpoints = 1;
  changed.UUID = "u2";
  ASSERT_TRUE(PersistTreeConfig(changed, *directory, *logger).ok());
  EXPECT_EQ(ReadFile(Path()), first);

  LSMTreeConfig reopened = config;
  reopened.UUID = "generated-again";
  reopened.InitMeta = "";
  auto [persisted, s] = ReadPersistedTreeConfig(reopened);
  ASSERT_TRUE(s.ok()) << s.String();
  EXPECT_EQ(persisted.Name, "tree");
  EXPECT_EQ(reopened.UUID, "u1");
  EXPECT_EQ(reopened.InitMeta, "0");
}

TEST_F(TreeConfigFileTest, UnreadableFilesGiveAStatus) {
  {
    auto [persisted, s] = ReadPersistedTreeConfig(config);
    EXPECT_EQ(s.code(), Status::NotFound) << s.String();
  }
  ASSERT_TRUE(PersistTreeConfig(config, *directory, *logger).ok());
  std::string bytes = ReadFile(Path());
  bytes[5] ^= 1;
  WriteFile(Path(), bytes);
  {
    auto [persisted, s] = ReadPersistedTreeConfig(config);
    EXPECT_EQ(s.code(), Status::Corruption) << s.String();
  }
  WriteRaw("{\"Name\": ");
  {
    auto [persisted, s] = ReadPersistedTreeConfig(config);
    EXPECT_EQ(s.code(), Status::Invalid) << s.String();
  }
  nlohmann::json j = DefaultJSON();
  j.erase("MaxCheckpoints");
  WriteRaw(j.dump(4));
  {
    auto [persisted, s] = ReadPersistedTreeConfig(config);
    EXPECT_EQ(s.code(), Status::Invalid);
    EXPECT_NE(s.Message().find("MaxCheckpoints"), std::string::npos) << s.String();
  }
  WriteRaw("[1, 2]");
  {
    auto [persisted, s] = ReadPersistedTreeConfig(config);
    EXPECT_EQ(s.code(), Status::Invalid) << s.String();
  }
  WriteFile(Path(), "");
  {
    auto [persisted, s] = ReadPersistedTreeConfig(config);
    EXPECT_FALSE(s.ok());
  }
}

TEST_F(TreeConfigFileTest, ExistenceCheckFailureIsReported) {
  // A path below a regular file cannot be checked for existence (ENOTDIR).
  WriteFile(dir / "plain", "x");
  config.Path = dir / "plain";
  Status s = PersistTreeConfig(config, *directory, *logger);
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.code(), Status::NotFound);
}

}  // namespace
}  // namespace larch
