// A host of liblarch_shared.so asking for compactions, purges,
// checkpoints, rollbacks, clones, mounts and fusion, through Larch only.

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db/larch.h"
#include "db/larch_config.h"
#include "db/shared_test/host_docs.h"
#include "db/shared_test/watched_log.h"
#include "statistics/larch_stats.h"
#include "util/forwarding_file.h"
#include "util/redirect_test_util.h"

namespace {

namespace fs = std::filesystem;
using larch::Larch;
using larch::Slice;
using larch::Status;
using larch_host::HostConfig;
using larch_host::Key;
using larch_host::TempDir;
using larch_host::Value;

larch::LarchStats Stats(Larch& db) {
  larch::LarchStats s;
  db.GetStats(s, 0);
  return s;
}

bool Has(Larch& db, uint16_t vbid, const std::string& key) {
  std::string meta, value;
  return db.Get(vbid, key, meta, value).code() == Status::OK;
}

ino_t Inode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

TEST(LarchHostOps, CompactionAndPurgeRequestsMoveTheirCounters) {
  TempDir dir;
  Larch::Config cfg = HostConfig(dir / "engine");
  Larch db(cfg);
  ASSERT_TRUE(db.Open().ok());
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(larch_host::WriteHostDocs(db, 2, 300, round * 300).ok());
    ASSERT_TRUE(db.Sync(true).ok());
  }
  const larch::LarchStats before = Stats(db);
  ASSERT_TRUE(db.CompactKVStore(0, Larch::StoreType::All, {}).ok());
  ASSERT_TRUE(db.CompactKVStore(1, Slice(), Slice(), {}).ok());
  ASSERT_TRUE(db.RunImplicitCompactKVStore(1, Larch::StoreType::SeqIndex).ok());
  const larch::LarchStats after = Stats(db);
  EXPECT_GT(after.NCompacts, before.NCompacts);
  EXPECT_GT(after.NTablesCreated, before.NTablesCreated);
  EXPECT_TRUE(Has(db, 0, Key(0, 899)));

  const Status keys = db.CompactKVStore(0, Larch::StoreType::KeyIndex, {}, {"k1"});
  EXPECT_EQ(keys.code(), Status::Invalid);
  EXPECT_EQ(keys.Message(), "CompactKVStore to drop keys requires compacting all stores");
  EXPECT_TRUE(db.CompactKVStore(0, Larch::StoreType::All, {}, {"not-in-use"}).ok());
  EXPECT_EQ(Stats(db).NDropEncryptionKeysCompacts, 0u);
  EXPECT_EQ(db.CompactKVStore(7, Larch::StoreType::All, {}).code(), Status::InvalidKVStore);

  ASSERT_TRUE(db.PurgeKVStore(0, true).ok());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Stats(db).NPurgerRuns == before.NPurgerRuns &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(Stats(db).NPurgerRuns, before.NPurgerRuns + 1);
  EXPECT_TRUE(db.StopBGCompaction(0).ok());
  EXPECT_TRUE(db.ResumeBGCompaction(0).ok());
}

TEST(LarchHostOps, CheckpointsRollBackInSeqnoOrderAndSurviveARestart) {
  TempDir dir;
  Larch::Config cfg = HostConfig(dir / "engine");
  {
    Larch db(cfg);
    ASSERT_TRUE(db.Open().ok());
    std::vector<std::shared_ptr<Larch::Checkpoint>> checkpoints;
    ASSERT_TRUE(db.GetCheckpoints(3, checkpoints).code() == Status::InvalidKVStore);
    ASSERT_TRUE(larch_host::WriteHostDocs(db, 1, 100).ok());
    ASSERT_TRUE(db.NewCheckpoint(0).ok());
    ASSERT_TRUE(larch_host::WriteHostDocs(db, 1, 100, 100).ok());
    ASSERT_TRUE(db.NewCheckpoint(0).ok());
    ASSERT_TRUE(db.GetCheckpoints(0, checkpoints).ok());
    ASSERT_GE(checkpoints.size(), 2u);
    EXPECT_EQ(checkpoints.back()->GetHighSeqno(), 200u);
    EXPECT_EQ(checkpoints.back()->Remove().Message(), "Cannot RemoveCheckpoint if WAL is enabled");

    std::vector<uint64_t> seqnos;
    std::vector<std::string> keys;
    ASSERT_TRUE(db.Rollback(0, 100, [&](const Slice& key, uint64_t seqno, const Slice&) {
                    keys.push_back(key.ToString());
                    seqnos.push_back(seqno);
                  }).ok());
    ASSERT_EQ(seqnos.size(), 100u);
    for (size_t i = 0; i < seqnos.size(); ++i) EXPECT_EQ(seqnos[i], 101 + i);
    EXPECT_EQ(keys.front(), Key(0, 100));
    uint64_t high = 0;
    ASSERT_TRUE(db.GetMaxSeqno(0, high).ok());
    EXPECT_EQ(high, 100u);
    EXPECT_FALSE(Has(db, 0, Key(0, 150)));
    EXPECT_TRUE(Has(db, 0, Key(0, 99)));
  }
  Larch db(cfg);
  ASSERT_TRUE(db.Open().ok());
  EXPECT_FALSE(Has(db, 0, Key(0, 150)));
  EXPECT_TRUE(Has(db, 0, Key(0, 50)));
  uint64_t high = 0;
  ASSERT_TRUE(db.GetMaxSeqno(0, high).ok());
  EXPECT_EQ(high, 100u);
  std::vector<std::shared_ptr<Larch::Checkpoint>> checkpoints;
  ASSERT_TRUE(db.GetCheckpoints(0, checkpoints).ok());
  ASSERT_FALSE(checkpoints.empty());
  EXPECT_EQ(checkpoints.back()->GetHighSeqno(), 100u);

  Larch::Config ro = cfg;
  ro.ReadOnly = true;
  // Close waits for the host's checkpoint objects as for its snapshots.
  checkpoints.clear();
  db.Close();
  Larch reader(ro);
  ASSERT_TRUE(reader.Open().ok());
  EXPECT_EQ(reader.Rollback(0, 10, {}).Message(), "Rollback unsupported in read only mode");
  EXPECT_EQ(reader.NewCheckpoint(0).Message(), "NewCheckpoint unsupported in read only mode");
}

// Writes the documents of seqnos first..last to revision `rev` of store
// `vbid`, one batch.
Status WriteSeqnos(Larch& db, uint16_t vbid, uint64_t first, uint64_t last, uint32_t rev = 1) {
  std::vector<std::string> keys, metas;
  for (uint64_t s = first; s <= last; ++s) {
    keys.push_back(Key(vbid, static_cast<int>(s)));
    metas.push_back(std::to_string(s));
  }
  const std::string value(40, 'v');
  std::vector<Larch::WriteOperation> ops(keys.size());
  for (size_t i = 0; i < ops.size(); ++i) {
    ops[i].key = keys[i];
    ops[i].meta = metas[i];
    ops[i].value = value;
  }
  return db.WriteDocs(vbid, ops, rev);
}

// A rollback lands on the newest checkpoint that GetCheckpoints listed at or
// below its target, or keeps everything when the target is at or above the
// store's high seqno; its own flush never replaces what the list offered.
TEST(LarchHostOps, ARollbackLandsOnTheNewestListedCheckpointAtOrBelowItsTarget) {
  struct Case {
    const char* steps;  // wN: N more seqnos to store 0; oN: N to store 1;
                        // c: NewCheckpoint(0); s: Sync(true); R: Close and
                        // Open
    uint64_t target;
    uint64_t lands;  // 0: Rollback answers 13
  } cases[] = {
      // The sequence of the report: listed [4 21].
      {"w4 c w1 s w16 s w18", 28, 21},
      {"w4 c w1 s w16 s w18", 21, 21},
      {"w4 c w1 s w16 s w18", 20, 4},
      {"w4 c w1 s w16 s w18", 39, 39},
      {"w4 c w1 s w16 s w18", 100, 39},
      {"w4 c w1 s w16 s w18", 3, 0},
      // Nothing written after the listed sync state.
      {"w4 c w1 s", 28, 5},
      // Another store moves the log on; this one writes after its state.
      {"w4 c w1 s o10 w5", 7, 5},
      {"w4 c w1 s w5 o10", 9, 5},
      // Sync states only.
      {"w3 s w3 s w3", 7, 6},
      {"w3 s w3", 2, 0},
      // The full number of checkpoints: the oldest listed is still there.
      {"w1 c w1 c w1 c w1 c w1 c w1 c w3", 1, 1},
      {"w1 c w1 c w1 c w1 c w1 c w1 c w1 s w3", 7, 7},
      // A reopen between the checkpoint and the sync state: listed [15 52 53].
      {"w15 c w37 c R w1 s w5", 53, 53},
      {"w15 c w37 c R w1 s w5", 52, 52},
      {"w15 c w37 c R w1 s o5", 53, 53},
      {"w15 c w37 c R w1 s w3 R", 53, 53},
      // The next state replaces the sync state: listed [15 52 56].
      {"w15 c w37 c R w1 s R w3 s", 53, 52},
      // The store dropped and made again at a new revision.
      {"w5 c w5 D w7 c w6 s w5", 16, 13},
      {"w5 c w5 s D w7 c R w6 s w5", 16, 13},
      {"w5 c w5 s D o3 w7 c w6 s o2 w5 R", 16, 13},
  };
  // A failed assertion ends its own case only.
  auto run = [](const Case& c) {
    TempDir dir;
    Larch::Config cfg = HostConfig(dir / "engine");
    std::vector<uint64_t> discarded;
    uint64_t high = 0;
    {
      auto engine = std::make_unique<Larch>(cfg);
      ASSERT_TRUE(engine->Open().ok());
      uint64_t other = 0;
      uint32_t rev = 1;
      std::istringstream steps(c.steps);
      for (std::string step; steps >> step;) {
        Larch& db = *engine;
        const uint64_t n = step.size() > 1 ? std::stoull(step.substr(1)) : 0;
        if (step[0] == 'w') {
          ASSERT_TRUE(WriteSeqnos(db, 0, high + 1, high + n, rev).ok());
          high += n;
        } else if (step[0] == 'o') {
          ASSERT_TRUE(WriteSeqnos(db, 1, other + 1, other + n).ok());
          other += n;
        } else if (step[0] == 'c') {
          ASSERT_TRUE(db.NewCheckpoint(0).ok());
        } else if (step[0] == 'D') {
          ASSERT_TRUE(db.DeleteKVStore(0, rev).ok());
          ++rev;
          high = 0;
          ASSERT_TRUE(db.CreateKVStore(0, rev).ok());
        } else if (step[0] == 'R') {
          engine.reset();
          engine = std::make_unique<Larch>(cfg);
          ASSERT_TRUE(engine->Open().ok());
        } else {
          ASSERT_TRUE(db.Sync(true).ok());
        }
      }
      Larch& db = *engine;
      std::vector<std::shared_ptr<Larch::Checkpoint>> listed;
      ASSERT_TRUE(db.GetCheckpoints(0, listed).ok());
      uint64_t newestListed = 0;
      for (const auto& cp : listed) {
        if (cp->GetHighSeqno() <= c.target) newestListed = cp->GetHighSeqno();
      }
      EXPECT_EQ(c.target >= high ? high : newestListed, c.lands);
      listed.clear();

      const Status s = db.Rollback(0, c.target, [&](const Slice&, uint64_t seqno, const Slice&) {
        discarded.push_back(seqno);
      });
      if (c.lands == 0) {
        EXPECT_EQ(s.code(), Status::CheckpointNotFound) << s.String();
        EXPECT_TRUE(discarded.empty());
      } else {
        ASSERT_TRUE(s.ok()) << s.String();
        std::vector<uint64_t> expected;
        for (uint64_t seqno = c.lands + 1; seqno <= high; ++seqno) expected.push_back(seqno);
        EXPECT_EQ(discarded, expected);
      }
      uint64_t after = 0;
      ASSERT_TRUE(db.GetMaxSeqno(0, after).ok());
      EXPECT_EQ(after, c.lands == 0 ? high : c.lands);
    }
    Larch db(cfg);
    ASSERT_TRUE(db.Open().ok());
    const uint64_t kept = c.lands == 0 ? high : c.lands;
    uint64_t reopened = 0;
    ASSERT_TRUE(db.GetMaxSeqno(0, reopened).ok());
    EXPECT_EQ(reopened, kept);
    for (uint64_t seqno = 1; seqno <= high; ++seqno) {
      EXPECT_EQ(Has(db, 0, Key(0, static_cast<int>(seqno))), seqno <= kept) << seqno;
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.steps) + " then Rollback(" + std::to_string(c.target) + ")");
    run(c);
  }
}

