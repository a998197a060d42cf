// Compaction, purging and rollback of trees on real directories.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lsm/lsm_tree.h"
#include "lsm/memtable/memtable.h"
#include "lsm/mvcc/mvcc_key.h"
#include "lsm/tree_files_test_util.h"
#include "platform/hdcrypto/data_encryption_key.h"
#include "platform/hdr_histogram.h"
#include "util/basic_file.h"
#include "util/block_cache.h"
#include "util/checksummed_file.h"
#include "util/default_file_system.h"
#include "util/encryption/encryption_manager.h"
#include "util/file_test_util.h"
#include "util/iobuf.h"
#include "util/thread_pool.h"
#include "util/wait_group.h"

namespace larch {
namespace {

constexpr auto U = Operation::Update;
constexpr auto D = Operation::Delete;

std::string Key(int i) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "key%06d", i);
  return buf;
}

struct Hooks;

class LSMTreeCompactionTest : public ::testing::Test {
 protected:
  // A tree on the pool whose compactions sleep `delayMs` before merging.
  LSMTreeConfig SlowCompactionConfig(Hooks& hooks, int delayMs);
  static void WriteTwoTablesAndWaitForTheirCompaction(LSMTree& tree, Hooks& hooks);
  // The two tables of WriteTwoTablesAndWaitForTheirCompaction are live and
  // uncompacted, their files as `files` lists them.
  void ExpectTheTwoTablesLive(LSMTree& tree, const std::set<std::string>& files);

  LSMTreeConfig Config(const std::string& name = "tree") {
    LSMTreeConfig c;
    c.Path = dir / name;
    c.Name = "kv0/keyIndex";
    c.UUID = "uuid-1";
    c.InitMeta = "0";
    c.MaxSSTableSize = 65536;
    c.LSDMaxSSTableSize = 65536;
    c.MaxBaseLevelSize = 262144;
    c.MinCompactSize = 65536;
    return c;
  }
  std::unique_ptr<LSMTree> Open(const LSMTreeConfig& c) {
    auto tree = std::make_unique<LSMTree>(c);
    Status s = tree->Open();
    EXPECT_TRUE(s.ok()) << s.String();
    return tree;
  }
  static void Commit(LSMTree& tree, Operation op, const std::string& k, const std::string& v) {
    ASSERT_TRUE(tree.BeginTxn().ok());
    ASSERT_TRUE(tree.Add(op, Slice(k), Slice(v)).ok());
    tree.EndTxn();
  }
  // Keys [from, to) with values "<key>:<tag>" padded to 200 bytes, then a
  // flush into one level-0 table.
  static void WriteTable(LSMTree& tree, int from, int to, const std::string& tag, int step = 1) {
    ASSERT_TRUE(tree.BeginTxn().ok());
    for (int i = from; i < to; i += step) {
      ASSERT_TRUE(tree.Add(U, Slice(Key(i)), Slice(Value(i, tag))).ok());
    }
    tree.EndTxn();
    ASSERT_TRUE(tree.FlushMemtableAfterTxn(true).ok());
  }
  static std::string Value(int i, const std::string& tag) {
    std::string v = Key(i) + ":" + tag;
    v.resize(200, '.');
    return v;
  }
  static std::string Read(LSMTree& tree, const std::string& key,
                          const std::shared_ptr<Snapshot>& snapshot = nullptr) {
    LookupBuffer buffer;
    Slice value;
    Status s = tree.Get(Slice(key), snapshot, buffer, value);
    if (s.code() == Status::OkDocNotFound) return "<missing>";
    if (!s.ok()) return s.String();
    return value.ToString();
  }
  std::set<std::string> FilesOnDisk(const std::string& name = "tree") {
    return TableFilesOnDisk(dir / name);
  }
  static std::set<std::string> FilesNamed(LSMTree& tree) { return TableFilesNamed(tree); }
  static uint64_t Items(LSMTree& tree) {
    auto s = tree.GetTreeSnapshot();
    uint64_t n = 0;
    for (int l = 0; l < s->NumLevels(); l++) n += static_cast<uint64_t>(s->GetLevel(l).itemCount);
    return n;
  }
  static LSMTreeStats Stats(LSMTree& tree) {
    LSMTreeStats s;
    tree.GetStats(s);
    return s;
  }
  // Waits until no flush or compaction runs and none is needed.
  static void WaitIdle(LSMTree& tree) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      if (tree.GetFlusherWaitGroup().Count() == 0 && tree.GetCompactionWaitGroup().Count() == 0 &&
          !tree.isCompactionNeeded()) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "compaction did not become idle";
  }

  TempDir dir;
  std::shared_ptr<ThreadPool> pool;
};

void WaitFor(const std::atomic<bool>& flag) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!flag && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(flag);
}

// A GC context whose work can be watched, slowed down or made to fail.
struct Hooks {
  std::atomic<int> compactions{0};
  std::atomic<bool> entered{false};
  std::atomic<int> delayMs{0};
  int failAfter = -1;  // transforms before a failure; -1 never
};

class HookedContext : public GCContext {
 public:
  explicit HookedContext(Hooks& hooks) : hooks(hooks) {}
  bool HasTransform() override { return hooks.failAfter >= 0; }
  bool Transform(const Slice&, const Slice& value, std::string&, Slice& out) override {
    if (transforms++ == hooks.failAfter) status = Status(Status::IOError, "injected failure");
    out = value;
    return false;
  }

 private:
  Hooks& hooks;
  int transforms = 0;
};

LSMTree::GCContextFactory HookedFactory(Hooks& hooks) {
  return [&hooks](bool forFlush) -> std::unique_ptr<GCContext> {
    if (forFlush) return nullptr;
    hooks.compactions++;
    hooks.entered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(hooks.delayMs.load()));
    return std::make_unique<HookedContext>(hooks);
  };
}

TEST_F(LSMTreeCompactionTest, RandomOverwritesAndDeletesCompactInTheBackground) {
  std::shared_ptr<ThreadPool> pool = ThreadPool::GetOrCreate(1, 2, 0, 0);
  LSMTreeConfig c = Config();
  c.AutoFlush = true;
  c.MaxMemtableSize = 32768;
  c.MaxNumLevel0Tables = 2;
  c.Pool = pool.get();
  auto tree = Open(c);

  std::mt19937 rng(7);
  std::map<std::string, std::string> model;
  constexpr int kKeys = 2000;
  for (int op = 0; op < 20000; op++) {
    const int k = static_cast<int>(rng() % kKeys);
    if (rng() % 5 == 0) {
      Commit(*tree, D, Key(k), "");
      model.erase(Key(k));
    } else {
      const std::string v = Value(k, std::to_string(op));
      Commit(*tree, U, Key(k), v);
      model[Key(k)] = v;
    }
  }
  ASSERT_TRUE(tree->FlushMemtableAfterTxn(true).ok());
  WaitIdle(*tree);
  const LSMTreeStats background = Stats(*tree);
  EXPECT_GT(background.NCompacts, 0u);
  EXPECT_GT(background.NItemsGarbageCollected, 0u);
  EXPECT_EQ(background.NFailedCompacts, 0u);
  for (int k = 0; k < kKeys; k++) {
    auto it = model.find(Key(k));
    ASSERT_EQ(Read(*tree, Key(k)), it == model.end() ? "<missing>" : it->second) << Key(k);
  }

  // Everything in the last level: one version per live key, no delete.
  ASSERT_TRUE(tree->CompactAll(nullptr).ok());
  EXPECT_EQ(Items(*tree), model.size());
  auto snapshot = tree->GetTreeSnapshot();
  for (int l = 0; l + 1 < snapshot->NumLevels(); l++) {
    EXPECT_TRUE(snapshot->GetLevelTables(l).empty()) << "level " << l;
  }
  for (int k = 0; k < kKeys; k += 7) {
    auto it = model.find(Key(k));
    ASSERT_EQ(Read(*tree, Key(k)), it == model.end() ? "<missing>" : it->second);
  }
  snapshot.reset();
  EXPECT_EQ(FilesOnDisk(), FilesNamed(*tree));
  ASSERT_TRUE(tree->Close().ok());
}

