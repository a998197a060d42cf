#include "lsm/tree_recovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "lsm/checkpoint_test_util.h"
#include "platform/precondition.h"
#include "util/thread_pool.h"

namespace larch {
namespace {

using Type = TreeSnapshot::Type;

class TreeRecoveryTest : public TreeFixture {
 protected:
  // Writes the states in `levels` order, generation 1 onwards, through a
  // manager as flushes and compactions would, then drops every object.
  // Returns the table ids of the retained states' levels, by generation.
  std::map<uint64_t, std::vector<std::vector<uint64_t>>> WriteHistory(
      const std::vector<std::pair<std::vector<uint64_t>, std::vector<uint64_t>>>& states) {
    std::map<uint64_t, std::vector<std::vector<uint64_t>>> retained;
    {
      auto m = NewManager();
      uint64_t gen = 0;
      for (const auto& [l0, l2] : states) {
        gen++;
        EXPECT_TRUE(Persist(*m, Active(l0, l2), gen).ok());
      }
      for (const auto& c : m->GetCheckpoints()) {
        retained[c.GetGeneration()] = Levels(*c.GetTreeSnapshot());
      }
    }
    tables.clear();
    return retained;
  }

  std::vector<std::string> TableFiles() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      const std::string n = e.path().filename().string();
      if (n.rfind("sstable.", 0) == 0) out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::vector<std::string> FileNames(const std::vector<uint64_t>& ids) {
    std::vector<std::string> out;
    for (uint64_t id : ids) out.push_back(TableFileName(id));
    std::sort(out.begin(), out.end());
    return out;
  }
  void Damage(uint64_t gen) {
    const std::string path = dir + "/" + StateName(gen);
    std::string bytes = ReadAll(path);
    bytes[bytes.size() / 2] ^= 0x5a;
    WriteAll(path, bytes);
  }