// Every index of one level reads back what was acknowledged: after the
// writes, after Sync(true), after a compaction, after a reopen and in a
// clone.
TEST(LarchHostOps, IndexesOfOneLevelReadBackEveryAcknowledgedDocument) {
  struct Case {
    const char* name;
    int lsm, lsd, local;
    bool smallTables;
  } cases[] = {
      {"LSDNumLevels 1", 5, 1, 2, false},
      {"LSDNumLevels 1, small tables and write cache", 5, 1, 2, true},
      {"LSMNumLevels 1", 1, 5, 2, false},
      {"LocalNumLevels 1", 5, 5, 1, false},
      {"all three of one level, small tables", 1, 1, 1, true},
  };
  auto run = [](const Case& c, const TempDir& dir) {
    Larch::Config cfg = HostConfig(dir / "engine");
    cfg.LSMNumLevels = c.lsm;
    cfg.LSDNumLevels = c.lsd;
    cfg.LocalNumLevels = c.local;
    if (c.smallTables) {
      cfg.LSMMaxSSTableSize = cfg.LSMLSDMaxSSTableSize = 4096;
      cfg.KeyTreeBlockSize = cfg.SeqTreeBlockSize = 1024;
      cfg.MaxWriteCacheSize = 64 * 1024;
    }
    std::map<std::string, uint64_t> docs;  // key -> seqno of its last upsert
    std::map<std::string, std::string> locals;
    auto expectAll = [&](Larch& db, const std::string& when) {
      SCOPED_TRACE(when);
      int lost = 0;
      for (const auto& [key, seqno] : docs) {
        std::string meta, value, byKey;
        const Status got = db.Get(0, key, meta, value);
        const Status bySeqno = db.GetBySeqno(0, seqno, byKey, meta, value);
        if (got.code() != Status::OK || bySeqno.code() != Status::OK || byKey != key) ++lost;
      }
      for (const auto& [key, expected] : locals) {
        std::string value;
        if (db.GetLocal(0, key, value).code() != Status::OK || value != expected) ++lost;
      }
      EXPECT_EQ(lost, 0) << "of " << docs.size() + locals.size();
    };
    {
      Larch db(cfg);
      ASSERT_TRUE(db.Open().ok());
      std::mt19937 rng(101);
      uint64_t seqno = 0;
      for (int batch = 1; batch <= 30; ++batch) {
        const int n = 1 + static_cast<int>(rng() % 7);
        std::vector<std::string> keys, metas, values;
        for (int i = 0; i < n; ++i) {
          keys.push_back("doc-" + std::to_string(rng() % 97));
          metas.push_back(std::to_string(++seqno));
          values.push_back(std::string(100 + rng() % 400, static_cast<char>('a' + batch % 26)));
          docs[keys.back()] = seqno;
        }
        keys.push_back("_local-" + std::to_string(rng() % 13));
        metas.emplace_back();
        values.push_back("local of batch " + std::to_string(batch));
        locals[keys.back()] = values.back();
        std::vector<Larch::WriteOperation> ops(keys.size());
        for (size_t i = 0; i < ops.size(); ++i) {
          ops[i].key = keys[i];
          ops[i].meta = metas[i];
          ops[i].value = values[i];
        }
        ops.back().type = Larch::WriteOperation::LocalUpsert;
        ASSERT_TRUE(db.WriteDocs(0, ops, 1).ok());
        if (batch % 10 == 0) {
          ASSERT_TRUE(db.NewCheckpoint(0).ok());
        }
      }
      expectAll(db, "written");
      ASSERT_TRUE(db.Sync(true).ok());
      expectAll(db, "synced");
      const Status compacted = db.CompactKVStore(0, Larch::StoreType::All, {});
      EXPECT_TRUE(compacted.ok()) << compacted.String();
      expectAll(db, "compacted");
      fs::create_directories(dir / "clones");
      ASSERT_TRUE(db.Clone(dir / "clones").first.ok());
    }
    {
      Larch db(cfg);
      ASSERT_TRUE(db.Open().ok());
      expectAll(db, "reopened");
    }
    Larch::Config cloneCfg = cfg;
    cloneCfg.Path = dir / "clones/engine";
    Larch clone(cloneCfg);
    ASSERT_TRUE(clone.Open().ok());
    expectAll(clone, "cloned");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    run(c, dir);
  }
}

// A host's file system that stops at its `at`-th call that changes a file
// or directory (a create, write, truncation, removal, rename or link): that
// call and every later one fail, so the files are what a process killed at
// that moment leaves. A sync changes nothing a kill leaves, so it is no
// stopping point of its own. With `oneThread` set only the calls of the
// thread in `counted` count (none while it is unset), and a stop stops
// every thread, as a kill does.
struct StopPlan {
  std::atomic<int> at{0};
  std::atomic<int> made{0};
  std::atomic<bool> oneThread{false};
  std::atomic<std::thread::id> counted{};
  bool Stopped() const { return at > 0 && made.load() >= at; }
  // Counts one changing call: false when it must not happen.
  bool Admit() {
    if (oneThread.load() && std::this_thread::get_id() != counted.load()) return !Stopped();
    return ++made < at || at == 0;
  }
};

Status StoppedStatus() { return Status(Status::IOError, "the host's file system has stopped"); }

class StoppingFile : public larch::ForwardingFile {
 public:
  StoppingFile(std::unique_ptr<larch::File> inner, std::shared_ptr<StopPlan> plan)
      : ForwardingFile(std::move(inner)), plan_(std::move(plan)) {}
  Status Open(uint32_t mode) override {
    const bool creates = (mode & (larch::OpenMode::Create | larch::OpenMode::Truncate)) != 0;
    if (creates ? !plan_->Admit() : plan_->Stopped()) return StoppedStatus();
    return ForwardingFile::Open(mode);
  }
  Status GetSize(uint64_t& size) override {
    return plan_->Stopped() ? StoppedStatus() : ForwardingFile::GetSize(size);
  }
  Status Read(int64_t offset, uint64_t length, char* buffer, uint64_t* bytesRead) override {
    if (plan_->Stopped()) return StoppedStatus();
    return ForwardingFile::Read(offset, length, buffer, bytesRead);
  }
  Status Write(int64_t offset, const char* data, uint64_t length) override {
    return plan_->Admit() ? ForwardingFile::Write(offset, data, length) : StoppedStatus();
  }
  Status Sync() override { return plan_->Stopped() ? StoppedStatus() : ForwardingFile::Sync(); }
  Status Remove(const larch::RemoveAllFn& removeAll) override {
    return plan_->Admit() ? ForwardingFile::Remove(removeAll) : StoppedStatus();
  }
  Status Copy(const std::string& destination) override {
    return plan_->Admit() ? ForwardingFile::Copy(destination) : StoppedStatus();
  }
  Status Preallocate(uint64_t size, bool keepSize) override {
    return plan_->Admit() ? ForwardingFile::Preallocate(size, keepSize) : StoppedStatus();
  }
  Status Truncate(uint64_t size) override {
    return plan_->Admit() ? ForwardingFile::Truncate(size) : StoppedStatus();
  }

 private:
  std::shared_ptr<StopPlan> plan_;
};

class StoppingDirectory : public larch::Directory {
 public:
  StoppingDirectory(std::unique_ptr<larch::Directory> inner, std::shared_ptr<StopPlan> plan)
      : inner_(std::move(inner)), plan_(std::move(plan)) {}
  Status Open(larch::DirectoryMode mode) override {
    const bool creates = mode == larch::DirectoryMode::Create;
    if (creates ? !plan_->Admit() : plan_->Stopped()) return StoppedStatus();
    return inner_->Open(mode);
  }
  Status Sync() override { return plan_->Stopped() ? StoppedStatus() : inner_->Sync(); }

 private:
  std::unique_ptr<larch::Directory> inner_;
  std::shared_ptr<StopPlan> plan_;
};

// With `below`, only the calls on paths below it count and stop (a link by
// its target); the others go through untouched.
void StopFiles(Larch::Config& cfg, std::shared_ptr<StopPlan> plan, const std::string& below = "") {
  const auto watched = [below](const std::string& path) { return path.rfind(below, 0) == 0; };
  cfg.FSHook = [plan, watched, hook = cfg.FSHook](larch::FileSystem& files) {
    if (hook) hook(files);
    files.fileConstructor = [inner = files.fileConstructor, plan,
                             watched](const std::string& path) -> std::unique_ptr<larch::File> {
      if (!watched(path)) return inner(path);
      return std::make_unique<StoppingFile>(inner(path), plan);
    };
    files.directoryConstructor = [inner = files.directoryConstructor, plan, watched](
                                     const std::string& path) -> std::unique_ptr<larch::Directory> {
      if (!watched(path)) return inner(path);
      return std::make_unique<StoppingDirectory>(inner(path), plan);
    };
    files.removeAll = [inner = files.removeAll, plan, watched](const std::string& path,
                                                               bool blocking,
                                                               std::function<void(Status)> done) {
      if (watched(path) && !plan->Admit()) return StoppedStatus();
      return inner(path, blocking, std::move(done));
    };
    files.rename = [inner = files.rename, plan, watched](const std::string& from,
                                                         const std::string& to) {
      if (watched(to) && !plan->Admit()) return StoppedStatus();
      return inner(from, to);
    };
    files.link = [inner = files.link, plan, watched](const std::string& from,
                                                     const std::string& to) {
      if (watched(to) && !plan->Admit()) return StoppedStatus();
      return inner(from, to);
    };
  };
}

// What one store holds, as the host wrote it: every acknowledged write of
// its current revision in seqno order.
struct StoreModel {
  struct Write {
    uint64_t seqno;
    std::string key;
    bool deleted;
    std::string value;
  };
  uint32_t revision = 1;
  std::vector<Write> writes;

  uint64_t High() const { return writes.empty() ? 0 : writes.back().seqno; }
  // The documents alive once the writes up to `seqno` are applied.
  std::map<std::string, std::string> At(uint64_t seqno) const {
    std::map<std::string, std::string> docs;
    for (const Write& w : writes) {
      if (w.seqno > seqno) break;
      if (w.deleted) {
        docs.erase(w.key);
      } else {
        docs[w.key] = w.value;
      }
    }
    return docs;
  }
  void RollBackTo(uint64_t seqno) {
    while (!writes.empty() && writes.back().seqno > seqno) writes.pop_back();
  }
};

// Settings of one seeded run of the rollback model.
struct RollbackRun {
  uint32_t seed;
  int operations;
  bool valuesInKeyIndex;
  bool passThroughFiles;
  // Some rollbacks are killed at one of their file calls, and the engine
  // reopened: the store is then either as it was or rolled back.
  bool kills = false;
};

