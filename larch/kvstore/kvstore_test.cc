#include "kvstore/kvstore.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "db/dir_util.h"
#include "kvstore/format.h"
#include "kvstore/write_batch_test_util.h"
#include "lsm/child_process_test_util.h"
#include "util/checksummed_file.h"
#include "util/default_file_system.h"
#include "util/file_test_util.h"
#include "util/forwarding_file.h"
#include "wal/wal.h"
#include "wal/wal_test_util.h"

namespace larch {
namespace {

namespace fs = std::filesystem;

class KVStoreTest : public ::testing::Test {
 protected:
  KVStoreTest() {
    config_.Path = dir_ / "engine";
    config_.FileSystem = DefaultFileSystem();
  }

  KVStoreConfig Config(uint16_t vbid, uint32_t revision, WALOffset initWALOffset = {}) {
    KVStoreConfig::EngineServices services;
    services.kvstoreShutdownWg = &shutdownWg_;
    services.initWALOffset = initWALOffset;
    return KVStoreConfig(config_, vbid, revision, std::move(services));
  }
  std::shared_ptr<KVStore> Make(uint16_t vbid = 5, uint32_t revision = 1,
                                WALOffset initWALOffset = {}) {
    return std::make_shared<KVStore>(Config(vbid, revision, initWALOffset), vbid, revision);
  }
  std::string StoreDir(uint16_t vbid = 5, uint32_t revision = 1) {
    return KVStoreRevisionDirPath(config_.Path, vbid, revision);
  }

  // Writes checkpoints of the given generations straight into the trees of
  // a closed store, with the store's state record as their meta.
  // `tweak` may change the state record and the WAL position a tree (0 key,
  // 1 seq, 2 local) records for a generation.
  using Tweak = std::function<void(int tree, uint64_t gen, KVStoreState&, WALOffset&)>;
  void WriteStates(uint16_t vbid, uint32_t revision, const std::vector<uint64_t>& keyGens,
                   const std::vector<uint64_t>& otherGens, const std::string& badKeyMeta = "",
                   const Tweak& tweak = {}) {
    KVStoreConfig c = Config(vbid, revision);
    std::vector<std::pair<LSMTreeConfig, std::vector<uint64_t>>> trees = {
        {c.GetKeyTreeConfig(), keyGens},
        {c.GetSeqTreeConfig(), otherGens},
        {c.GetLocalTreeConfig(), otherGens}};
    bool key = true;
    int index = 0;
    for (auto& [tc, gens] : trees) {
      LSMTree tree(tc);
      ASSERT_TRUE(tree.Open().ok());
      for (uint64_t gen : gens) {
        ASSERT_TRUE(tree.BeginTxn().ok());
        ASSERT_TRUE(tree.Add(Operation::Update, Slice("k" + std::to_string(gen)), Slice("v")).ok());
        tree.EndTxn();
        KVStoreState st;
        st.SetHighSeqno(gen * 10);
        st.SetHistoryEnabledSeqno(gen);
        WALOffset at{1, gen * 100};
        if (tweak) tweak(index, gen, st, at);
        const std::string meta = key && !badKeyMeta.empty() ? badKeyMeta : st.Encode().ToString();
        ASSERT_TRUE(tree.setMeta(meta, at).ok());
        ASSERT_TRUE(tree.FlushAndCheckpoint(gen, TreeSnapshot::Type::Rollback).ok());
      }
      ASSERT_TRUE(tree.Close().ok());
      key = false;
      ++index;
    }
  }

