#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include "lsm/checkpoint.h"
#include "lsm/sstable/sstable_test_util.h"
#include "util/directory.h"
#include "util/logger.h"

namespace larch {

// Records every line, so tests can look for the system's messages.
class CapturingLogger : public Logger {
 public:
  explicit CapturingLogger(std::ostringstream& out)
      : Logger(std::make_shared<spdlog::logger>(
            "tree", std::make_shared<spdlog::sinks::ostream_sink_mt>(out))) {
    logger->set_level(spdlog::level::trace);
    logger->set_pattern("%l %v");
  }
  void SetLevel(int level) override {
    logger->set_level(static_cast<spdlog::level::level_enum>(level));
  }
};

// A directory whose syncs can be made to fail, or to throw.
class ScriptedDirectory : public Directory {
 public:
  explicit ScriptedDirectory(const std::string& path) : inner(DefaultDirectoryConstructor(path)) {}
  Status Open(DirectoryMode mode) override { return inner->Open(mode); }
  Status Sync() override {
    syncs++;
    if (throwOnSync) throw std::runtime_error("sync exploded");
    if (!syncStatus.ok()) return syncStatus;
    return inner->Sync();
  }
  std::unique_ptr<Directory> inner;
  Status syncStatus;
  bool throwOnSync = false;
  int syncs = 0;
};

// A tree's worth of members for the checkpoint manager and recovery, over
// real table files in a fresh directory.
class TreeFixture : public TableFixture {
 protected:
  TreeFixture() : logger(logText) {
    WriteAll(lockPath, "");
    directory = std::make_unique<ScriptedDirectory>(dir);
    EXPECT_TRUE(directory->Open(DirectoryMode::ReadOnly).ok());
    tree.name = &name;
    tree.dir = &dir;
    tree.lockFilePath = &lockPath;
    tree.fs = &config.fs;
    tree.directory = directory.get();
    tree.logger = &logger;
    tree.comparator = config.dataComparator;
    tree.numLevels = 3;
    tree.lockWaitTime = 30;
    tree.sstableConfig = &config;
    tree.nextTableNumber = &nextTableNumber;
    tree.stats = &stats;
    tree.checkpointManager = &manager;
    tree.cfg.MaxCheckpoints = 2;
    tree.setMeta = [this](const std::string& m, const WALOffset& o) {
      treeMeta = m;
      treeWALOffset = o;
      return setMetaStatus;
    };
    tree.setTreeSnapshot = [this](std::shared_ptr<TreeSnapshot> s) { current = std::move(s); };
  }

  std::unique_ptr<CheckpointManager> NewManager(bool readOnly = false, bool useMaxSize = true) {
    return std::make_unique<CheckpointManager>(readOnly, &logger, useMaxSize,
                                               tree.cfg.MaxCheckpoints, &stats, directory.get());
  }

  static Items ItemsOf(uint64_t id) {
    Items items;
    for (int i = 0; i < 20; i++) items[fmt::format("k{:03}-{:03}", id, i)] = fmt::format("v{}", id);
    return items;
  }
  // A written table, opened as a flush hands it to the tree.
  std::shared_ptr<SSTable> MakeTable(uint64_t id) {
    auto t = Write(id, ItemsOf(id));
    ReaderStats rs;
    Status s = t->Open(rs);
    EXPECT_TRUE(s.ok()) << s.String();
    return t;
  }

  // An active snapshot with `level0` in level 0 and `level2` in level 2.
  std::shared_ptr<TreeSnapshot> Active(const std::vector<uint64_t>& level0,
                                       const std::vector<uint64_t>& level2 = {}) {
    auto s = tree.NewTreeSnapshot(false);
    for (uint64_t id : level0) s->AddTable(TableById(id));
    TreeSnapshot::TableList deep;
    for (uint64_t id : level2) deep.push_back(TableById(id));
    s->InsertTables(2, deep);
    return s;
  }
  std::shared_ptr<Table> TableById(uint64_t id) {
    if (tables.size() <= id) tables.resize(id + 1);
    if (!tables[id]) tables[id] = MakeTable(id);
    return tables[id];
  }

  // Writes and adds a state through a transaction.
  Status Persist(CheckpointManager& m, const std::shared_ptr<TreeSnapshot>& s, uint64_t gen,
                 TreeSnapshot::Type type = TreeSnapshot::Type::Rollback, uint64_t parent = 0) {
    if (parent == 0) parent = gen;
    s->walOffset = WALOffset{gen, gen * 100};
    s->meta = "m" + std::to_string(gen);
    s->maxSn = gen * 10;
    CheckpointTxn txn = m.BeginTxn(s);
    Status ws = txn.WriteTreeState(gen, parent, type);
    if (!ws.ok()) return ws;
    return txn.Complete();
  }

  static std::vector<uint64_t> Generations(const std::vector<Checkpoint>& cps) {
    std::vector<uint64_t> out;
    for (const auto& c : cps) out.push_back(c.GetGeneration());
    return out;
  }
  static std::vector<std::vector<uint64_t>> Levels(const TreeSnapshot& s) {
    std::vector<std::vector<uint64_t>> out;
    for (int i = 0; i < s.NumLevels(); i++) {
      out.emplace_back();
      for (const auto& t : s.GetLevelTables(i)) out.back().push_back(t->GetID());
    }
    return out;
  }
  bool Exists(const std::string& name) const { return std::filesystem::exists(dir + "/" + name); }
  std::string StateName(uint64_t gen) const { return "state." + std::to_string(gen); }

  std::string name = "keyIndex";
  std::string lockPath = dir + "/file.lock";
  std::ostringstream logText;
  CapturingLogger logger;
  std::unique_ptr<ScriptedDirectory> directory;
  LSMTreeCounters stats;
  std::atomic<uint64_t> nextTableNumber{0};
  std::unique_ptr<CheckpointManager> manager;
  CheckpointTree tree;
  std::vector<std::shared_ptr<larch::Table>> tables;

  std::string treeMeta;
  WALOffset treeWALOffset;
  Status setMetaStatus;
  std::shared_ptr<TreeSnapshot> current;
};

}  // namespace larch
