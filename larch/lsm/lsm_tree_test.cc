#include "lsm/lsm_tree.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "lsm/child_process_test_util.h"
#include "lsm/key_functions.h"
#include "lsm/mvcc/mvcc_key.h"
#include "lsm/snapshot_iterator.h"
#include "lsm/sstable/sstable_writer.h"
#include "util/checksummed_file.h"
#include "util/default_file_system.h"
#include "util/file_test_util.h"
#include "util/json_utils.h"
#include "util/thread_pool.h"

namespace larch {
namespace {

class LSMTreeTest : public ::testing::Test {
 protected:
  LSMTreeConfig Config(const std::string& uuid = "uuid-1") {
    LSMTreeConfig c;
    c.Path = treeDir;
    c.Name = "kv0/keyIndex";
    c.UUID = uuid;
    c.InitMeta = "0";
    c.InitWALOffset = {2, 4096};
    c.HostLogger = hostLogger;
    return c;
  }
  std::string ConfigPath() const { return GetTreeConfigPath(treeDir); }
  std::string LockPath() const { return GetTreeLockPath(treeDir); }
  bool Exists(const std::string& p) const { return std::filesystem::exists(p); }
  nlohmann::json PersistedJSON() {
    auto [text, s] = ReadChecksummedFile(DefaultFileSystem().fileConstructor, ConfigPath(), true);
    EXPECT_TRUE(s.ok()) << s.String();
    return ParseJSON(text).first;
  }
  // Writes one state file through the tree's checkpoint manager.
  void WriteState(LSMTree& tree, uint64_t generation) {
    CheckpointTxn txn = tree.GetCheckpointManager()->BeginTxn(tree.GetTreeSnapshot());
    ASSERT_TRUE(txn.WriteTreeState(generation, 0, TreeSnapshot::Type::Sync).ok());
    ASSERT_TRUE(txn.Complete().ok());
  }