  TempDir dir_;
  Larch::Config config_;
  WaitGroup shutdownWg_{"kvstoreShutdownWg"};
};

TEST_F(KVStoreTest, OpenMakesTheStoreAndItsTrees) {
  auto store = Make();
  ASSERT_TRUE(store->Open(nullptr, std::nullopt).ok());
  EXPECT_EQ(store->GetState(), KVStore::State::Opened);
  EXPECT_EQ(store->GetName(), "kvstore-5/rev-1");
  const std::string dir = StoreDir();
  EXPECT_EQ(dir, config_.Path + "/kvstore-5/rev-000000001");
  EXPECT_TRUE(fs::is_regular_file(dir + "/file.lock"));
  EXPECT_EQ(fs::file_size(dir + "/file.lock"), 0u);
  EXPECT_FALSE(fs::exists(dir + "/mount.json"));
  EXPECT_EQ(store->GetHighSeqno(), 0u);
  EXPECT_EQ(store->GetHistoryEnabledSeqno(), 0u);
  EXPECT_EQ(store->GetNextCheckpointVersion(), 1u);
  EXPECT_EQ(store->GetMountFileBytes(), 0u);
  EXPECT_NE(store->GetSnapshot()->keySnapshot, nullptr);
  EXPECT_TRUE(KVStore::IsKVStoreDir(dir));

  // The persisted tree configurations, a column per tree kind.
  struct Row {
    const char* key;
    nlohmann::json keyIndex, seqIndex, localIndex;
  } rows[] = {
      {"NumLevels", 5, 5, 2},
      {"MaxNumLevel0Tables", 16, 16, 4},
      {"SizeMultiplierBaseLevel", 1, 1, 0},
      {"BloomFilterAccuracy", 0.99, 0.0, 0.99},
      {"BloomFilterAccuracyForBottomLevel", 0.95, 0.0, 0.99},
      {"SSTableDataBlockSize", 4096, 4096, 16384},
      {"CompressionAlgo", 1, 1, 1},
      {"DataCompressionAlgo", 1, 2, 1},
      {"MaxMemtableSize", 64 << 20, 64 << 20, 64 << 20},
      {"MaxCheckpoints", 5, 5, 5},
      {"BlockWritesThresholdRatio", 8.0, 8.0, 8.0},
      {"EnableHistoryCompaction", false, false, false},
      {"InitMeta", "0", "0", "0"},
      {"Name", "larch/kvstore-5/rev-000000001/keyIndex", "larch/kvstore-5/rev-000000001/seqIndex",
       "larch/kvstore-5/rev-000000001/localIndex"},
  };
  const char* trees[] = {"keyIndex", "seqIndex", "localIndex"};
  for (int t = 0; t < 3; ++t) {
    auto [text, s] =
        ReadChecksummedFile(DefaultFileConstructor, dir + "/" + trees[t] + "/config.json", false);
    ASSERT_TRUE(s.ok()) << trees[t] << ": " << s.String();
    nlohmann::json j = nlohmann::json::parse(text);
    EXPECT_FALSE(j.contains("Path"));
    for (const Row& r : rows) {
      const nlohmann::json& want = t == 0 ? r.keyIndex : t == 1 ? r.seqIndex : r.localIndex;
      EXPECT_EQ(j.at(r.key), want) << trees[t] << " " << r.key;
    }
  }

  Status again = store->Open(nullptr, std::nullopt);
  EXPECT_EQ(again.code(), Status::NotFound);
  EXPECT_EQ(again.Message(), "KVStore already open - kvstore-5/rev-1");
  EXPECT_EQ(store->GetState(), KVStore::State::Opened);
}

TEST_F(KVStoreTest, ReopenAlignsTheTreesStates) {
  {
    auto store = Make();
    ASSERT_TRUE(store->Open(nullptr, std::nullopt).ok());
    store->Shutdown(false, nullptr);
  }
  WriteStates(5, 1, {3, 4, 5}, {3, 4});
  const std::string keyState5 = StoreDir() + "/keyIndex/state.5";
  ASSERT_TRUE(fs::exists(keyState5));

  auto store = Make();
  ASSERT_TRUE(store->Open(nullptr, std::nullopt).ok());
  EXPECT_EQ(store->GetNextCheckpointVersion(), 6u);
  EXPECT_FALSE(fs::exists(keyState5)) << "misaligned: only the key index had it";
  EXPECT_TRUE(fs::exists(StoreDir() + "/seqIndex/state.4"));
  EXPECT_EQ(store->GetHighSeqno(), 40u);
  EXPECT_EQ(store->GetHistoryEnabledSeqno(), 4u);
  EXPECT_EQ(store->GetReplayOffset(), (WALOffset{1, 400}));
}

// A file whose Open fails once with EIO when its path is `failing`.
class FailOnceFile : public ForwardingFile {
 public:
  FailOnceFile(std::unique_ptr<File> inner, std::string path, std::shared_ptr<std::string> failing)
      : ForwardingFile(std::move(inner)), path_(std::move(path)), failing_(std::move(failing)) {}
  Status Open(uint32_t mode) override {
    if (path_ != *failing_) return ForwardingFile::Open(mode);
    failing_->clear();
    return Status(Status::IOError, "injected EIO opening " + path_);
  }

