// The engine object's store management, disk snapshots, syncs, backups
// and pause/resume, through the public object.

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "db/larch.h"
#include "db/larch_config.h"
#include "db/larch_test_util.h"
#include "db/shared_test/host_docs.h"
#include "statistics/kvstore_stats.h"
#include "statistics/larch_stats.h"
#include "util/basic_file.h"
#include "util/checksummed_file.h"
#include "util/file_system.h"
#include "util/file_test_util.h"
#include "util/forwarding_file.h"
#include "wal/wal_test_util.h"

namespace larch {
namespace {

namespace fs = std::filesystem;
using Op = Larch::WriteOperation;

class LarchFacadeTest : public LarchFixture {
 protected:
  LarchFacadeTest() {
    config_.LogLevel = "warn";
    config_.HostLogger = std::make_shared<spdlog::logger>(
        "facade-test", std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
    config_.HostLogger->set_level(spdlog::level::warn);
  }
  std::string Read(const Larch::Snapshot& snap, const std::string& key) {
    std::string value;
    std::map<std::string, std::string> found;
    EXPECT_TRUE(db_->GetRange(
                       snap, Slice(key), Slice(),
                       [&](const Slice& k, const Slice&, const Slice& v) {
                         found[k.ToString()] = v.ToString();
                         return true;
                       },
                       true, 0)
                    .ok());
    auto it = found.find(key);
    return it == found.end() ? "<missing>" : it->second;
  }

  // A clone of store 2 holding "a" and "b", made by an engine of its own
  // under dir_/origin, as a mount's source.
  Larch::KVStoreMountConfig CloneOfStoreTwo() {
    const std::string source = dir_ / "source";
    config_.Path = dir_ / "origin";
    Larch& origin = Open();
    Write(2, {{"a", "v1"}, {"b", "v2"}});
    EXPECT_TRUE(origin.NewCheckpoint(2).ok());
    EXPECT_TRUE(origin.Clone(source, 2).first.ok());
    origin.Close();
    db_.reset();
    Larch::KVStoreMountConfig mount;
    mount.MountPaths = {source};
    return mount;
  }
  // `dir` and every entry under it; none when it is missing.
  static std::set<std::string> FilesUnder(const std::string& dir) {
    std::set<std::string> out;
    if (!fs::exists(dir)) return out;
    out.insert(dir);
    for (const auto& e : fs::recursive_directory_iterator(dir)) out.insert(e.path().string());
    return out;
  }

  std::ostringstream log_;
};

TEST_F(LarchFacadeTest, StoresAreCreatedFoundAndDeleted) {
  Larch& db = Open();
  ASSERT_TRUE(db.CreateKVStore(3, 2).ok());
  EXPECT_TRUE(db.KVStoreExists(3));
  EXPECT_FALSE(db.KVStoreExists(4));
  EXPECT_FALSE(db.KVStoreExists(1023));
  const auto [revision, found] = db.GetKVStoreRevision(3);
  EXPECT_EQ(revision, 2u);
  EXPECT_EQ(found.code(), Status::OK);
  const auto [missingRevision, missing] = db.GetKVStoreRevision(4);
  EXPECT_EQ(missingRevision, 0u);
  EXPECT_EQ(missing.code(), Status::InvalidKVStore);
  EXPECT_EQ(missing.Message(), "KVStore ID:4 is invalid");

  ASSERT_TRUE(db.DeleteKVStore(3, 2).ok());
  EXPECT_FALSE(db.KVStoreExists(3));
  EXPECT_FALSE(fs::exists(config_.Path + "/kvstore-3/rev-000000002/keyIndex/config.json"));
  const Status failed = db.DeleteKVStore(9, 1);
  EXPECT_EQ(failed.code(), Status::InvalidKVStore);
  EXPECT_EQ(failed.Message(),
            "Larch::DeleteKVStore failed for kvstore-9/rev-000000001 Error:DestroyKVStore: KVStore "
            "ID:9 cannot be greater than or equal to MaxKVStores:8");
  EXPECT_NE(log_.str().find("Larch::DeleteKVStore failed for kvstore-9/rev-000000001"),
            std::string::npos);
}

TEST_F(LarchFacadeTest, AReadOnlyEngineOpensExistingStoresOnly) {
  {
    Larch& db = Open();
    Write(0, {{"a", "va"}});
    ASSERT_TRUE(db.Sync(true).ok());
    db.Close();
  }
  config_.ReadOnly = true;
  Larch& db = Open();
  const Status create = db.CreateKVStore(5, 1);
  EXPECT_EQ(create.code(), Status::ReadOnly);
  EXPECT_EQ(create.Message(),
            "KVStore ID:kvstore-5/rev-000000001 does not exist; Unable to CreateKVStore in "
            "ReadOnly mode");
  const Status del = db.DeleteKVStore(0, 1);
  EXPECT_EQ(del.code(), Status::ReadOnly);
  EXPECT_EQ(del.Message(), "DeleteKVStore unsupported in read only mode");
  EXPECT_TRUE(db.KVStoreExists(0));
  EXPECT_EQ(db.SyncKVStore(0).code(), Status::ReadOnly);
}

TEST_F(LarchFacadeTest, DiskSnapshotsSeeOnlyPersistedStates) {
  Larch& db = Open();
  Write(0, {{"a", "v1"}});
  std::unique_ptr<Larch::Snapshot> disk;
  const Status none = db.GetDiskSnapshot(0, disk);
  EXPECT_EQ(none.code(), Status::CheckpointNotFound);
  EXPECT_EQ(none.Message(), "disk snapshot does not exist");
  EXPECT_EQ(disk, nullptr);
  EXPECT_EQ(db.GetDiskSnapshot(6, disk).code(), Status::InvalidKVStore);

  ASSERT_TRUE(db.NewCheckpoint(0).ok());
  Write(0, {{"a", "v2"}}, 2);
  ASSERT_TRUE(db.NewCheckpoint(0).ok());
  Write(0, {{"a", "v3"}}, 3);

  ASSERT_TRUE(db.GetDiskSnapshot(0, disk).ok());
  EXPECT_EQ(Read(*disk, "a"), "v2") << "the write cache is not on disk";
  std::unique_ptr<Larch::Snapshot> oldest;
  ASSERT_TRUE(db.GetOldestDiskSnapshot(0, oldest).ok());
  EXPECT_EQ(Read(*oldest, "a"), "v1");
  std::unique_ptr<Larch::Snapshot> now;
  ASSERT_TRUE(db.GetSnapshot(0, now).ok());
  EXPECT_EQ(Read(*now, "a"), "v3");
  // History retention is off: no seqno is kept as history.
  EXPECT_EQ(db.GetOldestHistorySeqno(*oldest), 0u);
  EXPECT_EQ(db.GetOldestHistorySeqno(0), 0u);
  EXPECT_EQ(db.GetOldestHistorySeqno(6), 0u);
}

TEST_F(LarchFacadeTest, SyncKVStoreWritesAStateOnlyWhenTheLogMovedOn) {
  Larch& db = Open();
  EXPECT_EQ(db.SyncKVStore(6).code(), Status::InvalidKVStore);
  Write(0, {{"a", "v1"}});
  std::unique_ptr<Larch::Snapshot> disk;
  EXPECT_EQ(db.GetDiskSnapshot(0, disk).code(), Status::CheckpointNotFound);
  ASSERT_TRUE(db.SyncKVStore(0).ok());
  ASSERT_TRUE(db.GetDiskSnapshot(0, disk).ok());
  EXPECT_EQ(Read(*disk, "a"), "v1");
  auto [before, s1] = db.GetKVStoreStats(0);
  ASSERT_TRUE(s1.ok());
  // Nothing logged since: no new state.
  ASSERT_TRUE(db.SyncKVStore(0).ok());
  auto [same, s2] = db.GetKVStoreStats(0);
  EXPECT_EQ(same.NumSyncFlushes + same.NumPersistentFlushes,
            before.NumSyncFlushes + before.NumPersistentFlushes);
  Write(0, {{"b", "v2"}}, 2);
  ASSERT_TRUE(db.SyncKVStore(0).ok());
  ASSERT_TRUE(db.GetDiskSnapshot(0, disk).ok());
  EXPECT_EQ(Read(*disk, "b"), "v2");
}

// Fails every write to a file outside the log directory while `failing`
// is set, as a full disk does to a flush while the log still has room.
class TableWriteFailingFile : public BasicFile {
 public:
  TableWriteFailingFile(const std::string& path, std::shared_ptr<std::atomic<bool>> failing)
      : BasicFile(path), failing_(std::move(failing)) {}
  Status Write(int64_t offset, const char* data, uint64_t length) override {
    if (failing_->load() && Path().find("/wal/") == std::string::npos) {
      return Status(Status::IOError, "injected table write failure");
    }
    return BasicFile::Write(offset, data, length);
  }