// Runs seeded sequences of batches, checkpoints, syncs, compactions, reopens,
// store drops and rollbacks on two stores, and compares each rollback's
// landing and every store's contents with the model; answers the trace of
// the first difference, or "" when there is none.
std::string RunRollbackModel(const RollbackRun& run) {
  TempDir dir;
  Larch::Config cfg = HostConfig(dir / "engine");
  // Small write caches flushed every few batches: flushes that write no
  // state come between the ones that do.
  cfg.MaxWriteCacheSize = 4096;
  cfg.WriteCacheThrottleStep = 1024;
  cfg.LSMMaxSSTableSize = cfg.LSMLSDMaxSSTableSize = 8192;
  cfg.MaxCheckpoints = 3;
  if (run.valuesInKeyIndex) {
    cfg.WriteEncodingHook = [](const Slice&, const Slice&, const Slice&) { return 0; };
  }
  auto plan = std::make_shared<StopPlan>();
  if (run.kills) {
    // The engine's own flushes make checkpoints often.
    cfg.MinCheckpointCreationInterval = cfg.CheckpointCreationInterval = 100;
    cfg.MaxCheckpoints = 8;
    // What the killed engine logs is not the test's.
    cfg.HostLogger = std::make_shared<spdlog::logger>("killed");
    plan->oneThread.store(true);
    plan->counted.store(std::this_thread::get_id());
    StopFiles(cfg, plan);
  }
  if (run.passThroughFiles) {
    cfg.FSHook = [](larch::FileSystem& files) {
      files.fileConstructor = [inner = files.fileConstructor](const std::string& path) {
        return std::unique_ptr<larch::File>(std::make_unique<larch::ForwardingFile>(inner(path)));
      };
    };
  }
  std::mt19937 rng(run.seed);
  auto pick = [&rng](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  StoreModel stores[2];
  std::string trace;
  std::string difference;
  auto differ = [&](const std::string& what) {
    if (difference.empty()) difference = what + "\ntrace:" + trace;
  };
  auto db = std::make_unique<Larch>(cfg);
  if (!db->Open().ok()) return "Open failed";
  // Every document of the store read back as the model has it.
  auto compare = [&](uint16_t vb, const char* when) {
    uint64_t high = 0;
    const Status hs = db->GetMaxSeqno(vb, high);
    const StoreModel& m = stores[vb];
    if (m.High() > 0 && (!hs.ok() || high != m.High())) {
      differ(std::string(when) + ": store " + std::to_string(vb) + " high seqno " +
             std::to_string(high) + ", model " + std::to_string(m.High()));
      return;
    }
    const std::map<std::string, std::string> docs = m.At(m.High());
    for (int k = 0; k < 40; ++k) {
      const std::string key = "doc-" + std::to_string(k);
      std::string meta, value;
      const Status got = db->Get(vb, key, meta, value);
      auto it = docs.find(key);
      const bool want = it != docs.end();
      if ((got.code() == Status::OK) != want || (want && value != it->second)) {
        differ(std::string(when) + ": store " + std::to_string(vb) + " " + key + " " +
               got.String() + (want ? " (model holds it)" : " (model has none)"));
        return;
      }
    }
  };
  for (int op = 0; op < run.operations && difference.empty(); ++op) {
    const uint16_t vb = static_cast<uint16_t>(pick(2));
    StoreModel& m = stores[vb];
    const uint32_t dice = pick(100);
    Status s;
    if (dice < 45) {
      const int n = 1 + static_cast<int>(pick(7));
      std::vector<std::string> metas;
      metas.reserve(n);
      const size_t first = m.writes.size();
      for (int i = 0; i < n; ++i) {
        const bool del = pick(100) < 15;
        m.writes.push_back({m.High() + 1, "doc-" + std::to_string(pick(40)), del,
                            del ? "" : std::string(20 + pick(300), char('a' + pick(26)))});
        metas.push_back(std::to_string(m.High()));
      }
      std::vector<Larch::WriteOperation> ops(n);
      for (int i = 0; i < n; ++i) {
        const StoreModel::Write& w = m.writes[first + i];
        ops[i].type = w.deleted ? Larch::WriteOperation::Delete : Larch::WriteOperation::Upsert;
        ops[i].key = w.key;
        ops[i].meta = metas[i];
        ops[i].value = w.value;
      }
      trace += " w" + std::to_string(vb) + ":" + std::to_string(m.High());
      s = db->WriteDocs(vb, ops, m.revision);
    } else if (dice < 53) {
      trace += " c" + std::to_string(vb);
      s = m.High() == 0 && !db->KVStoreExists(vb) ? Status() : db->NewCheckpoint(vb);
    } else if (dice < 61) {
      trace += " s";
      s = db->Sync(true);
    } else if (dice < 66) {
      trace += " reopen";
      db.reset();
      db = std::make_unique<Larch>(cfg);
      s = db->Open();
      if (s.ok()) {
        compare(0, "reopened");
        compare(1, "reopened");
      }
    } else if (dice < 70) {
      trace += " k" + std::to_string(vb);
      s = db->KVStoreExists(vb) ? db->CompactKVStore(vb, Larch::StoreType::All, {}) : Status();
    } else if (dice < 73) {
      trace += " drop" + std::to_string(vb);
      if (db->KVStoreExists(vb)) {
        s = db->DeleteKVStore(vb, m.revision);
        m.writes.clear();
        m.revision++;
        if (s.ok()) s = db->CreateKVStore(vb, m.revision);
      }
    } else if (db->KVStoreExists(vb)) {
      const uint64_t high = m.High();
      const uint64_t target = pick(static_cast<uint32_t>(high + 3));
      std::vector<std::shared_ptr<Larch::Checkpoint>> listed;
      s = db->GetCheckpoints(vb, listed);
      if (!s.ok()) {
        differ("GetCheckpoints " + s.String());
        break;
      }
      std::string list;
      uint64_t lands = target >= high ? high : 0;
      bool found = target >= high;
      for (const auto& c : listed) {
        list += " " + std::to_string(c->GetHighSeqno());
        if (!found || target < high) {
          if (c->GetHighSeqno() <= target && target < high) {
            lands = c->GetHighSeqno();
            found = true;
          }
        }
      }
      listed.clear();
      trace += " r" + std::to_string(vb) + ":" + std::to_string(target) + "[" + list + " ]";
      if (run.kills && pick(3) == 0) {
        const int at = plan->made.load() + 1 + static_cast<int>(pick(24));
        trace += " kill@" + std::to_string(at - plan->made.load());
        plan->at.store(at);
      }
      uint64_t reported = 0;
      bool ordered = true;
      s = db->Rollback(vb, target, [&](const Slice&, uint64_t seqno, const Slice&) {
        ordered = ordered && seqno > reported && seqno > lands;
        reported = seqno;
      });
      const bool killed = plan->Stopped();
      plan->at.store(0);
      if (killed) {
        trace += " killed";
        db.reset();
        db = std::make_unique<Larch>(cfg);
        s = db->Open();
        if (!s.ok()) {
          differ("Open after a kill inside Rollback answered " + s.String());
          break;
        }
        uint64_t after = 0;
        (void)db->GetMaxSeqno(vb, after);
        if (found && after == lands) {
          m.RollBackTo(lands);
        } else if (after != m.High()) {
          differ("after a kill inside Rollback(" + std::to_string(target) + ") store " +
                 std::to_string(vb) + " holds high seqno " + std::to_string(after) + ", neither " +
                 std::to_string(m.High()) + " nor the listed state " + std::to_string(lands));
        }
        compare(0, "reopened after a kill");
        compare(1, "reopened after a kill");
        s = Status();
        continue;
      }
      if (!found) {
        if (s.code() != Status::CheckpointNotFound) {
          differ("Rollback(" + std::to_string(target) + ") answered " + s.String() +
                 " with no listed state at or below it");
        }
        s = Status();
      } else if (s.ok()) {
        uint64_t after = 0;
        (void)db->GetMaxSeqno(vb, after);
        if (after != lands || !ordered) {
          differ("Rollback(" + std::to_string(target) + ") landed at " + std::to_string(after) +
                 ", listed state " + std::to_string(lands));
        }
        m.RollBackTo(lands);
        compare(vb, "rolled back");
      }
    }
    if (!s.ok() && difference.empty()) differ("answered " + s.String());
  }
  if (difference.empty()) {
    db.reset();
    db = std::make_unique<Larch>(cfg);
    if (!db->Open().ok()) return "final Open failed\ntrace:" + trace;
    compare(0, "final reopen");
    compare(1, "final reopen");
  }
  return difference;
}

// Seeded host sequences: a rollback lands exactly on the newest state that
// GetCheckpoints listed at or below its target, whatever came before it.
TEST(LarchHostOps, RollbacksInSeededSequencesLandOnTheListedState) {
  const RollbackRun runs[] = {
      {102, 100, true, true},         {106, 100, true, false},       {107, 60, false, false},
      {111, 150, false, false, true}, {112, 150, true, false, true},
  };
  for (const RollbackRun& run : runs) {
    SCOPED_TRACE("seed " + std::to_string(run.seed));
    EXPECT_EQ(RunRollbackModel(run), "");
  }
}

// A rollback to the store's own high seqno discards nothing, whatever
// holds the store's checkpoint lock beside it: a thread listing checkpoints
// or one cloning the store. Each side thread has made a call before the
// rounds begin and keeps calling until they end.
TEST(LarchHostOps, ARollbackToTheHighSeqnoKeepsEveryDocumentBesideListsAndClones) {
  enum class Beside { Lists, Clones };
  for (const Beside beside : {Beside::Lists, Beside::Clones}) {
    SCOPED_TRACE(beside == Beside::Lists ? "beside GetCheckpoints" : "beside Clone");
    TempDir dir;
    Larch::Config cfg = HostConfig(dir / "engine");
    Larch db(cfg);
    ASSERT_TRUE(db.Open().ok());
    ASSERT_TRUE(WriteSeqnos(db, 0, 1, 5).ok());
    ASSERT_TRUE(db.Sync(true).ok());
    std::atomic<bool> done{false};
    std::promise<void> started;
    std::thread side([&] {
      bool first = true;
      for (int n = 0; !done.load(); ++n) {
        if (beside == Beside::Lists) {
          std::vector<std::shared_ptr<Larch::Checkpoint>> listed;
          EXPECT_TRUE(db.GetCheckpoints(0, listed).ok());
        } else {
          const std::string to = dir / ("clone-" + std::to_string(n));
          EXPECT_TRUE(db.Clone(to, 0).first.ok());
          fs::remove_all(to);
        }
        if (first) started.set_value();
        first = false;
      }
    });
    started.get_future().wait();
    constexpr uint64_t kRounds = 60;
    uint64_t lost = 0;
    for (uint64_t round = 1; round <= kRounds; ++round) {
      const uint64_t first = round * 5 + 1;
      Status s = WriteSeqnos(db, 0, first, first + 4);
      uint64_t high = 0;
      if (s.ok()) s = db.GetMaxSeqno(0, high);
      if (s.ok()) s = db.Rollback(0, high, {});
      if (!s.ok() || high != first + 4) {
        ADD_FAILURE() << "round " << round << ": " << s.String() << ", high seqno " << high;
        break;
      }
      for (uint64_t seqno = first; seqno <= high; ++seqno) {
        if (!Has(db, 0, Key(0, static_cast<int>(seqno)))) ++lost;
      }
    }
    done.store(true);
    side.join();
    EXPECT_EQ(lost, 0u) << "documents lost over " << kRounds << " rounds";
  }
}

TEST(LarchHostOps, ACheckpointRemovalRefusedByATreeKeepsTheListsEqual) {
  TempDir dir;
  Larch::Config cfg = HostConfig(dir / "engine");
  cfg.EnableWAL = false;
  Larch db(cfg);
  ASSERT_TRUE(db.Open().ok());
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(larch_host::WriteHostDocs(db, 1, 100, round * 100).ok());
    ASSERT_TRUE(db.NewCheckpoint(0).ok());
  }
  std::vector<std::shared_ptr<Larch::Checkpoint>> checkpoints;
  ASSERT_TRUE(db.GetCheckpoints(0, checkpoints).ok());
  ASSERT_GE(checkpoints.size(), 3u);
  // The trees keep their checkpoints by count: the key index refuses, and
  // the sequence and local indexes must not drop their parts either.
  for (const auto& c : checkpoints) {
    const Status s = c->Remove();
    EXPECT_EQ(s.code(), Status::Invalid);
    EXPECT_EQ(s.Message(), "Cannot delete checkpoints if useMaxSize is enabled");
  }
  std::vector<std::shared_ptr<Larch::Checkpoint>> after;
  const Status listed = db.GetCheckpoints(0, after);
  ASSERT_TRUE(listed.ok()) << listed.String();
  ASSERT_EQ(after.size(), checkpoints.size());
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i]->GetHighSeqno(), checkpoints[i]->GetHighSeqno());
  }
  const size_t retained = after.size();
  checkpoints.clear();
  after.clear();
  db.Close();
  Larch reopened(cfg);
  ASSERT_TRUE(reopened.Open().ok());
  ASSERT_TRUE(reopened.GetCheckpoints(0, after).ok());
  EXPECT_EQ(after.size(), retained);
  after.clear();
  EXPECT_TRUE(Has(reopened, 0, Key(0, 299)));
}

TEST(LarchHostOps, AnEmptyManifestHasNullFiles) {
  EXPECT_EQ(larch::CloneManifestToJSON(larch::CloneManifest()).dump(),
            R"({"EncryptionKeyIDs":[],"Files":null})");
  larch::CloneManifest m;
  m.AddFile("b", 2);
  m.AddFile("a/x", 1);
  std::ostringstream compact;
  compact << m;
  EXPECT_EQ(
      compact.str(),
      R"({"EncryptionKeyIDs":[],"Files":[{"FilePath":"a/x","Size":1},{"FilePath":"b","Size":2}]})");
}

TEST(LarchHostOps, AClonesFilesAreHardLinksAndItsStoresMountElsewhere) {
  TempDir dir;
  Larch::Config cfg = HostConfig(dir / "engine/");
  Larch db(cfg);
  ASSERT_TRUE(db.Open().ok());
  ASSERT_TRUE(larch_host::WriteHostDocs(db, 2, 200).ok());
  ASSERT_TRUE(db.NewCheckpoint(0).ok());
  ASSERT_TRUE(db.NewCheckpoint(1).ok());
  fs::create_directories(dir / "clones");
  auto [s, manifest] = db.Clone(dir / "clones");
  ASSERT_TRUE(s.ok()) << s.String();
  const std::string root = dir / "clones/engine";
  EXPECT_FALSE(fs::exists(root + ".tmp"));
  // Byte-exact: the manifest's JSON is what the clone holds on disk.
  nlohmann::json expected;
  expected["EncryptionKeyIDs"] = nlohmann::json::array();
  std::map<std::string, uint64_t> onDisk;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    const std::string rel = fs::relative(e.path(), root).string();
    if (rel.find("file.lock") != std::string::npos) continue;
    onDisk[rel] = e.file_size();
    // The marker is the clone's own: it tells the clone's first open that
    // the log its stores name stayed behind.
    if (rel == "log-restart") continue;
    EXPECT_EQ(Inode(e.path().string()), Inode(dir / ("engine/" + rel))) << rel;
  }
  EXPECT_EQ(onDisk.count("log-restart"), 1u);
  for (const auto& [path, size] : onDisk) {
    expected["Files"].push_back({{"FilePath", path}, {"Size", size}});
  }
  EXPECT_EQ(larch::CloneManifestToJSON(manifest).dump(), expected.dump());
  EXPECT_EQ(manifest.files.count("config.json"), 1u);

  auto [again, none] = db.Clone(dir / "clones");
  EXPECT_EQ(again.Message(), "Cannot clone as clone " + root + " already exists");
  EXPECT_TRUE(none.files.empty());

  // The clone carries no WAL: opened as an engine, it starts a log of its
  // own after the positions its stores persisted, so writes made there
  // replay after a crash.
  {
    Larch::Config cloneCfg = HostConfig(root);
    Larch clone(cloneCfg);
    ASSERT_TRUE(clone.Open().ok());
    EXPECT_FALSE(fs::exists(root + "/log-restart"));
    for (uint16_t vb : {0, 1}) {
      std::string meta, value;
      ASSERT_TRUE(clone.Get(vb, Key(vb, 199), meta, value).ok());
      EXPECT_EQ(value, Value(vb, 199));
    }
    ASSERT_TRUE(larch_host::WriteHostDocs(clone, 1, 100, 200).ok());
  }
  {
    Larch::Config noCheckpoint = HostConfig(root);
    noCheckpoint.EnableShutdownCheckpoint = false;
    Larch clone(noCheckpoint);
    ASSERT_TRUE(clone.Open().ok());
    std::string meta, value;
    ASSERT_TRUE(clone.Get(0, Key(0, 299), meta, value).ok());
    ASSERT_TRUE(larch_host::WriteHostDocs(clone, 1, 100, 300).ok());
  }
  {
    Larch::Config cloneCfg = HostConfig(root);
    Larch clone(cloneCfg);
    ASSERT_TRUE(clone.Open().ok());
    std::string meta, value;
    ASSERT_TRUE(clone.Get(0, Key(0, 399), meta, value).ok());
  }
  // The source engine never sees what was written into its clone.
  EXPECT_FALSE(Has(db, 0, Key(0, 299)));

  // Its stores also come into another engine through mounts, which give them
  // that engine's log position.
  Larch::Config copyCfg = HostConfig(dir / "elsewhere");
  Larch copy(copyCfg);
  ASSERT_TRUE(copy.Open().ok());
  Larch::KVStoreMountConfig mount;
  mount.MountPaths = {root};
  for (uint16_t vb : {0, 1}) {
    ASSERT_TRUE(copy.MountKVStore(vb, 1, mount).first.ok());
    ASSERT_TRUE(copy.CreateKVStore(vb, 1, Larch::CreateUsingMountConfig{}).ok());
    std::string meta, value;
    ASSERT_TRUE(copy.Get(vb, Key(vb, 199), meta, value).ok());
    EXPECT_EQ(value, Value(vb, 199));
  }
}

TEST(LarchHostOps, StoresMountedIntoASecondEngineReadBack) {
  TempDir dir;
  Larch::Config cfg = HostConfig(dir / "engine");
  cfg.MaxKVStores = 16;
  Larch db(cfg);
  ASSERT_TRUE(db.Open().ok());
  ASSERT_TRUE(larch_host::WriteHostDocs(db, 13, 100).ok());
  for (uint16_t vb : {1, 12}) {
    ASSERT_TRUE(db.NewCheckpoint(vb).ok());
    auto [s, manifest] = db.Clone(dir / "source", vb);
    ASSERT_TRUE(s.ok()) << s.String();
    EXPECT_EQ(manifest.files.count("config.json"), 0u);
  }
  Larch::Config other = HostConfig(dir / "other");
  other.MaxKVStores = 16;
  Larch second(other);
  ASSERT_TRUE(second.Open().ok());
  Larch::KVStoreMountConfig mount;
  mount.MountPaths = {dir / "source"};
  // vbucket 1 takes "kvstore-1" although "kvstore-12" shares its prefix.
  auto [ms, unused] = second.MountKVStore(1, 1, mount);
  ASSERT_TRUE(ms.ok()) << ms.String();
  EXPECT_TRUE(unused.empty());
  ASSERT_TRUE(second.CreateKVStore(1, 1, Larch::CreateUsingMountConfig{}).ok());
  std::string meta, value;
  ASSERT_TRUE(second.Get(1, Key(1, 42), meta, value).ok());
  EXPECT_EQ(value, Value(1, 42));
  EXPECT_FALSE(Has(second, 1, Key(12, 42)));

  Larch::KVStoreMountConfig twoPaths;
  twoPaths.MountPaths = {dir / "source", dir / "source"};
  EXPECT_EQ(second.MountKVStore(12, 1, twoPaths).first.Message(),
            "Expected exactly one mount path");
  second.Close();
  Larch reopened(other);
  ASSERT_TRUE(reopened.Open().ok());
  ASSERT_TRUE(reopened.Get(1, Key(1, 99), meta, value).ok());
}

// Hard links the engine makes: counted, and the one numbered `failAt`
// (from 1, 0 for none) fails.
struct LinkFaults {
  std::atomic<int> made{0};
  std::atomic<int> failAt{0};
};

