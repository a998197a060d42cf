#include "db/config_json.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "util/checksummed_file.h"
#include "util/default_file_system.h"
#include "util/file_test_util.h"

namespace larch {
namespace {

namespace fs = std::filesystem;

// The engine directory opened as Open opens it.
class PersistConfigTest : public ::testing::Test {
 protected:
  PersistConfigTest() {
    config_.Path = dir_ / "engine";
    config_.FileSystem = DefaultFileSystem();
  }
  Status Persist(Larch::Config& config) {
    std::unique_ptr<Directory> d = config.FileSystem.directoryConstructor(config.Path);
    Status s = d->Open(config.ReadOnly ? DirectoryMode::ReadOnly : DirectoryMode::Create);
    if (!s.ok()) return s;
    return PersistConfig(config, *d);
  }
  std::string ConfigPath() const { return config_.Path + "/config.json"; }

  TempDir dir_;
  Larch::Config config_;
};

TEST(ConfigJSONTest, DefaultFormHas83KeysInByteOrderWithUnitChanges) {
  Larch::Config c;
  nlohmann::json doc;
  ConfigToJSON(doc, c);
  EXPECT_EQ(doc.size(), 83u);
  EXPECT_EQ(doc["AllowWALDamageLoss"], false);
  EXPECT_EQ(doc.begin().key(), "ActivePurgersLimit");
  EXPECT_EQ((--doc.end()).key(), "WriteCacheRatio");
  EXPECT_EQ(doc["HeartbeatInterval"], 10);
  EXPECT_EQ(doc["KVStorePurgerInterval"], 60);
  EXPECT_EQ(doc["CheckpointCreationInterval"], 120000);
  EXPECT_FALSE(doc.contains("Path"));
  EXPECT_FALSE(doc.contains("InstanceName"));

  const std::string text = c.ToString();
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_EQ(
      text.rfind(
          "{\"ActivePurgersLimit\":1,\"AllowWALDamageLoss\":false,\"BlockCacheNumPartitions\":64,",
          0),
      0u);
  EXPECT_NE(text.find("\"LSMBlockWritesThresholdRatio\":8.0"), std::string::npos);
}

TEST(ConfigJSONTest, RoundTripConvertsUnitsAndTruncates) {
  Larch::Config c;
  c.HeartbeatInterval = 1500;
  c.KVStorePurgerInterval = 7290;
  c.EnableGroupCommit = true;
  c.GroupCommitMaxTransactionCount = 7;
  c.AllowWALDamageLoss = true;
  nlohmann::json doc;
  ConfigToJSON(doc, c);
  Larch::Config back;
  ConfigFromJSON(doc, back);
  EXPECT_TRUE(back.AllowWALDamageLoss);
  // A file written before the switch existed leaves it off.
  doc.erase("AllowWALDamageLoss");
  Larch::Config older;
  ConfigFromJSON(doc, older);
  EXPECT_FALSE(older.AllowWALDamageLoss);
  EXPECT_EQ(back.HeartbeatInterval, 1000);
  EXPECT_EQ(back.KVStorePurgerInterval, 7260);
  EXPECT_EQ(back.GroupCommitMaxTransactionCount, 7u);

  // Without EnableGroupCommit the member is false and the other two unread.
  doc.erase("EnableGroupCommit");
  doc["GroupCommitMaxTransactionCount"] = 99;
  Larch::Config noGroup;
  noGroup.EnableGroupCommit = true;
  ConfigFromJSON(doc, noGroup);
  EXPECT_FALSE(noGroup.EnableGroupCommit);
  EXPECT_EQ(noGroup.GroupCommitMaxTransactionCount, 20u);
}

TEST_F(PersistConfigTest, FreshDirectoryGetsTheByteExactFile) {
  ASSERT_TRUE(Persist(config_).ok());
  const std::string bytes = ReadFile(ConfigPath());
  ASSERT_GT(bytes.size(), kChecksumTrailerSize);
  EXPECT_EQ(bytes.substr(bytes.size() - 8), "MUSKCEGC");
  const std::string text = bytes.substr(0, bytes.size() - kChecksumTrailerSize);
  EXPECT_EQ(text.rfind("{\n    \"ActivePurgersLimit\": 1,\n    \"AllowWALDamageLoss\": false,\n    "
                       "\"BlockCacheNumPartitions\": 64,\n",
                       0),
            0u);
  EXPECT_EQ(text.substr(text.size() - 28), "    \"WriteCacheRatio\": 0.2\n}");
  EXPECT_EQ(nlohmann::json::parse(text).size(), 83u);
}

TEST_F(PersistConfigTest, ReopenChecksImmutableKeysAndKeepsTheFirstFile) {
  ASSERT_TRUE(Persist(config_).ok());
  const std::string first = ReadFile(ConfigPath());

  Larch::Config other = config_;
  other.MemoryQuota = 1 * kGiB;
  other.LocalNumLevels = 4;
  ASSERT_TRUE(Persist(other).ok());
  EXPECT_EQ(other.LocalNumLevels, 2);
  EXPECT_EQ(ReadFile(ConfigPath()), first);

  Larch::Config noWAL = config_;
  noWAL.EnableWAL = false;
  Status s = Persist(noWAL);
  EXPECT_EQ(s.code(), Status::Invalid);
  EXPECT_EQ(s.Message(), "Larch Config Validation: EnableWAL Expected true Actual false");

  noWAL.ReadOnly = true;
  ASSERT_TRUE(Persist(noWAL).ok());
  EXPECT_TRUE(noWAL.EnableWAL);

  Larch::Config unverified = config_;
  unverified.VerifyConfig = false;
  unverified.LSMNumLevels = 7;
  unverified.LocalNumLevels = 5;
  ASSERT_TRUE(Persist(unverified).ok());
  EXPECT_EQ(unverified.LSMNumLevels, 7);
  EXPECT_EQ(unverified.LocalNumLevels, 2);
}

TEST_F(PersistConfigTest, CheckpointIntervalRules) {
  ASSERT_TRUE(Persist(config_).ok());
  struct Case {
    int64_t min, interval;
    bool stable, readOnly, ok;
  } cases[] = {
      {1000, 1000, false, false, true}, {1001, 1000, false, false, false},
      {1001, 1000, false, true, true},  {1000, 120000, true, false, false},
      {1000, 120000, true, true, true},
  };
  for (const Case& c : cases) {
    Larch::Config cfg = config_;
    cfg.MinCheckpointCreationInterval = c.min;
    cfg.CheckpointCreationInterval = c.interval;
    cfg.UseStableCheckpoint = c.stable;
    cfg.ReadOnly = c.readOnly;
    const Status s = Persist(cfg);
    EXPECT_EQ(s.ok(), c.ok) << c.min << " " << c.interval << " " << s.String();
  }
  Larch::Config cfg = config_;
  cfg.MinCheckpointCreationInterval = 1001;
  cfg.CheckpointCreationInterval = 1000;
  EXPECT_EQ(Persist(cfg).Message(),
            "MinCheckpointCreationInterval:1001ms must be <= CheckpointCreationInterval:1000ms");
  cfg = config_;
  cfg.UseStableCheckpoint = true;
  EXPECT_EQ(Persist(cfg).Message(), "UseStableCheckpoint can only be set in ReadOnly mode");
}

TEST_F(PersistConfigTest, BadFilesGiveAStatusNeverAnException) {
  fs::create_directories(config_.Path);
  struct Case {
    const char* name;
    std::string bytes;
    Status::Code code;
  } cases[] = {
      {"no trailer", "{}", Status::Corruption},
      {"not JSON", "", Status::Invalid},
      {"missing GroupName", "{\"ReadOnly\":false}", Status::Corruption},
      {"wrong type", "{\"GroupName\":1}", Status::Corruption},
      {"not an object", "[1,2]", Status::Corruption},
  };
  for (const Case& c : cases) {
    if (std::string(c.name) == "no trailer") {
      WriteFile(ConfigPath(), c.bytes);
    } else {
      const std::string text = std::string(c.name) == "not JSON" ? "{nope" : c.bytes;
      ASSERT_TRUE(WriteChecksummedFile(DefaultFileSystem(), ConfigPath(), Slice(text), false, true)
                      .second.ok());
    }
    Larch::Config cfg = config_;
    Status s;
    EXPECT_NO_THROW(s = Persist(cfg)) << c.name;
    EXPECT_EQ(s.code(), c.code) << c.name << ": " << s.String();
  }
}

TEST_F(PersistConfigTest, DataWithoutItsConfigurationIsRefusedAndKept) {
  for (const std::string entry : {"wal", "kvstore-3"}) {
    TempDir dir;
    Larch::Config cfg = config_;
    cfg.Path = dir / "engine";
    fs::create_directories(cfg.Path + "/" + entry + "/inner");
    const Status s = Persist(cfg);
    EXPECT_EQ(s.code(), Status::Corruption) << entry;
    EXPECT_NE(s.Message().find("config.json' is missing"), std::string::npos) << s.Message();
    EXPECT_TRUE(fs::exists(cfg.Path + "/" + entry + "/inner"));
    EXPECT_FALSE(fs::exists(cfg.Path + "/config.json"));
  }
}

TEST_F(PersistConfigTest, ReadOnlyWithoutTheFileFailsAndWritesNothing) {
  fs::create_directories(config_.Path);
  config_.ReadOnly = true;
  EXPECT_FALSE(Persist(config_).ok());
  EXPECT_FALSE(fs::exists(ConfigPath()));
}

}  // namespace
}  // namespace larch