 private:
  std::string path_;
  std::shared_ptr<std::string> failing_;
};

// A state file that cannot be opened while the store lists its states is
// a failed read, not damage: the Open answers the failure and removes no
// state, and the next Open recovers the newest generation.
TEST_F(KVStoreTest, AStateThatCannotBeOpenedFailsTheOpenAndRemovesNoState) {
  auto failing = std::make_shared<std::string>();
  config_.FileSystem.fileConstructor = [inner = config_.FileSystem.fileConstructor,
                                        failing](const std::string& path) {
    return std::unique_ptr<File>(std::make_unique<FailOnceFile>(inner(path), path, failing));
  };
  uint16_t vbid = 20;
  for (const uint64_t gen : {3, 4, 5}) {
    SCOPED_TRACE("state." + std::to_string(gen));
    {
      auto store = Make(vbid);
      ASSERT_TRUE(store->Open(nullptr, std::nullopt).ok());
      store->Shutdown(false, nullptr);
    }
    WriteStates(vbid, 1, {3, 4, 5}, {3, 4, 5});
    *failing = StoreDir(vbid) + "/keyIndex/state." + std::to_string(gen);
    {
      auto store = Make(vbid);
      const Status s = store->Open(nullptr, std::nullopt);
      EXPECT_EQ(s.code(), Status::IOError) << s.String();
      if (s.ok()) store->Shutdown(false, nullptr);
    }
    for (const char* tree : {"keyIndex", "seqIndex", "localIndex"}) {
      for (uint64_t g : {3, 4, 5}) {
        EXPECT_TRUE(fs::exists(StoreDir(vbid) + "/" + tree + "/state." + std::to_string(g)))
            << tree << " " << g;
      }
    }
    auto store = Make(vbid);
    const Status s = store->Open(nullptr, std::nullopt);
    ASSERT_TRUE(s.ok()) << s.String();
    EXPECT_EQ(store->GetReplayOffset(), (WALOffset{1, 500}));
    store->Shutdown(false, nullptr);
    ++vbid;
  }
}

// Checkpoints that never completed in all three trees (a crash inside the
// first, failed writes whose removal failed too) leave states that no
// generation aligns; with the log still holding every write from the
// trees' initial position, they go and the trees start empty.
TEST_F(KVStoreTest, CheckpointsThatNeverCompletedLeaveTheTreesEmpty) {
  TestKeys keys;
  WAL wal(TestWALConfig(dir_ / "wal", keys.mgr.get()));
  ASSERT_TRUE(wal.Open().ok());
  const WALOffset init = wal.GetSyncOffset();
  const std::vector<uint64_t> keyGens[] = {{1}, {3, 4}, {1, 2}};
  uint16_t vbid = 5;
  for (const auto& gens : keyGens) {
    SCOPED_TRACE(vbid);
    {
      auto store = Make(vbid, 1, init);
      ASSERT_TRUE(store->Open(&wal, std::nullopt).ok());
      store->Shutdown(false, nullptr);
    }
    // Only the key index wrote its states.
    WriteStates(vbid, 1, gens, {});
    auto store = Make(vbid, 1, init);
    const Status s = store->Open(&wal, std::nullopt);
    ASSERT_TRUE(s.ok()) << s.String();
    for (uint64_t gen : gens) {
      EXPECT_FALSE(fs::exists(StoreDir(vbid) + "/keyIndex/state." + std::to_string(gen)));
    }
    EXPECT_EQ(store->GetHighSeqno(), 0u);
    EXPECT_EQ(store->GetReplayOffset(), init);
    store->Shutdown(false, nullptr);
    ++vbid;
  }
}

// Without the log reaching back to the trees' initial position, states
// that no generation aligns are damage: Open refuses and removes nothing.
TEST_F(KVStoreTest, UnalignedStatesWithoutProofAreCorruption) {
  TestKeys keys;
  WAL wal(TestWALConfig(dir_ / "wal", keys.mgr.get()));
  ASSERT_TRUE(wal.Open().ok());
  const WALOffset init = wal.GetSyncOffset();
  struct Case {
    const char* name;
    std::vector<uint64_t> keyGens;
    bool withWAL;
    WALOffset init;
  } cases[] = {
      {"no log", {1}, false, init},
      {"log trimmed past the start", {1}, true, WALOffset{}},
      {"later generations, log trimmed past the start", {3, 4}, true, WALOffset{}},
  };
  int vbid = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto store = Make(vbid, 1, c.init);
      ASSERT_TRUE(store->Open(&wal, std::nullopt).ok());
      store->Shutdown(false, nullptr);
    }
    WriteStates(vbid, 1, c.keyGens, {});
    auto store = Make(vbid, 1, c.init);
    const Status s = store->Open(c.withWAL ? &wal : nullptr, std::nullopt);
    EXPECT_EQ(s.code(), Status::Corruption) << s.String();
    EXPECT_EQ(store->GetState(), KVStore::State::Initializing);
    for (uint64_t gen : c.keyGens) {
      EXPECT_TRUE(fs::exists(StoreDir(vbid) + "/keyIndex/state." + std::to_string(gen)));
    }
    ++vbid;
  }
}

