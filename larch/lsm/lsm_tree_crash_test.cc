// A tree whose process dies in the middle of flushes and checkpoints.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "lsm/child_process_test_util.h"
#include "lsm/lsm_tree.h"
#include "lsm/tree_files_test_util.h"
#include "util/file_test_util.h"

namespace larch {
namespace {

constexpr char kDirVariable[] = "LARCH_CRASH_TREE_DIR";
constexpr int kKeysPerGeneration = 300;

LSMTreeConfig CrashConfig(const std::string& path) {
  LSMTreeConfig c;
  c.Path = path + "/tree";
  c.Name = "kv0/seqIndex";
  c.UUID = "crash";
  c.MaxCheckpoints = 3;
  return c;
}

std::string Key(int generation, int i) {
  return "g" + std::to_string(generation) + "-" + std::to_string(i);
}

// Runs in the child: checkpoints generation after generation, each noted in
// a marker file once its checkpoint is written, until killed.
TEST(LSMTreeCrashTest, DISABLED_ChildCheckpointsUntilKilled) {
  const char* dir = std::getenv(kDirVariable);
  ASSERT_NE(dir, nullptr);
  LSMTree tree(CrashConfig(dir));
  ASSERT_TRUE(tree.Open().ok());
  const std::string value(200, 'v');
  // A restarted child goes on after the last generation it persisted.
  const int first = static_cast<int>(tree.GetPersistedWALOffset(0).SegOffset) + 1;
  for (int gen = first; gen < first + 100000; gen++) {
    ASSERT_TRUE(tree.BeginTxn().ok());
    for (int i = 0; i < kKeysPerGeneration; i++) {
      ASSERT_TRUE(tree.Add(Operation::Update, Slice(Key(gen, i)), Slice(value)).ok());
    }
    tree.EndTxn();
    ASSERT_TRUE(tree.setMeta(std::to_string(gen), WALOffset{1, static_cast<uint64_t>(gen)}).ok());
    ASSERT_TRUE(tree.FlushAndCheckpoint(gen, TreeSnapshot::Type::Rollback).ok());
    std::ofstream(std::string(dir) + "/done." + std::to_string(gen)).put('x');
  }
}

TEST(LSMTreeCrashTest, KilledDuringFlushesKeepsEveryCheckpointedRecordAndNoStrayTable) {
  TempDir dir;
  int killedAfter = 0;
  for (int round = 0; round < 3; round++) {
    const int before = LastDoneMarker(dir.path());
    const pid_t pid = SpawnTestInChild("LSMTreeCrashTest.DISABLED_ChildCheckpointsUntilKilled",
                                       kDirVariable, dir.path());
    ASSERT_GT(pid, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (LastDoneMarker(dir.path()) < before + 2 + round &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Land somewhere inside the next flush or state write.
    std::this_thread::sleep_for(std::chrono::microseconds(700 * round + 300));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself";
    killedAfter = LastDoneMarker(dir.path());
    ASSERT_GT(killedAfter, before);

    LSMTree tree(CrashConfig(dir.path()));
    Status s = tree.Open();
    ASSERT_TRUE(s.ok()) << s.String();
    EXPECT_GE(tree.GetPersistedWALOffset(0).SegOffset, static_cast<uint64_t>(killedAfter));
    LookupBuffer buffer;
    for (int gen = 1; gen <= killedAfter; gen++) {
      for (int i = 0; i < kKeysPerGeneration; i += 97) {
        Slice value;
        ASSERT_EQ(tree.Get(Slice(Key(gen, i)), nullptr, buffer, value).code(), Status::OK)
            << Key(gen, i) << " after round " << round;
      }
    }
    EXPECT_EQ(TableFilesOnDisk(dir / "tree"), TableFilesNamed(tree));
    ASSERT_TRUE(tree.Close().ok());
  }
}

}  // namespace
}  // namespace larch