 private:
  std::shared_ptr<std::atomic<bool>> failing_;
};

TEST_F(LarchFacadeTest, SyncWithFlushAnswersAFailedFlush) {
  auto failing = std::make_shared<std::atomic<bool>>(false);
  config_.FSHook = [failing](FileSystem& fs) {
    fs.fileConstructor = [failing](const std::string& path) -> std::unique_ptr<File> {
      return std::make_unique<TableWriteFailingFile>(path, failing);
    };
  };
  Larch& db = Open();
  Write(0, {{"a", "v1"}});
  Write(1, {{"b", "v1"}});
  failing->store(true);
  for (const bool useMode3 : {false, true}) {
    const Status s = db.Sync(true, useMode3);
    EXPECT_FALSE(s.ok()) << "mode 3: " << useMode3;
    EXPECT_NE(s.String().find("injected table write failure"), std::string::npos) << s.String();
  }
  // Syncing the log alone writes no table.
  EXPECT_TRUE(db.Sync(false).ok());
  failing->store(false);
  ASSERT_TRUE(db.Sync(true).ok());
  std::unique_ptr<Larch::Snapshot> disk;
  ASSERT_TRUE(db.GetDiskSnapshot(1, disk).ok());
  EXPECT_EQ(Read(*disk, "b"), "v1");
}

// A batch refused because the log's sync failed (answering IOError, or
// throwing std::bad_alloc under a batch whose write-cache entries are made
// beside the sync, which is answered as IOError naming it), whose cut back to the last sync failed
// too: Close cuts it as every later call does, and the next Open finds it gone; when the cut fails
// at Close too, Close answers that failure, never OK.
TEST_F(LarchFacadeTest, CloseCutsARefusedBatchWhoseCutFailedOrAnswersTheFailure) {
  struct Case {
    const char* name;
    bool throwBadAlloc;
    size_t valueSize;
    bool cutFailsAtClose;
  } cases[] = {{"sync-fails", false, 10, false},
               {"sync-out-of-memory-beside", true, 64 << 10, false},
               {"cut-fails-at-close", false, 10, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = std::make_shared<FaultPlan>();
    config_.Path = dir_ / c.name;
    config_.FSHook = [plan](FileSystem& fs) { fs = FaultInjectingFileSystem(plan); };
    Larch& db = Open();
    Write(0, {{"kept", "v"}});
    plan->throwBadAlloc = c.throwBadAlloc;
    plan->sticky = true;
    plan->failSyncAt = plan->syncs + 1;
    plan->failTruncateAt = plan->truncates + 1;
    Op op;
    op.key = "refused";
    op.meta = "2";
    const std::string value(c.valueSize, 'r');
    op.value = value;
    // A file system's throw is answered as the log's sync failure.
    const Status refused = db.WriteDocs(0, {op}, 1);
    EXPECT_EQ(refused.code(), Status::IOError) << refused.String();
    if (c.throwBadAlloc) {
      EXPECT_NE(refused.Message().find("(RetryLater: std::bad_alloc)"), std::string::npos)
          << refused.String();
    }
    plan->failSyncAt = 0;
    plan->throwBadAlloc = false;
    if (!c.cutFailsAtClose) plan->failTruncateAt = 0;
    const Status closed = db.Close();
    db_.reset();
    if (c.cutFailsAtClose) {
      EXPECT_EQ(closed.code(), Status::IOError) << closed.String();
      EXPECT_NE(closed.Message().find("injected truncate failure"), std::string::npos)
          << closed.String();
      continue;
    }
    EXPECT_TRUE(closed.ok()) << closed.String();
    config_.FSHook = {};
    Larch& reopened = Open();
    std::string meta, found;
    EXPECT_EQ(reopened.Get(0, "refused", meta, found).code(), Status::OkDocNotFound);
    EXPECT_EQ(reopened.Get(0, "kept", meta, found).code(), Status::OK);
    reopened.Close();
    db_.reset();
  }
}

// Without a WAL and automatic checkpoints the stores keep only the host's
// checkpoints: Sync answers their refusal of the sync flush, as SyncKVStore
// does, and NewCheckpoint still persists.
TEST_F(LarchFacadeTest, SyncWithoutAutomaticCheckpointsAnswersTheStoresRefusal) {
  config_.EnableWAL = false;
  config_.EnableAutoCheckpointing = false;
  Larch& db = Open();
  EXPECT_TRUE(db.Sync(true).ok()) << "no store, nothing refused";
  Write(0, {{"a", "v1"}});
  const Status sync = db.Sync(true);
  EXPECT_EQ(sync.code(), Status::Invalid);
  EXPECT_NE(sync.Message().find("IsAutoCheckpointingEnabled is disabled"), std::string::npos)
      << sync.Message();
  EXPECT_EQ(db.SyncKVStore(0).code(), Status::Invalid);
  ASSERT_TRUE(db.NewCheckpoint(0).ok());
  EXPECT_TRUE(db.Sync(false).ok());
  EXPECT_TRUE(db.Sync(true).ok()) << "nothing beyond the store's checkpoint";
}

// Writes after the log was removed under the running engine are refused:
// acknowledged, they would be lost at the next open.
TEST_F(LarchFacadeTest, WritesAfterTheLogWasRemovedAreRefused) {
  for (const char* removed : {"wal", ""}) {
    SCOPED_TRACE(std::string("removed: engine/") + removed);
    config_.Path = dir_ / (std::string("engine-") + (*removed ? removed : "all"));
    Larch& db = Open();
    Write(0, {{"a", "v1"}});
    ASSERT_GT(fs::remove_all(fs::path(config_.Path) / removed), 0u);
    for (int attempt = 0; attempt < 3; ++attempt) {
      const std::string seqno = std::to_string(2 + attempt);
      Op op;
      op.key = "b";
      op.meta = seqno;
      op.value = "v";
      const Status s = db.WriteDocs(0, {op}, 1);
      EXPECT_EQ(s.code(), Status::IOError) << attempt;
      EXPECT_NE(s.String().find(config_.Path + "/wal/wal.1"), std::string::npos) << s.String();
    }
    EXPECT_FALSE(db.Sync(false).ok());
    EXPECT_FALSE(db.Sync(true).ok());
    db.Close();
    db_.reset();
  }
}

TEST_F(LarchFacadeTest, ResumeWithoutPauseAnswersAStatus) {
  Larch& db = Open();
  Status s;
  EXPECT_NO_THROW(s = db.Resume());
  EXPECT_EQ(s.code(), Status::Invalid);
  EXPECT_EQ(s.Message(), "Resume can only be called on a paused larch instance");
  ASSERT_TRUE(db.Pause().ok());
  EXPECT_TRUE(db.Resume().ok());
  EXPECT_EQ(db.Resume().code(), Status::Invalid) << "resumed twice";
  Write(0, {{"a", "v1"}});
}

// Bytes written to the engine's files while it is paused show in its file
// statistics; Resume refuses them and stays paused, and the next Resume
// compares against what the refused one saw.
TEST_F(LarchFacadeTest, ResumeRefusesWritesMadeWhilePaused) {
  FileSystem engineFS;
  config_.EnableFileHistograms = true;
  config_.FSHook = [&engineFS](FileSystem& fs) { engineFS = fs; };
  Larch& db = Open();
  Write(0, {{"a", "v1"}});
  ASSERT_TRUE(db.Pause().ok());
  const auto stray = [&](const std::string& name) {
    ASSERT_TRUE(
        WriteChecksummedFile(engineFS, dir_ / name, Slice("written behind the pause"), false, false)
            .second.ok());
  };
  stray("stray");
  Status s;
  EXPECT_NO_THROW(s = db.Resume());
  EXPECT_EQ(s.code(), Status::Invalid);
  EXPECT_EQ(s.Message(), "Expected no writes between Larch pause and resume");
  EXPECT_NE(log_.str().find("Expected no writes between Larch pause and resume"),
            std::string::npos);
  EXPECT_EQ(db.WriteDocs(0, {}, 1).code(), Status::ReadOnly) << "still paused";
  EXPECT_EQ(db.Pause().code(), Status::ReadOnly);
  // Written again since the refused Resume: refused again.
  stray("stray2");
  EXPECT_EQ(db.Resume().code(), Status::Invalid);
  // Nothing written since: the engine resumes and takes writes.
  ASSERT_TRUE(db.Resume().ok());
  Write(0, {{"b", "v2"}}, 2);

  // A pause with nothing written in between resumes.
  Larch::Config fresh = config_;
  fresh.Path = dir_ / "other";
  fresh.FSHook = {};
  Larch other(fresh);
  ASSERT_TRUE(other.Open().ok());
  ASSERT_TRUE(other.Pause().ok());
  ASSERT_TRUE(other.Resume().ok());
  Op op;
  op.key = "b";
  op.meta = "1";
  op.value = "v";
  EXPECT_TRUE(other.WriteDocs(0, {op}, 1).ok());
}

// Clones and backups are taken while paused; what they write is the
// engine's own, and Resume then resumes.
TEST_F(LarchFacadeTest, ClonesAndBackupsWhilePausedLetResumeResume) {
  struct Case {
    const char* name;
    std::function<Status(Larch&, const std::string&)> call;
  };
  const Case cases[] = {
      {"whole clone", [](Larch& db, const std::string& dir) { return db.Clone(dir).first; }},
      {"store clone", [](Larch& db, const std::string& dir) { return db.Clone(dir, 0).first; }},
      {"backup",
       [](Larch& db, const std::string& dir) {
         fs::create_directories(dir);
         Status s = db.StartBackup(0, dir);
         return s.ok() ? db.StopBackup(0) : s;
       }},
  };
  for (const bool histograms : {false, true}) {
    config_.EnableFileHistograms = histograms;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (histograms ? ", file histograms" : ""));
      config_.Path = dir_ / (std::string(c.name) + (histograms ? "-h" : ""));
      Larch& db = Open();
      db.SetHistoryRetentionSize(1 << 30);
      for (uint16_t vbid : {0, 1}) {
        for (uint64_t seqno = 1; seqno <= 3; ++seqno) {
          Op op;
          const std::string meta = std::to_string(seqno), key = "k" + meta;
          op.key = key;
          op.meta = meta;
          op.value = "v";
          ASSERT_TRUE(db.WriteDocs(vbid, {op}, 1, {}, {}, {}, HistoryMode::Enabled).ok());
        }
        ASSERT_TRUE(db.NewCheckpoint(vbid).ok());
      }
      ASSERT_TRUE(db.Pause().ok());
      for (int round = 0; round < 2; ++round) {
        const Status s = c.call(db, config_.Path + "-out" + std::to_string(round));
        ASSERT_TRUE(s.ok()) << s.String();
      }
      const Status resumed = db.Resume();
      EXPECT_TRUE(resumed.ok()) << resumed.String();
      Write(0, {{"after", "v"}}, 4);
      db.Close();
      db_.reset();
    }
  }
  EXPECT_EQ(log_.str().find("Expected no writes"), std::string::npos) << log_.str();
}

// A mount links files into the engine's directory and makes a store, and
// completing it writes the store's files: while paused each is refused
// before anything is written, like every call that changes a store, and
// Resume then resumes; resumed, the same mount goes ahead.
TEST_F(LarchFacadeTest, MountsWhilePausedAreRefusedAndResumeResumes) {
  Larch::KVStoreMountConfig mount;
  ASSERT_NO_FATAL_FAILURE(mount = CloneOfStoreTwo());
  struct Case {
    const char* name;
    bool mountedBefore;  // MountKVStore succeeds before the pause
    std::function<Status(Larch&)> call;
    const char* refusal;
  } cases[] = {
      {"mount", false, [&](Larch& db) { return db.MountKVStore(2, 1, mount).first; },
       "MountKVStore unsupported in read only mode"},
      {"complete", true,
       [](Larch& db) { return db.CreateKVStore(2, 1, Larch::CreateUsingMountConfig{}); },
       "CreateKVStore unsupported in read only mode"},
  };
  for (const bool histograms : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (histograms ? ", file histograms" : ""));
      config_.EnableFileHistograms = histograms;
      config_.Path = dir_ / (std::string(c.name) + (histograms ? "-h" : ""));
      Larch& db = Open();
      Write(0, {{"x", "v"}});
      if (c.mountedBefore) {
        ASSERT_TRUE(db.MountKVStore(2, 1, mount).first.ok());
      }
      const std::string store = config_.Path + "/kvstore-2";
      const std::set<std::string> before = FilesUnder(store);
      ASSERT_TRUE(db.Pause().ok());
      const Status refused = c.call(db);
      EXPECT_EQ(refused.code(), Status::ReadOnly);
      EXPECT_EQ(refused.Message(), c.refusal);
      EXPECT_EQ(FilesUnder(store), before) << "nothing written while paused";
      const Status resumed = db.Resume();
      ASSERT_TRUE(resumed.ok()) << resumed.String();

      if (!c.mountedBefore) {
        ASSERT_TRUE(db.MountKVStore(2, 1, mount).first.ok());
      }
      ASSERT_TRUE(db.CreateKVStore(2, 1, Larch::CreateUsingMountConfig{}).ok());
      std::string meta, value;
      ASSERT_TRUE(db.Get(2, "b", meta, value).ok());
      EXPECT_EQ(value, "v2");
      db.Close();
      db_.reset();
    }
  }
  EXPECT_EQ(log_.str().find("Expected no writes"), std::string::npos) << log_.str();
}