TEST_F(KVStoreTest, ABadStateRecordIsCorruption) {
  {
    auto store = Make();
    ASSERT_TRUE(store->Open(nullptr, std::nullopt).ok());
  }
  WriteStates(5, 1, {2}, {2}, "{\"highSeqno\":");
  auto store = Make();
  Status s = store->Open(nullptr, std::nullopt);
  EXPECT_EQ(s.code(), Status::Corruption) << s.String();
  EXPECT_EQ(store->GetState(), KVStore::State::Initializing);
  EXPECT_TRUE(fs::exists(StoreDir() + "/keyIndex/state.2")) << "nothing removed";
}

// The checks of the checkpoint queue, each refusing the Open with its text.
TEST_F(KVStoreTest, AnInconsistentCheckpointQueueIsCorruption) {
  struct Case {
    const char* name;
    Tweak tweak;
    const char* message;
  } cases[] = {
      {"metas differ",
       [](int tree, uint64_t gen, KVStoreState& st, WALOffset&) {
         if (tree == 0 && gen == 2) st.SetHighSeqno(99);
       },
       "Meta mismatch: key:{\"highSeqno\":99,\"historyEnabledSeqno\":2} "
       "seq:{\"highSeqno\":20,\"historyEnabledSeqno\":2} "
       "local:{\"highSeqno\":20,\"historyEnabledSeqno\":2}"},
      {"positions differ",
       [](int tree, uint64_t gen, KVStoreState&, WALOffset& at) {
         if (gen == 2) at.SegOffset += static_cast<uint64_t>(tree);
       },
       "WALOffset mismatch: key:1:200 seq:1:201 local:1:202"},
      {"seqnos go down",
       [](int, uint64_t gen, KVStoreState& st, WALOffset&) {
         if (gen == 2) st.SetHighSeqno(5);
       },
       "Checkpoint queue seqnos should be in increasing order"},
  };
  uint16_t vbid = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto store = Make(vbid);
      ASSERT_TRUE(store->Open(nullptr, std::nullopt).ok());
      store->Shutdown(false, nullptr);
    }
    WriteStates(vbid, 1, {1, 2}, {1, 2}, "", c.tweak);
    auto store = Make(vbid);
    const Status s = store->Open(nullptr, std::nullopt);
    EXPECT_EQ(s.code(), Status::Corruption) << s.String();
    EXPECT_EQ(s.Message(), c.message);
    ++vbid;
  }
  // Equal seqnos pass, and so do key and seq positions that differ while the
  // seq and local ones agree.
  {
    auto store = Make(vbid);
    ASSERT_TRUE(store->Open(nullptr, std::nullopt).ok());
    store->Shutdown(false, nullptr);
  }
  WriteStates(vbid, 1, {1, 2}, {1, 2}, "",
              [](int tree, uint64_t gen, KVStoreState& st, WALOffset& at) {
                st.SetHighSeqno(10);
                if (tree == 0 && gen == 2) at.SegOffset += 1;
              });
  auto store = Make(vbid);
  const Status s = store->Open(nullptr, std::nullopt);
  EXPECT_TRUE(s.ok()) << s.String();
  std::vector<CheckpointEntry> queue;
  EXPECT_TRUE(store->GetCheckpoints(queue).ok());
  EXPECT_EQ(queue.size(), 2u);
}

