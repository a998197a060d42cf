// A tree whose process dies in the middle of its compactions.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "lsm/child_process_test_util.h"
#include "lsm/lsm_tree.h"
#include "lsm/tree_files_test_util.h"
#include "util/file_test_util.h"
#include "util/thread_pool.h"

namespace larch {
namespace {

constexpr char kDirVariable[] = "LARCH_COMPACTION_CRASH_DIR";
constexpr int kKeys = 3000;
constexpr int kWritesPerGeneration = 400;

std::string Key(int i) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "key%06d", i);
  return buf;
}

std::string Value(int generation, int key) {
  std::string v = Key(key) + "@" + std::to_string(generation);
  v.resize(300, '.');
  return v;
}

// The writes of one generation: (key, deleted) in order, the same in the
// child that writes them and the parent that checks them.
std::vector<std::pair<int, bool>> Generation(int generation) {
  std::mt19937 rng(static_cast<uint32_t>(generation));
  std::vector<std::pair<int, bool>> writes;
  for (int i = 0; i < kWritesPerGeneration; i++) {
    const int k = static_cast<int>(rng() % kKeys);
    writes.emplace_back(k, rng() % 10 == 0);
  }
  return writes;
}

// Small tables and levels, so that every generation gives the background
// compactors work.
LSMTreeConfig CrashConfig(const std::string& dir) {
  LSMTreeConfig c;
  c.Path = dir + "/tree";
  c.Name = "kv0/keyIndex";
  c.UUID = "compaction-crash";
  c.MaxCheckpoints = 3;
  c.MaxSSTableSize = 16384;
  c.MaxBaseLevelSize = 65536;
  c.MinCompactSize = 16384;
  c.MaxNumLevel0Tables = 2;
  return c;
}

int CountPrefixed(const std::string& dir, const std::string& prefix) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().rfind(prefix, 0) == 0) n++;
  }
  return n;
}

// Runs in the child: checkpoints generation after generation while the
// compactors work, noting every compaction it starts, until killed.
TEST(LSMTreeCompactionCrashTest, DISABLED_ChildCompactsUntilKilled) {
  const char* env = std::getenv(kDirVariable);
  ASSERT_NE(env, nullptr);
  const std::string dir = env;
  std::shared_ptr<ThreadPool> pool = ThreadPool::GetOrCreate(1, 2, 0, 0);
  std::atomic<int> started{CountPrefixed(dir, "compaction.")};
  LSMTreeConfig c = CrashConfig(dir);
  c.Pool = pool.get();
  c.AuxHook1 = [&](bool forFlush) -> std::unique_ptr<GCContext> {
    if (!forFlush) std::ofstream(dir + "/compaction." + std::to_string(started++)).put('x');
    return nullptr;
  };
  LSMTree tree(c);
  ASSERT_TRUE(tree.Open().ok());
  // A restarted child goes on after the last generation it persisted.
  const int first = static_cast<int>(tree.GetPersistedWALOffset(0).SegOffset) + 1;
  for (int gen = first; gen < first + 100000; gen++) {
    ASSERT_TRUE(tree.BeginTxn().ok());
    for (const auto& [k, deleted] : Generation(gen)) {
      const std::string v = deleted ? std::string() : Value(gen, k);
      ASSERT_TRUE(
          tree.Add(deleted ? Operation::Delete : Operation::Update, Slice(Key(k)), Slice(v)).ok());
    }
    tree.EndTxn();
    ASSERT_TRUE(tree.setMeta(std::to_string(gen), WALOffset{1, static_cast<uint64_t>(gen)}).ok());
    ASSERT_TRUE(tree.FlushAndCheckpoint(gen, TreeSnapshot::Type::Rollback).ok());
    tree.queueCompaction();
    // Now and then a requested compaction of everything on this thread.
    if (gen % 7 == 0) {
      ASSERT_LE(tree.CompactAll(nullptr).code(), Status::OkDocNotFound);
    }
    std::ofstream(dir + "/done." + std::to_string(gen)).put('x');
  }
}

TEST(LSMTreeCompactionCrashTest, KilledDuringCompactionsLeavesNoOrphanAndLosesNoKey) {
  TempDir dir;
  std::mt19937 rng(2024);
  for (int round = 0; round < 4; round++) {
    const int before = LastDoneMarker(dir.path());
    const int compactions = CountPrefixed(dir.path(), "compaction.");
    const pid_t pid = SpawnTestInChild(
        "LSMTreeCompactionCrashTest.DISABLED_ChildCompactsUntilKilled", kDirVariable, dir.path());
    ASSERT_GT(pid, 0);
    // A few generations in, right after a compaction began, plus a random
    // delay that lands inside its merge, install or state write.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while ((LastDoneMarker(dir.path()) < before + 3 ||
            CountPrefixed(dir.path(), "compaction.") < compactions + 4 + round) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const int seen = CountPrefixed(dir.path(), "compaction.");
    while (CountPrefixed(dir.path(), "compaction.") == seen &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself";
    const int killedAfter = LastDoneMarker(dir.path());
    ASSERT_GT(killedAfter, before);

    LSMTree tree(CrashConfig(dir.path()));
    Status s = tree.Open();
    ASSERT_TRUE(s.ok()) << s.String();
    const int persisted = static_cast<int>(tree.GetPersistedWALOffset(0).SegOffset);
    EXPECT_GE(persisted, killedAfter);
    // Every key holds what the last persisted generation that wrote it left.
    std::map<int, std::string> model;
    for (int gen = 1; gen <= persisted; gen++) {
      for (const auto& [k, deleted] : Generation(gen)) {
        if (deleted) {
          model.erase(k);
        } else {
          model[k] = Value(gen, k);
        }
      }
    }
    LookupBuffer buffer;
    for (int k = 0; k < kKeys; k++) {
      Slice value;
      const Status g = tree.Get(Slice(Key(k)), nullptr, buffer, value);
      auto it = model.find(k);
      if (it == model.end()) {
        ASSERT_EQ(g.code(), Status::OkDocNotFound) << Key(k) << " after round " << round;
      } else {
        ASSERT_TRUE(g.ok()) << Key(k) << " after round " << round << ": " << g.String();
        ASSERT_EQ(value.ToString(), it->second) << " after round " << round;
      }
    }
    // No table file that neither the tree nor a checkpoint names.
    EXPECT_EQ(TableFilesOnDisk(dir / "tree"), TableFilesNamed(tree)) << "after round " << round;
    ASSERT_TRUE(tree.Close().ok());
  }
}

}  // namespace
}  // namespace larch