TEST_F(LSMTreeCompactionTest, VersionsALiveSnapshotNeedsSurviveCompaction) {
  LSMTreeConfig c = Config();
  c.AuxSwitch5 = false;
  auto tree = Open(c);
  WriteTable(*tree, 0, 100, "old");
  std::shared_ptr<Snapshot> before = tree->NewSnapshot();
  WriteTable(*tree, 0, 100, "new");
  ASSERT_TRUE(tree->CompactAll(nullptr).ok());
  EXPECT_EQ(Read(*tree, Key(5), before), Value(5, "old"));
  EXPECT_EQ(Read(*tree, Key(5)), Value(5, "new"));
  EXPECT_EQ(Items(*tree), 200u);

  before.reset();
  tree->NewSnapshot().reset();
  WriteTable(*tree, 100, 101, "x");
  ASSERT_TRUE(tree->CompactAll(nullptr).ok());
  EXPECT_EQ(Items(*tree), 101u);
  EXPECT_EQ(Read(*tree, Key(5)), Value(5, "new"));
}

TEST_F(LSMTreeCompactionTest, LoneLevelZeroTableMovesDownUnchanged) {
  auto tree = Open(Config());
  WriteTable(*tree, 0, 50, "a");
  auto table = tree->GetTreeSnapshot()->GetLevelTables(0).at(0);
  const std::string file = table->GetFileName();
  struct stat before {};
  ASSERT_EQ(::stat((dir / "tree/" + file).c_str(), &before), 0);
  const LSMTreeStats s0 = Stats(*tree);

  ASSERT_TRUE(tree->CompactLevel(0, nullptr).ok());
  auto snapshot = tree->GetTreeSnapshot();
  EXPECT_TRUE(snapshot->GetLevelTables(0).empty());
  ASSERT_EQ(snapshot->GetLevelTables(4).size(), 1u);  // the first level holding data
  EXPECT_EQ(snapshot->GetLevelTables(4)[0]->GetFileName(), file);
  EXPECT_EQ(snapshot->GetLevelTables(4)[0]->GetState(), TableState::Available);
  struct stat after {};
  ASSERT_EQ(::stat((dir / "tree/" + file).c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  const LSMTreeStats s1 = Stats(*tree);
  EXPECT_EQ(s1.NTablesCreated, s0.NTablesCreated);
  EXPECT_EQ(s1.NTablesDeleted, 0u);
  EXPECT_EQ(s1.NCompacts, s0.NCompacts + 1);
  EXPECT_EQ(tree->GetLevelStats()[4].NWriteBytes, table->GetFileSize());
  EXPECT_EQ(Read(*tree, Key(7)), Value(7, "a"));

  // Two level-0 tables are always merged.
  WriteTable(*tree, 0, 50, "b");
  WriteTable(*tree, 100, 150, "c");
  ASSERT_TRUE(tree->CompactLevel(0, nullptr).ok());
  EXPECT_GT(Stats(*tree).NTablesCreated, s1.NTablesCreated + 2);
  EXPECT_EQ(Read(*tree, Key(7)), Value(7, "b"));
  table.reset();
  snapshot.reset();
  EXPECT_EQ(FilesOnDisk(), FilesNamed(*tree));
}

TEST_F(LSMTreeCompactionTest, FailedCompactionRestoresItsInputsAndRemovesItsOutputs) {
  LSMTreeConfig c = Config();
  c.MaxSSTableSize = 4096;
  c.MaxBaseLevelSize = 65536;
  c.BlockWritesThresholdRatio = 1000;  // the writer leaves level 0 alone
  Hooks hooks;
  hooks.failAfter = 1000;
  auto tree = Open(c);
  WriteTable(*tree, 0, 2000, "a");
  WriteTable(*tree, 0, 2000, "b", 3);
  const std::set<std::string> files = FilesOnDisk();

  const Status s = tree->CompactLevel(0, HookedFactory(hooks));
  EXPECT_EQ(s.code(), Status::IOError) << s.String();
  EXPECT_EQ(FilesOnDisk(), files);
  // Only a merge that succeeds adds its reads.
  EXPECT_EQ(Stats(*tree).CompactReader.NReadBytes, 0u);
  auto snapshot = tree->GetTreeSnapshot();
  ASSERT_EQ(snapshot->GetLevelTables(0).size(), 2u);
  for (const auto& t : snapshot->GetLevelTables(0)) EXPECT_EQ(t->GetState(), TableState::Available);
  EXPECT_EQ(tree->GetLevelStates()[0].compacting, TableSetSizes());
  EXPECT_EQ(Stats(*tree).NCompacts, 0u);
  EXPECT_EQ(Read(*tree, Key(3)), Value(3, "b"));
  EXPECT_EQ(Read(*tree, Key(4)), Value(4, "a"));

  hooks.failAfter = -1;
  snapshot.reset();
  ASSERT_TRUE(tree->CompactLevel(0, HookedFactory(hooks)).ok());
  EXPECT_EQ(Read(*tree, Key(3)), Value(3, "b"));
  EXPECT_EQ(FilesOnDisk(), FilesNamed(*tree));
}

// A state that lost its level order (here: two overlapping tables in level
// 3, written by hand) fails the verification of the next compaction that
// touches it: its inputs stay live and its outputs leave no file.
TEST_F(LSMTreeCompactionTest, FailedVerificationRestoresTheInputsAndRemovesTheOutputs) {
  LSMTreeConfig c = Config();
  c.BlockWritesThresholdRatio = 1000;   // the writer leaves level 0 alone
  std::vector<nlohmann::json> entries;  // oldest first
  int64_t maxSn = 0;
  {
    auto tree = Open(c);
    WriteTable(*tree, 0, 100, "a");
    WriteTable(*tree, 50, 150, "b");
    WriteTable(*tree, 120, 130, "c");
    auto tables = tree->GetTreeSnapshot()->GetLevelTables(0);
    ASSERT_EQ(tables.size(), 3u);
    std::sort(tables.begin(), tables.end(),
              [](const auto& x, const auto& y) { return x->GetID() < y->GetID(); });
    for (const auto& t : tables) entries.push_back({{"tabid", t->GetID()}, {"attr", t->GetAttr()}});
    maxSn = tree->GetNextSeqno();
    ASSERT_TRUE(tree->FlushAndCheckpoint(1, TreeSnapshot::Type::Sync).ok());
    ASSERT_TRUE(tree->Close().ok());
  }
  std::string newest;
  for (const auto& e : std::filesystem::directory_iterator(dir / "tree")) {
    const std::string name = e.path().filename().string();
    if (name.rfind("state.", 0) == 0 && name > newest) newest = name;
  }
  ASSERT_FALSE(newest.empty());
  const nlohmann::json state = {{"version", 0},
                                {"type", 0},
                                {"parent", 0},
                                {"walSegID", 0},
                                {"walOffset", 0},
                                {"meta", "0"},
                                {"maxSn", maxSn},
                                {"tableBytesAdded", 0},
                                {"tableBytesRemoved", 0},
                                {"levels",
                                 {{{"tables", {entries[2]}}},
                                  {{"tables", nlohmann::json::array()}},
                                  {{"tables", nlohmann::json::array()}},
                                  {{"tables", {entries[0], entries[1]}}},
                                  {{"tables", nlohmann::json::array()}}}}};
  ASSERT_TRUE(WriteChecksummedFile(DefaultFileSystem(), dir / ("tree/" + newest),
                                   Slice(state.dump()), true, true)
                  .second.ok());

  auto tree = Open(c);
  ASSERT_EQ(tree->GetTreeSnapshot()->GetLevelTables(3).size(), 2u);
  const std::set<std::string> files = FilesOnDisk();
  const LSMTreeStats before = Stats(*tree);
  const Status s = tree->CompactLevel(0, nullptr);
  EXPECT_EQ(s.code(), Status::InternalError) << s.String();
  EXPECT_THAT(s.Message(), ::testing::HasSubstr("Compaction verification failed"));
  EXPECT_EQ(FilesOnDisk(), files);
  auto snapshot = tree->GetTreeSnapshot();
  ASSERT_EQ(snapshot->GetLevelTables(0).size(), 1u);
  ASSERT_EQ(snapshot->GetLevelTables(3).size(), 2u);
  for (int l : {0, 3}) {
    for (const auto& t : snapshot->GetLevelTables(l)) {
      EXPECT_EQ(t->GetState(), TableState::Available) << t->GetID();
    }
    EXPECT_EQ(tree->GetLevelStates()[l].compacting, TableSetSizes()) << l;
  }
  const LSMTreeStats after = Stats(*tree);
  EXPECT_EQ(after.NCompacts, before.NCompacts);
  EXPECT_EQ(after.NTablesDeleted, before.NTablesDeleted);
  EXPECT_EQ(Read(*tree, Key(125)), Value(125, "c"));
  snapshot.reset();
  ASSERT_TRUE(tree->Close().ok());
  EXPECT_EQ(FilesOnDisk(), files);
}

LSMTreeConfig LSMTreeCompactionTest::SlowCompactionConfig(Hooks& hooks, int delayMs) {
  LSMTreeConfig c = Config();
  c.MaxNumLevel0Tables = 1;
  c.MaxSSTableSize = 1048576;  // two small tables are too many
  pool = ThreadPool::GetOrCreate(1, 2, 0, 0);
  c.Pool = pool.get();
  hooks.delayMs = delayMs;
  c.AuxHook1 = HookedFactory(hooks);
  return c;
}

void LSMTreeCompactionTest::WriteTwoTablesAndWaitForTheirCompaction(LSMTree& tree, Hooks& hooks) {
  WriteTable(tree, 0, 500, "a");
  WriteTable(tree, 0, 500, "b", 2);  // the flush queues the compaction
  WaitFor(hooks.entered);
}

void LSMTreeCompactionTest::ExpectTheTwoTablesLive(LSMTree& tree,
                                                   const std::set<std::string>& files) {
  EXPECT_EQ(Stats(tree).NCompacts, 0u);
  auto snapshot = tree.GetTreeSnapshot();
  ASSERT_EQ(snapshot->GetLevelTables(0).size(), 2u);
  for (const auto& t : snapshot->GetLevelTables(0)) EXPECT_EQ(t->GetState(), TableState::Available);
  EXPECT_EQ(tree.GetLevelStates()[0].compacting, TableSetSizes());
  EXPECT_EQ(FilesOnDisk(), files);
  EXPECT_EQ(Read(tree, Key(2)), Value(2, "b"));
  EXPECT_EQ(Read(tree, Key(3)), Value(3, "a"));
}

// A table file whose writes throw while `fail` is set, as a host file
// system or exhausted memory may.
class ThrowingTableFile : public BasicFile {
 public:
  ThrowingTableFile(const std::string& path, const std::atomic<bool>& fail)
      : BasicFile(path), fail(fail) {}
  Status Write(int64_t offset, const char* data, uint64_t length) override {
    if (fail.load()) throw std::runtime_error("table file system gone");
    return BasicFile::Write(offset, data, length);
  }

 private:
  const std::atomic<bool>& fail;
};

// A compaction whose table writes throw fails like one that answers an
// error: the process goes on, the failure is counted, its inputs stay live
// and the next compaction takes them.
TEST_F(LSMTreeCompactionTest, ACompactionThatThrowsIsCountedAndLeavesItsInputsLive) {
  std::atomic<bool> fail{false};
  LSMTreeConfig c = Config();
  c.MaxNumLevel0Tables = 1;
  c.MaxSSTableSize = 1048576;  // two small tables are too many
  c.FS.fileConstructor = [&fail](const std::string& path) {
    return std::make_unique<ThrowingTableFile>(path, fail);
  };
  auto tree = Open(c);
  WriteTable(*tree, 0, 500, "a");
  WriteTable(*tree, 0, 500, "b", 2);
  const std::set<std::string> files = FilesOnDisk();
  fail.store(true);
  EXPECT_FALSE(tree->runCompactions());
  fail.store(false);
  EXPECT_EQ(Stats(*tree).NFailedCompacts, 1u);
  ExpectTheTwoTablesLive(*tree, files);

  EXPECT_TRUE(tree->runCompactions());
  EXPECT_EQ(Stats(*tree).NCompacts, 1u);
  EXPECT_EQ(Read(*tree, Key(2)), Value(2, "b"));
  EXPECT_EQ(Read(*tree, Key(3)), Value(3, "a"));
}

// Choosing a compaction only allocates. When that runs out of memory after a
// flush, in a pass on the calling thread, in the writer's compaction or in a
// queued task, it is a failed compaction: counted, never thrown to the pool
// or out of a destructor, and the next choice compacts.
TEST_F(LSMTreeCompactionTest, ChoosingACompactionThatRunsOutOfMemoryIsAFailedCompaction) {
  static std::atomic<bool> outOfMemory{false};
  LSMTree::pickerHook.store([] {
    if (outOfMemory.load()) throw std::bad_alloc();
  });
  struct Unhook {
    ~Unhook() {
      LSMTree::pickerHook.store(nullptr);
      outOfMemory.store(false);
    }
  } unhook;

  LSMTreeConfig c = Config();
  c.MaxNumLevel0Tables = 1;
  auto tree = Open(c);
  WriteTable(*tree, 0, 100, "a");
  WriteTable(*tree, 0, 100, "b");
  outOfMemory.store(true);
  WriteTable(*tree, 0, 100, "c");  // the flush answers OK: its tables are in
  EXPECT_EQ(Stats(*tree).NFailedCompacts, 1u);
  EXPECT_FALSE(tree->runCompactions());
  EXPECT_EQ(Stats(*tree).NFailedCompacts, 2u);
  // Level 0 at ratio 3: the writer compacts and hears the exhaustion; the
  // hand-over after it counts its own failure.
  EXPECT_THROW((void)tree->BeginTxn(), std::bad_alloc);
  EXPECT_EQ(Stats(*tree).NFailedCompacts, 3u);
  EXPECT_EQ(tree->GetTreeSnapshot()->GetLevelTables(0).size(), 3u);
  outOfMemory.store(false);
  ASSERT_TRUE(tree->BeginTxn().ok());
  tree->EndTxn();
  EXPECT_EQ(Stats(*tree).NCompacts, 1u);
  EXPECT_EQ(Read(*tree, Key(9)), Value(9, "c"));

  pool = ThreadPool::GetOrCreate(1, 2, 0, 0);
  LSMTreeConfig pooled = Config("pooled");
  pooled.MaxNumLevel0Tables = 1;
  pooled.Pool = pool.get();
  auto background = Open(pooled);
  WriteTable(*background, 0, 100, "a");
  outOfMemory.store(true);
  WriteTable(*background, 0, 100, "b");
  const uint64_t failed = Stats(*background).NFailedCompacts;
  EXPECT_EQ(failed, 1u);
  background->queueCompaction();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (background->GetCompactionWaitGroup().Count() != 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(background->GetCompactionWaitGroup().Count(), 0) << "the task did not end";
  EXPECT_GT(Stats(*background).NFailedCompacts, failed);
  EXPECT_EQ(Stats(*background).NCompacts, 0u);
  outOfMemory.store(false);
  background->queueCompaction();
  WaitIdle(*background);
  EXPECT_EQ(Stats(*background).NCompacts, 1u);
  EXPECT_EQ(Read(*background, Key(9)), Value(9, "b"));
}

TEST_F(LSMTreeCompactionTest, CancellingStopLeavesTheInputsLive) {
  Hooks hooks;
  LSMTreeConfig c = SlowCompactionConfig(hooks, 300);
  auto tree = Open(c);
  WriteTwoTablesAndWaitForTheirCompaction(*tree, hooks);
  const std::set<std::string> files = FilesOnDisk();

  tree->StopBackgroundWork(BackgroundWorkKind::All, true);
  EXPECT_EQ(tree->GetCompactionWaitGroup().Count(), 0);
  ExpectTheTwoTablesLive(*tree, files);

  tree->ResumeBackgroundWork(BackgroundWorkKind::All);
  hooks.delayMs = 0;
  EXPECT_TRUE(tree->runCompactions());
  EXPECT_EQ(Stats(*tree).NCompacts, 1u);
  EXPECT_EQ(Read(*tree, Key(3)), Value(3, "a"));
}

TEST_F(LSMTreeCompactionTest, CloseStopsQueuedAndRunningCompactions) {
  Hooks hooks;
  LSMTreeConfig c = SlowCompactionConfig(hooks, 200);
  {
    auto tree = Open(c);
    WriteTwoTablesAndWaitForTheirCompaction(*tree, hooks);
    tree->queueCompaction();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(tree->Close().ok());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(tree->GetCompactionWaitGroup().Count(), 0);
    EXPECT_EQ(tree->GetFlusherWaitGroup().Count(), 0);
  }
  hooks.delayMs = 0;
  c.Pool = nullptr;
  auto reopened = Open(c);
  EXPECT_EQ(Read(*reopened, Key(2)), "<missing>");  // never checkpointed
  EXPECT_TRUE(FilesOnDisk().empty());
}

TEST_F(LSMTreeCompactionTest, WriterCompactsLevelZeroAboveTheThreshold) {
  LSMTreeConfig c = Config();
  c.MaxNumLevel0Tables = 1;
  hd::HdrHistogram histogram(1, 60000000, 2);
  c.LatencyHistogram = &histogram;
  auto tree = Open(c);
  WriteTable(*tree, 0, 100, "a");
  WriteTable(*tree, 0, 100, "b");
  ASSERT_TRUE(tree->BeginTxn().ok());  // ratio 2 does not block
  tree->EndTxn();
  EXPECT_EQ(histogram.getValueCount(), 0u);
  WriteTable(*tree, 0, 100, "c");

  ASSERT_TRUE(tree->BeginTxn().ok());  // ratio 3: the writer compacts
  tree->EndTxn();
  EXPECT_EQ(histogram.getValueCount(), 1u);
  EXPECT_TRUE(tree->GetTreeSnapshot()->GetLevelTables(0).empty());
  EXPECT_EQ(Stats(*tree).NCompacts, 1u);
  EXPECT_EQ(Read(*tree, Key(9)), Value(9, "c"));

  // Stopped compaction never blocks a writer.
  WriteTable(*tree, 0, 100, "d");
  WriteTable(*tree, 0, 100, "e");
  WriteTable(*tree, 0, 100, "f");
  tree->StopBackgroundWork(BackgroundWorkKind::Compaction, false);
  ASSERT_TRUE(tree->BeginTxn().ok());
  tree->EndTxn();
  EXPECT_EQ(tree->GetTreeSnapshot()->GetLevelTables(0).size(), 3u);
  tree->ResumeBackgroundWork(BackgroundWorkKind::Compaction);
}

// Level 0 over its size while a background compaction holds its oldest
// tables: the writer cannot compact and gives up after its bounded wait.
TEST_F(LSMTreeCompactionTest, WriterBehindABusyLevelZeroGetsRetryLaterInBoundedTime) {
  Hooks hooks;
  LSMTreeConfig c = SlowCompactionConfig(hooks, 3000);
  c.MaxNumLevel0Tables = 10;  // only the size of level 0 triggers
  c.BlockWritesThresholdRatio = 1.0;
  c.WriterCompactionMaxWaitMicros = 200000;
  auto tree = Open(c);
  WriteTable(*tree, 0, 1000, "a");
  WriteTable(*tree, 0, 1000, "b");  // over the target: queues the slow compaction
  WaitFor(hooks.entered);
  WriteTable(*tree, 1000, 2000, "c");
  WriteTable(*tree, 2000, 3000, "d");
  ASSERT_EQ(tree->GetTreeSnapshot()->GetLevelTables(0).size(), 4u);

  const auto started = std::chrono::steady_clock::now();
  const Status s = tree->BeginTxn();
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(s.code(), Status::RetryLater) << s.String();
  EXPECT_GE(waited, std::chrono::milliseconds(200));
  EXPECT_LT(waited, std::chrono::milliseconds(2500));
  EXPECT_EQ(Read(*tree, Key(1500)), Value(1500, "c"));
  hooks.delayMs = 0;
}

// Dropping a key rewrites every table made with it, the sequence tree's
// table kept open for appends included.
TEST_F(LSMTreeCompactionTest, KeyDroppingPurgeRewritesEveryTableOfTheKey) {
  const hd::crypto::DataEncryptionKey k1("k1", hd::crypto::Cipher::AES_256_GCM,
                                         std::string(32, '1'));
  const hd::crypto::DataEncryptionKey k2("k2", hd::crypto::Cipher::AES_256_GCM,
                                         std::string(32, '2'));
  EncryptionManager em([&](std::string_view id) -> std::optional<hd::crypto::DataEncryptionKey> {
    if (id.empty() || id == "k1") return k1;
    if (id == "k2") return k2;
    return std::nullopt;
  });
  LSMTreeConfig c = Config("seq");
  c.Name = "kv0/seqIndex";
  c.EnableLSD = true;
  c.NumLevels = 3;
  c.EncryptionMgr = &em;
  auto tree = Open(c);
  WriteTable(*tree, 0, 100, "a");
  WriteTable(*tree, 100, 200, "a");
  auto keyIds = [&] {
    std::multiset<std::string> ids;
    auto snapshot = tree->GetTreeSnapshot();
    for (int l = 0; l < snapshot->NumLevels(); l++) {
      for (const auto& t : snapshot->GetLevelTables(l))
        ids.insert(t->GetEncryptionKeyID().ToString());
    }
    return ids;
  };
  ASSERT_EQ(tree->GetTreeSnapshot()->GetLevelTables(2).size(), 1u);
  EXPECT_EQ(tree->GetTreeSnapshot()->GetLevelTables(2)[0]->GetState(), TableState::Writing);
  EXPECT_EQ(keyIds(), (std::multiset<std::string>{"k1"}));

  em.SetCurrentKey(k2);
  ASSERT_TRUE(tree->RunPurger(nullptr, true, {"k1", "k1"}).ok())
      << tree->GetLastPurgeStatus().String();
  EXPECT_TRUE(tree->GetLastPurgeStatus().ok());
  const std::multiset<std::string> after = keyIds();
  EXPECT_FALSE(after.empty());
  EXPECT_EQ(after.count("k1"), 0u);
  for (int i = 0; i < 200; i += 13) EXPECT_EQ(Read(*tree, Key(i)), Value(i, "a"));
  ASSERT_TRUE(tree->FlushAndCheckpoint(1, TreeSnapshot::Type::Sync).ok());
  ASSERT_TRUE(tree->Close().ok());
  tree = Open(c);
  EXPECT_EQ(keyIds().count("k1"), 0u);
  for (int i = 0; i < 200; i += 13) EXPECT_EQ(Read(*tree, Key(i)), Value(i, "a"));
}

TEST_F(LSMTreeCompactionTest, StopsNestAndRequestedCompactionsResume) {
  auto tree = Open(Config());
  tree->StopBackgroundWork(BackgroundWorkKind::Compaction, false);
  tree->StopBackgroundWork(BackgroundWorkKind::Compaction, false);
  tree->ResumeBackgroundWork(BackgroundWorkKind::Compaction);
  EXPECT_FALSE(tree->GetCompactionWaitGroup().IsActive());
  tree->ResumeBackgroundWork(BackgroundWorkKind::Compaction);
  EXPECT_TRUE(tree->GetCompactionWaitGroup().IsActive());

  WriteTable(*tree, 0, 100, "a");
  ASSERT_TRUE(tree->CompactAll(nullptr).ok());
  ASSERT_TRUE(tree->CompactRange(Slice("key000010"), Slice("key000020"), nullptr).ok());
  EXPECT_TRUE(tree->GetCompactionWaitGroup().IsActive());
  EXPECT_EQ(Read(*tree, Key(15)), Value(15, "a"));
}

// Records what a purge does, in order: "P<first key>" for each table the
// predicate is asked about and "C" for each rewrite.
struct PurgeLog {
  std::mutex mu;
  std::vector<std::string> events;
  std::atomic<bool> recording{false};
  void Add(std::string e) {
    if (!recording) return;
    std::lock_guard<std::mutex> g(mu);
    events.push_back(std::move(e));
  }
};

class FirstKeyStats : public SSTableUserStatsBuilder {
 public:
  void Add(const Slice& key, const Slice&) override {
    if (first.empty()) first = key.ToString().substr(0, 9);
  }
  Slice Finish() override { return Slice(first); }

 private:
  std::string first;
};

TEST_F(LSMTreeCompactionTest, BackgroundPurgeRunsInBatches) {
  std::shared_ptr<ThreadPool> pool = ThreadPool::GetOrCreate(1, 2, 0, 0);
  LSMTreeConfig c = Config();
  c.Pool = pool.get();
  PurgeLog log;
  c.AuxHook2 = [](int64_t) { return std::make_unique<FirstKeyStats>(); };
  c.AuxHook3 = [&log](const Slice& stats) {
    log.Add("P" + stats.ToString());
    return true;
  };
  c.AuxHook1 = [&log](bool forFlush) -> std::unique_ptr<GCContext> {
    if (!forFlush) log.Add("C");
    return nullptr;
  };
  auto tree = Open(c);
  for (int t = 0; t < 10; t++) {
    WriteTable(*tree, t * 10, t * 10 + 10, "a");
    ASSERT_TRUE(tree->CompactLevel(0, nullptr).ok());  // moved down, not rewritten
  }
  ASSERT_EQ(tree->GetTreeSnapshot()->GetLevelTables(4).size(), 10u);

  std::atomic<bool> done{false};
  log.recording = true;
  ASSERT_TRUE(tree->RunPurger([&] { done = true; }, false, {}).ok());
  EXPECT_EQ(tree->RunPurger([] {}, false, {}).code(), Status::RetryLater);
  WaitFor(done);
  log.recording = false;
  EXPECT_TRUE(tree->GetLastPurgeStatus().ok());
  EXPECT_FALSE(tree->IsPurgerRunning());

  std::vector<std::string> expected;
  auto batch = [&](int first, int n) {
    for (int i = first; i < first + n; i++) expected.push_back("P" + Key(i * 10));
    for (int i = 0; i < n; i++) expected.push_back("C");
  };
  batch(0, 4);
  batch(4, 4);
  batch(8, 2);
  // Each batch starts at the table where the previous one stopped.
  EXPECT_EQ(log.events, expected);
  EXPECT_EQ(tree->GetPurgeStats().bytesRead.load() > 0, true);
  for (int i = 0; i < 100; i += 11) EXPECT_EQ(Read(*tree, Key(i)), Value(i, "a"));
  EXPECT_EQ(FilesOnDisk(), FilesNamed(*tree));
}

TEST_F(LSMTreeCompactionTest, SynchronousPurgeEndsBeforeItReturnsAndFailuresAreReported) {
  std::shared_ptr<ThreadPool> pool = ThreadPool::GetOrCreate(1, 2, 0, 0);
  LSMTreeConfig c = Config();
  c.Pool = pool.get();
  c.AuxHook2 = [](int64_t) { return std::make_unique<FirstKeyStats>(); };
  c.AuxHook3 = [](const Slice&) { return true; };
  std::atomic<bool> failFactory{false};
  c.AuxHook1 = [&](bool forFlush) -> std::unique_ptr<GCContext> {
    if (!forFlush && failFactory) throw std::runtime_error("no context");
    return nullptr;
  };
  auto tree = Open(c);
  for (int t = 0; t < 3; t++) {
    WriteTable(*tree, t * 10, t * 10 + 10, "a");
    ASSERT_TRUE(tree->CompactLevel(0, nullptr).ok());
  }
  bool done = false;
  ASSERT_TRUE(tree->RunPurger([&] { done = true; }, true, {}).ok());
  EXPECT_TRUE(done);
  EXPECT_EQ(Stats(*tree).NCompacts, 3u + 3u);

  // A background purge whose rewrite fails ends, runs its callback and says
  // why.
  failFactory = true;
  std::atomic<bool> ended{false};
  ASSERT_TRUE(tree->RunPurger([&] { ended = true; }, false, {}).ok());
  WaitFor(ended);
  const Status s = tree->GetLastPurgeStatus();
  EXPECT_EQ(s.code(), Status::InternalError);
  EXPECT_THAT(s.String(), ::testing::HasSubstr("Unable to initialize compaction callback"));
  failFactory = false;
  EXPECT_EQ(Read(*tree, Key(12)), Value(12, "a"));
}

TEST_F(LSMTreeCompactionTest, RollbackWithoutACheckpointIsReleasedSafely) {
  auto tree = Open(Config());
  ASSERT_TRUE(tree->BeginTxn().ok());
  ASSERT_TRUE(tree->Add(U, Slice(Key(1)), Slice(Value(1, "a"))).ok());
  tree->EndTxn();
  auto [rollback, s] = tree->NewRollbackTransaction(Checkpoint(), WALOffset{1, 9}, 2);
  EXPECT_EQ(s.code(), Status::CheckpointNotFound);
  EXPECT_FALSE(rollback.IsActive());
  // The kv store keeps its handles in a vector and releases them all.
  std::vector<RollbackTransaction> txns;
  txns.push_back(std::move(rollback));
  txns.emplace_back();
  EXPECT_FALSE(txns[0].IsActive());
  for (RollbackTransaction& t : txns) t.Release();
  EXPECT_THROW(txns[0].Finalize(), std::runtime_error);
  txns.clear();
  EXPECT_EQ(Read(*tree, Key(1)), Value(1, "a"));
}

TEST_F(LSMTreeCompactionTest, MovedRollbackHandleLeavesItsSourceInactive) {
  auto tree = Open(Config());
  ASSERT_TRUE(tree->BeginTxn().ok());
  ASSERT_TRUE(tree->Add(U, Slice(Key(1)), Slice(Value(1, "a"))).ok());
  tree->EndTxn();
  ASSERT_TRUE(tree->setMeta("m1", WALOffset{1, 1}).ok());
  ASSERT_TRUE(tree->FlushAndCheckpoint(1, TreeSnapshot::Type::Rollback).ok());
  const std::vector<Checkpoint> checkpoints = tree->GetCheckpointManager()->GetCheckpoints();
  ASSERT_FALSE(checkpoints.empty());
  auto [rollback, s] = tree->NewRollbackTransaction(checkpoints.back(), WALOffset{1, 2}, 2);
  ASSERT_TRUE(s.ok()) << s.String();
  RollbackTransaction moved(std::move(rollback));
  EXPECT_TRUE(moved.IsActive());
  EXPECT_FALSE(rollback.IsActive());
  rollback.Release();
  RollbackTransaction assigned;
  assigned = std::move(moved);
  EXPECT_TRUE(assigned.IsActive());
  EXPECT_FALSE(moved.IsActive());
  assigned.Release();
  EXPECT_FALSE(assigned.IsActive());
  // A second Release resumes nothing it did not stop.
  assigned.Release();
  EXPECT_TRUE(tree->GetCompactionWaitGroup().IsActive());
  EXPECT_EQ(Read(*tree, Key(1)), Value(1, "a"));
}

TEST_F(LSMTreeCompactionTest, RollbackRestoresACheckpointAndSurvivesReopen) {
  LSMTreeConfig c = Config();
  c.MaxCheckpoints = 5;
  auto tree = Open(c);
  auto checkpoint = [&](int gen, int from, int to) {
    ASSERT_TRUE(tree->BeginTxn().ok());
    for (int i = from; i < to; i++)
      ASSERT_TRUE(tree->Add(U, Slice(Key(i)), Slice(Value(i, "g" + std::to_string(gen)))).ok());
    tree->EndTxn();
    ASSERT_TRUE(
        tree->setMeta("m" + std::to_string(gen), WALOffset{1, static_cast<uint64_t>(gen)}).ok());
    ASSERT_TRUE(tree->FlushAndCheckpoint(gen, TreeSnapshot::Type::Rollback).ok());
  };
  checkpoint(1, 0, 50);
  checkpoint(2, 25, 100);
  ASSERT_TRUE(tree->CompactAll(nullptr).ok());
  checkpoint(3, 100, 120);
  const std::vector<Checkpoint> checkpoints = tree->GetCheckpointManager()->GetCheckpoints();
  ASSERT_GE(checkpoints.size(), 3u);
  const Checkpoint& first = checkpoints[checkpoints.size() - 3];
  ASSERT_EQ(first.GetMeta(), "m1");

  // Released: nothing changes, and no live table is left Deleted.
  {
    auto [rollback, s] = tree->NewRollbackTransaction(first, WALOffset{1, 9}, 4);
    ASSERT_TRUE(s.ok()) << s.String();
    rollback.Release();
  }
  EXPECT_EQ(tree->GetMeta(), "m3");
  EXPECT_EQ(Read(*tree, Key(110)), Value(110, "g3"));
  EXPECT_EQ(Read(*tree, Key(30)), Value(30, "g2"));
  auto live = tree->GetTreeSnapshot();
  for (int l = 0; l < live->NumLevels(); l++) {
    for (const auto& t : live->GetLevelTables(l)) EXPECT_NE(t->GetState(), TableState::Deleted);
  }
  live.reset();
  EXPECT_TRUE(tree->GetCompactionWaitGroup().IsActive());

  // Finalized: exactly the first checkpoint's state.
  {
    auto [rollback, s] = tree->NewRollbackTransaction(first, WALOffset{1, 9}, 5);
    ASSERT_TRUE(s.ok()) << s.String();
    // Tables only the newest checkpoint holds are Deleted from creation on.
    std::set<uint64_t> kept;
    const auto target = first.GetTreeSnapshot();
    for (int l = 0; l < target->NumLevels(); l++) {
      for (const auto& t : target->GetLevelTables(l)) kept.insert(t->GetID());
    }
    const auto newest = checkpoints.back().GetTreeSnapshot();
    size_t dropped = 0;
    for (int l = 0; l < newest->NumLevels(); l++) {
      for (const auto& t : newest->GetLevelTables(l)) {
        if (kept.count(t->GetID()) != 0) {
          EXPECT_NE(t->GetState(), TableState::Deleted) << t->GetID();
          continue;
        }
        dropped++;
        EXPECT_EQ(t->GetState(), TableState::Deleted) << t->GetID();
      }
    }
    EXPECT_GT(dropped, 0u);
    std::vector<RollbackTransaction> moved;
    moved.push_back(std::move(rollback));
    moved[0].Finalize();
    EXPECT_THROW(moved[0].Finalize(), std::runtime_error);
  }
  auto check = [&](LSMTree& t) {
    EXPECT_EQ(Read(t, Key(10)), Value(10, "g1"));
    EXPECT_EQ(Read(t, Key(30)), Value(30, "g1"));
    EXPECT_EQ(Read(t, Key(70)), "<missing>");
    EXPECT_EQ(Read(t, Key(110)), "<missing>");
  };
  check(*tree);
  EXPECT_EQ(tree->GetMeta(), "m1");
  EXPECT_EQ(tree->GetWALOffset(), (WALOffset{1, 9}));
  EXPECT_EQ(tree->GetPersistedWALOffset(0), (WALOffset{1, 9}));
  live = tree->GetTreeSnapshot();
  for (int l = 0; l < live->NumLevels(); l++) {
    for (const auto& t : live->GetLevelTables(l)) EXPECT_EQ(t->GetState(), TableState::Available);
  }
  live.reset();
  Commit(*tree, U, Key(1), "after");
  EXPECT_EQ(Read(*tree, Key(1)), "after");
  ASSERT_TRUE(tree->Close().ok());

  auto reopened = Open(c);
  check(*reopened);
  EXPECT_EQ(reopened->GetMeta(), "m1");
  EXPECT_EQ(FilesOnDisk(), FilesNamed(*reopened));
}

TEST_F(LSMTreeCompactionTest, AccessorsSeeFrozenMemtablesFilesAndFilters) {
  auto tree = Open(Config());
  Commit(*tree, U, Key(1), std::string(5000, 'x'));
  const uint64_t active = tree->GetMemtableMemUsed();
  FlushWork work = tree->NewFlush();  // frozen, not yet written
  // The write cache's figure is the fresh active memtable; the tree's
  // memtable memory still holds the frozen one.
  EXPECT_LT(tree->GetMemtableMemUsed(), active);
  EXPECT_GE(tree->GetMemtablesMemUsed(), active);
  LSMTreeStats stats;
  tree->GetStats(stats);
  EXPECT_GE(stats.MemtablesMemUsed, active);
  ASSERT_TRUE(work.Run().ok());
  work.Complete();
  EXPECT_LT(tree->GetMemtablesMemUsed(), active);
  ASSERT_TRUE(tree->CompactLevel(0, nullptr).ok());
  for (int t = 1; t < 3; t++) {
    WriteTable(*tree, t * 10, t * 10 + 10, "a");
    ASSERT_TRUE(tree->CompactLevel(0, nullptr).ok());
  }
  auto tables = tree->GetTreeSnapshot()->GetLevelTables(4);
  ASSERT_EQ(tables.size(), 3u);
  for (const auto& t : tables) ASSERT_TRUE(t->HasBloomFilter());
  tree->EvictBloomFilter();
  tree->EvictBloomFilter();
  EXPECT_FALSE(tables[0]->HasBloomFilter());
  EXPECT_FALSE(tables[1]->HasBloomFilter());
  EXPECT_TRUE(tables[2]->HasBloomFilter());
  EXPECT_EQ(Read(*tree, Key(12)), Value(12, "a"));

  std::shared_ptr<Snapshot> snapshot = tree->NewSnapshot();
  std::vector<std::string> names;
  LSMTree::GetSnapshotFiles(*snapshot, [&](const std::string& n, uint64_t, const std::string& k) {
    names.push_back(n);
    EXPECT_TRUE(k.empty());
  });
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names[0].rfind("state.", 0), 0u);
  EXPECT_EQ(names[1], tables[0]->GetFileName());
  EXPECT_TRUE(LSMTree::GetEncryptionKeyIDs(*snapshot).empty());
  EXPECT_GT(tree->GetIndexBlocksSize(), 0u);
  EXPECT_GT(tree->GetDataBlocksLen(), 0u);
  // The tree's block sizes are those of the tables it holds after the
  // compactions, not of every table it ever had.
  uint64_t index = 0, data = 0, dataLen = 0;
  const auto held = tree->GetTreeSnapshot();
  for (int level = 0; level < held->NumLevels(); ++level) {
    for (const auto& t : held->GetLevelTables(level)) {
      index += t->GetIndexBlocksSize();
      data += t->GetDataBlocksCompressedSize();
      dataLen += t->GetDataBlocksSize();
    }
  }
  EXPECT_EQ(tree->GetIndexBlocksSize(), index);
  EXPECT_EQ(tree->GetDataBlocksSize(), data);
  EXPECT_EQ(tree->GetDataBlocksLen(), dataLen);
}

}  // namespace
}  // namespace larch