// A host's own file, which cannot tell which file it is.
class FileWithoutIdentity : public larch::ForwardingFile {
 public:
  using ForwardingFile::ForwardingFile;
  bool OffersIdentity() override { return false; }
};

// With `identity` false the hook's files are FileWithoutIdentity.
void FailLinks(Larch::Config& cfg, std::shared_ptr<LinkFaults> faults, bool identity = true) {
  cfg.FSHook = [faults, identity](larch::FileSystem& files) {
    files.link = [inner = files.link, faults](const std::string& from, const std::string& to) {
      if (++faults->made == faults->failAt.load()) {
        return Status(Status::IOError, "injected link failure");
      }
      return inner(from, to);
    };
    if (identity) return;
    files.fileConstructor = [inner = files.fileConstructor](const std::string& path) {
      return std::unique_ptr<larch::File>(std::make_unique<FileWithoutIdentity>(inner(path)));
    };
  };
}

// An engine of `cfg` whose stores 0 .. stores - 1 hold documents
// 0 .. docs - 1 in a checkpoint, and then `clone` of it.
void MakeClonedEngine(Larch::Config cfg, int stores, int docs,
                      const std::function<void(Larch&)>& clone) {
  Larch db(cfg);
  const Status s = db.Open();
  ASSERT_TRUE(s.ok()) << s.String();
  ASSERT_TRUE(larch_host::WriteHostDocs(db, stores, docs).ok());
  for (int vb = 0; vb < stores; ++vb) ASSERT_TRUE(db.NewCheckpoint(uint16_t(vb)).ok());
  clone(db);
}

void MakeClonedEngine(const std::string& path, int stores, int docs,
                      const std::function<void(Larch&)>& clone) {
  MakeClonedEngine(HostConfig(path), stores, docs, clone);
}

// How many of documents first .. last of store `vbid` read back.
int Found(Larch& db, uint16_t vbid, int first, int last) {
  int found = 0;
  for (int n = first; n <= last; ++n) found += Has(db, vbid, Key(vbid, n)) ? 1 : 0;
  return found;
}

// Opens the whole-engine clone at `root` and checks it holds what its
// manifest says: stores 0 .. 3 with their 300 documents each, and store 9,
// when the manifest lists its files, with its ten documents (seqnos 1 ..
// 10) or none (its checkpoint not yet made); `nine` is how many read.
void ExpectWholeClone(const std::string& root, const larch::CloneManifest& manifest, int& nine) {
  bool listsStoreNine = false;
  for (const auto& [path, size] : manifest.files) {
    listsStoreNine = listsStoreNine || path.rfind("kvstore-9/", 0) == 0;
  }
  Larch::Config cfg = HostConfig(root);
  Larch clone(cfg);
  const Status s = clone.Open();
  ASSERT_TRUE(s.ok()) << s.String();
  for (uint16_t vb = 0; vb < 4; ++vb) EXPECT_EQ(Found(clone, vb, 0, 299), 300) << vb;
  EXPECT_EQ(clone.KVStoreExists(9), listsStoreNine);
  nine = Found(clone, 9, 1, 10);
  EXPECT_TRUE(nine == 0 || nine == 10) << nine;
}

// A host's drop of a store, which DropOnLink runs once from the engine's
// file system, on a thread of its own and waited for, before the first link
// whose target holds `at`.
struct DropBesideClone {
  std::string at;
  std::function<void()> drop;
  std::atomic<bool> ran{false};
};

void DropOnLink(Larch::Config& cfg, std::shared_ptr<DropBesideClone> beside) {
  cfg.FSHook = [beside](larch::FileSystem& files) {
    files.link = [inner = files.link, beside](const std::string& from, const std::string& to) {
      if (!beside->at.empty() && to.find(beside->at) != std::string::npos &&
          !beside->ran.exchange(true)) {
        std::future<void> dropped = std::async(std::launch::async, beside->drop);
        EXPECT_EQ(dropped.wait_for(std::chrono::seconds(60)), std::future_status::ready)
            << "the drop waits for the clone";
      }
      return inner(from, to);
    };
  };
}

// A whole-engine clone works on the stores it listed and holds each until
// it ends: a store another thread drops meanwhile, before the clone reaches
// it or while it links it, is in the clone at its last checkpoint, and the
// clone of every other store is whole.
TEST(LarchHostOps, AStoreDroppedBesideAWholeCloneIsInTheCloneAtItsLastCheckpoint) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* at;  // the drop runs before the clone's first link into this store
  } cases[] = {{"before", "/kvstore-0/"}, {"while", "/kvstore-9/"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("dropped ") + c.name + " the clone links it");
    auto beside = std::make_shared<DropBesideClone>();
    Larch::Config cfg = HostConfig(dir / c.name);
    DropOnLink(cfg, beside);
    MakeClonedEngine(cfg, 4, 300, [&](Larch& db) {
      ASSERT_TRUE(db.CreateKVStore(9, 2).ok());
      const Status written = WriteSeqnos(db, 9, 1, 10, 2);
      ASSERT_TRUE(written.ok()) << written.String();
      ASSERT_TRUE(db.NewCheckpoint(9).ok());
      Status dropped(Status::Invalid, "not dropped");
      beside->drop = [&] { dropped = db.DeleteKVStore(9, 2); };
      beside->at = c.at;

      const std::string clones = dir / (std::string("clones-") + c.name);
      auto [s, manifest] = db.Clone(clones);
      ASSERT_TRUE(beside->ran.load());
      ASSERT_TRUE(dropped.ok()) << dropped.String();
      ASSERT_TRUE(s.ok()) << s.String();
      EXPECT_FALSE(db.KVStoreExists(9));
      EXPECT_EQ(manifest.files.count("kvstore-9/rev-000000002/keyIndex/config.json"), 1u);
      int nine = 0;
      ASSERT_NO_FATAL_FAILURE(ExpectWholeClone(clones + "/" + c.name, manifest, nine));
      EXPECT_EQ(nine, 10);
    });
  }
}

// One thread makes store 9 at a new revision, writes ten documents,
// checkpoints and drops it, again and again, while the main thread clones
// the engine, each clone once the other thread has made one more store 9:
// every clone answers OK and opens whole.
TEST(LarchHostOps, WholeClonesBesideAThreadThatDropsAStoreAreWhole) {
  TempDir dir;
  MakeClonedEngine(dir / "engine", 4, 300, [&](Larch& db) {
    std::mutex mutex;
    std::condition_variable made;
    int rounds = 0;  // stores 9 made
    Status failed;
    std::atomic<bool> stop{false};
    std::thread dropper([&] {
      for (uint32_t rev = 1; !stop.load(); ++rev) {
        Status s = db.CreateKVStore(9, rev);
        {
          std::lock_guard<std::mutex> g(mutex);
          ++rounds;
          made.notify_all();
        }
        if (s.ok()) s = WriteSeqnos(db, 9, 1, 10, rev);
        if (s.ok()) s = db.NewCheckpoint(9);
        if (s.ok()) s = db.DeleteKVStore(9, rev);
        if (!s.ok()) {
          std::lock_guard<std::mutex> g(mutex);
          failed = s;
          stop = true;
          made.notify_all();
        }
      }
    });
    const auto cloneAgainAndAgain = [&] {
      for (int i = 0; i < 20 && !stop.load(); ++i) {
        SCOPED_TRACE("clone " + std::to_string(i));
        {
          std::unique_lock<std::mutex> g(mutex);
          const int seen = rounds;
          ASSERT_TRUE(made.wait_for(g, std::chrono::seconds(60), [&] {
            return rounds > seen || stop.load();
          })) << "the dropping thread gets its turn";
        }
        const std::string clones = dir / ("clones-" + std::to_string(i));
        auto [s, manifest] = db.Clone(clones);
        ASSERT_TRUE(s.ok()) << s.String();
        int nine = 0;
        ASSERT_NO_FATAL_FAILURE(ExpectWholeClone(clones + "/engine", manifest, nine));
      }
    };
    cloneAgainAndAgain();
    stop = true;
    dropper.join();
    EXPECT_TRUE(failed.ok()) << failed.String();
  });
}

// A mount from dir/"clone", a one-store clone of store 1 of an engine at
// dir/"source" whose stores 0 and 1 hold documents 0 .. 299.
Larch::KVStoreMountConfig CloneOfStoreOne(const TempDir& dir) {
  MakeClonedEngine(dir / "source", 2, 300,
                   [&](Larch& db) { ASSERT_TRUE(db.Clone(dir / "clone", 1).first.ok()); });
  Larch::KVStoreMountConfig mount;
  mount.MountPaths = {dir / "clone"};
  return mount;
}

// A mount whose Nth link fails is refused by CreateKVStore, and the same
// MountKVStore retried completes it, through files that can tell which file
// they are and through a host's files that cannot: every document of the
// source reads.
TEST(LarchHostOps, AMountThatFailedPartWayIsCompletedByItsRetryAndNeverOpenedHalfMade) {
  TempDir dir;
  const Larch::KVStoreMountConfig mount = CloneOfStoreOne(dir);
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  // How many links a whole mount makes.
  int links = 0;
  {
    auto faults = std::make_shared<LinkFaults>();
    Larch::Config cfg = HostConfig(dir / "counted");
    FailLinks(cfg, faults);
    Larch db(cfg);
    ASSERT_TRUE(db.Open().ok());
    ASSERT_TRUE(db.MountKVStore(1, 1, mount).first.ok());
    links = faults->made.load();
  }
  ASSERT_GE(links, 3);
  for (const auto& [failAt, identity] :
       {std::pair{1, true}, {3, true}, {links, true}, {3, false}, {links, false}}) {
    SCOPED_TRACE("link " + std::to_string(failAt) + " of " + std::to_string(links) + " fails" +
                 (identity ? "" : ", files without identity"));
    auto faults = std::make_shared<LinkFaults>();
    faults->failAt = failAt;
    const std::string path =
        dir / ("engine-" + std::to_string(failAt) + (identity ? "" : "-without-identity"));
    Larch::Config cfg = HostConfig(path);
    FailLinks(cfg, faults, identity);
    {
      Larch db(cfg);
      ASSERT_TRUE(db.Open().ok());
      Status s = db.MountKVStore(1, 1, mount).first;
      EXPECT_EQ(s.code(), Status::IOError) << s.String();
      EXPECT_NE(s.Message().find("injected link failure"), std::string::npos) << s.String();
      // The links it made are removed: no file of the store is the clone's.
      for (const auto& e : fs::recursive_directory_iterator(path + "/kvstore-1")) {
        if (e.is_regular_file()) {
          EXPECT_EQ(fs::hard_link_count(e.path()), 1u) << e.path();
        }
      }
      s = db.CreateKVStore(1, 1, Larch::CreateUsingMountConfig{});
      EXPECT_EQ(s.code(), Status::Invalid) << s.String();
      EXPECT_EQ(s.Message(),
                "Cannot call KVStore::Open with createUsingMountConfig set: KVStore::Mount did "
                "not complete");
      EXPECT_FALSE(db.KVStoreExists(1));
      s = db.MountKVStore(1, 1, mount).first;
      ASSERT_TRUE(s.ok()) << s.String();
      s = db.CreateKVStore(1, 1, Larch::CreateUsingMountConfig{});
      ASSERT_TRUE(s.ok()) << s.String();
      for (int n = 0; n < 300; ++n) ASSERT_TRUE(Has(db, 1, Key(1, n))) << n;
    }
    Larch again(cfg);
    ASSERT_TRUE(again.Open().ok());
    for (int n = 0; n < 300; ++n) ASSERT_TRUE(Has(again, 1, Key(1, n))) << n;
  }
}

// A second MountKVStore of a store already mounted, through a host's files
// that cannot tell which file they are, cannot tell the files it finds from
// the source's: it fails naming that, leaves the first mount as it was, and
// CreateKVStore completes that mount. Through files that can tell, the
// second MountKVStore succeeds.
TEST(LarchHostOps, ASecondMountNamesWhyItFailedAndKeepsTheFirstMount) {
  TempDir dir;
  const Larch::KVStoreMountConfig mount = CloneOfStoreOne(dir);
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  for (const bool identity : {true, false}) {
    SCOPED_TRACE(identity ? "files with identity" : "files without identity");
    const std::string path = dir / (identity ? "with" : "without");
    Larch::Config cfg = HostConfig(path);
    FailLinks(cfg, std::make_shared<LinkFaults>(), identity);
    Larch db(cfg);
    ASSERT_TRUE(db.Open().ok());
    ASSERT_TRUE(db.MountKVStore(1, 1, mount).first.ok());
    Status s = db.MountKVStore(1, 1, mount).first;
    if (identity) {
      EXPECT_TRUE(s.ok()) << s.String();
    } else {
      // The first file it finds, in listing order, is named.
      EXPECT_EQ(s.code(), Status::IOError) << s.String();
      const std::string store = "/kvstore-1/rev-000000001/";
      EXPECT_EQ(s.Message().rfind("KVStore::Mount cannot tell whether " + path + store, 0), 0u)
          << s.String();
      EXPECT_NE(s.Message().find(", which exists, is " + dir / "clone" + store), std::string::npos)
          << s.String();
      EXPECT_NE(s.Message().find(": the file system's files do not say which file they are; "),
                std::string::npos)
          << s.String();
      EXPECT_NE(s.Message().find("File exists"), std::string::npos) << s.String();
    }
    s = db.CreateKVStore(1, 1, Larch::CreateUsingMountConfig{});
    ASSERT_TRUE(s.ok()) << s.String();
    for (int n = 0; n < 300; ++n) ASSERT_TRUE(Has(db, 1, Key(1, n))) << n;
  }
}

// Every entry under `dir`: files with their bytes, directories as "/".
std::map<std::string, std::string> Files(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    files[e.path().string()] = e.is_directory() ? "/" : larch_host::ReadFile(e.path().string());
  }
  return files;
}

// A store's clone as a kill while it links leaves it: still under its
// working name, the seq index's tables not yet linked.
void LeaveHalfLinked(const std::string& revisionDir) {
  const std::string tmp = revisionDir + ".tmp";
  fs::rename(revisionDir, tmp);
  for (const auto& e : fs::directory_iterator(tmp + "/seqIndex")) {
    if (e.path().filename().string().rfind("sstable.", 0) == 0) fs::remove(e.path());
  }
}