// Resume waits for a running backup: from the backup's host callback it
// answers at once.
TEST_F(LarchFacadeTest, ResumeFromACallbackOfARunningBackupAnswersAtOnce) {
  std::vector<Status> answers;
  config_.BackupMetadataHook = [this, &answers](uint16_t, const Larch::Snapshot&) {
    answers.push_back(db_->Resume());
    return std::make_pair(Status(), std::string("meta"));
  };
  Larch& db = Open();
  db.SetHistoryRetentionSize(1 << 30);
  Op op;
  op.key = "a";
  op.meta = "1";
  op.value = "v";
  ASSERT_TRUE(db.WriteDocs(0, {op}, 1, {}, {}, {}, HistoryMode::Enabled).ok());
  ASSERT_TRUE(db.NewCheckpoint(0).ok());
  const std::string dir = dir_ / "backup";
  fs::create_directories(dir);
  ASSERT_TRUE(db.Pause().ok());
  ASSERT_TRUE(db.StartBackup(0, dir).ok());
  ASSERT_TRUE(db.StopBackup(0).ok());
  ASSERT_FALSE(answers.empty());
  for (const Status& s : answers) {
    EXPECT_EQ(s.code(), Status::Invalid);
    EXPECT_EQ(s.Message(), "Resume cannot be called from within a callback of a running call");
  }
  EXPECT_TRUE(db.Resume().ok());
}