namespace larch {
namespace {

// A delta "stale" marks its key's document gone: merged with the base it
// yields no item; without the base it stays a delta. Other deltas append to
// the base.
bool StaleMerge(const std::vector<Slice>& operands, const IOBuf* base, std::string&, IOBuf* result,
                bool* isDelta) {
  std::string out = base != nullptr
                        ? std::string(reinterpret_cast<const char*>(base->data()), base->length())
                        : "";
  for (auto it = operands.rbegin(); it != operands.rend(); ++it) {
    if (*it == Slice("stale") && base != nullptr) return true;
    out += it->ToString();
  }
  *result = std::move(*IOBuf::CopyBuffer(out.data(), out.size()));
  *isDelta = base == nullptr;
  return false;
}

// The user keys of a table in order, one entry per version.
std::vector<std::string> VersionsIn(Table& table) {
  std::vector<std::string> keys;
  auto it = table.NewIterator();
  for (it->SeekToFirst(); it->Valid(); it->Next()) keys.push_back(UserKeyOf(it->Key()).ToString());
  EXPECT_TRUE(it->status().ok());
  return keys;
}

class LSDHistoryCompactionTest : public LSMTreeCompactionTest {
 protected:
  // A sequence tree that retains history while `history` is set.
  LSMTreeConfig SeqConfig() {
    LSMTreeConfig c = Config("seq");
    c.Name = "kv0/seqIndex";
    c.EnableLSD = true;
    c.NumLevels = 3;
    c.DeltaMergeFn = StaleMerge;
    c.AuxHook6 = [this] { return history.load(); };
    c.CanSizeRetainHistoryFn = [](uint64_t) { return true; };
    c.CanTimeRetainHistoryFn = [](uint64_t) { return true; };
    c.MarkerTestFn = [](const IOBuf&) { return true; };
    return c;
  }
  static void WriteDeltas(LSMTree& tree, const std::vector<int>& keys, const std::string& delta) {
    ASSERT_TRUE(tree.BeginTxn().ok());
    for (int k : keys) ASSERT_TRUE(tree.Add(Operation::Delta, Slice(Key(k)), Slice(delta)).ok());
    tree.EndTxn();
    ASSERT_TRUE(tree.FlushMemtableAfterTxn(true).ok());
  }
  // Every table of every level holds at most one version of a key, and no
  // table of the last level holds keys on both sides of `start`.
  static void CheckTables(LSMTree& tree, const std::string& start) {
    auto snapshot = tree.GetTreeSnapshot();
    for (int l = 0; l < snapshot->NumLevels(); l++) {
      for (const auto& t : snapshot->GetLevelTables(l)) {
        const std::vector<std::string> keys = VersionsIn(*t);
        const std::set<std::string> distinct(keys.begin(), keys.end());
        EXPECT_EQ(distinct.size(), keys.size()) << "level " << l << " table " << t->GetID();
        if (l == snapshot->NumLevels() - 1 && !keys.empty()) {
          EXPECT_EQ(keys.front() < start, keys.back() < start)
              << "table " << t->GetID() << " spans the history start " << start;
        }
      }
    }
  }
  std::map<std::string, std::string> ReadAll(LSMTree& tree, int keys) {
    std::map<std::string, std::string> out;
    for (int k = 0; k < keys; k++) out[Key(k)] = Read(tree, Key(k));
    return out;
  }