// Clones as a kill leaves them before their rename: a whole-engine clone
// still "<name>.tmp" with its mark "cloning", without its log marker and one
// store half-linked, and a one-store clone whose revision directory is still
// "rev-<n>.tmp". Neither opens as an engine nor mounts, and a refusal
// changes nothing.
TEST(LarchHostOps, AHalfMadeCloneIsNeitherOpenedNorMounted) {
  TempDir dir;
  MakeClonedEngine(dir / "source", 2, 200, [&](Larch& db) {
    ASSERT_TRUE(db.Clone(dir / "whole").first.ok());
    ASSERT_TRUE(db.Clone(dir / "one", 1).first.ok());
  });
  const std::string whole = dir / "whole/source.tmp";
  fs::rename(dir / "whole/source", whole);
  ASSERT_TRUE(fs::remove(whole + "/log-restart"));
  std::ofstream(whole + "/cloning").close();
  LeaveHalfLinked(whole + "/kvstore-1/rev-000000001");
  const std::string one = dir / "one";
  LeaveHalfLinked(one + "/kvstore-1/rev-000000001");
  const auto before = std::make_pair(Files(whole), Files(one));

  struct Opened {
    std::string path;
    bool readOnly;
    std::string unfinished;  // what makes it one
  };
  const std::string mark = "it holds \"cloning\"";
  const std::string halfLinked = one + "/kvstore-1/rev-000000001.tmp ends in \".tmp\"";
  const Opened opens[] = {
      {whole, false, mark}, {whole, true, mark}, {one, false, halfLinked}, {one, true, halfLinked}};
  for (const Opened& o : opens) {
    SCOPED_TRACE(o.path + (o.readOnly ? " read-only" : ""));
    Larch::Config cfg = HostConfig(o.path);
    cfg.ReadOnly = o.readOnly;
    Larch db(cfg);
    const Status s = db.Open();
    EXPECT_EQ(s.code(), Status::Invalid) << s.String();
    EXPECT_EQ(s.Message(),
              "Larch directory " + o.path + " is a clone that did not complete: " + o.unfinished);
  }

  // The engine mounting them keeps its own store of that vbucket.
  Larch::Config cfg = HostConfig(dir / "target");
  Larch db(cfg);
  ASSERT_TRUE(db.Open().ok());
  ASSERT_TRUE(larch_host::WriteHostDocs(db, 2, 10).ok());
  struct Mounted {
    std::string path;
    std::string refusal;
  };
  const Mounted mounts[] = {
      {whole, "Expected a kvstore directory in given mount path: " + whole +
                  " is a clone that did not complete"},
      {one, "Expected a rev directory in given mount path: " + one +
                "/kvstore-1/rev-000000001.tmp is a clone that did not complete"},
  };
  for (const Mounted& m : mounts) {
    SCOPED_TRACE(m.path);
    Larch::KVStoreMountConfig mount;
    mount.MountPaths = {m.path};
    Status s = db.MountKVStore(1, 2, mount).first;
    EXPECT_EQ(s.code(), Status::Invalid) << s.String();
    EXPECT_EQ(s.Message(), m.refusal);
    EXPECT_FALSE(fs::exists(dir / "target/kvstore-1/rev-000000002"));
    s = db.CreateKVStore(1, 2, Larch::CreateUsingMountConfig{});
    EXPECT_EQ(s.code(), Status::Invalid) << s.String();
    EXPECT_FALSE(fs::exists(dir / "target/kvstore-1/rev-000000002/mount.json"));
    for (int n = 0; n < 10; ++n) EXPECT_TRUE(Has(db, 1, Key(1, n))) << n;
  }
  EXPECT_EQ(larch_host::Changed(before.first, Files(whole)), "");
  EXPECT_EQ(larch_host::Changed(before.second, Files(one)), "");
}

// Runs `life` (an Open and what follows it) on the directory `prepare`
// makes, through a file system that stops at each of its changing calls in
// turn, until a life makes fewer: after each stop the next two Opens
// succeed and `check` passes on both (told whether it is the second).
// Answers how many calls the life that completed made, or minus the call
// after whose stop an Open failed.
int StopAtEveryCall(const std::function<std::string(int)>& prepare,
                    const std::function<void(Larch&)>& life,
                    const std::function<void(Larch&, bool)>& check) {
  for (int at = 1;; ++at) {
    const std::string path = prepare(at);
    auto plan = std::make_shared<StopPlan>();
    plan->at = at;
    {
      Larch::Config cfg = HostConfig(path);
      StopFiles(cfg, plan);
      // What the stopped Open logs is not the test's.
      cfg.HostLogger = std::make_shared<spdlog::logger>("stopped");
      Larch db(cfg);
      life(db);
    }
    if (!plan->Stopped()) return plan->made;
    SCOPED_TRACE("stopped at call " + std::to_string(at));
    for (const bool again : {false, true}) {
      Larch::Config cfg = HostConfig(path);
      Larch db(cfg);
      const Status s = db.Open();
      EXPECT_TRUE(s.ok()) << s.String();
      if (!s.ok()) return -at;
      check(db, again);
      if (::testing::Test::HasFailure()) return -at;
    }
    fs::remove_all(path);
  }
}

// Writes documents `first` .. `first` + 9 of store 0 at an engine's first
// Open after a stop, and reads them back at the second.
void WritesThenReads(Larch& db, bool again, int first) {
  if (!again) {
    ASSERT_TRUE(larch_host::WriteHostDocs(db, 1, 10, first).ok());
    return;
  }
  for (int n = first; n < first + 10; ++n) ASSERT_TRUE(Has(db, 0, Key(0, n))) << n;
}

// A clone's first Open starts the clone's own log; killed at any moment of
// it, the next Open finishes or redoes that and serves every document the
// clone held, and what is written then survives a reopen.
TEST(LarchHostOps, AClonesFirstOpenStoppedAtAnyFileCallIsCompletedByTheNext) {
  TempDir dir;
  constexpr int kStores = 3;
  constexpr int kDocs = 150;
  MakeClonedEngine(dir / "source", kStores, kDocs, [&](Larch& db) {
    fs::create_directories(dir / "clones");
    ASSERT_TRUE(db.Clone(dir / "clones").first.ok());
  });
  const auto readsAll = [&](Larch& db) {
    for (int vb = 0; vb < kStores; ++vb) {
      for (int n = 0; n < kDocs; ++n) ASSERT_TRUE(Has(db, uint16_t(vb), Key(vb, n))) << vb << n;
    }
  };
  const int calls = StopAtEveryCall(
      [&](int at) {
        // A copy of the clone as it was made, never opened.
        const std::string path = dir / ("clone-" + std::to_string(at));
        fs::copy(dir / "clones/source", path, fs::copy_options::recursive);
        return path;
      },
      [](Larch& db) { (void)db.Open(); },
      [&](Larch& db, bool again) {
        readsAll(db);
        WritesThenReads(db, again, kDocs);
      });
  ASSERT_GT(calls, 0) << "the Open after a stop at call " << -calls << " failed";
}

// Writes `mib` MiB to store `vbid` as documents "big-<n>" of 64 KiB, in
// batches of 16, seqnos from `firstSeqno` on.
Status WriteMiB(Larch& db, uint16_t vbid, int mib, uint64_t firstSeqno) {
  const std::string value(64 << 10, 'v');
  for (int batch = 0; batch < mib; ++batch) {
    std::vector<std::string> keys, metas;
    std::vector<Larch::WriteOperation> ops(16);
    for (int i = 0; i < 16; ++i) {
      keys.push_back("big-" + std::to_string(batch * 16 + i));
      metas.push_back(std::to_string(firstSeqno + batch * 16 + i));
    }
    for (int i = 0; i < 16; ++i) {
      ops[i].key = keys[i];
      ops[i].meta = metas[i];
      ops[i].value = value;
    }
    const Status s = db.WriteDocs(vbid, ops, 1);
    if (!s.ok()) return s;
  }
  return Status();
}

// An engine at `dir`/"source" with stores 0 and 1 holding documents
// 0 .. docs - 1, cloned whole to `dir`/"clones/source". With `oneAhead`,
// store 1 persisted a position some segments of log after store 0's.
void MakeWholeClone(const TempDir& dir, int docs, bool oneAhead = false) {
  Larch::Config cfg = HostConfig(dir / "source");
  cfg.WALSegmentSize = 1 << 20;
  MakeClonedEngine(cfg, 2, docs, [&](Larch& db) {
    if (oneAhead) {
      ASSERT_TRUE(WriteMiB(db, 1, 4, docs + 1).ok());
      ASSERT_TRUE(db.NewCheckpoint(1).ok());
    }
    fs::create_directories(dir / "clones");
    ASSERT_TRUE(db.Clone(dir / "clones").first.ok());
  });
}

// A clone first opened with KVStoresToRecover leaving out a store on disk
// (all of them, or one) keeps its log restart for the Open that opens every
// store: that Open serves every document the clone held and keeps what is
// written then.
TEST(LarchHostOps, AClonesFirstOpenWithoutEveryStoreLeavesTheLogRestartToTheNext) {
  TempDir dir;
  constexpr int kDocs = 150;
  MakeWholeClone(dir, kDocs);
  for (const uint16_t recovered : {7, 0}) {
    SCOPED_TRACE("recovered store " + std::to_string(recovered));
    const std::string path = dir / ("clone-" + std::to_string(recovered));
    fs::copy(dir / "clones/source", path, fs::copy_options::recursive);
    {
      Larch::Config cfg = HostConfig(path);
      cfg.KVStoresToRecover = {{recovered, std::nullopt}};
      Larch db(cfg);
      const Status s = db.Open();
      ASSERT_TRUE(s.ok()) << s.String();
      EXPECT_EQ(Found(db, recovered, 0, kDocs - 1), recovered == 0 ? kDocs : 0);
    }
    for (const bool again : {false, true}) {
      Larch::Config cfg = HostConfig(path);
      Larch db(cfg);
      const Status s = db.Open();
      ASSERT_TRUE(s.ok()) << s.String();
      for (int vb = 0; vb < 2; ++vb) EXPECT_EQ(Found(db, uint16_t(vb), 0, kDocs - 1), kDocs);
      WritesThenReads(db, again, kDocs);
    }
  }
}

// Stops the file system of `plan` now: no file changes after this, so the
// directory holds what a process killed -9 at this moment leaves.
void KillNow(StopPlan& plan) { plan.at = plan.made + 1; }

// A run of an engine at `path` whose end is a kill -9 or a Close.
struct EngineRun {
  EngineRun(const std::string& path, bool killed,
            const std::function<void(Larch::Config&)>& configure = {})
      : killed(killed), plan(std::make_shared<StopPlan>()), cfg(HostConfig(path)) {
    StopFiles(cfg, plan);
    if (configure) configure(cfg);
    // What the killed engine's Close logs is not the test's.
    if (killed) cfg.HostLogger = std::make_shared<spdlog::logger>("killed");
    db = std::make_unique<Larch>(cfg);
  }
  ~EngineRun() {
    if (killed) KillNow(*plan);
  }
  const bool killed;
  std::shared_ptr<StopPlan> plan;
  Larch::Config cfg;
  std::unique_ptr<Larch> db;
};

// An Open that leaves a store out keeps the log that store needs, however
// much the stores it opened write: the writes to the store left out,
// acknowledged before a kill -9 or a Close, read back at every later Open
// of every store, as do the writes of that Open, killed or closed too.
TEST(LarchHostOps, AnOpenLeavingAStoreOutKeepsTheLogThatStoreNeeds) {
  TempDir dir;
  for (const bool firstKilled : {true, false}) {
    for (const bool partKilled : {true, false}) {
      const std::string name = std::string(firstKilled ? "killed" : "closed") + "-then-" +
                               (partKilled ? "killed" : "closed");
      SCOPED_TRACE(name);
      const std::string path = dir / name;
      {
        EngineRun run(path, firstKilled);
        ASSERT_TRUE(run.db->Open().ok());
        ASSERT_TRUE(larch_host::WriteHostDocs(*run.db, 3, 20).ok());
      }
      {
        EngineRun run(path, partKilled, [](Larch::Config& cfg) {
          cfg.WALSegmentSize = 1 << 20;
          cfg.KVStoresToRecover = {{0, std::nullopt}, {1, std::nullopt}};
        });
        const Status s = run.db->Open();
        ASSERT_TRUE(s.ok()) << s.String();
        ASSERT_TRUE(WriteMiB(*run.db, 0, 20, 100).ok());
        // Flushes every open store and trims the log.
        ASSERT_TRUE(run.db->Sync(true).ok());
        ASSERT_TRUE(WriteMiB(*run.db, 1, 2, 100).ok());
      }
      for (int open = 0; open < 2; ++open) {
        Larch::Config cfg = HostConfig(path);
        Larch db(cfg);
        const Status s = db.Open();
        ASSERT_TRUE(s.ok()) << s.String();
        for (int vb = 0; vb < 3; ++vb) EXPECT_EQ(Found(db, uint16_t(vb), 0, 19), 20) << vb;
        EXPECT_TRUE(Has(db, 0, "big-319"));
        EXPECT_TRUE(Has(db, 1, "big-31"));
      }
    }
  }
}

// A clone first opened with some of its stores keeps what is written then:
// ten batches to store 0, acknowledged before a kill -9 or a Close, read
// back at every later Open of every store, beside the clone's documents,
// also where the store left out persisted a position far beyond store 0's.
TEST(LarchHostOps, WritesToAClonesPartialFirstOpenSurviveTheNextFullOpen) {
  constexpr int kDocs = 50;
  for (const bool oneAhead : {false, true}) {
    TempDir dir;
    MakeWholeClone(dir, kDocs, oneAhead);
    for (const bool killed : {true, false}) {
      const std::string name =
          std::string(killed ? "killed" : "closed") + (oneAhead ? ", store 1 ahead" : "");
      SCOPED_TRACE(name);
      const std::string path = dir / name;
      fs::copy(dir / "clones/source", path, fs::copy_options::recursive);
      {
        EngineRun run(path, killed, [](Larch::Config& cfg) {
          cfg.KVStoresToRecover = {{0, std::nullopt}};
        });
        const Status s = run.db->Open();
        ASSERT_TRUE(s.ok()) << s.String();
        for (int batch = 0; batch < 10; ++batch) {
          ASSERT_TRUE(larch_host::WriteHostDocs(*run.db, 1, 5, kDocs + 5 * batch).ok());
        }
      }
      for (int open = 0; open < 2; ++open) {
        Larch::Config cfg = HostConfig(path);
        Larch db(cfg);
        const Status s = db.Open();
        ASSERT_TRUE(s.ok()) << s.String();
        EXPECT_EQ(Found(db, 0, 0, 2 * kDocs - 1), 2 * kDocs);
        EXPECT_EQ(Found(db, 1, 0, kDocs - 1), kDocs);
        if (open == 0) {
          ASSERT_TRUE(larch_host::WriteHostDocs(db, 2, 10, 3 * kDocs).ok());
        }
        if (open == 1) {
          for (int vb = 0; vb < 2; ++vb) {
            EXPECT_EQ(Found(db, uint16_t(vb), 3 * kDocs, 3 * kDocs + 9), 10);
          }
        }
      }
    }
  }
}