TEST_F(KVStoreTest, ACorruptTreeConfigFailsAndChangesNothing) {
  {
    auto store = Make();
    ASSERT_TRUE(store->Open(nullptr, std::nullopt).ok());
  }
  const std::string path = StoreDir() + "/seqIndex/config.json";
  WriteFile(path, "{not json");
  auto store = Make();
  EXPECT_FALSE(store->Open(nullptr, std::nullopt).ok());
  EXPECT_EQ(ReadFile(path), "{not json");
  EXPECT_NE(store->GetState(), KVStore::State::Opened);
  // The failed open let go of the directory.
  store.reset();
  WriteFile(path, "");
  fs::remove(path);
  EXPECT_TRUE(Make()->Open(nullptr, std::nullopt).ok());
}

TEST_F(KVStoreTest, ASecondOwnerIsRefused) {
  auto store = Make();
  ASSERT_TRUE(store->Open(nullptr, std::nullopt).ok());
  EXPECT_EQ(RunTestInChild("KVStoreTest.DISABLED_OpenFromAnotherProcess", "KVSTORE_TEST_ENGINE",
                           config_.Path),
            0);
  auto second = Make();
  EXPECT_FALSE(second->Open(nullptr, std::nullopt).ok()) << "nor a second object here";
  store->Shutdown(false, nullptr);
  EXPECT_TRUE(second->Open(nullptr, std::nullopt).ok()) << "Shutdown released the lock";
}

TEST_F(KVStoreTest, DISABLED_OpenFromAnotherProcess) {
  const char* engine = std::getenv("KVSTORE_TEST_ENGINE");
  ASSERT_NE(engine, nullptr);
  config_.Path = engine;
  auto store = Make();
  Status s = store->Open(nullptr, std::nullopt);
  EXPECT_EQ(s.code(), Status::IOError) << s.String();
  EXPECT_NE(s.Message().find("file.lock"), std::string::npos) << s.Message();
}

TEST_F(KVStoreTest, ReadOnlyOpenNeedsTheLockFile) {
  config_.ReadOnly = true;
  fs::create_directories(StoreDir());
  auto store = Make();
  Status s = store->Open(nullptr, std::nullopt);
  EXPECT_EQ(s.code(), Status::NotFound);
  EXPECT_EQ(s.Message(), "KVStore::Open Lock File does not exist kvid:5");
  EXPECT_FALSE(fs::exists(StoreDir() + "/file.lock"));
}

