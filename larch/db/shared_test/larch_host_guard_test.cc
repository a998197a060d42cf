// What a host's callbacks, logger and file system may do to the engine as a
// host of the shared library sees it: a throw or a call back into the engine
// is answered, and the engine neither wedges, deadlocks nor ends the process.

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "db/larch.h"
#include "db/larch_config.h"
#include "db/shared_test/host_docs.h"
#include "lsm/user_stats.h"
#include "statistics/file_stats.h"
#include "statistics/histogram_stats.h"
#include "statistics/kvstore_stats.h"
#include "statistics/larch_stats.h"
#include "util/forwarding_file.h"

namespace {

using larch::Larch;
using larch::Slice;
using larch::Status;
using larch_host::HostConfig;
using larch_host::Key;
using larch_host::TempDir;
using larch_host::WriteHostDocs;

// What `call` answered, or the text of what it threw after "threw: ". A call
// that has not returned after a minute is a wedged engine: it ends the test
// binary rather than hang it.
std::string Bounded(const std::string& what, const std::function<Status()>& call) {
  auto answer = std::async(std::launch::async, [&call]() -> std::string {
    try {
      return call().String();
    } catch (const std::exception& e) {
      return std::string("threw: ") + e.what();
    }
  });
  if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << what << " did not return";
    std::fflush(stdout);
    std::_Exit(1);
  }
  return answer.get();
}

// The documents k<vbid>-<n> for n in [first, last) that a read does not find.
std::string Missing(Larch& db, uint16_t vbid, int first, int last) {
  std::string missing;
  for (int n = first; n < last; ++n) {
    std::string meta, value;
    if (db.Get(vbid, Key(vbid, n), meta, value).code() != Status::OK) {
      missing += Key(vbid, n) + " ";
    }
  }
  return missing;
}

// A Rollback callback that throws reaches the host with its exception, as
// the write path's callbacks do, and leaves no transaction behind: the store
// takes writes, syncs and rollbacks afterwards, and the rollback it did not
// make is not made by a reopen.
TEST(LarchHostGuard, ARollbackCallbackThatThrowsLeavesTheStoreUsable) {
  TempDir dir;
  Larch::Config cfg = HostConfig(dir / "engine");
  {
    Larch db(cfg);
    ASSERT_TRUE(db.Open().ok());
    ASSERT_TRUE(WriteHostDocs(db, 1, 100).ok());
    ASSERT_TRUE(db.NewCheckpoint(0).ok());
    ASSERT_TRUE(WriteHostDocs(db, 1, 100, 100).ok());
    ASSERT_TRUE(db.NewCheckpoint(0).ok());
    int calls = 0;
    EXPECT_EQ(Bounded("Rollback",
                      [&] {
                        return db.Rollback(0, 100, [&](const Slice&, uint64_t, const Slice&) {
                          ++calls;
                          throw std::runtime_error("host rollback callback failed");
                        });
                      }),
              "threw: host rollback callback failed");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(Missing(db, 0, 0, 200), "");
    EXPECT_EQ(Bounded("WriteDocs", [&] { return WriteHostDocs(db, 1, 50, 200); }), "OK");
    EXPECT_EQ(Bounded("Sync(true)", [&] { return db.Sync(true); }), "OK");
    EXPECT_EQ(Missing(db, 0, 0, 250), "");
  }
  {
    Larch db(cfg);
    ASSERT_TRUE(db.Open().ok());
    EXPECT_EQ(Missing(db, 0, 0, 250), "");
    EXPECT_EQ(Bounded("Rollback", [&] { return db.Rollback(0, 100, {}); }), "OK");
    EXPECT_EQ(Missing(db, 0, 0, 100), "");
    EXPECT_EQ(Missing(db, 0, 100, 101), Key(0, 100) + " ");
    EXPECT_EQ(Bounded("WriteDocs", [&] { return WriteHostDocs(db, 1, 10, 300); }), "OK");
    EXPECT_EQ(Bounded("Sync(true)", [&] { return db.Sync(true); }), "OK");
  }
}

// Faults of a host's file system, armed and disarmed by the test.
struct HostFaults {
  // Reads of table files throw.
  std::atomic<bool> throwTableReads{false};
  // Syncs of log segments throw.
  std::atomic<bool> throwLogSyncs{false};
  // The sync of the log directory after a segment's removal answers EIO.
  std::atomic<bool> failDirSyncAfterRemoval{false};
  std::atomic<bool> removedSegment{false};
  std::atomic<int> failedDirSyncs{0};
  std::atomic<int> thrown{0};
};