// Waits, polling, until `done` answers true or `bound` has passed; whether
// it did.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The changes the engine asks of its file system while `watching` is set,
// as "<what> <path>": a file opened for writing, a write, sync,
// truncation or preallocation, a removal, rename or link, a directory made
// or synced. `hold`, when set, runs before each file object is made.
struct ChangeWatch {
  std::atomic<bool> watching{false};
  std::function<void(const std::string& path)> hold;
  std::mutex mutex;
  std::string changes;  // guarded by mutex

  void Note(const char* what, const std::string& path) {
    if (!watching.load()) return;
    std::lock_guard<std::mutex> g(mutex);
    changes += std::string(what) + " " + path + "; ";
  }
  std::string Take() {
    std::lock_guard<std::mutex> g(mutex);
    return std::exchange(changes, {});
  }
};

class ChangeWatchingFile : public ForwardingFile {
 public:
  ChangeWatchingFile(std::unique_ptr<File> inner, std::shared_ptr<ChangeWatch> watch)
      : ForwardingFile(std::move(inner)), watch_(std::move(watch)) {}
  Status Open(uint32_t mode) override {
    if ((mode & kAccessMask) != OpenMode::ReadOnly) watch_->Note("open for writing", Path());
    return ForwardingFile::Open(mode);
  }
  Status Write(int64_t offset, const char* data, uint64_t length) override {
    watch_->Note("write", Path());
    return ForwardingFile::Write(offset, data, length);
  }
  Status Sync() override {
    watch_->Note("sync", Path());
    return ForwardingFile::Sync();
  }
  Status Truncate(uint64_t size) override {
    watch_->Note("truncate", Path());
    return ForwardingFile::Truncate(size);
  }
  Status Preallocate(uint64_t size, bool keepSize) override {
    watch_->Note("preallocate", Path());
    return ForwardingFile::Preallocate(size, keepSize);
  }
  Status Remove(const RemoveAllFn& removeAll) override {
    watch_->Note("remove", Path());
    return ForwardingFile::Remove(removeAll);
  }