class KVStoreMountTest : public KVStoreTest {
 protected:
  // A source engine directory holding stores 5 and 50.
  void SetUp() override {
    Larch::Config saved = config_;
    config_.Path = dir_ / "source";
    for (uint16_t vbid : {5, 50}) {
      auto store = Make(vbid, 7);
      ASSERT_TRUE(store->Open(nullptr, std::nullopt).ok());
    }
    config_ = saved;
  }
  Larch::KVStoreMountConfig Local(std::vector<std::string> paths) {
    return {Larch::KVStoreMountConfig::SourceType::Local, std::move(paths)};
  }
};

TEST_F(KVStoreMountTest, MountThenOpenCompletesTheMount) {
  auto store = Make(5, 2);
  ASSERT_TRUE(store->Mount(Local({dir_ / "source"})).ok()) << "kvstore-50 does not count";
  EXPECT_EQ(store->GetState(), KVStore::State::Mounted);
  const std::string dir = StoreDir(5, 2);
  EXPECT_EQ(fs::file_size(dir + "/mounting.json"), 0u);
  EXPECT_TRUE(fs::exists(dir + "/keyIndex/config.json"));
  EXPECT_FALSE(KVStore::IsKVStoreDir(dir)) << "not until the mount completes";

  ASSERT_TRUE(store->Open(nullptr, Larch::CreateUsingMountConfig{}).ok());
  const uint64_t version = store->GetNextCheckpointVersion();
  EXPECT_FALSE(fs::exists(dir + "/mounting.json"));
  const std::string text = KVStoreConfig::MountStateText({0, 0}, version);
  const std::string bytes = ReadFile(dir + "/mount.json");
  EXPECT_EQ(bytes.substr(0, text.size()), text);
  EXPECT_EQ(bytes.size(), text.size() + kChecksumTrailerSize);
  EXPECT_EQ(store->GetMountFileBytes(), bytes.size());
  EXPECT_TRUE(KVStore::IsKVStoreDir(dir));
  store->Shutdown(false, nullptr);
  store.reset();

  auto reopened = Make(5, 2);
  ASSERT_TRUE(reopened->Open(nullptr, std::nullopt).ok());
  EXPECT_EQ(reopened->GetConfig().GetInitCheckpointVersion(), version);
  EXPECT_GE(reopened->GetNextCheckpointVersion(), version);
  reopened->Shutdown(false, nullptr);
  reopened.reset();

  // A tampered mount state fails its check.
  std::string tampered = bytes;
  tampered[text.find(": ") + 2] ^= 1;
  WriteFile(dir + "/mount.json", tampered);
  Status s = Make(5, 2)->Open(nullptr, std::nullopt);
  EXPECT_EQ(s.code(), Status::Corruption) << s.String();
}