// A fresh engine killed at any moment of its first Open, or of the mount of
// a store from a clone that follows, opens at the next Open, with the
// mounted store whole when its mount completed, and keeps what is written
// then.
TEST(LarchHostOps, AFreshEngineStoppedAtAnyFileCallOfItsFirstMomentsOpensNext) {
  TempDir dir;
  MakeClonedEngine(dir / "source", 2, 50,
                   [&](Larch& db) { ASSERT_TRUE(db.Clone(dir / "clone", 1).first.ok()); });
  Larch::KVStoreMountConfig mount;
  mount.MountPaths = {dir / "clone"};
  const int calls = StopAtEveryCall(
      [&](int at) {
        const std::string path = dir / ("engine-" + std::to_string(at));
        fs::create_directories(path);
        return path;
      },
      [&](Larch& db) {
        if (!db.Open().ok() || !db.MountKVStore(1, 1, mount).first.ok()) return;
        (void)db.CreateKVStore(1, 1, Larch::CreateUsingMountConfig{});
      },
      [&](Larch& db, bool again) {
        if (db.KVStoreExists(1)) {
          for (int n = 0; n < 50; ++n) ASSERT_TRUE(Has(db, 1, Key(1, n))) << n;
        }
        WritesThenReads(db, again, 0);
      });
  ASSERT_GT(calls, 0) << "the Open after a stop at call " << -calls << " failed";
}

// A fresh engine whose log's first segment never became durable: "wal"
// holds the record of segment 1 and no segment. The engine opens, with no
// store and with a mount pending, and keeps what is written then; with a
// store mounted from a clone it holds a store, and segment 1 is missing.
TEST(LarchHostOps, AFreshEnginesLogRecordedButNeverCreatedStartsAtTheNextOpen) {
  TempDir dir;
  MakeClonedEngine(dir / "source", 2, 50,
                   [&](Larch& db) { ASSERT_TRUE(db.Clone(dir / "clone", 1).first.ok()); });
  Larch::KVStoreMountConfig mount;
  mount.MountPaths = {dir / "clone"};
  enum class Mount { None, Pending, Done };
  for (const Mount m : {Mount::None, Mount::Pending, Mount::Done}) {
    SCOPED_TRACE(static_cast<int>(m));
    const std::string path = dir / ("engine-" + std::to_string(static_cast<int>(m)));
    Larch::Config cfg = HostConfig(path);
    {
      Larch db(cfg);
      ASSERT_TRUE(db.Open().ok());
      if (m != Mount::None) {
        ASSERT_TRUE(db.MountKVStore(1, 1, mount).first.ok());
      }
      if (m == Mount::Done) {
        ASSERT_TRUE(db.CreateKVStore(1, 1, Larch::CreateUsingMountConfig{}).ok());
      }
    }
    ASSERT_TRUE(fs::remove(path + "/wal/wal.1"));
    ASSERT_TRUE(fs::exists(path + "/wal/last-segment"));
    if (m == Mount::Done) {
      Larch db(cfg);
      EXPECT_EQ(db.Open().String(),
                "Corruption: Missing segment Expected:1 Actual:0 (the last segments of the log "
                "are gone)");
      EXPECT_FALSE(fs::exists(path + "/wal/wal.1"));
      continue;
    }
    {
      Larch db(cfg);
      const Status s = db.Open();
      ASSERT_TRUE(s.ok()) << s.String();
      EXPECT_TRUE(fs::exists(path + "/wal/wal.1"));
      EXPECT_FALSE(db.KVStoreExists(1));
      ASSERT_TRUE(larch_host::WriteHostDocs(db, 1, 10, 100).ok());
    }
    Larch db(cfg);
    ASSERT_TRUE(db.Open().ok());
    EXPECT_TRUE(Has(db, 0, Key(0, 109)));
  }
}

// The first segment of a log that holds acknowledged writes, gone after a
// kill -9 while the record of it stays: every Open answers Corruption
// naming the segment and changes nothing, the documents never silently
// missing.
TEST(LarchHostOps, ALogsFirstSegmentGoneUnderAcknowledgedWritesIsCorruption) {
  TempDir dir;
  const std::string path = dir / "engine";
  {
    EngineRun run(path, true);
    ASSERT_TRUE(run.db->Open().ok());
    for (int batch = 0; batch < 10; ++batch) {
      ASSERT_TRUE(larch_host::WriteHostDocs(*run.db, 1, 5, 5 * batch).ok());
    }
  }
  ASSERT_TRUE(fs::remove(path + "/wal/wal.1"));
  ASSERT_TRUE(fs::exists(path + "/wal/last-segment"));
  const auto before = Files(path);
  for (int open = 0; open < 2; ++open) {
    Larch::Config cfg = HostConfig(path);
    Larch db(cfg);
    EXPECT_EQ(db.Open().String(),
              "Corruption: Missing segment Expected:1 Actual:0 (the last segments of the log are "
              "gone)");
  }
  EXPECT_EQ(larch_host::Changed(before, Files(path)), "");
}

// A host's file system whose file opens fail, while `perMille` is above 0,
// at that rate, with EIO or ENOSPC, drawn from a seeded generator.
struct OpenFaults {
  explicit OpenFaults(uint32_t seed) : rng(seed) {}
  // The failure for the next open, OK when it goes ahead.
  Status Next() {
    if (perMille.load() == 0) return Status();
    std::lock_guard<std::mutex> lock(mu);
    if (int(rng() % 1000) >= perMille.load()) return Status();
    ++failed;
    return rng() % 2 == 0 ? Status(Status::IOError, "injected EIO at a file open")
                          : Status(Status::DiskFull, "injected ENOSPC at a file open");
  }
  std::mutex mu;
  std::mt19937 rng;
  std::atomic<int> perMille = 0;
  int failed = 0;
};

class OpenFailingFile : public larch::ForwardingFile {
 public:
  OpenFailingFile(std::unique_ptr<larch::File> inner, std::shared_ptr<OpenFaults> faults)
      : ForwardingFile(std::move(inner)), faults_(std::move(faults)) {}
  Status Open(uint32_t mode) override {
    const Status s = faults_->Next();
    return s.ok() ? ForwardingFile::Open(mode) : s;
  }

 private:
  std::shared_ptr<OpenFaults> faults_;
};

void FailOpens(Larch::Config& cfg, std::shared_ptr<OpenFaults> faults) {
  cfg.FSHook = [faults](larch::FileSystem& files) {
    files.fileConstructor = [inner = files.fileConstructor, faults](const std::string& path) {
      return std::unique_ptr<larch::File>(std::make_unique<OpenFailingFile>(inner(path), faults));
    };
  };
}

// Opens whose file opens fail now and then, each ended by a Close, between
// fault-free runs that write to three stores, checkpoint them, roll the log
// over and trim it: every fault-free Open succeeds and reads every
// acknowledged write, and the log keeps what each store's persisted state
// needs (a failed Open removes no state of a store).
TEST(LarchHostOps, OpensFailingAtFileOpensLeaveTheLogEveryStoreNeeds) {
  TempDir dir;
  constexpr int kStores = 3;
  constexpr int kRounds = 6;
  // Round r writes documents r * 1000 .. r * 1000 + 99 to every store, 3 MiB
  // to one store with seqnos from r * 1000 + 101 on, checkpoints every store
  // and syncs, then writes documents r * 1000 + 200 .. r * 1000 + 299 to
  // every store.
  const auto expectRounds = [&](Larch& db, int rounds) {
    for (int r = 0; r < rounds; ++r) {
      for (int vb = 0; vb < kStores; ++vb) {
        EXPECT_EQ(Found(db, uint16_t(vb), r * 1000, r * 1000 + 99), 100) << r << " " << vb;
        EXPECT_EQ(Found(db, uint16_t(vb), r * 1000 + 200, r * 1000 + 299), 100) << r << " " << vb;
      }
    }
  };
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::string path = dir / ("engine-" + std::to_string(seed));
    auto faults = std::make_shared<OpenFaults>(seed);
    int failedOpens = 0;
    const auto configure = [&](Larch::Config& cfg) {
      FailOpens(cfg, faults);
      cfg.WALSegmentSize = 1 << 20;
      cfg.MaxWriteCacheSize = 64 << 10;
      cfg.HostLogger = std::make_shared<spdlog::logger>("faults");
    };
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      for (int attempt = 0; attempt < 3 && round > 0; ++attempt) {
        faults->perMille = 20 + 30 * attempt;
        Larch::Config cfg = HostConfig(path);
        configure(cfg);
        Larch db(cfg);
        if (!db.Open().ok()) ++failedOpens;
      }
      faults->perMille = 0;
      Larch::Config cfg = HostConfig(path);
      configure(cfg);
      Larch db(cfg);
      const Status s = db.Open();
      ASSERT_TRUE(s.ok()) << s.String();
      expectRounds(db, round);
      ASSERT_TRUE(larch_host::WriteHostDocs(db, kStores, 100, round * 1000).ok());
      // Rolls the log over, and the flushes trim it.
      ASSERT_TRUE(WriteMiB(db, uint16_t(round % kStores), 3, round * 1000 + 101).ok());
      for (int vb = 0; vb < kStores; ++vb) ASSERT_TRUE(db.NewCheckpoint(uint16_t(vb)).ok());
      ASSERT_TRUE(db.Sync(true).ok());
      // Left to the log for the next Opens to replay.
      ASSERT_TRUE(larch_host::WriteHostDocs(db, kStores, 100, round * 1000 + 200).ok());
    }
    EXPECT_GT(failedOpens, 0);
    for (int open = 0; open < 2; ++open) {
      Larch::Config cfg = HostConfig(path);
      Larch db(cfg);
      const Status s = db.Open();
      ASSERT_TRUE(s.ok()) << s.String();
      expectRounds(db, kRounds);
    }
  }
}