  std::atomic<bool> history{false};
};

TEST_F(LSDHistoryCompactionTest, MergesKeepTheHistoryWindowsVersionsAndCutTablesAtItsStart) {
  auto tree = Open(SeqConfig());
  WriteTable(*tree, 0, 200, "a");  // before history: the window starts after it
  history = true;
  WriteTable(*tree, 200, 400, "b");
  const std::string start = tree->GetTreeSnapshot()->GetHistoryStartKey();
  ASSERT_FALSE(start.empty());
  EXPECT_EQ(UserKeyOf(Slice(start)), Key(200));
  // Deltas for a key before the window and one inside it, and a base for a
  // delta that merges.
  WriteDeltas(*tree, {100, 300, 350}, "stale");
  WriteDeltas(*tree, {50}, "+x");
  ASSERT_EQ(tree->GetTreeSnapshot()->GetLevelTables(0).size(), 2u);
  // Point reads of a sequence tree see the last level only.
  std::map<std::string, std::string> expected = ReadAll(*tree, 400);
  EXPECT_EQ(expected.at(Key(50)), Value(50, "a"));
  expected[Key(50)] = Value(50, "a") + "+x";
  expected[Key(100)] = "<missing>";

  // Level 0 into the last level: past the start, the kept deltas go back
  // into new level-0 tables and their bases stay; before it they merge.
  ASSERT_TRUE(tree->CompactLevel(0, nullptr).ok());
  auto snapshot = tree->GetTreeSnapshot();
  std::vector<std::string> level0;
  for (const auto& t : snapshot->GetLevelTables(0)) {
    for (const std::string& k : VersionsIn(*t)) level0.push_back(k);
  }
  EXPECT_THAT(level0, ::testing::ElementsAre(Key(300), Key(350)));
  std::vector<std::string> last;
  for (const auto& t : snapshot->GetLevelTables(2)) {
    for (const std::string& k : VersionsIn(*t)) last.push_back(k);
  }
  EXPECT_EQ(last.size(), 399u);  // key 100 is gone, 300 and 350 keep their bases
  EXPECT_EQ(std::count(last.begin(), last.end(), Key(100)), 0);
  EXPECT_EQ(std::count(last.begin(), last.end(), Key(300)), 1);
  CheckTables(*tree, Key(200));
  EXPECT_EQ(ReadAll(*tree, 400), expected);

  // The last level in place: no level-0 output, still cut at the start.
  const uint64_t level0Tables = snapshot->GetLevelTables(0).size();
  snapshot.reset();
  ASSERT_TRUE(tree->CompactLevel(2, nullptr).ok());
  EXPECT_EQ(tree->GetTreeSnapshot()->GetLevelTables(0).size(), level0Tables);
  CheckTables(*tree, Key(200));
  EXPECT_EQ(ReadAll(*tree, 400), expected);
  EXPECT_EQ(Stats(*tree).NFailedCompacts, 0u);

  ASSERT_TRUE(tree->FlushAndCheckpoint(1, TreeSnapshot::Type::Sync).ok());
  ASSERT_TRUE(tree->Close().ok());
  tree = Open(SeqConfig());
  EXPECT_EQ(ReadAll(*tree, 400), expected);
  CheckTables(*tree, Key(200));
  EXPECT_EQ(FilesOnDisk("seq"), FilesNamed(*tree));
}

TEST_F(LSMTreeCompactionTest, AMergeOfOnlyGarbageWritesNoTable) {
  auto tree = Open(Config());
  WriteTable(*tree, 0, 100, "a");
  ASSERT_TRUE(tree->CompactAll(nullptr).ok());
  ASSERT_TRUE(tree->BeginTxn().ok());
  for (int i = 0; i < 100; i++) ASSERT_TRUE(tree->Add(D, Slice(Key(i)), Slice()).ok());
  tree->EndTxn();
  ASSERT_TRUE(tree->FlushMemtableAfterTxn(true).ok());
  ASSERT_TRUE(tree->CompactAll(nullptr).ok());
  auto snapshot = tree->GetTreeSnapshot();
  for (int l = 0; l < snapshot->NumLevels(); l++) {
    EXPECT_TRUE(snapshot->GetLevelTables(l).empty()) << "level " << l;
  }
  EXPECT_EQ(Read(*tree, Key(5)), "<missing>");
  snapshot.reset();
  EXPECT_TRUE(FilesOnDisk().empty());
}

}  // namespace
}  // namespace larch