class FaultyFile : public larch::ForwardingFile {
 public:
  FaultyFile(std::unique_ptr<larch::File> inner, std::shared_ptr<HostFaults> faults,
             const std::string& path)
      : ForwardingFile(std::move(inner)),
        faults(std::move(faults)),
        table(path.find("/sstable.") != std::string::npos),
        segment(path.find("/wal/wal.") != std::string::npos) {}
  Status Read(int64_t offset, uint64_t length, char* buffer, uint64_t* bytesRead) override {
    if (table && faults->throwTableReads.load()) {
      faults->thrown++;
      throw std::runtime_error("host table read failed");
    }
    return ForwardingFile::Read(offset, length, buffer, bytesRead);
  }
  Status Sync() override {
    if (segment && faults->throwLogSyncs.load()) {
      faults->thrown++;
      throw std::runtime_error("host log sync failed");
    }
    return ForwardingFile::Sync();
  }

 private:
  std::shared_ptr<HostFaults> faults;
  const bool table;
  const bool segment;
};

class FaultyDirectory : public larch::Directory {
 public:
  FaultyDirectory(std::unique_ptr<larch::Directory> inner, std::shared_ptr<HostFaults> faults,
                  const std::string& path)
      : inner(std::move(inner)),
        faults(std::move(faults)),
        log(path.size() >= 4 && path.compare(path.size() - 4, 4, "/wal") == 0) {}
  Status Open(larch::DirectoryMode mode) override { return inner->Open(mode); }
  Status Sync() override {
    if (log && faults->failDirSyncAfterRemoval.load() && faults->removedSegment.exchange(false)) {
      faults->failedDirSyncs++;
      return Status(Status::IOError,
                    "injected directory sync failure: error:" + std::string(std::strerror(EIO)));
    }
    return inner->Sync();
  }

 private:
  std::unique_ptr<larch::Directory> inner;
  std::shared_ptr<HostFaults> faults;
  const bool log;
};

void InjectFaults(Larch::Config& cfg, std::shared_ptr<HostFaults> faults) {
  cfg.FSHook = [faults](larch::FileSystem& files) {
    const larch::FileSystem inner = files;
    files.fileConstructor = [inner, faults](const std::string& path) {
      return std::unique_ptr<larch::File>(
          std::make_unique<FaultyFile>(inner.fileConstructor(path), faults, path));
    };
    files.directoryConstructor = [inner, faults](const std::string& path) {
      return std::unique_ptr<larch::Directory>(
          std::make_unique<FaultyDirectory>(inner.directoryConstructor(path), faults, path));
    };
    files.removeAll = [inner, faults](const std::string& path, bool blocking,
                                      std::function<void(Status)> done) {
      const Status s = inner.removeAll(path, blocking, std::move(done));
      if (path.find("/wal/wal.") != std::string::npos) faults->removedSegment = true;
      return s;
    };
  };
}

// A temporary directory and the configuration of an engine there whose file
// system has `faults`; the test sets what it needs before the first Open.
struct FaultyHost {
  TempDir dir;
  std::shared_ptr<HostFaults> faults = std::make_shared<HostFaults>();
  Larch::Config cfg = HostConfig(dir / "engine");
  FaultyHost() { InjectFaults(cfg, faults); }
};

// The keys a full scan of the store reads, values fetched.
std::pair<Status, int> Scan(Larch& db, uint16_t vbid) {
  int found = 0;
  const Status s = db.GetRange(
      vbid, Slice(), Slice(),
      [&](const Slice&, const Slice&, const Slice&) {
        ++found;
        return false;
      },
      true, 0);
  return {s, found};
}

// A throw of the host's file system during a read on the caller's thread
// is answered as InternalError with its text, and the next read finds
// everything.
TEST(LarchHostGuard, AHostFileReadThatThrowsDuringGetRangeIsAnInternalError) {
  FaultyHost host;
  auto& [dir, faults, cfg] = host;
  {
    Larch db(cfg);
    ASSERT_TRUE(db.Open().ok());
    ASSERT_TRUE(WriteHostDocs(db, 1, 300).ok());
    ASSERT_TRUE(db.Sync(true).ok());
  }
  Larch db(cfg);
  ASSERT_TRUE(db.Open().ok());
  faults->throwTableReads = true;
  const std::string failed = Bounded("GetRange", [&] { return Scan(db, 0).first; });
  EXPECT_EQ(failed.rfind("InternalError: host table read failed: sstable: ", 0), 0u) << failed;
  EXPECT_GT(faults->thrown.load(), 0);
  faults->throwTableReads = false;
  const auto [s, found] = Scan(db, 0);
  EXPECT_TRUE(s.ok()) << s.String();
  EXPECT_EQ(found, 300);
  EXPECT_EQ(Missing(db, 0, 0, 300), "");
  EXPECT_EQ(Bounded("WriteDocs", [&] { return WriteHostDocs(db, 1, 10, 300); }), "OK");
  EXPECT_EQ(Bounded("Sync(true)", [&] { return db.Sync(true); }), "OK");
}