  // The whole open: list, recover, load.
  Status Open(std::vector<Checkpoint>& out) {
    auto [files, s] = ListStateFiles(tree);
    if (!s.ok()) return s;
    s = RecoverTreeState(tree, files, out);
    if (!s.ok()) return s;
    return CheckpointManager::Load(tree, out);
  }
};

TEST_F(TreeRecoveryTest, ListsByGeneration) {
  for (uint64_t gen : {3, 1, 2}) {
    auto s = Active({gen});
    s->generation = gen;
    ASSERT_TRUE(WriteStateFile(*s).second.ok());
  }
  WriteAll(dir + "/state.x", "junk");
  WriteAll(dir + "/state.7x", "junk");
  auto [files, s] = ListStateFiles(tree);
  ASSERT_TRUE(s.ok()) << s.String();
  ASSERT_EQ(files.size(), 3u);
  for (uint64_t i = 0; i < 3; i++) {
    EXPECT_EQ(files[i], (StateFileEntry{i + 1, dir + "/" + StateName(i + 1)}));
  }
  // Names the engine never writes are left alone.
  EXPECT_TRUE(Exists("state.x") && Exists("state.7x"));
}

TEST_F(TreeRecoveryTest, DamagedStateFilesBesideAValidOne) {
  for (uint64_t gen : {1, 2, 3}) {
    auto s = Active({gen});
    s->generation = gen;
    ASSERT_TRUE(WriteStateFile(*s).second.ok());
  }
  Damage(2);  // wrong checksum
  const std::string torn = ReadAll(dir + "/state.3");
  WriteAll(dir + "/state.3", torn.substr(0, torn.size() - 5));  // no trailer
  WriteAll(dir + "/state.4.tmp", "interrupted");

  tree.readOnly = true;
  auto [ro, rs] = ListStateFiles(tree);
  ASSERT_TRUE(rs.ok()) << rs.String();
  EXPECT_EQ(ro, (std::vector<StateFileEntry>{{1, dir + "/state.1"}}));
  EXPECT_TRUE(Exists("state.2") && Exists("state.3") && Exists("state.4.tmp"));

  tree.readOnly = false;
  auto [files, s] = ListStateFiles(tree);
  ASSERT_TRUE(s.ok()) << s.String();
  EXPECT_EQ(files, (std::vector<StateFileEntry>{{1, dir + "/state.1"}}));
  EXPECT_FALSE(Exists("state.2") || Exists("state.3") || Exists("state.4.tmp"));
  EXPECT_NE(logText.str().find("info Removing partial state file : " + dir + "/state.2"),
            std::string::npos);
}

TEST_F(TreeRecoveryTest, NoValidStateKeepsEveryFile) {
  WriteHistory({{{1}, {}}, {{2}, {3}}});
  Damage(1);
  Damage(2);
  const auto tablesBefore = TableFiles();
  ASSERT_FALSE(tablesBefore.empty());
  for (bool readOnly : {true, false}) {
    tree.readOnly = readOnly;
    std::vector<Checkpoint> out;
    Status s = Open(out);
    EXPECT_EQ(s.code(), Status::Corruption) << s.String();
    EXPECT_NE(s.Message().find("state.1"), std::string::npos) << s.Message();
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(Exists("state.1") && Exists("state.2"));
    EXPECT_EQ(TableFiles(), tablesBefore);
  }
}

TEST_F(TreeRecoveryTest, UnwantedStatesAreRemovedOrSkipped) {
  auto retained = WriteHistory({{{1}, {}}, {{1, 2}, {}}, {{1, 2, 3}, {}}});
  ASSERT_EQ(retained.size(), 3u);
  std::vector<StateFileEntry> wanted = {{2, dir + "/state.2"}};

  tree.readOnly = true;
  {
    std::vector<Checkpoint> out;
    ASSERT_TRUE(RecoverTreeState(tree, wanted, out).ok());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NE(logText.str().find("State file misaligned on recovery. Skipping state.1 in "
                                 "LSMTree keyIndex"),
              std::string::npos);
    EXPECT_TRUE(Exists("state.1") && Exists("state.3"));
    EXPECT_EQ(TableFiles(), FileNames({1, 2, 3}));
  }

  tree.readOnly = false;
  std::vector<Checkpoint> out;
  ASSERT_TRUE(RecoverTreeState(tree, wanted, out).ok());
  EXPECT_NE(logText.str().find("State file misaligned on recovery. Removing state.3 from "
                               "LSMTree keyIndex"),
            std::string::npos);
  EXPECT_FALSE(Exists("state.1") || Exists("state.3"));
  EXPECT_EQ(Generations(out), (std::vector<uint64_t>{2}));
  EXPECT_EQ(Levels(*out[0].GetTreeSnapshot()), retained[2]);
  // Table 3 was named only by state 3.
  EXPECT_EQ(TableFiles(), FileNames({1, 2}));
  EXPECT_EQ(nextTableNumber.load(), 3u);
}

TEST_F(TreeRecoveryTest, NewTreeStartsEmpty) {
  // Orphans of a first flush whose state never got written.
  MakeTable(4);
  MakeTable(9);
  WriteAll(dir + "/sstable.notes", "not a table");
  tree.cfg.InitMeta = "0";
  tree.cfg.InitWALOffset = WALOffset{1, 2};
  std::vector<Checkpoint> out;
  ASSERT_TRUE(Open(out).ok());
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(TableFiles(), (std::vector<std::string>{"sstable.notes"}));
  EXPECT_EQ(nextTableNumber.load(), 1u);
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(manager->GetNumCheckpoints(), 0u);
  ASSERT_NE(current, nullptr);
  EXPECT_FALSE(current->IsPassive());
  EXPECT_EQ(Levels(*current), (std::vector<std::vector<uint64_t>>(3)));
  EXPECT_EQ(treeMeta, "0");
  EXPECT_EQ(treeWALOffset, (WALOffset{1, 2}));

  // A tree directory not made yet holds nothing.
  std::string missing = dir + "/not-yet";
  tree.dir = &missing;
  std::vector<Checkpoint> none;
  EXPECT_TRUE(Open(none).ok());
}

TEST_F(TreeRecoveryTest, EmptyWantedListNeverWipesAStatefulTree) {
  WriteHistory({{{1}, {}}, {{2}, {}}});
  std::vector<Checkpoint> out;
  Status s = RecoverTreeState(tree, {}, out);
  EXPECT_EQ(s.code(), Status::Corruption) << s.String();
  EXPECT_TRUE(Exists("state.1") && Exists("state.2"));
  EXPECT_EQ(TableFiles(), FileNames({1, 2}));
}

TEST_F(TreeRecoveryTest, RoundTripOfRetainedStates) {
  // Flushes add level-0 tables, compactions move them to level 2.
  tree.cfg.MaxCheckpoints = 2;
  auto retained = WriteHistory({
      {{1}, {}},
      {{1, 2}, {}},
      {{}, {3}},  // 1 and 2 compacted into 3
      {{4}, {3}},
      {{4, 5}, {3}},
      {{6}, {7, 8}},  // 3, 4, 5 compacted into 7 and 8
  });
  ASSERT_EQ(retained.size(), 3u);
  // An orphan with the largest number, left by a crashed compaction.
  MakeTable(20);

  std::vector<Checkpoint> out;
  auto pool = ThreadPool::GetOrCreate(1, 2, 0, 0);
  tree.pool = pool.get();
  tree.taskGroup = pool->NewGroupId();
  ASSERT_TRUE(Open(out).ok());
  EXPECT_EQ(Generations(out), (std::vector<uint64_t>{4, 5, 6}));
  for (const auto& c : out) {
    EXPECT_EQ(Levels(*c.GetTreeSnapshot()), retained[c.GetGeneration()]) << c.GetGeneration();
    EXPECT_EQ(c.GetWALOffset(), (WALOffset{c.GetGeneration(), c.GetGeneration() * 100}));
  }
  // Tables named by retained states stay; no other does.
  EXPECT_EQ(TableFiles(), FileNames({3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(nextTableNumber.load(), 9u);
  // A version named by several states is one table.
  EXPECT_EQ(out[0].GetTreeSnapshot()->GetLevelTables(2)[0],
            out[1].GetTreeSnapshot()->GetLevelTables(2)[0]);

  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(Generations(manager->GetCheckpoints()), (std::vector<uint64_t>{4, 5, 6}));
  EXPECT_EQ(manager->GetPersistedWALOffset(6), (WALOffset{6, 600}));
  ASSERT_NE(current, nullptr);
  EXPECT_FALSE(current->IsPassive());
  EXPECT_EQ(Levels(*current), retained[6]);
  EXPECT_EQ(treeMeta, "m6");
  for (const auto& t : current->GetLevelTables(2)) {
    EXPECT_EQ(t->GetState(), TableState::Available);
    EXPECT_TRUE(Verify(*t, ItemsOf(t->GetID()), true).ok());
  }
  // Tables only older checkpoints hold go with them.
  EXPECT_EQ(out[0].GetTreeSnapshot()->GetLevelTables(2)[0]->GetState(), TableState::Deleted);

  // Dropping the older checkpoints removes their files and tables.
  out.clear();
  ASSERT_TRUE(manager->Resize(0).ok());
  EXPECT_FALSE(Exists("state.4") || Exists("state.5"));
  EXPECT_EQ(TableFiles(), FileNames({6, 7, 8}));
}

TEST_F(TreeRecoveryTest, TornNewestFallsBackToThePreviousGeneration) {
  auto retained = WriteHistory({{{1}, {}}, {{1, 2}, {}}, {{3}, {}}});
  const std::string torn = ReadAll(dir + "/state.3");
  WriteAll(dir + "/state.3", torn.substr(0, torn.size() / 2));
  std::vector<Checkpoint> out;
  ASSERT_TRUE(Open(out).ok());
  EXPECT_EQ(Generations(out), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(Levels(*current), retained[2]);
  EXPECT_FALSE(Exists("state.3"));
  EXPECT_EQ(TableFiles(), FileNames({1, 2}));
  EXPECT_EQ(nextTableNumber.load(), 3u);
}

TEST_F(TreeRecoveryTest, StateWhoseTableFailsToOpen) {
  WriteHistory({{{1}, {}}, {{1, 2}, {}}});
  // Table 2's file loses its footer.
  const std::string path = Path(2);
  std::filesystem::resize_file(path, 4096);
  std::vector<Checkpoint> out;
  Status s = Open(out);
  EXPECT_EQ(s.code(), Status::Corruption) << s.String();
  EXPECT_EQ(s.Message().rfind("Failed to read state file " + dir + "/state.2: ", 0), 0u)
      << s.Message();
  // What was read before stays; no table file was removed, not even once
  // the caller drops what was read.
  EXPECT_EQ(Generations(out), (std::vector<uint64_t>{1}));
  out.clear();
  EXPECT_TRUE(Exists(TableFileName(1)));
  EXPECT_TRUE(Exists(TableFileName(2)));
  EXPECT_TRUE(Exists("state.1") && Exists("state.2"));
}

TEST_F(TreeRecoveryTest, MissingEncryptionKeyKeepsItsCode) {
  const hd::crypto::DataEncryptionKey key("state-key", hd::crypto::Cipher::AES_256_GCM,
                                          std::string(32, 's'));
  EncryptionManager em([key](std::string_view id) -> std::optional<hd::crypto::DataEncryptionKey> {
    if (id.empty() || id == "state-key") return key;
    return std::nullopt;
  });
  EncryptionManager lost([](std::string_view id) -> std::optional<hd::crypto::DataEncryptionKey> {
    if (id.empty()) {
      return hd::crypto::DataEncryptionKey("other-key", hd::crypto::Cipher::AES_256_GCM,
                                           std::string(32, 'o'));
    }
    return std::nullopt;
  });
  tree.encryptionManager = &em;
  WriteHistory({{{1}, {}}});
  tree.encryptionManager = &lost;
  std::vector<Checkpoint> out;
  Status s = Open(out);
  EXPECT_EQ(s.code(), Status::EncryptionKeyNotFound) << s.String();
  EXPECT_EQ(s.Message().rfind("Failed to read state file ", 0), 0u);
  EXPECT_TRUE(Exists("state.1"));
  EXPECT_EQ(TableFiles(), FileNames({1}));
}

TEST_F(TreeRecoveryTest, LoadReportsAFailedMetaUpdate) {
  WriteHistory({{{1}, {}}});
  setMetaStatus = Status(Status::Invalid, "meta refused");
  std::vector<Checkpoint> out;
  Status s = Open(out);
  EXPECT_EQ(s.code(), Status::Invalid);
  EXPECT_EQ(s.Message(), "meta refused");
  // The load itself took effect.
  ASSERT_NE(current, nullptr);
  EXPECT_EQ(Levels(*current)[0], (std::vector<uint64_t>{1}));
}

TEST_F(TreeRecoveryTest, LoadReplacesTheManagerAndSupersedesSyncStates) {
  tree.cfg.MaxCheckpoints = 5;
  {
    auto m = NewManager();
    ASSERT_TRUE(Persist(*m, Active({1}), 1).ok());
    ASSERT_TRUE(Persist(*m, Active({2}), 2, Type::Sync).ok());
    // A crash before the next state superseded 2 leaves a later Sync state.
    auto s = Active({3});
    s->generation = 3;
    s->type = Type::Sync;
    ASSERT_TRUE(WriteStateFile(*s).second.ok());
  }
  tables.clear();
  manager = NewManager();
  std::vector<Checkpoint> out;
  ASSERT_TRUE(Open(out).ok());
  EXPECT_EQ(Generations(manager->GetCheckpoints()), (std::vector<uint64_t>{1, 3}));
  EXPECT_FALSE(Exists("state.2"));
  out.clear();
  EXPECT_EQ(TableFiles(), FileNames({1, 3}));
}

TEST_F(TreeRecoveryTest, CompressedCheckpointsAreRefused) {
  WriteHistory({{{1}, {}}});
  tree.cfg.UseCheckpointCompression = true;
  auto [files, ls] = ListStateFiles(tree);
  ASSERT_TRUE(ls.ok());
  std::vector<Checkpoint> out;
  try {
    (void)RecoverTreeState(tree, files, out);
    ADD_FAILURE() << "no precondition failure";
  } catch (const hd::PreconditionError& e) {
    EXPECT_EQ(
        std::string(e.what()).rfind(
            "GSL: Precondition failure: '!cfg.UseCheckpointCompression' at lsm/checkpoint.cc:", 0),
        0u)
        << e.what();
  }
  EXPECT_THROW((void)CheckpointManager::Load(tree, {}), hd::PreconditionError);
  EXPECT_TRUE(Exists("state.1"));
}

}  // namespace
}  // namespace larch