namespace larch {
namespace {

// Filters dropped by the owner's eviction, and filters and root indexes a
// table gives up when it leaves the current snapshot, while readers go on.
TEST_F(LSMTreeCompactionTest, EvictedFiltersAndIndexesNeverFailAReader) {
  LSMTreeConfig c = Config();
  c.MaxSSTableSize = 16384;
  auto tree = Open(c);
  for (int t = 0; t < 4; t++) WriteTable(*tree, t * 250, t * 250 + 250, "a");
  ASSERT_TRUE(tree->CompactAll(nullptr).ok());
  ASSERT_TRUE(tree->FlushAndCheckpoint(1, TreeSnapshot::Type::Rollback).ok());
  const uint64_t resident = Stats(*tree).TotalBloomFilterMemUsed;
  ASSERT_GT(resident, 0u);

  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; r++) {
    readers.emplace_back([&, r] {
      for (int i = r; !stop; i = (i + 7) % 1000) {
        const std::string v = Read(*tree, Key(i));
        if (v != Value(i, "a") && v != Value(i, "b")) wrong++;
        if (!tree->KeyMayExist(Slice(Key(i)), i % 2 == 0)) wrong++;
      }
    });
  }
  // Overwrites compact the old tables out of the current snapshot (the
  // checkpoint still holds them) while filters are dropped.
  for (int round = 0; round < 6; round++) {
    WriteTable(*tree, round * 150, round * 150 + 150, "b");
    ASSERT_TRUE(tree->CompactAll(nullptr).ok());
    tree->EvictBloomFilter();
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);