// A throw of the log's sync inside WriteDocs fails that batch with the
// log's sync failure, which carries InternalError and its text; the log
// takes the next batch, and the failed one is not there, now or after a
// reopen.
TEST(LarchHostGuard, ALogSyncThatThrowsFailsItsBatchAsAnInternalError) {
  FaultyHost host;
  auto& [dir, faults, cfg] = host;
  {
    Larch db(cfg);
    ASSERT_TRUE(db.Open().ok());
    ASSERT_TRUE(WriteHostDocs(db, 1, 100).ok());
    faults->throwLogSyncs = true;
    // The log's sticky sync failure carries the throw's answer.
    EXPECT_EQ(Bounded("WriteDocs", [&] { return WriteHostDocs(db, 1, 1, 100); }),
              "IOError: wal: Fatal sync error occured (InternalError: host log sync failed) at " +
                  cfg.Path + "/wal");
    EXPECT_GT(faults->thrown.load(), 0);
    faults->throwLogSyncs = false;
    EXPECT_EQ(Missing(db, 0, 100, 101), Key(0, 100) + " ");
    EXPECT_EQ(Bounded("WriteDocs", [&] { return WriteHostDocs(db, 1, 100, 101); }), "OK");
    EXPECT_EQ(Bounded("Sync(true)", [&] { return db.Sync(true); }), "OK");
    EXPECT_EQ(Missing(db, 0, 0, 100), "");
    EXPECT_EQ(Missing(db, 0, 101, 201), "");
  }
  Larch db(cfg);
  ASSERT_TRUE(db.Open().ok());
  EXPECT_EQ(Missing(db, 0, 0, 100), "");
  EXPECT_EQ(Missing(db, 0, 100, 101), Key(0, 100) + " ");
  EXPECT_EQ(Missing(db, 0, 101, 201), "");
}

// With a 1 MiB log, trims remove segments as batches are acknowledged; an
// EIO of the log directory's sync after a removal is answered as a Status by
// the call that trimmed, never an end of the process, and every acknowledged
// write reads back, before and after a reopen.
TEST(LarchHostGuard, AFailedSyncOfTheLogDirectoryAfterATrimIsAStatus) {
  FaultyHost host;
  auto& [dir, faults, cfg] = host;
  cfg.MaxWALSize = 1 << 20;
  cfg.WALSegmentSize = 64 << 10;
  std::vector<std::pair<int, int>> acknowledged;  // [first, last) of each batch
  {
    Larch db(cfg);
    ASSERT_TRUE(db.Open().ok());
    faults->failDirSyncAfterRemoval = true;
    const std::string value(2000, 'v');
    int next = 0;
    for (int batch = 0; batch < 60; ++batch) {
      std::vector<std::string> keys, metas;
      for (int i = 0; i < 10; ++i) {
        keys.push_back(Key(0, next + i));
        metas.push_back(std::to_string(next + i + 1));
      }
      std::vector<Larch::WriteOperation> ops(keys.size());
      for (size_t i = 0; i < ops.size(); ++i) {
        ops[i].key = keys[i];
        ops[i].meta = metas[i];
        ops[i].value = value;
      }
      const std::string answer = Bounded("WriteDocs", [&] { return db.WriteDocs(0, ops, 1); });
      EXPECT_EQ(answer.find("threw"), std::string::npos) << answer;
      if (answer == "OK") acknowledged.emplace_back(next, next + 10);
      next += 10;
      if (batch % 10 == 9) {
        const std::string synced = Bounded("Sync(true)", [&] { return db.Sync(true); });
        EXPECT_TRUE(synced == "OK" ||
                    synced.find("Failed to sync WAL directory after removing") != std::string::npos)
            << synced;
      }
    }
    EXPECT_GT(faults->failedDirSyncs.load(), 0);
    EXPECT_GE(acknowledged.size(), 50u);
    faults->failDirSyncAfterRemoval = false;
    EXPECT_EQ(Bounded("Sync(true)", [&] { return db.Sync(true); }), "OK");
    EXPECT_EQ(Bounded("WriteDocs", [&] { return WriteHostDocs(db, 1, 10, 1000); }), "OK");
    EXPECT_EQ(Bounded("Sync(true)", [&] { return db.Sync(true); }), "OK");
    for (const auto& [first, last] : acknowledged) EXPECT_EQ(Missing(db, 0, first, last), "");
  }
  Larch db(cfg);
  ASSERT_TRUE(db.Open().ok());
  for (const auto& [first, last] : acknowledged) EXPECT_EQ(Missing(db, 0, first, last), "");
  EXPECT_EQ(Missing(db, 0, 1000, 1010), "");
}