 private:
  std::shared_ptr<ChangeWatch> watch_;
};

class ChangeWatchingDirectory : public Directory {
 public:
  ChangeWatchingDirectory(std::unique_ptr<Directory> inner, std::shared_ptr<ChangeWatch> watch,
                          std::string path)
      : inner_(std::move(inner)), watch_(std::move(watch)), path_(std::move(path)) {}
  Status Open(DirectoryMode mode) override {
    if (mode == DirectoryMode::Create) watch_->Note("make directory", path_);
    return inner_->Open(mode);
  }
  Status Sync() override {
    watch_->Note("sync directory", path_);
    return inner_->Sync();
  }

 private:
  std::unique_ptr<Directory> inner_;
  std::shared_ptr<ChangeWatch> watch_;
  std::string path_;
};

void WatchChanges(Larch::Config& config, std::shared_ptr<ChangeWatch> watch) {
  config.FSHook = [watch](FileSystem& files) {
    const FileSystem inner = files;
    files.fileConstructor = [inner, watch](const std::string& path) -> std::unique_ptr<File> {
      if (watch->hold) watch->hold(path);
      return std::make_unique<ChangeWatchingFile>(inner.fileConstructor(path), watch);
    };
    files.directoryConstructor = [inner,
                                  watch](const std::string& path) -> std::unique_ptr<Directory> {
      return std::make_unique<ChangeWatchingDirectory>(inner.directoryConstructor(path), watch,
                                                       path);
    };
    files.removeAll = [inner, watch](const std::string& path, bool blocking,
                                     std::function<void(Status)> done) {
      watch->Note("remove all", path);
      return inner.removeAll(path, blocking, std::move(done));
    };
    files.rename = [inner, watch](const std::string& from, const std::string& to) {
      watch->Note("rename", from + " to " + to);
      return inner.rename(from, to);
    };
    files.link = [inner, watch](const std::string& from, const std::string& to) {
      watch->Note("link", to);
      return inner.link(from, to);
    };
  };
}