TEST_F(KVStoreMountTest, TheMountFunctionReadsLocalDocumentsAndWritesThroughTheWAL) {
  config_.GetSeqnoFromMeta = SeqnoFromTestMeta;
  TestKeys keys;
  WAL wal(TestWALConfig(dir_ / "wal", keys.mgr.get()));
  ASSERT_TRUE(wal.Open().ok());
  auto store = Make(5, 2);
  ASSERT_TRUE(store->Mount(Local({dir_ / "source"})).ok());

  Batch writes;
  writes.Add(Larch::WriteOperation::LocalUpsert, "_local/state", 0, "{\"v\":1}")
      .Add(Larch::WriteOperation::Upsert, "doc", 4, "body");
  std::vector<std::pair<std::string, int>> reads;
  Larch::CreateUsingMountConfig mount;
  mount.MountFn = [&](const Larch::CreateUsingMountConfig::LocalDocReader& read,
                      const Larch::CreateUsingMountConfig::OperationWriter& write) {
    for (const auto& op : writes.ops()) {
      const Status s = write(op);
      if (!s.ok()) return s;
    }
    for (const char* key : {"_local/state", "_local/absent"}) {
      std::string value = "stale";
      const Status s = read(Slice(key), value);
      reads.push_back({value, static_cast<int>(s.code())});
    }
    return Status();
  };
  const auto txns = [&wal] {
    WALStats stats;
    wal.GetStats(stats);
    return stats.NTxns;
  };
  const uint64_t walBefore = txns();
  const Status s = store->Open(&wal, mount);
  ASSERT_TRUE(s.ok()) << s.String();
  EXPECT_EQ(reads, (std::vector<std::pair<std::string, int>>{{"{\"v\":1}", Status::OK},
                                                             {"", Status::OkDocNotFound}}));
  EXPECT_EQ(txns(), walBefore + 2) << "one transaction per operation";
  EXPECT_EQ(store->GetHighSeqno(), 4u);
  LookupBufferPair buffers;
  Slice meta, value;
  ASSERT_TRUE(store->Get(Slice("doc"), store->GetSnapshot(), buffers, meta, value).ok());
  EXPECT_EQ(value.ToString(), "body");
  EXPECT_FALSE(fs::exists(StoreDir(5, 2) + "/mounting.json"));
  store->Shutdown(false, nullptr);

  // A failing function fails the Open and leaves the mount to be completed.
  auto again = Make(5, 3);
  ASSERT_TRUE(again->Mount(Local({dir_ / "source"})).ok());
  mount.MountFn = [](const auto&, const auto&) { return Status(Status::IOError, "host says no"); };
  const Status failed = again->Open(&wal, mount);
  EXPECT_EQ(failed.Message(), "host says no");
  EXPECT_NE(again->GetState(), KVStore::State::Opened);
  EXPECT_TRUE(fs::exists(StoreDir(5, 3) + "/mounting.json"));
  Batch late;
  late.Add(Larch::WriteOperation::Upsert, "late", 9, "x");
  EXPECT_EQ(again->WriteDocs(&wal, late.ops(), {}, {}, {}, HistoryMode::Disabled).code(),
            Status::Invalid)
      << "no writes once the function returned";
}