// Holds the first table file created after Arm until Release: a flush kept
// at its first table while it holds the store's flush.
class TableHold {
 public:
  void Arm() { armed_.store(true); }
  // On the creating thread: waits while the hold keeps it.
  void Enter(const std::string& path) {
    if (path.find("/sstable.") == std::string::npos || !armed_.exchange(false)) return;
    std::unique_lock<std::mutex> l(mutex_);
    held_ = true;
    changed_.notify_all();
    changed_.wait(l, [this] { return released_; });
  }
  bool WaitHeld(int seconds) {
    std::unique_lock<std::mutex> l(mutex_);
    return changed_.wait_for(l, std::chrono::seconds(seconds), [this] { return held_; });
  }
  void Release() {
    std::lock_guard<std::mutex> l(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::atomic<bool> armed_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
};

class HeldFile : public larch::ForwardingFile {
 public:
  HeldFile(std::unique_ptr<larch::File> inner, std::string path, std::shared_ptr<TableHold> hold)
      : ForwardingFile(std::move(inner)), path_(std::move(path)), hold_(std::move(hold)) {}
  Status Open(uint32_t mode) override {
    if ((mode & larch::OpenMode::Create) != 0) hold_->Enter(path_);
    return ForwardingFile::Open(mode);
  }

 private:
  const std::string path_;
  std::shared_ptr<TableHold> hold_;
};

// A rollback that chose a listed state while a flush held the store, the
// flush then replacing that state, killed at any file call it makes: every
// Open after it finds the store either before the rollback or after it,
// and keeps what is written then.
TEST(LarchHostOps, ARollbackStoppedAtAnyFileCallBesideAFlushThatReplacesItsStateOpens) {
  TempDir dir;
  for (int at = 1;; ++at) {
    SCOPED_TRACE("stopped at the rollback's call " + std::to_string(at));
    const std::string path = dir / ("engine-" + std::to_string(at));
    auto plan = std::make_shared<StopPlan>();
    plan->at = at;
    plan->oneThread.store(true);
    auto hold = std::make_shared<TableHold>();
    Larch::Config cfg = HostConfig(path);
    cfg.MaxWriteCacheSize = 256 * 1024;
    cfg.MinCheckpointCreationInterval = cfg.CheckpointCreationInterval = 100;
    cfg.MaxCheckpoints = 8;
    StopFiles(cfg, plan);
    cfg.FSHook = [stopping = cfg.FSHook, hold](larch::FileSystem& files) {
      stopping(files);
      files.fileConstructor = [inner = files.fileConstructor, hold](const std::string& file) {
        return std::unique_ptr<larch::File>(std::make_unique<HeldFile>(inner(file), file, hold));
      };
    };
    auto log = std::make_shared<larch_host::WatchedLog>();
    cfg.LogLevel = "debug";
    cfg.HostLogger = std::make_shared<spdlog::logger>("stopped", log);
    cfg.HostLogger->set_level(spdlog::level::debug);
    Status rolled;
    {
      Larch db(cfg);
      const Status opened = db.Open();
      ASSERT_TRUE(opened.ok()) << opened.String();
      ASSERT_TRUE(WriteSeqnos(db, 0, 1, 50).ok());
      ASSERT_TRUE(db.Sync(true).ok());
      std::vector<std::shared_ptr<Larch::Checkpoint>> listed;
      ASSERT_TRUE(db.GetCheckpoints(0, listed).ok());
      ASSERT_EQ(listed.size(), 1u);
      ASSERT_EQ(listed[0]->GetHighSeqno(), 50u);
      listed.clear();
      ASSERT_TRUE(WriteSeqnos(db, 0, 51, 100).ok());
      hold->Arm();
      std::thread syncer([&] { (void)db.Sync(true); });
      const bool held = hold->WaitHeld(60);
      std::thread roller([&] {
        plan->counted.store(std::this_thread::get_id());
        rolled = db.Rollback(0, 50, {});
      });
      const bool chose = !log->WaitFor("rollback to seqno 50 chose", 60).empty();
      hold->Release();
      roller.join();
      syncer.join();
      ASSERT_TRUE(held && chose) << held << chose;
    }
    const bool stopped = plan->Stopped();
    if (!stopped) {
      ASSERT_TRUE(rolled.ok()) << rolled.String();
    }
    for (const bool again : {false, true}) {
      Larch::Config plain = HostConfig(path);
      Larch db(plain);
      const Status s = db.Open();
      ASSERT_TRUE(s.ok()) << s.String();
      uint64_t high = 0;
      ASSERT_TRUE(db.GetMaxSeqno(0, high).ok());
      const uint64_t written = again ? 10 : 0;
      if (!stopped) {
        EXPECT_EQ(high, 50u + written);
      } else {
        EXPECT_TRUE(high == 50 + written || high == 100 + written) << high;
      }
      const uint64_t kept = high - written;
      for (uint64_t seqno = 1; seqno <= 100; ++seqno) {
        if (seqno > kept && seqno <= kept + written) continue;
        EXPECT_EQ(Has(db, 0, Key(0, static_cast<int>(seqno))), seqno <= kept) << seqno;
      }
      if (!again) {
        ASSERT_TRUE(WriteSeqnos(db, 0, kept + 1, kept + 10).ok());
        continue;
      }
      for (uint64_t seqno = kept + 1; seqno <= kept + 10; ++seqno) {
        EXPECT_TRUE(Has(db, 0, Key(0, static_cast<int>(seqno)))) << seqno;
      }
    }
    fs::remove_all(path);
    if (::testing::Test::HasFailure()) break;
    if (!stopped) {
      // The rollback's states of three trees and its log record at least.
      EXPECT_GT(plan->made.load(), 6) << "calls of the rollback that completed";
      break;
    }
  }
}

// A clone killed at any of its file calls, a whole-engine one or one of a
// store, leaves below its destination directories that are refused as a
// clone that did not complete, or that hold the whole clone: the engine's
// opens with every document, the store's mounts with every document (and
// opens, if at all, with them too). Stopped before its first file, a clone
// leaves at most an empty directory.
TEST(LarchHostOps, AKilledCloneLeavesOnlyDirectoriesThatAreRefusedOrWhole) {
  TempDir dir;
  constexpr int kStores = 2;
  constexpr int kDocs = 100;
  auto plan = std::make_shared<StopPlan>();
  Larch::Config cfg = HostConfig(dir / "source");
  StopFiles(cfg, plan, dir / "clones");
  Larch db(cfg);
  ASSERT_TRUE(db.Open().ok());
  ASSERT_TRUE(larch_host::WriteHostDocs(db, kStores, kDocs).ok());
  for (int vb = 0; vb < kStores; ++vb) ASSERT_TRUE(db.NewCheckpoint(uint16_t(vb)).ok());
  const auto expectUnfinished = [](const Status& s) {
    EXPECT_EQ(s.code(), Status::Invalid) << s.String();
    EXPECT_NE(s.Message().find(" is a clone that did not complete"), std::string::npos)
        << s.String();
  };
  const auto refusedOrWhole = [&](const std::string& path, bool whole) {
    if (!fs::exists(path) || fs::is_empty(path)) return;
    SCOPED_TRACE(path);
    {
      Larch::Config open = HostConfig(path);
      Larch clone(open);
      const Status s = clone.Open();
      // A store's whole clone carries no log: it is a mount source.
      if (!s.ok() && whole) expectUnfinished(s);
      for (int vb = whole ? 0 : 1; s.ok() && vb < kStores; ++vb) {
        EXPECT_EQ(Found(clone, uint16_t(vb), 0, kDocs - 1), kDocs) << vb;
      }
    }
    if (whole) return;
    Larch::Config open = HostConfig(path + ".target");
    Larch target(open);
    ASSERT_TRUE(target.Open().ok());
    Larch::KVStoreMountConfig mount;
    mount.MountPaths = {path};
    Status s = target.MountKVStore(1, 1, mount).first;
    if (!s.ok()) return expectUnfinished(s);
    s = target.CreateKVStore(1, 1, Larch::CreateUsingMountConfig{});
    ASSERT_TRUE(s.ok()) << s.String();
    EXPECT_EQ(Found(target, 1, 0, kDocs - 1), kDocs);
  };
  struct Kind {
    const char* name;
    bool whole;
  };
  for (const Kind& kind : {Kind{"whole", true}, Kind{"one", false}}) {
    int calls = 0;
    for (int at = 1; calls == 0 && !::testing::Test::HasFailure(); ++at) {
      const std::string root = dir / ("clones/" + std::string(kind.name) + std::to_string(at));
      SCOPED_TRACE(root);
      fs::create_directories(dir / "clones");
      plan->made = 0;
      plan->at = at;
      const Status s = kind.whole ? db.Clone(root).first : db.Clone(root, 1).first;
      const bool stopped = plan->Stopped();
      plan->at = 0;
      if (!stopped) {
        ASSERT_TRUE(s.ok()) << s.String();
        calls = plan->made;
      }
      if (kind.whole) {
        refusedOrWhole(root + "/source.tmp", true);
        refusedOrWhole(root + "/source", true);
      } else {
        refusedOrWhole(root, false);
      }
    }
    EXPECT_GT(calls, 10) << kind.name;
  }
}

// A half-made clone kept by a host's file system elsewhere than its own
// path is refused as one: its mark is looked for through that file system.
TEST(LarchHostOps, AHalfMadeCloneAHostKeepsElsewhereIsRefused) {
  TempDir dir;
  const std::string clones = dir / "clones";
  const std::string kept = dir / "kept";
  const auto keepElsewhere = [&](Larch::Config& cfg) {
    cfg.FSHook = [clones, kept](larch::FileSystem& files) {
      files = larch::RedirectedFileSystem(files, clones, kept, true);
    };
  };
  auto plan = std::make_shared<StopPlan>();
  Larch::Config cfg = HostConfig(dir / "source");
  keepElsewhere(cfg);
  StopFiles(cfg, plan, clones);
  MakeClonedEngine(cfg, 1, 20, [&](Larch& db) {
    plan->at = 8;  // past the mark, before the last link
    EXPECT_FALSE(db.Clone(clones).first.ok());
  });
  ASSERT_TRUE(fs::exists(kept + "/source.tmp/cloning"));
  Larch::Config open = HostConfig(clones + "/source.tmp");
  keepElsewhere(open);
  Larch db(open);
  const Status s = db.Open();
  EXPECT_EQ(s.code(), Status::Invalid) << s.String();
  EXPECT_EQ(s.Message(), "Larch directory " + clones +
                             "/source.tmp is a clone that did not complete: it holds \"cloning\"");
}

// A host's own directory may end in ".tmp": a new engine there, an engine
// moved there and its clone open, and a store cloned into one mounts. Only
// the engine's mark makes a clone that did not complete: one whose link and
// clean-up failed keeps its working directory, which is refused as an
// engine and as a mount source.
TEST(LarchHostOps, AHostsDirectoryNamedTmpOpensAndOnlyAHalfMadeCloneIsRefused) {
  TempDir dir;
  const auto open = [](const std::string& path, int stores, int docs) {
    Larch::Config cfg = HostConfig(path);
    Larch db(cfg);
    const Status s = db.Open();
    ASSERT_TRUE(s.ok()) << path << ": " << s.String();
    for (int vb = 0; vb < stores; ++vb) EXPECT_TRUE(Has(db, vb, Key(vb, docs - 1))) << path;
  };
  {
    Larch::Config cfg = HostConfig(dir / "data.tmp");
    Larch db(cfg);
    const Status s = db.Open();
    ASSERT_TRUE(s.ok()) << s.String();
    ASSERT_TRUE(larch_host::WriteHostDocs(db, 1, 10).ok());
  }
  ASSERT_NO_FATAL_FAILURE(open(dir / "data.tmp", 1, 10));
  MakeClonedEngine(dir / "healthy", 2, 100,
                   [&](Larch& db) { ASSERT_TRUE(db.Clone(dir / "copies.tmp", 1).first.ok()); });
  const std::string moved = dir / "moved.tmp";
  fs::rename(dir / "healthy", moved);
  {
    Larch::Config cfg = HostConfig(moved);
    Larch db(cfg);
    ASSERT_TRUE(db.Open().ok());
    EXPECT_TRUE(Has(db, 1, Key(1, 99)));
    const Status s = db.Clone(dir / "clones").first;
    ASSERT_TRUE(s.ok()) << s.String();
  }
  ASSERT_NO_FATAL_FAILURE(open(moved, 2, 100));
  ASSERT_NO_FATAL_FAILURE(open(dir / "clones/moved.tmp", 2, 100));
  {
    Larch::Config cfg = HostConfig(dir / "data.tmp");
    Larch db(cfg);
    ASSERT_TRUE(db.Open().ok());
    Larch::KVStoreMountConfig mount;
    mount.MountPaths = {dir / "copies.tmp"};
    Status s = db.MountKVStore(1, 1, mount).first;
    ASSERT_TRUE(s.ok()) << s.String();
    s = db.CreateKVStore(1, 1, Larch::CreateUsingMountConfig{});
    ASSERT_TRUE(s.ok()) << s.String();
    EXPECT_TRUE(Has(db, 1, Key(1, 99)));
  }

  // The third link (the first store's second tree) fails, and so does the
  // removal of the working directory after it.
  const std::string half = dir / "half/moved.tmp.tmp";
  {
    auto faults = std::make_shared<LinkFaults>();
    faults->failAt = 3;
    Larch::Config cfg = HostConfig(moved);
    FailLinks(cfg, faults);
    cfg.FSHook = [linking = cfg.FSHook, faults, half](larch::FileSystem& files) {
      linking(files);
      files.removeAll = [inner = files.removeAll, faults, half](const std::string& path,
                                                                bool blocking,
                                                                std::function<void(Status)> done) {
        if (path == half && faults->made >= faults->failAt) {
          return Status(Status::IOError, "injected removal failure");
        }
        return inner(path, blocking, std::move(done));
      };
    };
    Larch db(cfg);
    ASSERT_TRUE(db.Open().ok());
    const Status s = db.Clone(dir / "half").first;
    EXPECT_EQ(s.code(), Status::IOError) << s.String();
    ASSERT_TRUE(fs::exists(half + "/cloning"));
  }
  const std::string mark = "it holds \"cloning\"";
  for (const bool readOnly : {false, true}) {
    Larch::Config cfg = HostConfig(half);
    cfg.ReadOnly = readOnly;
    Larch db(cfg);
    const Status s = db.Open();
    EXPECT_EQ(s.code(), Status::Invalid) << s.String();
    EXPECT_EQ(s.Message(),
              "Larch directory " + half + " is a clone that did not complete: " + mark);
  }
  Larch::Config cfg = HostConfig(dir / "target");
  Larch db(cfg);
  ASSERT_TRUE(db.Open().ok());
  Larch::KVStoreMountConfig mount;
  mount.MountPaths = {half};
  const Status s = db.MountKVStore(0, 1, mount).first;
  EXPECT_EQ(s.code(), Status::Invalid) << s.String();
  EXPECT_EQ(s.Message(), "Expected a kvstore directory in given mount path: " + half +
                             " is a clone that did not complete");
}

// A mount that no CreateKVStore completed before Close (a crash leaves the
// same files) is dropped at the next Open with its store's directory, and
// mounting again brings the store in; a deleted store leaves no directory
// either.
TEST(LarchHostOps, AMountPendingAtCloseIsDroppedWholeAndCanBeMountedAgain) {
  TempDir dir;
  MakeClonedEngine(dir / "source", 2, 100,
                   [&](Larch& db) { ASSERT_TRUE(db.Clone(dir / "clone", 1).first.ok()); });
  Larch::KVStoreMountConfig mount;
  mount.MountPaths = {dir / "clone"};
  Larch::Config cfg = HostConfig(dir / "engine");
  const std::string storeDir = dir / "engine/kvstore-1";
  {
    Larch db(cfg);
    ASSERT_TRUE(db.Open().ok());
    ASSERT_TRUE(larch_host::WriteHostDocs(db, 1, 10).ok());
    ASSERT_TRUE(db.MountKVStore(1, 1, mount).first.ok());
    EXPECT_TRUE(fs::exists(storeDir + "/rev-000000001/mounting.json"));
  }
  Larch db(cfg);
  ASSERT_TRUE(db.Open().ok());
  EXPECT_FALSE(db.KVStoreExists(1));
  EXPECT_FALSE(fs::exists(storeDir));
  EXPECT_TRUE(Has(db, 0, Key(0, 9)));
  ASSERT_TRUE(db.MountKVStore(1, 1, mount).first.ok());
  ASSERT_TRUE(db.CreateKVStore(1, 1, Larch::CreateUsingMountConfig{}).ok());
  for (int n = 0; n < 100; ++n) ASSERT_TRUE(Has(db, 1, Key(1, n))) << n;
  ASSERT_TRUE(db.DeleteKVStore(1, 1).ok());
  EXPECT_FALSE(fs::exists(storeDir));
  EXPECT_TRUE(fs::exists(dir / "engine/kvstore-0"));
}

TEST(LarchHostOps, EveryFusionCallIsUnsupportedAndTheTokenIsNeverLogged) {
  TempDir dir;
  std::ostringstream log;
  Larch::Config cfg = HostConfig(dir / "engine");
  cfg.HostLogger = std::make_shared<spdlog::logger>(
      "host", std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
  cfg.HostLogger->set_level(spdlog::level::trace);
  Larch db(cfg);
  ASSERT_TRUE(db.Open().ok());
  ASSERT_TRUE(larch_host::WriteHostDocs(db, 1, 100).ok());
  const std::string token = "tok-7f3a9c-secret";
  db.SetFusionMetadataStoreAuthToken(token);
  EXPECT_EQ(db.GetFusionMetadataStoreAuthToken(), token);
  ASSERT_TRUE(db.SetFusionLogStoreURI("log://store").ok());
  EXPECT_TRUE(db.SetFusionLogStoreURI("log://store").ok());
  EXPECT_EQ(db.SetFusionLogStoreURI("log://other").Message(), "FusionLogStoreURI already set");
  ASSERT_TRUE(db.SetFusionMetadataStoreURI("meta://store").ok());
  EXPECT_EQ(db.SetFusionMetadataStoreURI("meta://x").Message(),
            "FusionMetadataStoreURI already set");
  db.SetFusionUploadInterval(60);
  EXPECT_EQ(db.GetFusionUploadInterval(), 60);
  db.SetFusionLogCheckpointInterval(120);
  EXPECT_EQ(db.GetFusionLogCheckpointInterval(), 120);
  db.SetFusionLogStoreFragmentationThreshold(0.25);
  EXPECT_EQ(db.GetFusionLogStoreFragmentationThreshold(), 0.25);

  const std::vector<Status> remote = {
      db.GetFusionStorageSnapshot("ns", 0, "snap", std::chrono::system_clock::now()).second,
      db.ReleaseFusionStorageSnapshot("ns", 0, "snap"),
      db.GetFusionNamespaces("meta://store", token, "ns", 10).second,
      db.DeleteFusionNamespace("log://store", "meta://store", token, "ns"),
      db.StartFusionUploader(0, 5)};
  for (const Status& s : remote) {
    EXPECT_EQ(s.code(), Status::Invalid);
    EXPECT_EQ(s.Message(), "FusionFileSystem is unsupported");
  }
  EXPECT_TRUE(db.StopFusionUploader(0).ok());
  EXPECT_FALSE(db.IsFusionUploader(0).first);
  EXPECT_TRUE(db.IsFusionUploader(0).second.ok());
  EXPECT_EQ(db.GetFusionUploaderTerm(0).first, 0u);
  EXPECT_EQ(db.GetFusionPendingSyncBytes(0).first, 0u);
  EXPECT_TRUE(db.GetActiveFusionGuestVolumes(0).first.empty());
  EXPECT_TRUE(db.GetFusionSyncInfo(0).first.is_null());
  EXPECT_EQ(db.IsFusionUploader(9).second.Message(), "KVStore ID:9 is invalid");
  EXPECT_EQ(db.GetFusionSyncInfo(9).second.code(), Status::InvalidKVStore);
  db.SetFusionSyncRateLimit(100);
  EXPECT_EQ(db.GetFusionSyncRateLimit(), 0u);
  ASSERT_TRUE(db.Sync(true).ok());
  db.Close();
  cfg.HostLogger->flush();
  EXPECT_NE(log.str().find("Setting FusionUploadInterval from 600 to 60 seconds"),
            std::string::npos);
  EXPECT_EQ(log.str().find(token), std::string::npos);
}

TEST(LarchHostOps, BracesInTheInstanceNameAndNoMemtables) {
  TempDir dir;
  std::ostringstream log;
  Larch::Config cfg = HostConfig(dir / "engine");
  cfg.InstanceName = "b{}{0}";
  cfg.HostLogger = std::make_shared<spdlog::logger>(
      "braces", std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
  cfg.HostLogger->set_level(spdlog::level::info);
  {
    Larch db(cfg);
    ASSERT_TRUE(db.Open().ok());
    ASSERT_TRUE(db.CreateKVStore(2, 1).ok());
  }
  cfg.HostLogger->flush();
  EXPECT_NE(log.str().find("[b{}{0}]Larch::CreateKVstore KVStoreID:2"), std::string::npos)
      << log.str();
  Larch::Config none = HostConfig(dir / "other");
  none.LSMNumMemtables = 0;
  Larch db(none);
  const Status s = db.Open();
  EXPECT_EQ(s.code(), Status::Invalid);
  EXPECT_EQ(s.Message(), "LSMNumMemtables must be at least 1");
}

// The damage sweep: one small data set (three stores with documents in
// their tables and updates, deletes and new documents only in the log, one
// store checkpointed halfway through them), damaged on copies of it in the
// ways a disk or an operator damages a log, each copy reopened.
namespace sweep {

namespace fs = std::filesystem;
constexpr int kStores = 3;
using Docs = std::map<std::string, std::string>;  // key -> value; a deleted key is absent

Larch::Config SweepConfig(const std::string& path, bool acceptLoss = false) {
  Larch::Config c = HostConfig(path);
  c.MaxKVStores = kStores;
  c.WALSegmentSize = 32 << 10;
  c.EnableShutdownCheckpoint = false;
  c.AllowWALDamageLoss = acceptLoss;
  // Small and few: the sweep opens an engine some seventy times.
  c.NumFlushers = 1;
  c.NumCompactors = 1;
  c.MemoryQuota = 64 << 20;
  c.BlockCacheNumPartitions = 1;
  return c;
}

struct DataSet {
  std::string path;
  Docs docs[kStores];
  Docs beforeLast[kStores];                // without the last transaction of the log
  std::vector<std::string> keys[kStores];  // every key ever written
};

Status WriteBatch(Larch& db, int vb, uint64_t& seqno, DataSet& set,
                  const std::vector<std::pair<std::string, std::string>>& puts,
                  const std::vector<std::string>& deletes) {
  std::vector<std::string> metas;
  metas.reserve(puts.size() + deletes.size());
  std::vector<Larch::WriteOperation> ops;
  for (const auto& [key, value] : puts) {
    metas.push_back(std::to_string(++seqno));
    Larch::WriteOperation op;
    op.key = key;
    op.meta = metas.back();
    op.value = value;
    ops.push_back(op);
    if (set.docs[vb].count(key) == 0) set.keys[vb].push_back(key);
    set.docs[vb][key] = value;
  }
  for (const std::string& key : deletes) {
    metas.push_back(std::to_string(++seqno));
    Larch::WriteOperation op;
    op.type = Larch::WriteOperation::Delete;
    op.key = key;
    op.meta = metas.back();
    ops.push_back(op);
    set.docs[vb].erase(key);
  }
  return db.WriteDocs(uint16_t(vb), ops, 1);
}

void Build(DataSet& set) {
  Larch::Config cfg = SweepConfig(set.path);
  Larch db(cfg);
  ASSERT_TRUE(db.Open().ok());
  uint64_t seqno[kStores] = {0, 0, 0};
  for (int vb = 0; vb < kStores; ++vb) {
    std::vector<std::pair<std::string, std::string>> puts;
    for (int n = 0; n < 120; ++n) puts.emplace_back(Key(vb, n), Value(vb, n));
    ASSERT_TRUE(WriteBatch(db, vb, seqno[vb], set, puts, {}).ok());
    ASSERT_TRUE(db.NewCheckpoint(uint16_t(vb)).ok());
  }
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    for (int vb = 0; vb < kStores; ++vb) {
      std::vector<std::pair<std::string, std::string>> puts;
      for (int n = round * 20; n < round * 20 + 20; ++n) {
        puts.emplace_back(Key(vb, n), "update " + std::to_string(round) + " of " + Key(vb, n));
      }
      for (int n = 0; n < 5; ++n) {
        const int fresh = 120 + round * 5 + n;
        puts.emplace_back(Key(vb, fresh), Value(vb, fresh));
      }
      std::vector<std::string> deletes;
      for (int n = 110 - round * 2; n < 112 - round * 2; ++n) deletes.push_back(Key(vb, n));
      if (round == kRounds - 1 && vb == kStores - 1) {
        for (int v = 0; v < kStores; ++v) set.beforeLast[v] = set.docs[v];
      }
      ASSERT_TRUE(WriteBatch(db, vb, seqno[vb], set, puts, deletes).ok());
    }
    if (round == 2) {
      ASSERT_TRUE(db.NewCheckpoint(0).ok());
    }
  }
}

// "" when every key of every store reads as `want` has it.
std::string Compare(Larch& db, const DataSet& set, const Docs (&want)[kStores]) {
  for (int vb = 0; vb < kStores; ++vb) {
    for (const std::string& key : set.keys[vb]) {
      std::string meta, value;
      const Status s = db.Get(uint16_t(vb), key, meta, value);
      auto it = want[vb].find(key);
      if (it == want[vb].end() ? s.code() == Status::OK : !s.ok() || value != it->second) {
        return "vb " + std::to_string(vb) + " " + key + ": " + s.String() + " '" + value + "'";
      }
    }
  }
  return "";
}

// The log's files and the stores' state and configuration files (a store's
// own open may remove a table no state names; that is not recovery's).
std::map<std::string, std::string> Files(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    const std::string name = e.path().filename().string();
    const bool state =
        rel.rfind("kvstore-", 0) == 0 && (name.rfind("state.", 0) == 0 || name == "config.json");
    if (e.is_regular_file() && (rel.rfind("wal/", 0) == 0 || state)) {
      out[rel] = larch_host::ReadFile(e.path().string());
    }
  }
  return out;
}

struct Case {
  std::string name;
  // Damage confined to the last transaction of the log, which a crash
  // before its sync would leave the same way: it may open without it.
  bool tail;
  // A segment deleted or an earlier one cut short: parts of the log are
  // gone, not damaged, and no switch opens it.
  bool lacksPart;
  std::function<void(const std::string& walDir)> damage;
};

void Flip(const std::string& path, uint64_t at) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(static_cast<std::streamoff>(at));
  const char c = static_cast<char>(f.get());
  f.seekp(static_cast<std::streamoff>(at));
  f.put(static_cast<char>(c ^ 0x10));
}

void Zero(const std::string& path, uint64_t at) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(at));
  const std::string zeros(4096, '\0');
  f.write(zeros.data(), zeros.size());
}