// Each entry under `dir` with its size and modification time. A file the
// engine removes while it is listed is left out, as if listed just after:
// outside a pause the directory changes under the listing.
std::map<std::string, std::string> Listing(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    std::error_code sizeEc, timeEc;
    const bool regular = it->is_regular_file();
    const uint64_t size = regular ? fs::file_size(it->path(), sizeEc) : 0;
    const auto written = fs::last_write_time(it->path(), timeEc);
    if (sizeEc || timeEc) continue;
    out[it->path().string()] = (regular ? std::to_string(size) : std::string("dir")) + " " +
                               std::to_string(written.time_since_epoch().count());
  }
  return out;
}

// A heartbeat pass held where its flush looks at the log, until Pause has
// been called and then until it has returned or a bound has passed.
struct HeldPass {
  std::atomic<bool> armed{false}, held{false}, released{false};
  std::atomic<bool> pauseCalled{false}, pauseReturned{false};
};

// Pause returns once the engine's own work has ended, and none starts
// until Resume. In every third round a heartbeat pass is held inside its
// flush, on the sync of the log, until Pause has returned: a Pause that
// waits for it returns only once its flush and checkpoint are written. From
// Pause's return to Resume no file changes, as the file system and the
// directory listing show, and Resume answers OK in every round of synced
// batches over a small write cache, small tables and 100 ms heartbeats and
// checkpoints.
TEST_F(LarchFacadeTest, PauseEndsTheEnginesOwnWorkAndResumeResumesEveryRound) {
  auto watch = std::make_shared<ChangeWatch>();
  auto pass = std::make_shared<HeldPass>();
  const std::thread::id host = std::this_thread::get_id();
  watch->hold = [pass, host](const std::string& path) {
    if (std::this_thread::get_id() == host || path.find("/wal/") == std::string::npos) return;
    if (!pass->armed.exchange(false)) return;
    pass->held = true;
    WaitUntil([&] { return pass->pauseCalled.load(); }, std::chrono::seconds(30));
    // A Pause that does not wait for this pass returns meanwhile; one that
    // waits never does, so this wait ends on its bound.
    WaitUntil([&] { return pass->pauseReturned.load(); }, std::chrono::seconds(1));
    pass->released = true;
  };
  WatchChanges(config_, watch);
  config_.MaxWriteCacheSize = 64 << 10;
  config_.HeartbeatInterval = 100;
  config_.CheckpointCreationInterval = 100;
  config_.MinCheckpointCreationInterval = 100;
  config_.LSMMaxSSTableSize = 4 << 10;
  config_.LSMLSDMaxSSTableSize = 4 << 10;
  Larch& db = Open();
  const auto flushesInFlight = [&db] {
    LarchStats stats;
    db.GetStats(stats, 0);
    return stats.FlushWaitGroupCounter;
  };
  const std::string value(100, 'v');
  uint64_t seqno = 0;
  for (int round = 0; round < 9; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool holdPass = round % 3 == 0;
    std::vector<std::string> keys, metas;
    for (int i = 0; i < 400; ++i) {
      keys.push_back("k" + std::to_string((round * 131 + i * 7) % 1000));
      metas.push_back(std::to_string(++seqno));
    }
    std::vector<Op> ops(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
      ops[i].key = keys[i];
      ops[i].meta = metas[i];
      ops[i].value = value;
    }
    ASSERT_TRUE(db.WriteDocs(0, ops, 1).ok());
    ASSERT_TRUE(db.Sync(false).ok());
    if (holdPass) {
      pass->armed = true;
      ASSERT_TRUE(WaitUntil([&] { return pass->held.load(); }, std::chrono::seconds(30)))
          << "no heartbeat flush began";
    }
    pass->pauseCalled = true;
    const Status paused = db.Pause();
    pass->pauseReturned = true;
    ASSERT_TRUE(paused.ok()) << paused.String();
    const auto before = Listing(config_.Path);
    watch->watching = true;
    if (holdPass) {
      // A flush the held pass queues after Pause has returned ends here.
      EXPECT_TRUE(WaitUntil([&] { return pass->released.load() && flushesInFlight() == 0; },
                            std::chrono::seconds(30)));
    }
    for (size_t i = 0; i < 20; ++i) {
      std::string meta, got;
      EXPECT_TRUE(db.Get(0, keys[i], meta, got).ok());
      EXPECT_EQ(got, value);
    }
    watch->watching = false;
    EXPECT_EQ(watch->Take(), "") << "changed while paused";
    EXPECT_EQ(larch_host::Changed(before, Listing(config_.Path)), "") << "changed while paused";
    const Status resumed = db.Resume();
    ASSERT_TRUE(resumed.ok()) << resumed.String();
    pass->held = false;
    pass->released = false;
    pass->pauseCalled = false;
    pass->pauseReturned = false;
  }
  db.Close();
}