// A host's logger that, for each line, calls every statistics getter of the
// engine and reads a document, on the thread that logs.
class ReenteringSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::atomic<Larch*> engine{nullptr};
  std::atomic<int> lines{0};
  std::atomic<int> reentered{0};

 protected:
  void sink_it_(const spdlog::details::log_msg&) override {
    lines++;
    Larch* db = engine.load();
    if (db == nullptr) return;
    // The sink's lock is not held across the calls: a line they log comes
    // back here.
    thread_local bool inside = false;
    if (inside) return;
    inside = true;
    mutex_.unlock();
    larch::LarchStats stats;
    db->GetStats(stats, 0);
    (void)db->GetKVStoreStats(0);
    larch::LarchFileStats files;
    db->GetFileStats(files);
    larch::LarchHistogramStats histograms;
    db->GetHistogramStats(histograms);
    (void)db->GetDBSizeInfo();
    (void)db->GetKVStoreUserStats(0);
    std::string meta, value;
    (void)db->Get(0, Key(0, 1), meta, value);
    mutex_.lock();
    inside = false;
    reentered++;
  }
  void flush_() override {}
};

// A host's logger at debug level that calls the statistics getters and a
// read from every line never deadlocks the engine: through writes, flushes
// (the host's and the queued ones), compactions, a purge, checkpoints, a
// rollback, clones and Close, every call returns.
TEST(LarchHostGuard, ALoggerThatCallsTheGettersAndReadsNeverDeadlocksTheEngine) {
  TempDir dir;
  Larch::Config cfg = HostConfig(dir / "engine");
  auto sink = std::make_shared<ReenteringSink>();
  cfg.HostLogger = std::make_shared<spdlog::logger>("reentering", sink);
  cfg.HostLogger->set_level(spdlog::level::trace);
  cfg.MaxWALSize = 1 << 20;
  cfg.WALSegmentSize = 64 << 10;
  Larch db(cfg);
  ASSERT_TRUE(db.Open().ok());
  sink->engine = &db;
  const auto ok = [&](const std::string& what, const std::function<Status()>& call) {
    EXPECT_EQ(Bounded(what, call), "OK") << what;
  };
  for (int round = 0; round < 3; ++round) {
    ok("WriteDocs", [&] { return WriteHostDocs(db, 2, 300, round * 300); });
    ok("Sync(true)", [&] { return db.Sync(true); });
    ok("SyncKVStore", [&] { return db.SyncKVStore(1); });
    ok("NewCheckpoint", [&] { return db.NewCheckpoint(0); });
  }
  ok("CompactKVStore", [&] { return db.CompactKVStore(0, Larch::StoreType::All, {}); });
  ok("CompactKVStore range",
     [&] { return db.CompactKVStore(1, Slice(Key(1, 0)), Slice(Key(1, 500)), {}); });
  ok("RunImplicitCompactKVStore",
     [&] { return db.RunImplicitCompactKVStore(0, Larch::StoreType::All); });
  ok("PurgeKVStore", [&] { return db.PurgeKVStore(0, true); });
  ok("WriteDocs to roll back", [&] { return WriteHostDocs(db, 1, 50, 900); });
  int discarded = 0;
  ok("Rollback", [&] {
    return db.Rollback(0, 900, [&](const Slice&, uint64_t, const Slice&) { ++discarded; });
  });
  EXPECT_EQ(discarded, 50);
  ok("Clone", [&] { return db.Clone(dir / "clone").first; });
  ok("Clone of a store", [&] { return db.Clone(dir / "store-clone", 1).first; });
  ok("WriteDocs after", [&] { return WriteHostDocs(db, 2, 100, 900); });
  ok("Sync(true) after", [&] { return db.Sync(true); });
  EXPECT_EQ(Missing(db, 0, 0, 1000), "");
  EXPECT_EQ(Missing(db, 1, 0, 1000), "");
  EXPECT_GT(sink->reentered.load(), 0);
  ok("Close", [&] { return db.Close(); });
  sink->engine = nullptr;
}

}  // namespace