  // What the figures say matches the filters the tables hold.
  auto snapshot = tree->GetTreeSnapshot();
  uint64_t held = 0;
  for (int l = 0; l < snapshot->NumLevels(); l++) {
    for (const auto& t : snapshot->GetLevelTables(l)) held += t->GetBloomFilterMemUsed();
  }
  snapshot.reset();
  EXPECT_EQ(Stats(*tree).TotalBloomFilterMemUsed, held);

  // The checkpoint's tables gave up their filters and indexes when they
  // left the tree, and load them again when a rollback brings them back.
  const std::vector<Checkpoint> checkpoints = tree->GetCheckpointManager()->GetCheckpoints();
  ASSERT_FALSE(checkpoints.empty());
  std::set<uint64_t> current;
  for (int l = 0; l < tree->GetTreeSnapshot()->NumLevels(); l++) {
    for (const auto& t : tree->GetTreeSnapshot()->GetLevelTables(l)) current.insert(t->GetID());
  }
  int left = 0;
  const auto& old = *checkpoints.front().GetTreeSnapshot();
  for (int l = 0; l < old.NumLevels(); l++) {
    for (const auto& t : old.GetLevelTables(l)) {
      if (current.count(t->GetID()) != 0) continue;
      left++;
      EXPECT_EQ(t->GetBloomFilterMemUsed(), 0u) << t->GetID();
      EXPECT_TRUE(t->HasBloomFilter()) << t->GetID();
    }
  }
  ASSERT_GT(left, 0);
  {
    auto [rollback, s] = tree->NewRollbackTransaction(checkpoints.front(), WALOffset{1, 2}, 2);
    ASSERT_TRUE(s.ok()) << s.String();
    rollback.Finalize();
  }
  for (int i = 0; i < 1000; i += 37) {
    ASSERT_EQ(Read(*tree, Key(i)), Value(i, "a"));
    EXPECT_TRUE(tree->KeyMayExist(Slice(Key(i)), true));
  }
  EXPECT_GT(Stats(*tree).TotalBloomFilterMemUsed, 0u);
}

}  // namespace
}  // namespace larch