// A table whose last reader lets go while the engine is paused keeps its
// file until Resume: a snapshot taken before a compaction and dropped while
// paused removes nothing, Resume answers OK, and the files compacted away
// go once resumed.
TEST_F(LarchFacadeTest, ATableReleasedWhilePausedKeepsItsFileUntilResume) {
  config_.LSMMaxSSTableSize = 4 << 10;
  Larch& db = Open();
  for (uint64_t batch = 0; batch < 4; ++batch) {
    std::map<std::string, std::string> docs;
    for (int i = 0; i < 50; ++i) docs["k" + std::to_string(i)] = std::string(100, 'a' + batch);
    Write(0, docs, 1 + batch * docs.size());
    ASSERT_TRUE(db.Sync(true).ok());
  }
  std::unique_ptr<Larch::Snapshot> snapshot;
  ASSERT_TRUE(db.GetSnapshot(0, snapshot).ok());
  ASSERT_TRUE(db.CompactKVStore(0, Larch::StoreType::All, {}, {}).ok());
  ASSERT_TRUE(db.Pause().ok());
  const auto before = Listing(config_.Path);
  snapshot.reset();
  EXPECT_EQ(larch_host::Changed(before, Listing(config_.Path)), "") << "changed while paused";
  const Status resumed = db.Resume();
  ASSERT_TRUE(resumed.ok()) << resumed.String();
  EXPECT_TRUE(WaitUntil([&] { return Listing(config_.Path).size() < before.size(); },
                        std::chrono::seconds(30)))
      << "the tables the snapshot held are still there";
}

TEST_F(LarchFacadeTest, BackupStartsOncePerStoreWithHistory) {
  Larch& db = Open();
  db.SetHistoryRetentionSize(1 << 30);
  Write(0, {{"a", "v1"}});
  const std::string dir = dir_ / "backup";
  fs::create_directories(dir);
  ASSERT_TRUE(db.StartBackup(0, dir).ok());
  EXPECT_EQ(db.StartBackup(0, dir).Message(), "Backup is already enabled");
  EXPECT_EQ(db.StartBackup(6, dir).code(), Status::InvalidKVStore);
  ASSERT_TRUE(db.StopBackup(0).ok());
  EXPECT_EQ(db.StopBackup(0).Message(), "Backup not enabled");
}