std::vector<Case> Cases(const std::string& walDir) {
  std::vector<Case> out;
  std::vector<std::pair<std::string, uint64_t>> segments;
  for (const auto& e : fs::directory_iterator(walDir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("wal.", 0) == 0) segments.emplace_back(name, fs::file_size(e.path()));
  }
  std::sort(segments.begin(), segments.end(), [](const auto& a, const auto& b) {
    return std::stoi(a.first.substr(4)) < std::stoi(b.first.substr(4));
  });
  for (size_t si = 0; si < segments.size(); ++si) {
    const auto& [seg, size] = segments[si];
    const bool last = si + 1 == segments.size();
    const std::string file = larch_host::ReadFile(walDir + "/" + seg);
    // Record boundaries, walked by the records' own lengths; transactions
    // begin with type 0 (BeginTx).
    std::vector<uint64_t> bounds;
    uint64_t lastTxn = 0;
    for (uint64_t pos = 0; pos + 17 <= file.size();) {
      uint32_t len = 0;
      std::memcpy(&len, file.data() + pos + 4, 4);
      if (len < 17 || pos + len > file.size()) break;
      if ((file[pos + 12] & 0x1F) == 0) lastTxn = pos;
      bounds.push_back(pos);
      pos += len;
    }
    const auto tail = [&, last](uint64_t at) { return last && at >= lastTxn; };
    const std::string path = walDir + "/" + seg;
    for (int i = 0; i < 6; ++i) {
      const uint64_t at = (size * (2 * i + 1)) / 12 + 5 * i;
      out.push_back({seg + " bit flip at " + std::to_string(at), tail(at), false,
                     [seg, at](const std::string& d) { Flip(d + "/" + seg, at); }});
    }
    // Cuts inside units: one at a record boundary, one inside that record.
    // (A cut at a unit boundary between commits leaves what a log whose last
    // commits never arrived looks like; nothing in the log tells them apart.)
    for (size_t i = bounds.size() / 2; i < bounds.size(); ++i) {
      if (bounds[i] % 4096 == 0) continue;
      for (uint64_t cut : {bounds[i], bounds[i] + 7}) {
        out.push_back({seg + " cut at " + std::to_string(cut), tail(cut), !last,
                       [seg, cut](const std::string& d) { fs::resize_file(d + "/" + seg, cut); }});
      }
      break;
    }
    for (uint64_t block = si % 2; block * 4096 < size; block += 3) {
      out.push_back({seg + " zeroed block " + std::to_string(block), tail(block * 4096), false,
                     [seg, block](const std::string& d) { Zero(d + "/" + seg, block * 4096); }});
    }
    out.push_back({seg + " deleted", false, true,
                   [seg](const std::string& d) { fs::remove(d + "/" + seg); }});
  }
  out.push_back({"log deleted", false, true, [](const std::string& d) { fs::remove_all(d); }});
  return out;
}

// Copies live in memory where the machine has it: the sweep opens an
// engine a few hundred times, and none of it is about the disk.
std::string ScratchRoot(const TempDir& fallback) {
  std::string tmpl = "/dev/shm/larch-sweep-XXXXXX";
  if (fs::is_directory("/dev/shm") && ::mkdtemp(tmpl.data()) != nullptr) return tmpl;
  return fallback / "scratch";
}

}  // namespace sweep

TEST(LarchHostOps, NoDamageToTheLogLosesAcknowledgedWritesSilently) {
  TempDir dir;
  const std::string root = sweep::ScratchRoot(dir);
  struct Cleanup {
    std::string path;
    ~Cleanup() { std::filesystem::remove_all(path); }
  } cleanup{root};
  sweep::DataSet set;
  set.path = root + "/source";
  sweep::Build(set);
  if (HasFatalFailure()) return;
  const std::vector<sweep::Case> cases = sweep::Cases(set.path + "/wal");
  ASSERT_GE(cases.size(), 30u);
  int exact = 0, withoutLast = 0, refused = 0, accepted = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const sweep::Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string copy = root + "/case" + std::to_string(i);
    std::filesystem::copy(set.path, copy, std::filesystem::copy_options::recursive);
    c.damage(copy + "/wal");
    const auto before = sweep::Files(copy);
    {
      Larch::Config cfg = sweep::SweepConfig(copy);
      Larch db(cfg);
      const Status s = db.Open();
      if (s.ok()) {
        const std::string all = sweep::Compare(db, set, set.docs);
        if (all.empty()) {
          ++exact;
        } else {
          // Only the last transaction may go, as a torn tail.
          EXPECT_TRUE(c.tail) << all;
          EXPECT_EQ(sweep::Compare(db, set, set.beforeLast), "");
          ++withoutLast;
        }
        EXPECT_EQ(Stats(db).RecoveryDroppedRecords, 0u);
        db.Close();
        std::filesystem::remove_all(copy);
        continue;
      }
      EXPECT_EQ(s.code(), Status::Corruption) << s.String();
      ++refused;
    }
    EXPECT_EQ(larch_host::Changed(before, sweep::Files(copy)), "")
        << "a refused open changed files";
    // A host with replicas accepts the loss; what it lost is in the
    // statistics, and the log it leaves opens without the switch.
    bool opened = false;
    {
      Larch::Config cfg = sweep::SweepConfig(copy, true);
      Larch db(cfg);
      const Status s = db.Open();
      if (s.ok()) {
        EXPECT_GT(Stats(db).RecoveryDroppedBytes, 0u);
        opened = true;
        ++accepted;
      } else {
        // Only a log that lacks whole parts stays refused.
        EXPECT_EQ(s.code(), Status::Corruption) << s.String();
        EXPECT_TRUE(c.lacksPart) << s.String();
      }
    }
    if (opened) {
      Larch::Config cfg = sweep::SweepConfig(copy);
      Larch db(cfg);
      const Status s = db.Open();
      EXPECT_TRUE(s.ok()) << s.String();
    }
    std::filesystem::remove_all(copy);
  }
  std::cout << "damage sweep: " << cases.size() << " cases: " << exact << " opened exact, "
            << withoutLast << " opened without the torn last transaction, " << refused
            << " refused with Corruption (" << accepted
            << " of these opened with AllowWALDamageLoss)\n";
}

}  // namespace