namespace larch {
namespace {

// Counts the bytes read from and written to table files.
struct TableFileBytes {
  std::atomic<uint64_t> read{0};
  std::atomic<uint64_t> written{0};
};

class CountingFile : public BasicFile {
 public:
  CountingFile(const std::string& path, TableFileBytes& bytes)
      : BasicFile(path),
        bytes(std::filesystem::path(path).filename().string().rfind("sstable.", 0) == 0 ? &bytes
                                                                                        : nullptr) {
  }
  Status Write(int64_t offset, const char* data, uint64_t length) override {
    Status s = BasicFile::Write(offset, data, length);
    if (s.ok() && bytes != nullptr) bytes->written += length;
    return s;
  }
  Status Read(int64_t offset, uint64_t length, char* buffer, uint64_t* bytesRead) override {
    uint64_t n = 0;
    Status s = BasicFile::Read(offset, length, buffer, &n);
    if (bytesRead != nullptr) *bytesRead = n;
    if (bytes != nullptr) bytes->read += n;
    return s;
  }

 private:
  TableFileBytes* bytes;
};

// What one CompactAll did, by the tables it took and made.
struct CompactionWork {
  uint64_t readCounter = 0;
  uint64_t writeCounter = 0;
  uint64_t tableBytesWritten = 0;  // counted by the file system
  uint64_t tableBytesRead = 0;     // the same
  uint64_t openReadBytes = 0;      // the read counter of opening the outputs
  uint64_t inputFileBytes = 0;     // of the merged inputs
  uint64_t inputBlockBytes = 0;    // their data and index blocks' bodies
  uint64_t outputFileBytes = 0;
  uint64_t merges = 0;
  uint64_t garbage = 0;
};

// A compaction's factory runs while its inputs are marked Compacting; what
// the next one (or the end) sees that was not there before are the outputs,
// and an input it still sees was moved, not read.
CompactionWork CompactAllAndAccount(LSMTree& tree, TableFileBytes& bytes) {
  using Tables = std::map<uint64_t, std::shared_ptr<Table>>;
  auto tablesOf = [&tree] {
    Tables out;
    auto snapshot = tree.GetTreeSnapshot();
    for (int l = 0; l < snapshot->NumLevels(); l++) {
      for (const auto& t : snapshot->GetLevelTables(l)) out[t->GetID()] = t;
    }
    return out;
  };
  Tables seen = tablesOf();
  Tables outputs, read;
  Tables last;  // the inputs of the compaction before
  auto observe = [&](const Tables& now) {
    for (const auto& [id, t] : last) {
      if (now.count(id) == 0) read[id] = t;
    }
    for (const auto& [id, t] : now) {
      if (seen.emplace(id, t).second) outputs[id] = t;
    }
  };
  LSMTree::GCContextFactory factory = [&](bool) -> std::unique_ptr<GCContext> {
    const Tables now = tablesOf();
    observe(now);
    last.clear();
    for (const auto& [id, t] : now) {
      if (t->GetState() == TableState::Compacting) last[id] = t;
    }
    return nullptr;
  };
  auto stats = [&tree] {
    LSMTreeStats s;
    tree.GetStats(s);
    return s;
  };
  const LSMTreeStats before = stats();
  const uint64_t writtenBefore = bytes.written;
  const uint64_t readBefore = bytes.read;
  EXPECT_TRUE(tree.CompactAll(factory).ok());
  observe(tablesOf());
  const LSMTreeStats after = stats();

  CompactionWork w;
  w.readCounter = after.CompactReader.NReadBytes - before.CompactReader.NReadBytes;
  w.writeCounter = after.CompactWriter.NWriteBytes - before.CompactWriter.NWriteBytes;
  w.tableBytesWritten = bytes.written - writtenBefore;
  w.tableBytesRead = bytes.read - readBefore;
  w.openReadBytes = after.Reader.NReadBytes - before.Reader.NReadBytes;
  w.merges = after.NCompacts - before.NCompacts;
  w.garbage = after.NItemsGarbageCollected - before.NItemsGarbageCollected;
  for (const auto& [id, t] : read) {
    w.inputFileBytes += t->GetFileSize();
    w.inputBlockBytes += t->GetDataBlocksCompressedSize() + t->GetIndexBlocksSize();
  }
  for (const auto& [id, t] : outputs) w.outputFileBytes += t->GetFileSize();
  return w;
}

// A compaction reports the bytes it read of its input tables' files and
// wrote of its outputs, for the key index's kind of tree and the seq
// index's, whether the files, a read-ahead buffer or the block cache
// (flushes and compactions put the blocks they write there) serve the reads.
TEST_F(LSMTreeCompactionTest, CompactionCountersAreTheBytesTheCompactionsReadAndWrote) {
  struct Case {
    const char* name;
    bool lsd;
  };
  for (const Case& tc : {Case{"key", false}, Case{"seq", true}}) {
    uint64_t readFromFiles = 0;
    enum Source { Files, ReadAhead, Cache };
    for (const Source source : {Files, ReadAhead, Cache}) {
      const bool cached = source == Cache;
      SCOPED_TRACE(std::string(tc.name) + " read from source " + std::to_string(source));
      auto [cache, cs] = BlockCache::Create(1, 64 << 20);
      ASSERT_TRUE(cs.ok());
      TableFileBytes bytes;
      LSMTreeConfig c = Config(std::string(tc.name) + std::to_string(source));
      c.EnableLSD = tc.lsd;
      if (tc.lsd) c.DeltaMergeFn = StaleMerge;
      c.UseCompression = false;
      c.FS.fileConstructor = [&bytes](const std::string& path) {
        return std::make_unique<CountingFile>(path, bytes);
      };
      if (cached) {
        c.BlockCacheRef = cache.get();
        c.EnableDataBlockCaching = true;
      }
      if (source == ReadAhead) c.ReadAheadSize = 65536;
      auto tree = Open(c);
      // Keys go in order into a seq index; the deletes and the overwrites
      // of older keys meet them in compactions.
      WriteTable(*tree, 0, 1500, "a");
      WriteTable(*tree, tc.lsd ? 1500 : 0, 3000, "b", tc.lsd ? 1 : 2);
      // The seq index's stale versions are dropped by the deltas its store
      // writes for them.
      const Operation drop = tc.lsd ? Operation::Delta : D;
      const Slice dropValue(tc.lsd ? "stale" : "");
      ASSERT_TRUE(tree->BeginTxn().ok());
      for (int i = 0; i < 3000; i += 3) ASSERT_TRUE(tree->Add(drop, Slice(Key(i)), dropValue).ok());
      tree->EndTxn();
      ASSERT_TRUE(tree->FlushMemtableAfterTxn(true).ok());
      if (!tc.lsd) WriteTable(*tree, 1000, 2000, "c");

      const CompactionWork w = CompactAllAndAccount(*tree, bytes);
      EXPECT_GT(w.merges, 0u);
      EXPECT_GT(w.garbage, 0u);
      EXPECT_GT(w.inputBlockBytes, 0u);
      EXPECT_EQ(w.writeCounter, w.tableBytesWritten);
      EXPECT_LE(w.writeCounter, w.outputFileBytes);
      // The read counters are what the file system read: the merge's and
      // those of opening the outputs.
      EXPECT_EQ(w.readCounter + w.openReadBytes, w.tableBytesRead);
      switch (source) {
        case Files:
          EXPECT_GE(w.readCounter, w.inputBlockBytes);
          EXPECT_LE(w.readCounter, w.inputFileBytes);
          readFromFiles = w.readCounter;
          break;
        case ReadAhead:
          EXPECT_GE(w.readCounter, w.inputBlockBytes);
          break;
        case Cache:
          // Blocks the cache serves are not read from the files.
          EXPECT_LT(w.readCounter, readFromFiles);
          break;
      }
      EXPECT_EQ(Read(*tree, Key(3)), "<missing>");
      EXPECT_EQ(Read(*tree, Key(4)), Value(4, tc.lsd ? "a" : "b"));
      ASSERT_TRUE(tree->Close().ok());
    }
  }
}

// The writer's level-0 compaction fills the base level over its target;
// the compactors take that up at once, not only after the next flush.
TEST_F(LSMTreeCompactionTest, WriterCompactionHandsWhatItLeavesToTheCompactors) {
  std::shared_ptr<ThreadPool> pool = ThreadPool::GetOrCreate(1, 2, 0, 0);
  LSMTreeConfig c = Config();
  c.Pool = pool.get();
  c.UseCompression = false;  // sizes as written
  auto tree = Open(c);
  WriteTable(*tree, 0, 20000, "a");
  ASSERT_TRUE(tree->CompactAll(nullptr).ok());
  WaitIdle(*tree);
  // Level-0 tables that no background task is left to compact.
  tree->StopBackgroundWork(BackgroundWorkKind::Compaction, false);
  for (int t = 0; t < 3; t++) WriteTable(*tree, t, 20000, "b" + std::to_string(t), 7);
  tree->ResumeBackgroundWork(BackgroundWorkKind::Compaction);
  ASSERT_TRUE(tree->isCompactionNeeded());
  const uint64_t compactions = Stats(*tree).NCompacts;

  ASSERT_TRUE(tree->BeginTxn().ok());  // the writer compacts level 0
  tree->EndTxn();
  EXPECT_TRUE(tree->GetTreeSnapshot()->GetLevelTables(0).empty());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (tree->isCompactionNeeded() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(tree->isCompactionNeeded());
  EXPECT_GT(Stats(*tree).NCompacts, compactions + 1);
  WaitIdle(*tree);
  EXPECT_EQ(Read(*tree, Key(14)), Value(14, "b0"));
  EXPECT_EQ(Read(*tree, Key(15)), Value(15, "b1"));
  EXPECT_EQ(Read(*tree, Key(16)), Value(16, "b2"));
  EXPECT_EQ(Read(*tree, Key(17)), Value(17, "a"));
}

}  // namespace
}  // namespace larch