// A host that backs a store up while it is written with history and
// checkpointed every few milliseconds: the flushes stage the tables they
// grow in any ID order beside the tables a backup starts from.
TEST_F(LarchFacadeTest, BackupsStartAndStopBesideWritesAndFrequentCheckpoints) {
  Larch& db = Open();
  db.SetHistoryRetentionSize(1 << 30);
  Write(0, {{"a", "v1"}});
  const std::string dir = dir_ / "backup";
  fs::create_directories(dir);
  std::atomic<bool> done{false};
  std::atomic<uint64_t> written{1};
  std::thread writer([&] {
    const std::string value(200, 'v');
    for (uint64_t seqno = 2; !done; ++seqno) {
      const std::string key = "k" + std::to_string(seqno % 64), meta = std::to_string(seqno);
      Op op;
      op.key = key;
      op.meta = meta;
      op.value = value;
      if (!db.WriteDocs(0, {op}, 1, {}, {}, {}, HistoryMode::Enabled).ok()) break;
      written = seqno;
    }
  });
  std::thread checkpointer([&] {
    while (!done) {
      (void)db.NewCheckpoint(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  for (int round = 0; round < 150; ++round) {
    const Status started = db.StartBackup(0, dir);
    EXPECT_TRUE(started.ok()) << round << ": " << started.String();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const Status stopped = db.StopBackup(0);
    EXPECT_TRUE(stopped.ok()) << round << ": " << stopped.String();
    if (!started.ok() || !stopped.ok()) break;
  }
  done = true;
  writer.join();
  checkpointer.join();
  uint64_t high = 0;
  ASSERT_TRUE(db.GetMaxSeqno(0, high).ok());
  EXPECT_EQ(high, written.load());
}

TEST_F(LarchFacadeTest, BackupNeedsHistory) {
  Larch& db = Open();
  Write(0, {{"a", "v1"}});
  const Status s = db.StartBackup(0, dir_ / "backup");
  EXPECT_EQ(s.code(), Status::Invalid);
  EXPECT_EQ(s.Message(), "Backup cannot be started if history is not enabled");
}

// A failing store's backup is logged and the next store is still backed
// up.
TEST_F(LarchFacadeTest, AFailedBackupIsLoggedAndTheOthersGoOn) {
  Larch& db = Open();
  db.SetHistoryRetentionSize(1 << 30);
  Write(0, {{"a", "v1"}});
  Write(1, {{"b", "v1"}});
  const std::string bad = dir_ / "backup0";
  const std::string good = dir_ / "backup1";
  fs::create_directories(bad);
  fs::create_directories(good);
  ASSERT_TRUE(db.StartBackup(0, bad).ok());
  ASSERT_TRUE(db.StartBackup(1, good).ok());
  // The first store's backup directory becomes a file.
  fs::remove_all(bad);
  std::ofstream(bad) << "not a directory";
  // Tables written with history on make both stores due.
  for (uint16_t vbid : {0, 1}) {
    Op op;
    op.key = "c";
    op.meta = "2";
    op.value = "v2";
    ASSERT_TRUE(db.WriteDocs(vbid, {op}, 1, {}, {}, {}, HistoryMode::Enabled).ok());
    ASSERT_TRUE(db.SyncKVStore(vbid).ok());
  }
  db_->Close();
  const std::string log = log_.str();
  EXPECT_NE(log.find("Failed to backup kvID:0 status:"), std::string::npos) << log;
  EXPECT_EQ(log.find("Failed to backup kvID:1"), std::string::npos) << log;
  EXPECT_TRUE(fs::exists(good + "/2/metadata"));
}

TEST_F(LarchFacadeTest, MemoryQuotaSetsItsFiguresAndEvictsBloomFilters) {
  Larch& db = Open();
  for (uint16_t vbid = 0; vbid < 2; vbid++) {
    std::map<std::string, std::string> docs;
    for (int i = 0; i < 2000; i++) docs["key" + std::to_string(i)] = "v";
    Write(vbid, docs);
    ASSERT_TRUE(db.SyncKVStore(vbid).ok());
  }
  LarchStats before;
  db.GetStats(before, 0);
  ASSERT_GT(before.TotalBloomFilterMemUsed, 0u);

  // 1 MiB: a fifth is the low-water mark, the rest the bloom-filter quota.
  db.SetMemoryQuota(1 << 20, true);
  LarchStats roomy;
  db.GetStats(roomy, 0);
  EXPECT_EQ(roomy.MemoryQuota, 1u << 20);
  EXPECT_EQ(roomy.MemoryQuotaLowWaterMark, 209715u);
  EXPECT_EQ(roomy.BloomFilterMemoryQuota, 838860u);
  EXPECT_EQ(roomy.TotalBloomFilterMemUsed, before.TotalBloomFilterMemUsed) << "under the quota";

  // A quota below the filters' memory drops them, store by store.
  db.SetMemoryQuota(10, true);
  LarchStats tight;
  db.GetStats(tight, 0);
  EXPECT_EQ(tight.BloomFilterMemoryQuota, 8u);
  EXPECT_LT(tight.TotalBloomFilterMemUsed, before.TotalBloomFilterMemUsed);
  EXPECT_LE(tight.TotalBloomFilterMemUsed, 8u);
  EXPECT_EQ(tight.BlockCacheQuota, 0u);
  // Reads still find every document without the filters.
  std::string value, meta;
  EXPECT_TRUE(db.Get(0, Slice("key1999"), meta, value).ok());
  EXPECT_EQ(value, "v");
}

// The store's shared memory counter is the bytes of its blocks that the
// block cache holds; it grows with reads from its tables.
TEST_F(LarchFacadeTest, StoreStatisticsCountTheBlockCacheBytesOfTheStore) {
  config_.MinBlockCacheSize = 0;
  config_.EnableDataBlockCaching = true;
  Larch& db = Open();
  std::map<std::string, std::string> docs;
  for (int i = 0; i < 200; i++) docs["key" + std::to_string(i)] = std::string(100, 'v');
  Write(0, docs);
  ASSERT_TRUE(db.SyncKVStore(0).ok());
  auto [idle, s0] = db.GetKVStoreStats(1);
  EXPECT_EQ(s0.code(), Status::InvalidKVStore);
  EXPECT_EQ(idle.SharedMemUsed, 0u);
  std::string meta, value;
  for (int i = 0; i < 200; i += 7) {
    ASSERT_TRUE(db.Get(0, Slice("key" + std::to_string(i)), meta, value).ok());
  }
  auto [stats, s1] = db.GetKVStoreStats(0);
  ASSERT_TRUE(s1.ok());
  EXPECT_GT(stats.SharedMemUsed, 0u);
  EXPECT_LE(stats.SharedMemUsed, stats.TotalMemUsed);
  KVStoreStats sum;
  sum += stats;
  sum += stats;
  EXPECT_EQ(sum.SharedMemUsed, 2 * stats.SharedMemUsed);
}

}  // namespace
}  // namespace larch