// A local mount makes the store directory and its "mounting.json" before it
// checks the mount paths; a fusion mount, or one from a clone that did not
// complete, fails before anything is made.
TEST_F(KVStoreMountTest, BadMountsAreRefused) {
  const std::string halfMade = dir_ / "halfmade/kvstore-5/rev-000000007.tmp";
  fs::create_directories(halfMade + "/keyIndex");
  fs::create_directories(dir_ / "whole.tmp/kvstore-5/rev-000000007");
  std::ofstream(dir_ / ("whole.tmp/" + std::string(kCloningFile))).close();
  struct Case {
    Larch::KVStoreMountConfig mount;
    std::string message;
    bool marks;
  } cases[] = {
      {Local({}), "Expected exactly one mount path", true},
      {Local({dir_ / "source", dir_ / "source"}), "Expected exactly one mount path", true},
      {Local({dir_ / "missing"}), "Expected a kvstore directory in given mount path", true},
      {Local({dir_ / "source/kvstore-5"}), "Expected a kvstore directory in given mount path",
       true},
      {{Larch::KVStoreMountConfig::SourceType::Fusion, {dir_ / "source"}},
       "FusionFileSystem is unsupported",
       false},
      {Local({dir_ / "halfmade"}),
       "Expected a rev directory in given mount path: " + halfMade +
           " is a clone that did not complete",
       false},
      {Local({dir_ / "whole.tmp"}),
       "Expected a kvstore directory in given mount path: " + (dir_ / "whole.tmp") +
           " is a clone that did not complete",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto store = Make(5, 3);
    Status s = store->Mount(c.mount);
    EXPECT_EQ(s.code(), Status::Invalid);
    EXPECT_EQ(s.Message(), c.message);
    EXPECT_EQ(store->GetState(), KVStore::State::Initializing);
    EXPECT_EQ(fs::exists(StoreDir(5, 3) + "/mounting.json"), c.marks);
    EXPECT_EQ(fs::exists(config_.Path), c.marks);
    fs::remove_all(config_.Path);
  }
  fs::create_directories(dir_ / "tworevs/kvstore-5/rev-000000001");
  fs::create_directories(dir_ / "tworevs/kvstore-5/rev-000000002");
  Status s = Make(5, 3)->Mount(Local({dir_ / "tworevs"}));
  EXPECT_EQ(s.Message(), "Expected a rev directory in given mount path");
  EXPECT_TRUE(fs::exists(StoreDir(5, 3) + "/mounting.json"));
  fs::remove_all(config_.Path);

  Status open = Make(5, 3)->Open(nullptr, Larch::CreateUsingMountConfig{});
  EXPECT_EQ(open.code(), Status::Invalid);
  EXPECT_EQ(open.Message(),
            "Cannot call KVStore::Open with createUsingMountConfig set without calling "
            "KVStore::Mount");
}

TEST_F(KVStoreTest, OnlyAReadOnlyEngineLocksADiskSnapshotAndOnlyOnce) {
  {
    auto store = Make();
    ASSERT_TRUE(store->Open(nullptr, std::nullopt).ok());
    const Status writable = store->LockDiskSnapshot();
    EXPECT_EQ(writable.code(), Status::ReadOnly);
    EXPECT_EQ(writable.Message(), "KVStore::LockDiskSnapshot kvid:5 ReadOnly:false");
    store->Shutdown(false, nullptr);
  }
  config_.ReadOnly = true;
  auto store = Make();
  ASSERT_TRUE(store->Open(nullptr, std::nullopt).ok());
  ASSERT_TRUE(store->LockDiskSnapshot().ok());
  const std::string lock = StoreDir() + "/file.lock";
  std::ifstream in(lock);
  std::string pid;
  in >> pid;
  EXPECT_EQ(pid, std::to_string(::getpid()));
  const Status again = store->LockDiskSnapshot();
  EXPECT_EQ(again.code(), Status::Invalid);
  EXPECT_EQ(again.Message(), "KVStore::LockDiskSnapshot kvid:5 lockFile already exists.");
  store->Shutdown(false, nullptr);

  auto gone = Make(6);
  fs::create_directories(StoreDir(6));
  const Status missing = gone->LockDiskSnapshot();
  EXPECT_EQ(missing.code(), Status::NotFound);
  EXPECT_EQ(missing.Message(),
            "KVStore::LockDiskSnapshot kvid:6 " + StoreDir(6) + "/file.lock does not exist.");
}

TEST_F(KVStoreTest, DestroyMarksTheDirectory) {
  {
    auto store = Make();
    ASSERT_TRUE(store->Open(nullptr, std::nullopt).ok());
  }
  const std::string dir = StoreDir();
  ASSERT_TRUE(KVStore::Destroy(dir, config_.FileSystem).ok());
  EXPECT_FALSE(fs::exists(dir + "/keyIndex/config.json"));
  EXPECT_TRUE(fs::exists(dir + "/keyIndex/config.json.deleted"));
  EXPECT_FALSE(KVStore::IsKVStoreDir(dir));
  EXPECT_TRUE(fs::exists(dir + "/seqIndex/config.json")) << "nothing else is touched";
  // Again, without a config.json: only the directory is synced.
  EXPECT_TRUE(KVStore::Destroy(dir, config_.FileSystem).ok());
}

TEST_F(KVStoreTest, LifecycleWithoutOpen) {
  std::vector<std::pair<uint16_t, uint32_t>> destroyed;
  {
    auto store = Make(9, 4);
    store->SetDestroyCallback([&](uint16_t v, uint32_t r) { destroyed.push_back({v, r}); });
    EXPECT_TRUE(store->IsInitializing());
    EXPECT_THROW(store->GetSnapshot(), std::logic_error);
    store->Shutdown(true, nullptr);
    EXPECT_EQ(store->GetState(), KVStore::State::ShutDown);
    EXPECT_FALSE(fs::exists(config_.Path)) << "a store that was only made touches nothing";
  }
  EXPECT_EQ(destroyed, (std::vector<std::pair<uint16_t, uint32_t>>{{9, 4}}));
  shutdownWg_.Wait();  // every store gave its count back
}

}  // namespace
}  // namespace larch