  TempDir dir;
  const std::string treeDir = dir / "kv0/keyIndex";
  std::ostringstream logText;
  std::shared_ptr<spdlog::logger> hostLogger = [this] {
    auto l = std::make_shared<spdlog::logger>(
        "tree-test", std::make_shared<spdlog::sinks::ostream_sink_st>(logText));
    l->set_pattern("%l %v");
    return l;
  }();
};

TEST_F(LSMTreeTest, NewTreeCreatesItsDirectoryConfigAndLock) {
  LSMTree tree(Config());
  EXPECT_FALSE(Exists(treeDir));  // construction touches no file
  ASSERT_TRUE(tree.Open().ok()) << logText.str();
  EXPECT_TRUE(tree.IsOpen());
  EXPECT_TRUE(Exists(LockPath()));
  EXPECT_EQ(tree.GetConfig().LockFilePath, LockPath());
  const nlohmann::json j = PersistedJSON();
  EXPECT_EQ(j["UUID"], "uuid-1");
  EXPECT_EQ(j["Name"], "kv0/keyIndex");
  EXPECT_EQ(j["InitWALOffset"], nlohmann::json({{"SegID", 2}, {"SegOffset", 4096}}));
  const auto size = static_cast<int64_t>(std::filesystem::file_size(ConfigPath()));
  EXPECT_EQ(tree.GetTotalBytes(), size);
  EXPECT_EQ(tree.GetConfigFileSize(), static_cast<uint64_t>(size));
  EXPECT_EQ(tree.GetNextSeqno(), 1);
  EXPECT_EQ(tree.GetTaskGroup(), -1);
  EXPECT_EQ(tree.GetPool(), nullptr);
  EXPECT_GT(tree.GetFixedMemory(), 0u);
  ASSERT_TRUE(tree.Close().ok());
  EXPECT_EQ(tree.GetTotalBytes(), 0);
}

TEST_F(LSMTreeTest, ReopenKeepsThePersistedIdentity) {
  {
    LSMTree tree(Config());
    ASSERT_TRUE(tree.Open().ok());
    WriteState(tree, 1);
  }
  const std::string before = ReadFile(ConfigPath());
  LSMTreeConfig c = Config("uuid-2");
  c.InitMeta = "other";
  c.InitWALOffset = {9, 9};
  c.MaxCheckpoints = 3;  // not compared, not taken over
  LSMTree tree(c);
  ASSERT_TRUE(tree.Open().ok()) << logText.str();
  EXPECT_EQ(tree.GetConfig().UUID, "uuid-1");
  EXPECT_EQ(tree.GetConfig().InitMeta, "0");
  EXPECT_EQ(tree.GetInitWALOffset(), (WALOffset{2, 4096}));
  EXPECT_EQ(tree.GetConfig().MaxCheckpoints, 3u);
  EXPECT_EQ(ReadFile(ConfigPath()), before);  // never rewritten
}

TEST_F(LSMTreeTest, ReopenRefusesACompressionChangeAndMoreLevels) {
  {
    LSMTree tree(Config());
    ASSERT_TRUE(tree.Open().ok());
  }
  LSMTreeConfig c = Config();
  c.UseCompression = false;
  LSMTree uncompressed(c);
  Status s = uncompressed.Open();
  EXPECT_EQ(s.code(), Status::Invalid);
  EXPECT_EQ(s.Message(), "kv0/keyIndex Config verification failed: Expected UseCompression = 1");
  EXPECT_FALSE(uncompressed.IsOpen());
  EXPECT_NE(logText.str().find("Config file corrupted. status:Invalid"), std::string::npos);

  c = Config();
  c.NumLevels = 6;
  LSMTree deeper(c);
  s = deeper.Open();
  EXPECT_EQ(s.code(), Status::Invalid);
  EXPECT_EQ(s.Message(), "kv0/keyIndex Config verification failed: Expected NumLevels <= 5");
  // The failed opens released the lock.
  LSMTree again(Config());
  EXPECT_TRUE(again.Open().ok());
}

TEST_F(LSMTreeTest, FewerLevelsThanPersistedKeepThePersistedCount) {
  {
    LSMTree tree(Config());
    ASSERT_TRUE(tree.Open().ok());
    WriteState(tree, 1);
  }
  LSMTreeConfig c = Config();
  c.NumLevels = 3;
  LSMTree tree(c);
  ASSERT_TRUE(tree.Open().ok()) << logText.str();
  EXPECT_EQ(tree.GetConfig().NumLevels, 5);
  EXPECT_EQ(tree.GetTreeSnapshot()->NumLevels(), 5);
  EXPECT_NE(logText.str().find("keeps the persisted NumLevels 5 over the configured 3"),
            std::string::npos);
}

TEST_F(LSMTreeTest, AbsurdPersistedLevelCountIsNotAdopted) {
  {
    LSMTree tree(Config());
    ASSERT_TRUE(tree.Open().ok());
    WriteState(tree, 1);
  }
  nlohmann::json j = PersistedJSON();
  j["NumLevels"] = 2147483647;
  const std::string text = j.dump(4);
  ASSERT_TRUE(WriteChecksummedFile(DefaultFileSystem(), ConfigPath(), Slice(text), false, true)
                  .second.ok());
  // The tree keeps its configured count, which the states fit.
  LSMTree tree(Config());
  ASSERT_TRUE(tree.Open().ok());
  EXPECT_EQ(tree.GetConfig().NumLevels, 5);
  EXPECT_EQ(tree.GetTreeSnapshot()->NumLevels(), 5);
}

TEST_F(LSMTreeTest, StateFilesWithoutConfigFailUnlessLenientReadOnly) {
  {
    LSMTree tree(Config());
    ASSERT_TRUE(tree.Open().ok());
    WriteState(tree, 1);
  }
  std::filesystem::remove(ConfigPath());
  {
    LSMTree tree(Config());
    Status s = tree.Open();
    EXPECT_EQ(s.code(), Status::NotFound) << s.String();
    EXPECT_NE(logText.str().find("Config file corrupted. status:NotFound"), std::string::npos);
  }
  LSMTreeConfig c = Config();
  c.ReadOnly = true;
  {
    LSMTree strict(c);
    EXPECT_EQ(strict.Open().code(), Status::NotFound);
  }
  c.VerifyConfig = false;
  LSMTree lenient(c);
  ASSERT_TRUE(lenient.Open().ok()) << logText.str();
  EXPECT_EQ(lenient.GetConfig().UUID, "uuid-1");
  EXPECT_FALSE(Exists(ConfigPath()));
}

TEST_F(LSMTreeTest, InvalidConfigFilesGiveAStatus) {
  {
    LSMTree tree(Config());
    ASSERT_TRUE(tree.Open().ok());
  }
  const std::string good = ReadFile(ConfigPath());
  struct Case {
    const char* name;
    std::string bytes;
    Status::Code code;
  };
  nlohmann::json missing = ParseJSON(good.substr(0, good.size() - kChecksumTrailerSize)).first;
  missing.erase("NumLevels");
  std::string flipped = good;
  flipped[10] ^= 0x20;
  auto withTrailer = [this](const std::string& text) {
    WriteChecksummedFile(DefaultFileSystem(), ConfigPath(), Slice(text), false, true);
    return ReadFile(ConfigPath());
  };
  const std::vector<Case> cases = {
      {"BadChecksum", flipped, Status::Corruption},
      {"NoTrailer", good.substr(0, good.size() - kChecksumTrailerSize), Status::Corruption},
      {"Empty", "", Status::Corruption},
      {"NotJSON", withTrailer("{\"Name\":"), Status::Invalid},
      {"MissingMember", withTrailer(missing.dump(4)), Status::Invalid},
      {"NotAnObject", withTrailer("17"), Status::Invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(ConfigPath(), c.bytes);
    LSMTree tree(Config());
    Status s = tree.Open();
    EXPECT_EQ(s.code(), c.code) << s.String();
    EXPECT_FALSE(tree.IsOpen());
  }
}

TEST_F(LSMTreeTest, ReadOnlyOpenWritesNothingAndTakesNoPool) {
  std::filesystem::create_directories(treeDir);
  LSMTreeConfig c = Config();
  c.ReadOnly = true;
  c.AuxFlags |= kTreeAuxFlagFlusherThread;
  LSMTree tree(c);
  ASSERT_TRUE(tree.Open().ok()) << logText.str();
  EXPECT_FALSE(Exists(ConfigPath()));
  EXPECT_FALSE(Exists(LockPath()));
  EXPECT_EQ(tree.GetPool(), nullptr);
  EXPECT_EQ(tree.GetTaskGroup(), -1);
  EXPECT_EQ(tree.GetTotalBytes(), 0);
}

TEST_F(LSMTreeTest, OpenAndCloseTwiceFail) {
  LSMTree tree(Config());
  ASSERT_TRUE(tree.Open().ok());
  Status s = tree.Open();
  EXPECT_EQ(s.code(), Status::Invalid);
  EXPECT_EQ(s.Message(), "kv0/keyIndex is already Open");
  ASSERT_TRUE(tree.Close().ok());
  s = tree.Close();
  EXPECT_EQ(s.code(), Status::Invalid);
  EXPECT_EQ(s.Message(), "kv0/keyIndex is already Closed");
  // Closed trees open again, and lock again.
  ASSERT_TRUE(tree.Open().ok());
  EXPECT_EQ(tree.GetTotalBytes(), static_cast<int64_t>(tree.GetConfigFileSize()));
  LSMTree other(Config());
  EXPECT_EQ(other.Open().code(), Status::IOError);
}

TEST_F(LSMTreeTest, ThreadFlagsAskTheProcessPool) {
  LSMTreeConfig c = Config();
  c.AuxFlags |= kTreeAuxFlagFlusherThread;
  LSMTree tree(c);
  ASSERT_TRUE(tree.Open().ok());
  ASSERT_NE(tree.GetPool(), nullptr);
  EXPECT_GE(tree.GetTaskGroup(), 1);
  EXPECT_GE(ThreadPool::GetNumRunningThreads(ThreadPool::WorkerType::Flusher), 1u);
  ASSERT_TRUE(tree.Close().ok());
}

constexpr char kTreeDirVariable[] = "HD_TEST_TREE_DIR";

// Run only in a child process, while the parent holds the tree open.
TEST_F(LSMTreeTest, DISABLED_ChildOpenIsRefused) {
  const char* path = std::getenv(kTreeDirVariable);
  ASSERT_NE(path, nullptr);
  LSMTreeConfig c = Config();
  c.Path = path;
  LSMTree child(c);
  const Status s = child.Open();
  EXPECT_EQ(s.code(), Status::IOError) << s.String();
  EXPECT_FALSE(child.IsOpen());
}

TEST_F(LSMTreeTest, SecondWriterIsRefusedInThisAndAnotherProcess) {
  LSMTree tree(Config());
  ASSERT_TRUE(tree.Open().ok());

  LSMTree second(Config());
  Status s = second.Open();
  EXPECT_EQ(s.code(), Status::IOError) << s.String();
  EXPECT_NE(s.Message().find(LockPath()), std::string::npos);

  EXPECT_EQ(RunTestInChild("LSMTreeTest.DISABLED_ChildOpenIsRefused", kTreeDirVariable, treeDir),
            0);

  // The lock goes with Close; a read-only reader never needs it.
  LSMTreeConfig ro = Config();
  ro.ReadOnly = true;
  LSMTree reader(ro);
  EXPECT_TRUE(reader.Open().ok());
  ASSERT_TRUE(tree.Close().ok());
  EXPECT_TRUE(second.Open().ok());
}

TEST_F(LSMTreeTest, LockFileCreationFailureIsAStatus) {
  std::filesystem::create_directories(treeDir);
  LSMTreeConfig c = Config();
  // A lock file that cannot be created: the file system refuses it.
  c.FS.fileConstructor = [inner = c.FS.fileConstructor, lock = LockPath()](const std::string& p) {
    return inner(p == lock ? lock + "/missing/dir" : p);
  };
  LSMTree tree(c);
  Status s = tree.Open();
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.code(), Status::NotFound) << s.String();
  EXPECT_FALSE(tree.IsOpen());
  // Nothing was recovered or locked: a well-configured tree opens next.
  LSMTree next(Config());
  EXPECT_TRUE(next.Open().ok());
}

TEST_F(LSMTreeTest, StoreLockPathIsNotCreated) {
  LSMTreeConfig c = Config();
  c.LockFilePath = dir / "store.lock";
  LSMTree tree(c);
  ASSERT_TRUE(tree.Open().ok());
  EXPECT_FALSE(Exists(c.LockFilePath));
  EXPECT_FALSE(Exists(LockPath()));
}

TEST_F(LSMTreeTest, TableSettingsFollowTheConfiguration) {
  LSMTreeConfig c = Config();
  c.ValueBlockSize = 65536;
  c.AuxSwitch5 = false;
  c.UseCompression = false;
  c.CompressionAlgo = CompressionAlgo::Snappy;
  c.DataCompressionAlgo = CompressionAlgo::Zstd;
  LSMTree tree(c);
  const SSTableConfig& t = tree.GetSSTableConfig();
  EXPECT_EQ(t.maxValueSize, UINT64_MAX);
  EXPECT_EQ(t.valueSizeFn(), 65536u);
  EXPECT_EQ(tree.GetValueBlockSize(), 65536u);
  EXPECT_EQ(tree.GetConfig().ValueBlockSize, -1);

  EXPECT_EQ(t.dataBlockSize(), 16384u);
  tree.SetDataBlockSize(8192);
  EXPECT_EQ(tree.GetSSTableConfig().dataBlockSize(), 8192u);

  for (const SSTableCompression* r :
       {&tree.GetDefaultCompression(), &tree.GetUncompressed(), &tree.GetDataCompression()}) {
    EXPECT_FALSE(r->useCompression);
    EXPECT_EQ(r->compressionAlgo, CompressionAlgo::Snappy);
  }
  EXPECT_EQ(tree.GetDataCompression().dataCompressionAlgo, CompressionAlgo::Zstd);
  EXPECT_EQ(tree.GetDefaultCompression().dataCompressionAlgo, CompressionAlgo::Snappy);

  LSMTree compressed(Config());
  EXPECT_TRUE(compressed.GetDefaultCompression().useCompression);
  EXPECT_FALSE(compressed.GetUncompressed().useCompression);
  EXPECT_TRUE(compressed.GetDataCompression().useCompression);
  EXPECT_EQ(compressed.GetDataCompression().dataCompressionAlgo, CompressionAlgo::Zstd);

  // MVCC order of data keys, user-key order of index keys.
  const std::string a9 = MakeMVCCKey(Slice("a"), 9, Operation::Update);
  const std::string a3 = MakeMVCCKey(Slice("a"), 3, Operation::Delete);
  EXPECT_LT(t.dataComparator(Slice(a9), Slice(a3)), 0);
  EXPECT_EQ(t.indexComparator(Slice(a9), Slice(a3)), 0);
  EXPECT_EQ(t.operationOf(Slice(a3)), Operation::Delete);
  EXPECT_EQ(t.operationOf(Slice()), Operation::Update);
  EXPECT_EQ(t.keyHash(Slice(a9)), t.keyHash(Slice(a3)));
  const nlohmann::json k = nlohmann::json::parse(t.keyToString(Slice(a3)));
  EXPECT_EQ(k["op"], "delete");
  EXPECT_EQ(k["sn"], 3);
}

TEST_F(LSMTreeTest, KeyPrefixModeHashesAndComparesThePrefix) {
  LSMTreeConfig c = Config();
  c.EnableKeyPrefixMode = true;
  c.KeyPrefixSize = 4;
  LSMTree tree(c);
  const SSTableConfig& t = tree.GetSSTableConfig();
  const std::string x = MakeMVCCKey(Slice("pref-x"), 1, Operation::Update);
  const std::string y = MakeMVCCKey(Slice("pref-yy"), 7, Operation::Update);
  EXPECT_EQ(t.keyHash(Slice(x)), t.keyHash(Slice(y)));
  EXPECT_EQ(t.indexComparator(Slice(x), Slice(y)), 0);
  EXPECT_NE(t.dataComparator(Slice(x), Slice(y)), 0);
  EXPECT_TRUE(tree.GetPrefixCompare());

  LSMTree plain(Config());
  EXPECT_FALSE(plain.GetPrefixCompare());
  EXPECT_NE(plain.GetSSTableConfig().keyHash(Slice(x)), plain.GetSSTableConfig().keyHash(Slice(y)));
}

TEST_F(LSMTreeTest, MemoryTrackingReachesHostAndTree) {
  uint64_t host = 0;
  LSMTreeConfig c = Config();
  c.AuxHook4 = [&host](unsigned long n, bool allocated) { host = allocated ? host + n : host - n; };
  LSMTree tree(c);
  tree.GetConfig().AuxHook4(100, true);
  tree.GetConfig().AuxHook4(30, false);
  EXPECT_EQ(host, 70u);
  EXPECT_EQ(tree.GetMemTracked(), 70u);
}

TEST_F(LSMTreeTest, TablesWrittenWithTheTreeSettingsSurviveAReopen) {
  uint64_t tableId = 0;
  {
    LSMTree tree(Config());
    ASSERT_TRUE(tree.Open().ok());
    tableId = tree.GetNextTableNumber() + 1;
    SSTableWriter w(&tree.GetSSTableConfig(), tree.GetDefaultCompression(), tableId,
                    TableState::Available, 0, tree.GetConfig().BloomFilterAccuracy, 0);
    for (const auto& [key, seq, op, value] :
         std::vector<std::tuple<std::string, int64_t, Operation, std::string>>{
             {"apple", 7, Operation::Update, "red"},
             {"apple", 3, Operation::Update, "green"},
             {"kiwi", 5, Operation::Delete, ""},
             {"pear", 6, Operation::Update, "yellow"}}) {
      const std::string k = MakeMVCCKey(Slice(key), seq, op);
      ASSERT_TRUE(w.AddKV(Slice(k), Slice(value).ToIOBuf()).ok());
    }
    auto [table, s] = w.Finish();
    ASSERT_TRUE(s.ok()) << s.String();
    auto next = TreeSnapshot::Clone(*tree.GetTreeSnapshot(), false);
    next->AddTable(table);
    next->maxSn = 7;
    CheckpointTxn txn = tree.GetCheckpointManager()->BeginTxn(next);
    ASSERT_TRUE(txn.WriteTreeState(1, 0, TreeSnapshot::Type::Sync).ok());
    ASSERT_TRUE(txn.Complete().ok());
    ASSERT_TRUE(tree.Close().ok());
  }
  LSMTree tree(Config("uuid-other"));
  ASSERT_TRUE(tree.Open().ok()) << logText.str();
  EXPECT_EQ(tree.GetConfig().UUID, "uuid-1");
  EXPECT_EQ(tree.GetNextTableNumber(), tableId + 1);
  EXPECT_EQ(tree.GetNextSeqno(), 8);
  auto snapshot = tree.GetTreeSnapshot();
  ASSERT_EQ(snapshot->GetLevelTables(0).size(), 1u);

  auto read = std::make_shared<Snapshot>(100, std::vector<std::shared_ptr<Memtable>>{}, snapshot);
  SnapshotIterator it(tree.GetConfig().KeyComparator, {}, snapshot, read, &tree.GetCounters(),
                      nullptr, nullptr, false);
  std::vector<std::pair<std::string, std::string>> seen;
  for (it.SeekToFirst(); it.Valid(); it.Next()) {
    seen.emplace_back(it.Key().ToString(), it.Value().ToString());
  }
  EXPECT_TRUE(it.status().ok());
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"apple", "red"},
                                                                    {"pear", "yellow"}}));
}

}  // namespace
}  // namespace larch
