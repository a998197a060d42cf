// A host linked to liblarch_shared.so, using the engine through Larch, and
// through the C interface where both must answer alike.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>

#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "capi/larch_capi.h"
#include "capi/shared_test/capi_test_util.h"
#include "db/compaction_callback.h"
#include "db/larch.h"
#include "db/larch_config.h"
#include "db/shared_test/host_docs.h"
#include "db/shared_test/watched_log.h"
#include "lsm/user_stats.h"
#include "platform/hd_malloc.h"
#include "statistics/file_stats.h"
#include "statistics/histogram_stats.h"
#include "statistics/kvstore_stats.h"
#include "statistics/larch_stats.h"
#include "util/forwarding_file.h"
#include "util/redirect_test_util.h"
#include "util/stack_test_util.h"

namespace {

namespace fs = std::filesystem;
using larch::Larch;
using larch::Slice;
using larch::Status;
using Op = Larch::WriteOperation;
using larch_host::Changed;
using larch_host::ReadFile;
using larch_host::TempDir;

// Every entry under `dir`: files with their bytes, directories as "/".
std::map<std::string, std::string> Files(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    files[e.path().string()] = e.is_directory() ? "/" : ReadFile(e.path().string());
  }
  return files;
}

using larch_host::HostConfig;
using larch_host::Key;
using larch_host::Value;
using larch_host::WatchedLog;

void WriteDocs(Larch& db, int stores, int perStore, int firstDoc = 0) {
  ASSERT_TRUE(larch_host::WriteHostDocs(db, stores, perStore, firstDoc).ok());
}

larch::LarchStats Stats(Larch& db) {
  larch::LarchStats s;
  db.GetStats(s, 0);
  return s;
}

TEST(LarchHost, OpenWritesTheConfigurationAndRefusesWhatItMust) {
  TempDir dir;
  Larch::Config cfg = HostConfig(dir / "a/b/engine");
  {
    Larch db(cfg);
    ASSERT_TRUE(db.Open().ok());
    const std::string bytes = ReadFile(dir / "a/b/engine/config.json");
    ASSERT_GT(bytes.size(), 12u);
    EXPECT_EQ(bytes.substr(bytes.size() - 8), "MUSKCEGC");
    EXPECT_EQ(nlohmann::json::parse(bytes.substr(0, bytes.size() - 12)).size(), 83u);
    const Status again = db.Open();
    EXPECT_EQ(again.code(), Status::Invalid);
    EXPECT_EQ(again.Message(), "Database is already open");
    db.Close();
    db.Close();
  }
  Larch::Config noWAL = cfg;
  noWAL.EnableWAL = false;
  Larch db(noWAL);
  const Status s = db.Open();
  EXPECT_EQ(s.code(), Status::Invalid);
  EXPECT_EQ(s.Message(), "Larch Config Validation: EnableWAL Expected true Actual false");
}

TEST(LarchHost, AFailedOpenCanBeRetriedOnceTheDirectoryIsCorrected) {
  TempDir dir;
  const std::string blocker = dir / "blocked";
  { std::ofstream(blocker) << "a file where the engine's parent should be"; }
  Larch::Config cfg = HostConfig(blocker + "/engine");
  Larch db(cfg);
  const Status failed = db.Open();
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.Message(), "Database is already open");
  fs::remove(blocker);
  ASSERT_TRUE(db.Open().ok());
  WriteDocs(db, 2, 10);
  std::string meta, value;
  ASSERT_TRUE(db.Get(1, Key(1, 9), meta, value).ok());
  EXPECT_EQ(value, Value(1, 9));
  EXPECT_EQ(db.Open().Message(), "Database is already open");
  db.Close();
  Larch again(cfg);
  ASSERT_TRUE(again.Open().ok());
  ASSERT_TRUE(again.Get(0, Key(0, 3), meta, value).ok());
  EXPECT_EQ(value, Value(0, 3));
}

TEST(LarchHost, ReadOnlyOpenChangesNothingAndStartsNoThread) {
  TempDir dir;
  Larch::Config cfg = HostConfig(dir / "engine");
  {
    Larch db(cfg);
    ASSERT_TRUE(db.Open().ok());
    WriteDocs(db, 2, 200);
    ASSERT_TRUE(db.Sync(true).ok());
  }
  EXPECT_EQ(Larch::GetNumRunningThreads(Larch::ThreadType::Flusher), 0u);
  const auto before = Files(dir / "engine");
  Larch::Config ro = cfg;
  ro.ReadOnly = true;
  {
    Larch db(ro);
    ASSERT_TRUE(db.Open().ok());
    EXPECT_EQ(Larch::GetNumRunningThreads(Larch::ThreadType::Flusher), 0u);
    EXPECT_EQ(Larch::GetNumRunningThreads(Larch::ThreadType::Compactor), 0u);
    std::string meta, value;
    ASSERT_TRUE(db.Get(1, Key(1, 7), meta, value).ok());
    EXPECT_EQ(value, Value(1, 7));
    EXPECT_EQ(db.WriteDocs(1, {}, 1).code(), Status::ReadOnly);
    EXPECT_EQ(db.Pause().code(), Status::ReadOnly);
  }
  EXPECT_EQ(Files(dir / "engine"), before);
}

// The key types of the object API come from the shared library alone: this
// host links nothing else of the engine.
TEST(LarchHost, EncryptedEngineKeepsNoPlaintextAndNeedsItsKeyToReopen) {
  TempDir dir;
  const hd::crypto::DataEncryptionKey key("host-key-1", hd::crypto::Cipher::AES_256_GCM,
                                          std::string(32, 'K'));
  Larch::Config cfg = HostConfig(dir / "engine");
  // The empty id asks for the key to start with.
  cfg.GetEncryptionKey =
      [key](std::string_view id) -> std::optional<hd::crypto::DataEncryptionKey> {
    if (id.empty() || id == key.getId()) return key;
    return std::nullopt;
  };
  {
    Larch db(cfg);
    ASSERT_TRUE(db.Open().ok());
    WriteDocs(db, 2, 300);
    ASSERT_TRUE(db.Sync(true).ok());
    const std::vector<std::string> ids = db.GetActiveEncryptionKeyIDs();
    EXPECT_NE(std::find(ids.begin(), ids.end(), "host-key-1"), ids.end());
  }
  const std::string plain = Value(1, 17);
  for (const auto& [path, bytes] : Files(dir / "engine")) {
    EXPECT_EQ(bytes.find(plain), std::string::npos) << path;
    EXPECT_EQ(bytes.find(std::string(40, 'x')), std::string::npos) << path;
  }
  {
    Larch db(cfg);
    ASSERT_TRUE(db.Open().ok());
    std::string meta, value;
    ASSERT_TRUE(db.Get(1, Key(1, 17), meta, value).ok());
    EXPECT_EQ(value, plain);
    // A key set through the object API is used for what is written next.
    const hd::crypto::DataEncryptionKey next("host-key-2", hd::crypto::Cipher::AES_256_GCM,
                                             std::string(32, 'L'));
    db.SetCurrentEncryptionKey(next);
    WriteDocs(db, 1, 100, 300);
    ASSERT_TRUE(db.Sync(true).ok());
  }
  Larch::Config noKey = cfg;
  noKey.GetEncryptionKey = [](std::string_view id) {
    return id.empty()
               ? std::optional<hd::crypto::DataEncryptionKey>(hd::crypto::DataEncryptionKey())
               : std::nullopt;
  };
  Larch db(noKey);
  const Status s = db.Open();
  EXPECT_EQ(s.code(), Status::EncryptionKeyNotFound) << s.String();
  EXPECT_NE(s.Message().find("No encryption key found with keyID host-key-"), std::string::npos)
      << s.Message();
}

TEST(LarchHost, PauseStopsWritesUntilResume) {
  TempDir dir;
  Larch::Config cfg = HostConfig(dir / "engine");
  Larch db(cfg);
  EXPECT_EQ(db.Pause().Message(), "Pause can only called on an opened larch instance");
  ASSERT_TRUE(db.Open().ok());
  WriteDocs(db, 1, 100);
  ASSERT_TRUE(db.Pause().ok());
  EXPECT_EQ(db.Pause().Message(), "Pause unsupported in read only mode");
  EXPECT_EQ(db.Sync(true).Message(), "Sync not supported in read only mode");
  EXPECT_EQ(db.WriteDocs(0, {}, 1).code(), Status::ReadOnly);
  std::string meta, value;
  EXPECT_TRUE(db.Get(0, Key(0, 3), meta, value).ok());
  ASSERT_TRUE(db.Resume().ok());
  WriteDocs(db, 1, 100, 100);
  EXPECT_TRUE(db.Get(0, Key(0, 150), meta, value).ok());
  db.Close();
  EXPECT_EQ(Larch::GetNumRunningThreads(Larch::ThreadType::Flusher), 0u);
}

// One document of store `vb`, pointing into `keep`.
Op HostDoc(std::vector<std::string>& keep, int vb, int n) {
  keep = {Key(vb, n), std::to_string(n + 1), Value(vb, n)};
  Op op;
  op.key = keep[0];
  op.meta = keep[1];
  op.value = keep[2];
  return op;
}

// "" when documents 0 .. count - 1 of store `vb` read back.
std::string MissingDocs(Larch& db, int vb, int count) {
  for (int n = 0; n < count; ++n) {
    std::string meta, value;
    const Status s = db.Get(uint16_t(vb), Key(vb, n), meta, value);
    if (!s.ok() || value != Value(vb, n)) return Key(vb, n) + ": " + s.String();
  }
  return "";
}

TEST(LarchHost, CloseReturnsWhileWritersRunAndKeepsEveryAcknowledgedWrite) {
  TempDir dir;
  Larch::Config cfg = HostConfig(dir / "engine");
  auto db = std::make_unique<Larch>(cfg);
  ASSERT_TRUE(db->Open().ok());
  struct Writer {
    std::atomic<int> acked{0};
    Status refusal;
    std::thread thread;
  };
  Writer writers[2];
  for (int vb = 0; vb < 2; ++vb) {
    writers[vb].thread = std::thread([&db, &w = writers[vb], vb] {
      std::vector<std::string> keep;
      for (int n = 0;; ++n) {
        Status s = db->WriteDocs(uint16_t(vb), {HostDoc(keep, vb, n)}, 1);
        if (s.ok()) {
          w.acked = n + 1;
          s = db->Sync(false);
        }
        if (!s.ok()) {
          w.refusal = s;
          return;
        }
      }
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (const Writer& w : writers) {
    while (w.acked < 20 && w.refusal.ok() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::thread closer([&db] { db->Close(); });
  auto closed = std::async(std::launch::async, [&closer] { closer.join(); });
  if (closed.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    ADD_FAILURE() << "Close did not return while writers ran";
    std::fflush(stdout);
    std::_Exit(1);
  }
  for (int vb = 0; vb < 2; ++vb) {
    writers[vb].thread.join();
    const Status& s = writers[vb].refusal;
    EXPECT_EQ(s.code(), Status::Invalid) << s.String();
    EXPECT_NE(s.Message().find(" can only be called on an opened larch instance"),
              std::string::npos)
        << s.Message();
    EXPECT_GE(writers[vb].acked, 20);
  }
  db.reset();
  Larch again(cfg);
  ASSERT_TRUE(again.Open().ok());
  std::vector<uint16_t> stores = again.GetKVStoreList();
  std::sort(stores.begin(), stores.end());
  EXPECT_EQ(stores, (std::vector<uint16_t>{0, 1}));
  for (int vb = 0; vb < 2; ++vb) EXPECT_EQ(MissingDocs(again, vb, writers[vb].acked), "");
}

// Closes `db` and opens its directory again: "" when documents 0 .. count - 1
// of store 0 read back there.
std::string MissingAfterReopen(Larch& db, Larch::Config& cfg, int count) {
  const Status closed = db.Close();
  if (!closed.ok()) return "Close: " + closed.String();
  Larch again(cfg);
  const Status opened = again.Open();
  if (!opened.ok()) return "Open: " + opened.String();
  return MissingDocs(again, 0, count);
}

// Close and Pause: the calls that wait for the engine's running work.
const std::pair<const char*, std::function<Status(Larch&)>> kDrainingCalls[] = {
    {"Close", [](Larch& db) { return db.Close(); }},
    {"Pause", [](Larch& db) { return db.Pause(); }},
};

// Set on the threads that write for the callback tests.
thread_local bool callbackTestWriter = false;

// Close and Pause drain the running calls, so from a host callback of one
// they answer at once, closing or pausing nothing.
TEST(LarchHost, CloseAndPauseFromACallbackOfARunningCallAnswerAtOnce) {
  for (const auto& [name, call] : kDrainingCalls) {
    SCOPED_TRACE(name);
    TempDir dir;
    Larch::Config cfg = HostConfig(dir / "engine");
    Larch* engine = nullptr;
    std::atomic<bool> armed{false};
    std::optional<Status> answer;
    cfg.GetSeqnoFromMeta = [&engine, &armed, &answer, &call](const Slice& meta) {
      if (callbackTestWriter && armed.exchange(false)) answer = call(*engine);
      return std::stoull(meta.ToString());
    };
    Larch db(cfg);
    engine = &db;
    ASSERT_TRUE(db.Open().ok());
    armed = true;
    auto write = std::async(std::launch::async, [&db] {
      callbackTestWriter = true;
      std::vector<std::string> keep;
      return db.WriteDocs(0, {HostDoc(keep, 0, 0)}, 1);
    });
    if (write.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << name << " from within the write's callback did not return";
      std::fflush(stdout);
      std::_Exit(1);
    }
    const Status written = write.get();
    EXPECT_TRUE(written.ok()) << written.String();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->code(), Status::Invalid);
    EXPECT_EQ(answer->Message(),
              std::string(name) + " cannot be called from within a callback of a running call");
    // Neither closed nor paused anything: the engine writes on.
    WriteDocs(db, 1, 10, 1);
    ASSERT_TRUE(db.Pause().ok());
    ASSERT_TRUE(db.Resume().ok());
    EXPECT_EQ(MissingAfterReopen(db, cfg, 11), "");
  }
}

// A read that calls the host back holds its store until it returns, so a
// Close from within its callback answers at once and closes nothing.
TEST(LarchHost, CloseFromACallbackOfARunningReadAnswersAtOnce) {
  TempDir dir;
  Larch::Config cfg = HostConfig(dir / "engine");
  Larch db(cfg);
  ASSERT_TRUE(db.Open().ok());
  WriteDocs(db, 1, 10);
  const std::string key = Key(0, 3);
  larch::OperationsList<Larch::GetOperation> gets({Larch::GetOperation{Slice(key)}});
  using Inside = std::function<void()>;
  const std::pair<const char*, std::function<Status(const Inside&)>> reads[] = {
      {"GetRange",
       [&db](const Inside& inside) {
         return db.GetRange(
             0, Slice(), Slice(),
             [&inside](const Slice&, const Slice&, const Slice&) {
               inside();
               return true;
             },
             true, 0);
       }},
      {"GetDocs",
       [&db, &gets](const Inside& inside) {
         return db.GetDocs(0, gets,
                           [&inside](const Status&, const Larch::GetOperation&, const Slice&,
                                     const Slice&) { inside(); });
       }},
  };
  for (const auto& [name, read] : reads) {
    SCOPED_TRACE(name);
    std::optional<Status> answer;
    auto done = std::async(std::launch::async, [&read = read, &answer, &db] {
      return read([&] { answer = db.Close(); });
    });
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "Close from within the " << name << " callback did not return";
      std::fflush(stdout);
      std::_Exit(1);
    }
    EXPECT_TRUE(done.get().ok());
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->Message(), "Close cannot be called from within a callback of a running call");
    std::string meta, value;
    EXPECT_TRUE(db.Get(0, Slice(key), meta, value).ok()) << "the engine was closed";
  }
  EXPECT_EQ(MissingAfterReopen(db, cfg, 10), "");
}

// Only a callback of the engine's own call is refused: a host that runs
// two engines closes or pauses B from a callback of a call on A, as nothing
// of B runs on that thread.
TEST(LarchHost, CloseAndPauseOfAnotherEngineFromACallbackWork) {
  for (const auto& [name, call] : kDrainingCalls) {
    for (const bool fromWrite : {true, false}) {
      SCOPED_TRACE(std::string(name) + (fromWrite ? " from a write" : " from a range read"));
      TempDir dir;
      Larch::Config cfgB = HostConfig(dir / "b");
      Larch b(cfgB);
      ASSERT_TRUE(b.Open().ok());
      WriteDocs(b, 1, 10);
      std::atomic<bool> armed{false};
      std::optional<Status> answer;
      const auto inside = [&armed, &answer, &call = call, &b] {
        if (callbackTestWriter && armed.exchange(false)) answer = call(b);
      };
      Larch::Config cfgA = HostConfig(dir / "a");
      cfgA.GetSeqnoFromMeta = [&inside, fromWrite](const Slice& meta) {
        if (fromWrite) inside();
        return std::stoull(meta.ToString());
      };
      Larch a(cfgA);
      ASSERT_TRUE(a.Open().ok());
      WriteDocs(a, 1, 10);
      armed = true;
      auto done = std::async(std::launch::async, [&a, &inside, fromWrite] {
        callbackTestWriter = true;
        if (fromWrite) {
          std::vector<std::string> keep;
          return a.WriteDocs(0, {HostDoc(keep, 0, 10)}, 1);
        }
        return a.GetRange(
            0, Slice(), Slice(),
            [&inside](const Slice&, const Slice&, const Slice&) {
              inside();
              return true;
            },
            true, 0);
      });
      if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << name << " of another engine from within a callback did not return";
        std::fflush(stdout);
        std::_Exit(1);
      }
      EXPECT_TRUE(done.get().ok());
      ASSERT_TRUE(answer.has_value());
      EXPECT_TRUE(answer->ok()) << answer->String();
      std::vector<std::string> keep;
      const Status later = b.WriteDocs(0, {HostDoc(keep, 0, 10)}, 1);
      if (std::string(name) == "Close") {
        EXPECT_EQ(later.Message(), "WriteDocs can only be called on an opened larch instance");
      } else {
        EXPECT_EQ(later.code(), Status::ReadOnly) << later.String();
        ASSERT_TRUE(b.Resume().ok());
      }
      EXPECT_EQ(MissingAfterReopen(b, cfgB, 10), "");
      EXPECT_EQ(MissingAfterReopen(a, cfgA, fromWrite ? 11 : 10), "");
    }
  }
}

// While Close waits for a snapshot the host still holds, a Pause, a Resume
// and a second Close answer at once; the first Close ends once the
// snapshot is released.
TEST(LarchHost, PauseResumeAndASecondCloseDuringCloseAnswerAtOnce) {
  TempDir dir;
  Larch::Config cfg = HostConfig(dir / "engine");
  Larch db(cfg);
  ASSERT_TRUE(db.Open().ok());
  WriteDocs(db, 1, 100);
  std::unique_ptr<Larch::Snapshot> held;
  ASSERT_TRUE(db.GetSnapshot(0, held).ok());
  auto closed = std::async(std::launch::async, [&db] { return db.Close(); });
  // Close has begun once a write is refused as on a closed engine.
  Status refused;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int n = 100; refused.ok() && std::chrono::steady_clock::now() < deadline; ++n) {
    std::vector<std::string> keep;
    refused = db.WriteDocs(0, {HostDoc(keep, 0, n)}, 1);
  }
  EXPECT_EQ(refused.Message(), "WriteDocs can only be called on an opened larch instance");
  const std::pair<const char*, std::function<Status()>> calls[] = {
      {"Pause", [&db] { return db.Pause(); }},
      {"Resume", [&db] { return db.Resume(); }},
      {"Close", [&db] { return db.Close(); }},
  };
  for (const auto& [name, call] : calls) {
    auto answer = std::async(std::launch::async, call);
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << name << " during Close did not answer";
      held.reset();
    }
    const Status s = answer.get();
    EXPECT_EQ(s.code(), Status::Invalid) << name;
    EXPECT_EQ(s.Message(), std::string(name) + " refused: Close is in progress");
  }
  EXPECT_EQ(closed.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
      << "Close returned before the snapshot was released";
  held.reset();
  EXPECT_TRUE(closed.get().ok());
  EXPECT_EQ(MissingAfterReopen(db, cfg, 100), "");
}

// Polls `done` every millisecond for up to `limit`; whether it came true.
bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::minutes(1)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool Ended(std::future<Status>& call) {
  return call.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Each round holds a compaction and a write inside host callbacks, past
// their read-only checks, until Pause has turned the engine read-only: both
// are in flight while Pause waits for the running calls, on any number of
// cores. A Pause that does not wait for them takes its figures first, and
// Resume then finds the writes they make after.
TEST(LarchHost, PauseAndResumeBesideWritesAndCompactionsNeverLeaveTheEngineReadOnly) {
  TempDir dir;
  Larch::Config cfg = HostConfig(dir / "engine");
  Larch db(cfg);
  ASSERT_TRUE(db.Open().ok());
  WriteDocs(db, 2, 100);
  // Asked from within a held call: a purge of a store that does not exist
  // changes nothing, and is refused once Pause has begun.
  const auto pauseBegan = [&db] { return db.PurgeKVStore(63, false).code() == Status::ReadOnly; };
  const int rounds = 20;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A new table for the compaction to merge.
    WriteDocs(db, 1, 1, 100 + round);
    std::atomic<bool> compactionHeld{false}, writeHeld{false}, pauseReturned{false};
    auto compaction = std::async(std::launch::async, [&] {
      bool first = true;
      return db.CompactKVStore(0, Larch::StoreType::All,
                               [&](uint16_t) -> std::unique_ptr<larch::CompactionCallback> {
                                 if (std::exchange(first, false)) {
                                   compactionHeld = true;
                                   EXPECT_TRUE(WaitUntil(pauseBegan)) << "Pause did not begin";
                                 }
                                 return nullptr;
                               },
                               {});
    });
    ASSERT_TRUE(WaitUntil([&] { return compactionHeld.load() || Ended(compaction); }))
        << "no compaction began";
    ASSERT_TRUE(compactionHeld.load())
        << "the compaction ended before its callback: " << compaction.get().String();
    auto write = std::async(std::launch::async, [&] {
      std::vector<std::string> keep;
      return db.WriteDocs(1, {HostDoc(keep, 1, 100 + round)}, 1, [&](const Op&, bool, Slice) {
        writeHeld = true;
        EXPECT_TRUE(WaitUntil(pauseBegan)) << "Pause did not begin";
        // A Pause that does not wait for this write returns meanwhile; one
        // that waits never does, so this wait ends on its bound.
        WaitUntil([&] { return pauseReturned.load(); }, std::chrono::milliseconds(200));
      });
    });
    ASSERT_TRUE(WaitUntil([&] { return writeHeld.load() || Ended(write); })) << "no write began";
    ASSERT_TRUE(writeHeld.load()) << "the write ended before its callback: "
                                  << write.get().String();
    const Status paused = db.Pause();
    pauseReturned = true;
    EXPECT_TRUE(paused.ok()) << paused.String();
    const Status compacted = compaction.get();
    EXPECT_TRUE(compacted.ok()) << compacted.String();
    const Status written = write.get();
    EXPECT_TRUE(written.ok()) << written.String();
    if (!paused.ok()) break;
    std::vector<std::string> keep;
    EXPECT_EQ(db.WriteDocs(1, {HostDoc(keep, 1, 200)}, 1).Message(),
              "WriteDocs cannot be invoked in read only mode");
    EXPECT_EQ(db.CompactKVStore(0, Larch::StoreType::All, {}, {}).Message(),
              "CompactKVStore unsupported in read only mode");
    const Status resumed = db.Resume();
    EXPECT_TRUE(resumed.ok()) << resumed.String();
    if (!resumed.ok()) break;
  }
  std::vector<std::string> keep;
  EXPECT_TRUE(db.WriteDocs(1, {HostDoc(keep, 1, 100 + rounds)}, 1).ok());
  EXPECT_EQ(MissingDocs(db, 0, 100 + rounds), "");
  EXPECT_EQ(MissingDocs(db, 1, 101 + rounds), "");
}

// A Close that starts while a Pause waits for a running write waits for
// the Pause to end before it begins: the write keeps seeing an open,
// pausing engine, and the paused engine then closes with it kept.
TEST(LarchHost, CloseDuringAPauseBeginsOnceThePauseEnds) {
  TempDir dir;
  Larch::Config cfg = HostConfig(dir / "engine");
  Larch db(cfg);
  ASSERT_TRUE(db.Open().ok());
  WriteDocs(db, 1, 100);
  // Asked from within the held write: ReadOnly while the engine pauses,
  // the not-open refusal once Close has begun.
  const auto probe = [&db] { return db.PurgeKVStore(63, false); };
  std::atomic<bool> writeHeld{false}, closeCalled{false}, pauseSeen{false};
  std::optional<Status> meanwhile;
  auto write = std::async(std::launch::async, [&] {
    std::vector<std::string> keep;
    return db.WriteDocs(0, {HostDoc(keep, 0, 100)}, 1, [&](const Op&, bool, Slice) {
      writeHeld = true;
      EXPECT_TRUE(WaitUntil([&] { return probe().code() == Status::ReadOnly; }));
      pauseSeen = true;
      EXPECT_TRUE(WaitUntil([&] { return closeCalled.load(); }));
      // A Close that began beside the Pause refuses calls at once; this
      // wait ends on its bound when Close waits, as it must.
      WaitUntil([&] { return probe().code() != Status::ReadOnly; }, std::chrono::milliseconds(200));
      meanwhile = probe();
    });
  });
  ASSERT_TRUE(WaitUntil([&] { return writeHeld.load(); }));
  auto paused = std::async(std::launch::async, [&db] { return db.Pause(); });
  ASSERT_TRUE(WaitUntil([&] { return pauseSeen.load(); }));
  auto closed = std::async(std::launch::async, [&] {
    closeCalled = true;
    return db.Close();
  });
  EXPECT_TRUE(write.get().ok());
  EXPECT_TRUE(paused.get().ok());
  EXPECT_TRUE(closed.get().ok());
  ASSERT_TRUE(meanwhile.has_value());
  EXPECT_EQ(meanwhile->Message(), "PurgeKVStore unsupported in read only mode");
  Larch again(cfg);
  ASSERT_TRUE(again.Open().ok());
  EXPECT_EQ(MissingDocs(again, 0, 101), "");
}

// What a statistics poller reads, on an engine in any state.
void PollGetters(Larch& db) {
  larch::LarchStats stats;
  db.GetStats(stats, 0);
  db.GetStats(stats, 60000);
  (void)db.GetKVStoreStats(0);
  larch::LarchFileStats files;
  db.GetFileStats(files);
  larch::LarchHistogramStats histograms;
  db.GetHistogramStats(histograms);
  (void)db.GetDBSizeInfo();
  (void)db.GetKVStoreList();
  (void)db.KVStoreExists(0);
  (void)db.GetKVStoreRevision(0);
  (void)db.GetActiveEncryptionKeyIDs();
  uint64_t seqno = 0;
  (void)db.GetMaxSeqno(0, seqno);
  std::string meta, value;
  (void)db.Get(0, Key(0, 0), meta, value);
}

// Runs `poll` on a thread of its own, over and over, across three Opens
// and Closes of one engine: each file the engine makes while it opens waits,
// bounded, for a whole poll begun after it, so that polls fall inside every
// step of Open on any number of cores. Every Open succeeds, and what was
// written between them is there after a last Open, which `after` is then
// given.
void PollAcrossOpenAndClose(const std::function<void(Larch&)>& poll,
                            const std::function<void(Larch&)>& after = {}) {
  TempDir dir;
  Larch::Config cfg = HostConfig(dir / "engine");
  std::atomic<bool> armed{false}, stop{false};
  std::atomic<uint64_t> polls{0};
  std::atomic<int> held{0}, timedOut{0};
  const auto hold = [&] {
    if (!armed.load()) return;
    ++held;
    const uint64_t from = polls.load();
    if (!WaitUntil([&] { return polls.load() >= from + 2; }, std::chrono::seconds(30))) {
      ++timedOut;
    }
  };
  cfg.FSHook = [&hold](larch::FileSystem& files) {
    files.fileConstructor = [inner = files.fileConstructor, &hold](const std::string& path) {
      hold();
      return inner(path);
    };
    files.directoryConstructor = [inner = files.directoryConstructor,
                                  &hold](const std::string& path) {
      hold();
      return inner(path);
    };
  };
  Larch db(cfg);
  std::thread poller([&] {
    while (!stop.load()) {
      poll(db);
      ++polls;
    }
  });
  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    armed = true;
    const Status opened = db.Open();
    armed = false;
    ASSERT_TRUE(opened.ok()) << opened.String();
    WriteDocs(db, 2, 50, 50 * cycle);
    EXPECT_EQ(Stats(db).NumKVStores, 2u);
    EXPECT_TRUE(db.Close().ok());
  }
  stop = true;
  poller.join();
  EXPECT_GT(held.load(), 0);
  EXPECT_EQ(timedOut.load(), 0);
  ASSERT_TRUE(db.Open().ok());
  for (int vb = 0; vb < 2; ++vb) EXPECT_EQ(MissingDocs(db, vb, 150), "");
  if (after) after(db);
}

// A poller of the statistics and the other getters that runs across Open
// and Close answers throughout.
TEST(LarchHost, GettersAnswerWhileOpenAndCloseRun) { PollAcrossOpenAndClose(PollGetters); }

// The setters of the memory quota and the block cache, called while Open or
// Close runs on another thread, apply to what the engine holds at that
// moment and never to a log or store that is still being built or torn
// down; once open, the last setting holds.
TEST(LarchHost, MemorySettersApplyWhileOpenAndCloseRun) {
  std::atomic<uint64_t> calls{0};
  const auto set = [&calls](Larch& db) {
    const uint64_t n = calls++;
    db.SetMemoryQuota((64 + 64 * (n % 2)) << 20, n % 4 < 2);
    db.EnableBlockCache(n % 3 != 0);
  };
  PollAcrossOpenAndClose(set, [](Larch& db) {
    db.SetMemoryQuota(96 << 20);
    db.EnableBlockCache(true);
    const larch::LarchStats stats = Stats(db);
    EXPECT_EQ(stats.MemoryQuota, 96u << 20);
    EXPECT_GT(stats.WriteCacheQuota, 0u);
  });
}

// Waits up to `seconds` for `pid` to end: its exit code, 128 plus the
// signal that ended it, or -1 when it hung (it is then killed).
int WaitForChild(pid_t pid, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (got < 0 || std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Set in a forked child: the blocks only the parent's threads point to
// (their thread-local destructors among them) are no leaks of the child.
bool forkedChild = false;

}  // namespace

extern "C" int __lsan_is_turned_off() { return forkedChild ? 1 : 0; }

namespace {

// The engine a forked child leaves at exit, as a host keeping it in a
// global would.
std::unique_ptr<Larch> forkedHostEngine;
LarchKVStore* forkedHostHandle = nullptr;

TEST(LarchHost, AForkedChildLeavesTheEngineAndItsDirectoryToItsParent) {
  enum class Leave { Destroy, ExitWithAGlobal, ExitWithTheCDestroy };
  const std::pair<Leave, const char*> ways[] = {
      {Leave::Destroy, "destroyed"},
      {Leave::ExitWithAGlobal, "global destroyed at exit"},
      {Leave::ExitWithTheCDestroy, "DestroyLarchKVStore at exit"},
  };
  for (const auto& [leave, name] : ways) {
    SCOPED_TRACE(name);
    TempDir dir;
    const std::string path = dir / "engine";
    std::vector<std::string> keep;
    // Refused calls in the child; each failure is a bit of its exit code.
    std::function<int()> childCalls;
    if (leave == Leave::ExitWithTheCDestroy) {
      forkedHostHandle = NewLarchKVStore(path.c_str(), nullptr);
      ASSERT_NE(forkedHostHandle, nullptr);
      CStatus st = TKV_Open(forkedHostHandle);
      TKV_Free(const_cast<char*>(st.msg), st.len);
      ASSERT_EQ(st.code, 0);
      char meta[kMetaLen];
      for (int vb = 0; vb < 2; ++vb) {
        for (int n = 0; n < 200; ++n) {
          std::string key = Key(vb, n), value = Value(vb, n);
          make_meta(meta, uint64_t(n + 1));
          CRecord rec = {TKV_OP_SET,   0,    key.data(), key.size(), value.data(),
                         value.size(), meta, kMetaLen};
          st = TKV_Write(forkedHostHandle, uint16_t(vb), 1, &rec, 1);
          TKV_Free(const_cast<char*>(st.msg), st.len);
          ASSERT_EQ(st.code, 0);
        }
      }
      childCalls = [] {
        std::string key = Key(0, 500), value = Value(0, 500);
        char m[kMetaLen];
        make_meta(m, 501);
        CRecord rec = {TKV_OP_SET,   0, key.data(), key.size(), value.data(),
                       value.size(), m, kMetaLen};
        const CStatus w = TKV_Write(forkedHostHandle, 0, 1, &rec, 1);
        const CStatus s = TKV_Sync(forkedHostHandle);
        const int failed = (w.code == 3 ? 0 : 1) | (s.code == 3 ? 0 : 2);
        TKV_Free(const_cast<char*>(w.msg), w.len);
        TKV_Free(const_cast<char*>(s.msg), s.len);
        return failed;
      };
    } else {
      Larch::Config cfg = HostConfig(path);
      forkedHostEngine = std::make_unique<Larch>(cfg);
      ASSERT_TRUE(forkedHostEngine->Open().ok());
      WriteDocs(*forkedHostEngine, 2, 200);
      ASSERT_TRUE(forkedHostEngine->Sync(false).ok());
      childCalls = [&keep] {
        Larch& db = *forkedHostEngine;
        const Status w = db.WriteDocs(0, {HostDoc(keep, 0, 500)}, 1);
        std::string meta, value;
        const Status g = db.Get(0, Key(0, 1), meta, value);
        const Status s = db.Sync(true);
        const Status p = db.Pause();
        int failed = 0;
        if (w.Message() !=
            "WriteDocs refused in a forked child: the engine belongs to the "
            "process that opened it") {
          failed |= 1;
        }
        if (g.code() != Status::Invalid) failed |= 2;
        if (s.code() != Status::Invalid) failed |= 4;
        if (p.code() != Status::Invalid) failed |= 8;
        if (!db.GetKVStoreList().empty()) failed |= 16;
        db.Close();
        return failed;
      };
    }
    const auto before = Files(path);
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      forkedChild = true;
      const int failed = childCalls();
      if (failed != 0) std::_Exit(failed);
      switch (leave) {
        case Leave::Destroy:
          forkedHostEngine.reset();
          std::_Exit(0);
        case Leave::ExitWithAGlobal:
          std::exit(0);
        case Leave::ExitWithTheCDestroy:
          std::atexit([] { DestroyLarchKVStore(forkedHostHandle); });
          std::exit(0);
      }
    }
    EXPECT_EQ(WaitForChild(child, 60), 0) << "-1 when the child hung";
    EXPECT_EQ(Changed(before, Files(path)), "");
    // The parent's engine goes on, and closes cleanly.
    if (leave == Leave::ExitWithTheCDestroy) {
      DestroyLarchKVStore(forkedHostHandle);
      forkedHostHandle = NewLarchKVStore(path.c_str(), nullptr);
      const CStatus st = TKV_Open(forkedHostHandle);
      TKV_Free(const_cast<char*>(st.msg), st.len);
      EXPECT_EQ(st.code, 0);
      DestroyLarchKVStore(forkedHostHandle);
      forkedHostHandle = nullptr;
      continue;
    }
    WriteDocs(*forkedHostEngine, 2, 100, 200);
    forkedHostEngine.reset();
    Larch::Config cfg = HostConfig(path);
    Larch again(cfg);
    ASSERT_TRUE(again.Open().ok());
    for (int vb = 0; vb < 2; ++vb) EXPECT_EQ(MissingDocs(again, vb, 300), "");
  }
}

// A child's own engine, on a directory of its own, works as in any process:
// its flushes and its Close need workers, which the parent's pool has none
// of in the child.
TEST(LarchHost, AForkedChildOpensAndClosesAnEngineOfItsOwn) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "ThreadSanitizer does not follow threads that a forked child starts";
#endif
  TempDir dir;
  const std::string parentPath = dir / "parent", childPath = dir / "child";
  Larch::Config cfg = HostConfig(parentPath);
  Larch parent(cfg);
  ASSERT_TRUE(parent.Open().ok());
  WriteDocs(parent, 1, 50);
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    forkedChild = true;
    Larch::Config own = HostConfig(childPath);
    int failed = 0;
    {
      Larch db(own);
      if (!db.Open().ok()) std::_Exit(1);
      WriteDocs(db, 2, 100);
      if (!db.Sync(true).ok()) failed |= 2;
      if (!db.CompactKVStore(0, Larch::StoreType::All, {}, {}).ok()) failed |= 4;
      db.Close();
    }
    std::_Exit(failed);
  }
  EXPECT_EQ(WaitForChild(child, 60), 0) << "-1 when the child hung";
  WriteDocs(parent, 1, 50, 50);
  parent.Close();
  Larch::Config own = HostConfig(childPath);
  Larch again(own);
  ASSERT_TRUE(again.Open().ok());
  for (int vb = 0; vb < 2; ++vb) EXPECT_EQ(MissingDocs(again, vb, 100), "");
}

// "" when documents 0 .. count - 1 of store `vb` read back in one GetDocs
// batch, which an I/O queue deeper than 1 reads on routines of the calling
// thread; else the first one missing, with its status. Each callback uses
// `stackUse` bytes of stack, and then runs `inside`, which answers "" or
// what it found wrong.
std::string MissingDocsInOneBatch(Larch& db, int vb, int count, size_t stackUse = 0,
                                  const std::function<std::string()>& inside = {}) {
  std::vector<std::string> keys;
  for (int n = 0; n < count; ++n) keys.push_back(Key(vb, n));
  larch::OperationsList<Larch::GetOperation> gets;
  for (int n = 0; n < count; ++n) gets.Add(Larch::GetOperation{Slice(keys[n]), uint64_t(n)});
  std::map<uint64_t, std::string> missing;
  const Status s = db.GetDocs(
      uint16_t(vb), gets,
      [&](const Status& st, const Larch::GetOperation& op, const Slice&, const Slice& value) {
        const int n = static_cast<int>(op.userData);
        if (stackUse > 0) larch::UseStack(stackUse);
        if (!st.ok() || value.ToString() != Value(vb, n)) {
          missing[op.userData] = Key(vb, n) + ": " + st.String();
        }
        const std::string wrong = inside ? inside() : "";
        if (!wrong.empty()) missing[op.userData] = Key(vb, n) + " inside: " + wrong;
      });
  if (!s.ok()) return "GetDocs: " + s.String();
  return missing.empty() ? "" : missing.begin()->second;
}

// The asynchronous I/O a process set up is never the child's: an engine a
// forked child opens reads its tables with contexts of its own. The parent
// writes small tables with an I/O queue of depth 2, reopens the engine,
// reads every document in batches, which leaves contexts on this thread,
// closes it and forks; the child opens an engine on the same directory,
// reads every document and writes more, and the parent then reads them all.
TEST(LarchHost, AForkedChildReadsTheTablesOfTheEngineItOpensWithADeepIOQueue) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "ThreadSanitizer does not follow threads that a forked child starts";
#endif
  TempDir dir;
  Larch::Config cfg = HostConfig(dir / "engine");
  cfg.IOQueueDepth = 2;
  cfg.LSMMaxSSTableSize = 4 << 10;
  cfg.LSMLSDMaxSSTableSize = 4 << 10;
  {
    Larch db(cfg);
    ASSERT_TRUE(db.Open().ok());
    WriteDocs(db, 2, 300);
    ASSERT_TRUE(db.Sync(true).ok());
    db.Close();
  }
  {
    Larch db(cfg);
    ASSERT_TRUE(db.Open().ok());
    for (int vb = 0; vb < 2; ++vb) ASSERT_EQ(MissingDocsInOneBatch(db, vb, 300), "") << vb;
    db.Close();
  }
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    forkedChild = true;
    int failed = 0;
    {
      Larch db(cfg);
      const Status opened = db.Open();
      if (!opened.ok()) {
        std::fprintf(stderr, "child Open: %s\n", opened.String().c_str());
        std::_Exit(1);
      }
      for (int vb = 0; vb < 2; ++vb) {
        const std::string missing = MissingDocsInOneBatch(db, vb, 300);
        if (!missing.empty()) {
          std::fprintf(stderr, "child read: %s\n", missing.c_str());
          failed |= 2;
        }
      }
      const Status written = larch_host::WriteHostDocs(db, 2, 100, 300);
      if (!written.ok()) {
        std::fprintf(stderr, "child write: %s\n", written.String().c_str());
        failed |= 4;
      }
      if (!db.Sync(true).ok()) failed |= 8;
      db.Close();
    }
    std::_Exit(failed);
  }
  EXPECT_EQ(WaitForChild(child, 60), 0) << "-1 when the child hung";
  Larch again(cfg);
  ASSERT_TRUE(again.Open().ok());
  for (int vb = 0; vb < 2; ++vb) EXPECT_EQ(MissingDocsInOneBatch(again, vb, 400), "") << vb;
}

// Engines of one process with other stack sizes run their batches on
// stacks of their own size, whichever of them reads first on a thread: the
// callbacks of an engine of 8 MiB stacks use 1 MiB of stack and find every
// document, before and after an engine of 256 KiB stacks read on the same
// thread, and the 256 KiB engine finds every document too.
TEST(LarchHost, EnginesOfOtherStackSizesReadOnStacksOfTheirOwnSize) {
  TempDir dir;
  Larch::Config smallCfg = HostConfig(dir / "small");
  smallCfg.IOQueueDepth = 8;
  smallCfg.MaxCoroutineStackSize = 256 * larch::kKiB;
  Larch::Config bigCfg = HostConfig(dir / "big");
  bigCfg.IOQueueDepth = 8;
  bigCfg.MaxCoroutineStackSize = 8 * larch::kMiB;
  Larch small(smallCfg), big(bigCfg);
  ASSERT_TRUE(small.Open().ok());
  ASSERT_TRUE(big.Open().ok());
  WriteDocs(small, 1, 200);
  WriteDocs(big, 1, 200);
  ASSERT_TRUE(small.Sync(true).ok());
  ASSERT_TRUE(big.Sync(true).ok());
  for (const bool smallFirst : {true, false}) {
    SCOPED_TRACE(smallFirst ? "256 KiB first" : "8 MiB first");
    // A thread of its own: no runtime of either size yet.
    std::thread reader([&] {
      if (smallFirst) {
        EXPECT_EQ(MissingDocsInOneBatch(small, 0, 200), "");
      }
      EXPECT_EQ(MissingDocsInOneBatch(big, 0, 200, larch::kMiB), "");
      EXPECT_EQ(MissingDocsInOneBatch(small, 0, 200), "");
      EXPECT_EQ(MissingDocsInOneBatch(big, 0, 200, larch::kMiB), "");
    });
    reader.join();
  }
}

// The size of this process's address space, from /proc.
uint64_t MappedBytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// An engine's batch maps at most its own IOQueueDepth times
// MaxCoroutineStackSize of stacks: with 3 GiB of address space to spare an
// engine of depth 1024 reads every document after one of 64 MiB stacks
// read on the same thread, and back. Stacks that cannot be mapped answer
// RetryLater with no callback made, and the engine reads on once they can.
TEST(LarchHost, BatchesMapOnlyTheirEnginesStacksAndAnswerWhenNoneCanBeMapped) {
  TempDir dir;
  Larch::Config bigCfg = HostConfig(dir / "big");
  bigCfg.IOQueueDepth = 4;
  bigCfg.MaxCoroutineStackSize = 64 * larch::kMiB;
  Larch::Config wideCfg = HostConfig(dir / "wide");
  wideCfg.IOQueueDepth = 1024;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers reserve terabytes of shadow memory, beyond any
  // address-space limit: the reads run here without one.
  {
    Larch big(bigCfg), wide(wideCfg);
    ASSERT_TRUE(big.Open().ok());
    ASSERT_TRUE(wide.Open().ok());
    WriteDocs(big, 1, 300);
    WriteDocs(wide, 1, 2000);
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(MissingDocsInOneBatch(big, 0, 300), "");
      EXPECT_EQ(MissingDocsInOneBatch(wide, 0, 2000), "");
    }
  }
  return;
#endif
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    forkedChild = true;
    // Beside what the parent's threads and earlier tests left mapped.
    const uint64_t kLimit = MappedBytes() + 3 * larch::kGiB;
    rlimit limit{};
    ::getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = kLimit;
    if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
    int failed = 0;
    {
      Larch big(bigCfg), wide(wideCfg);
      if (!big.Open().ok() || !wide.Open().ok()) std::_Exit(3);
      if (!larch_host::WriteHostDocs(big, 1, 300).ok()) failed |= 4;
      if (!larch_host::WriteHostDocs(wide, 1, 2000).ok()) failed |= 4;
      for (int round = 0; round < 2; ++round) {
        const std::string bigMissing = MissingDocsInOneBatch(big, 0, 300);
        const std::string wideMissing = MissingDocsInOneBatch(wide, 0, 2000);
        if (!bigMissing.empty() || !wideMissing.empty()) {
          std::fprintf(stderr, "read: %s %s\n", bigMissing.c_str(), wideMissing.c_str());
          failed |= 8;
        }
      }
      // Room for the engine's small allocations, not for 1024 stacks of
      // 256 KiB.
      limit.rlim_cur = MappedBytes() + 32 * larch::kMiB;
      if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
      std::vector<std::string> keys;
      larch::OperationsList<Larch::GetOperation> gets;
      for (int n = 0; n < 2000; ++n) keys.push_back(Key(0, n));
      for (int n = 0; n < 2000; ++n) gets.Add(Larch::GetOperation{Slice(keys[n]), uint64_t(n)});
      int calls = 0;
      const Status refused = wide.GetDocs(
          0, gets,
          [&](const Status&, const Larch::GetOperation&, const Slice&, const Slice&) { ++calls; });
      if (refused.code() != Status::RetryLater || calls != 0) {
        std::fprintf(stderr, "without room: %s, %d calls\n", refused.String().c_str(), calls);
        failed |= 16;
      }
      limit.rlim_cur = kLimit;
      if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
      const std::string again = MissingDocsInOneBatch(wide, 0, 2000);
      if (!again.empty()) {
        std::fprintf(stderr, "with room again: %s\n", again.c_str());
        failed |= 32;
      }
    }
    std::_Exit(failed);
  }
  EXPECT_EQ(WaitForChild(child, 120), 0) << "-1 when the child hung";
}

// A GetDocs callback may read from the engine it is called by and from
// another engine, in batches and by key, whether it runs on a routine or
// in the plain loop: the nested reads run and find their documents.
TEST(LarchHost, ReadsFromAGetDocsCallbackRunAndFindTheirDocuments) {
  TempDir dir;
  Larch::Config bCfg = HostConfig(dir / "b");
  bCfg.IOQueueDepth = 8;
  bCfg.MaxCoroutineStackSize = 512 * larch::kKiB;
  Larch b(bCfg);
  ASSERT_TRUE(b.Open().ok());
  WriteDocs(b, 2, 100);
  ASSERT_TRUE(b.Sync(true).ok());
  auto nested = [&](Larch& a) {
    return [&b, a = &a] {
      std::string wrong = MissingDocsInOneBatch(*a, 1, 20);
      if (wrong.empty()) wrong = MissingDocsInOneBatch(b, 1, 20);
      if (wrong.empty()) wrong = MissingDocs(*a, 1, 3);
      if (wrong.empty()) wrong = MissingDocs(b, 1, 3);
      return wrong;
    };
  };
  for (const uint64_t depth : {8, 1}) {
    SCOPED_TRACE(depth);
    Larch::Config aCfg = HostConfig(dir / ("a" + std::to_string(depth)));
    aCfg.IOQueueDepth = depth;
    Larch a(aCfg);
    ASSERT_TRUE(a.Open().ok());
    WriteDocs(a, 2, 100);
    ASSERT_TRUE(a.Sync(true).ok());
    EXPECT_EQ(MissingDocsInOneBatch(a, 0, 100, 0, nested(a)), "");
    // From the other engine's routines, and on a thread of its own.
    EXPECT_EQ(MissingDocsInOneBatch(b, 0, 100, 0, nested(a)), "");
    std::thread([&] { EXPECT_EQ(MissingDocsInOneBatch(a, 0, 100, 0, nested(a)), ""); }).join();
    a.Close();
  }
}

// An engine that is not open answers as the calls' own checks do wherever
// they refuse or change nothing, and refuses the rest as not open.
TEST(LarchHost, AnEngineThatIsNotOpenAnswersWithTheCallsOwnChecks) {
  TempDir dir;
  const std::string clone = dir / "clone", backup = dir / "backup";
  struct Answer {
    Status::Code code;
    const char* message;
  };
  const auto notOpen = [](const char* call) { return Answer{Status::Invalid, call}; };
  const Answer invalidStore{Status::InvalidKVStore, "KVStore ID:0 is invalid"};
  const Answer ok{Status::OK, ""};
  // Engines: 0 never opened, 1 never opened read-only, 2 never opened
  // without a WAL, 3 failed to open (a WAL-less configuration over a
  // directory with a WAL).
  struct Call {
    const char* name;
    std::function<Status(Larch&)> call;
    Answer answers[4];
  };
  const Larch::KVStoreMountConfig mount{Larch::KVStoreMountConfig::SourceType::Local, {}};
  std::vector<std::string> keep;
  const Answer backupOff{Status::Invalid, "Backup cannot be started if history is not enabled"};
  const auto readOnly = [](const char* message) { return Answer{Status::ReadOnly, message}; };
  const Call calls[] = {
      {"WriteDocs",
       [&](Larch& db) { return db.WriteDocs(0, {HostDoc(keep, 0, 0)}, 1); },
       {notOpen("WriteDocs"), readOnly("WriteDocs cannot be invoked in read only mode"),
        notOpen("WriteDocs"), notOpen("WriteDocs")}},
      {"CreateKVStore",
       [](Larch& db) { return db.CreateKVStore(0, 1); },
       {notOpen("CreateKVStore"), notOpen("CreateKVStore"), notOpen("CreateKVStore"),
        notOpen("CreateKVStore")}},
      {"DeleteKVStore",
       [](Larch& db) { return db.DeleteKVStore(0, 1); },
       {notOpen("DeleteKVStore"), readOnly("DeleteKVStore unsupported in read only mode"),
        notOpen("DeleteKVStore"), notOpen("DeleteKVStore")}},
      {"Sync",
       [](Larch& db) { return db.Sync(false); },
       {ok, readOnly("Sync not supported in read only mode"), ok, ok}},
      {"Sync with flush",
       [](Larch& db) { return db.Sync(true); },
       {ok, readOnly("Sync not supported in read only mode"), ok, ok}},
      {"SyncKVStore",
       [](Larch& db) { return db.SyncKVStore(0); },
       {invalidStore, readOnly("Sync not supported in read only mode"), invalidStore,
        invalidStore}},
      {"NewCheckpoint",
       [](Larch& db) { return db.NewCheckpoint(0); },
       {invalidStore, readOnly("NewCheckpoint unsupported in read only mode"), invalidStore,
        invalidStore}},
      {"Rollback",
       [](Larch& db) { return db.Rollback(0, 1, {}); },
       {invalidStore, readOnly("Rollback unsupported in read only mode"), invalidStore,
        invalidStore}},
      {"CompactKVStore",
       [](Larch& db) { return db.CompactKVStore(0, Larch::StoreType::All, {}, {}); },
       {invalidStore, readOnly("CompactKVStore unsupported in read only mode"), invalidStore,
        invalidStore}},
      {"PurgeKVStore",
       [](Larch& db) { return db.PurgeKVStore(0, true); },
       {invalidStore, readOnly("PurgeKVStore unsupported in read only mode"), invalidStore,
        invalidStore}},
      {"StopBGCompaction",
       [](Larch& db) { return db.StopBGCompaction(0); },
       {invalidStore, invalidStore, invalidStore, invalidStore}},
      {"StartBackup",
       [&](Larch& db) { return db.StartBackup(0, backup); },
       {backupOff, backupOff, backupOff, backupOff}},
      {"StopBackup",
       [](Larch& db) { return db.StopBackup(0); },
       {invalidStore, invalidStore, invalidStore, invalidStore}},
      {"StartFusionUploader",
       [](Larch& db) { return db.StartFusionUploader(0, 1); },
       {invalidStore, invalidStore, invalidStore, invalidStore}},
      {"Clone",
       [&](Larch& db) { return db.Clone(clone).first; },
       {notOpen("Clone"), notOpen("Clone"), notOpen("Clone"), notOpen("Clone")}},
      {"Clone of a store",
       [&](Larch& db) { return db.Clone(clone, 0).first; },
       {invalidStore, invalidStore, invalidStore, invalidStore}},
      {"MountKVStore",
       [&](Larch& db) { return db.MountKVStore(0, 1, mount).first; },
       {notOpen("MountKVStore"), notOpen("MountKVStore"), notOpen("MountKVStore"),
        notOpen("MountKVStore")}},
  };
  const std::string built = dir / "built";
  {
    Larch::Config cfg = HostConfig(built);
    Larch db(cfg);
    ASSERT_TRUE(db.Open().ok());
  }
  for (int engine = 0; engine < 4; ++engine) {
    SCOPED_TRACE("engine " + std::to_string(engine));
    const std::string path = engine == 3 ? built : dir / "engine";
    Larch::Config cfg = HostConfig(path);
    cfg.ReadOnly = engine == 1;
    cfg.EnableWAL = engine < 2;
    Larch db(cfg);
    if (engine == 3) {
      ASSERT_EQ(db.Open().code(), Status::Invalid);
    }
    const auto before = engine == 3 ? Files(path) : std::map<std::string, std::string>();
    for (const Call& c : calls) {
      const Answer& want = c.answers[engine];
      const Status got = c.call(db);
      EXPECT_EQ(got.code(), want.code) << c.name << ": " << got.String();
      const std::string message = want.message == nullptr ? "" : want.message;
      if (want.code == Status::Invalid && message.find(' ') == std::string::npos) {
        EXPECT_EQ(got.Message(), message + " can only be called on an opened larch instance")
            << c.name;
      } else if (want.code != Status::OK) {
        EXPECT_EQ(got.Message(), message) << c.name;
      }
    }
    // An engine without stores has no key in use.
    EXPECT_EQ(db.GetActiveEncryptionKeyIDs(), std::vector<std::string>());
    db.Close();
    if (engine == 3) {
      EXPECT_EQ(Changed(before, Files(path)), "");
    } else {
      EXPECT_FALSE(fs::exists(path));
    }
    EXPECT_FALSE(fs::exists(clone));
    EXPECT_FALSE(fs::exists(backup));
  }
}

TEST(LarchHost, DocumentsAcross64StoresSurviveAReopen) {
  TempDir dir;
  Larch::Config cfg = HostConfig(dir / "engine");
  constexpr int kStores = 64, kPerStore = 1600;  // 102400 documents
  {
    Larch db(cfg);
    ASSERT_TRUE(db.Open().ok());
    WriteDocs(db, kStores, kPerStore);
    const larch::LarchStats s = Stats(db);
    EXPECT_EQ(s.NumKVStores, 64u);
    EXPECT_EQ(s.NSets + s.NInserts, uint64_t(kStores) * kPerStore);
    EXPECT_EQ(s.NCommitBatches, uint64_t(kStores) * kPerStore / 100);
    EXPECT_GT(s.walStats.NTxns, 0u);
    EXPECT_GT(s.walStats.NLoggedBytes, uint64_t(kStores) * kPerStore * 40);
  }
  Larch db(cfg);
  ASSERT_TRUE(db.Open().ok());
  EXPECT_EQ(db.GetKVStoreList().size(), 64u);
  for (int vb = 0; vb < kStores; vb += 9) {
    for (int n : {0, 777, kPerStore - 1}) {
      std::string meta, value, key;
      ASSERT_TRUE(db.Get(uint16_t(vb), Key(vb, n), meta, value).ok()) << vb << " " << n;
      EXPECT_EQ(value, Value(vb, n));
      EXPECT_EQ(meta, std::to_string(n + 1));
      ASSERT_TRUE(db.GetBySeqno(uint16_t(vb), n + 1, key, meta, value).ok());
      EXPECT_EQ(key, Key(vb, n));
    }
    uint64_t count = 0;
    ASSERT_TRUE(db.GetRange(
                      uint16_t(vb), Slice(), Slice(),
                      [&](const Slice&, const Slice&, const Slice&) { return ++count, false; },
                      true, 0)
                    .ok());
    EXPECT_EQ(count, uint64_t(kPerStore));
    uint64_t maxSeqno = 0;
    ASSERT_TRUE(db.GetMaxSeqno(uint16_t(vb), maxSeqno).ok());
    EXPECT_EQ(maxSeqno, uint64_t(kPerStore));
  }
  std::string meta, value;
  EXPECT_EQ(db.Get(0, "absent", meta, value).code(), Status::OkDocNotFound);
  EXPECT_EQ(db.Get(1000, "k", meta, value).Message(), "KVStore ID:1000 is invalid");
}

// The crash writer's 300 documents to each of 4 stores at `path`, synced
// before it killed itself.
void WriteSyncAndKill(const std::string& path) {
  char* const argv[] = {const_cast<char*>(LARCH_CRASH_WRITER), const_cast<char*>(path.c_str()),
                        nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, LARCH_CRASH_WRITER, nullptr, nullptr, argv, environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(LarchHost, TheWALReplaysAfterSyncAndSIGKILL) {
  TempDir dir;
  Larch::Config cfg = HostConfig(dir / "engine");
  WriteSyncAndKill(dir / "engine");
  Larch db(cfg);
  ASSERT_TRUE(db.Open().ok());
  for (int vb = 0; vb < 4; ++vb) {
    std::string meta, value;
    ASSERT_TRUE(db.Get(uint16_t(vb), Key(vb, 299), meta, value).ok()) << vb;
    EXPECT_EQ(value, Value(vb, 299));
  }
}

// A store synced by SyncKVStore without the log keeps its writes through a
// kill -9 right after it, while another thread lists its checkpoints: each
// run of the crash writer adds 5 seqnos, and every run's are read back.
TEST(LarchHost, AStoreSyncedWithoutTheLogBesideAListerSurvivesSIGKILL) {
  TempDir dir;
  const std::string path = dir / "engine";
  Larch::Config cfg = HostConfig(path);
  cfg.EnableWAL = false;
  constexpr int kRuns = 8;
  for (int run = 1; run <= kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    char* const argv[] = {const_cast<char*>(LARCH_CRASH_WRITER), const_cast<char*>(path.c_str()),
                          const_cast<char*>("synckv"), nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, LARCH_CRASH_WRITER, nullptr, nullptr, argv, environ), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    Larch db(cfg);
    ASSERT_TRUE(db.Open().ok());
    uint64_t high = 0;
    ASSERT_TRUE(db.GetMaxSeqno(0, high).ok());
    EXPECT_EQ(high, uint64_t(run) * 5);
    for (int n = 1; n <= run * 5; ++n) {
      std::string meta, value;
      ASSERT_TRUE(db.Get(0, Key(0, n), meta, value).ok()) << n;
    }
  }
}

// A key provider that knows one AES-256-GCM key, `id` with 32 bytes of
// `fill`, and starts with it.
decltype(Larch::Config::GetEncryptionKey) OneKey(const std::string& id, char fill) {
  const hd::crypto::DataEncryptionKey key(id, hd::crypto::Cipher::AES_256_GCM,
                                          std::string(32, fill));
  return [key](std::string_view asked) -> std::optional<hd::crypto::DataEncryptionKey> {
    if (asked.empty() || asked == key.getId()) return key;
    return std::nullopt;
  };
}

// Data that does not authenticate under the key the host gives for its key
// id was written with another key: a key error naming the file and the id,
// never damage, so neither the damage switch nor anything else cuts the log
// or drops a store for it, and the right key then reads every write.
TEST(LarchHost, AWrongKeyIsAKeyErrorThatChangesNothingEvenWhenDamageLossIsAllowed) {
  TempDir dir;
  const std::string path = dir / "engine";
  Larch::Config right = HostConfig(path);
  right.GetEncryptionKey = OneKey("k1", 'A');
  {
    Larch db(right);
    ASSERT_TRUE(db.Open().ok());
    WriteDocs(db, 1, 1000);
  }
  // First the documents are only in the log, then in tables too.
  for (const std::string file : {"/wal/wal.1", "/state."}) {
    SCOPED_TRACE(file);
    const auto before = Files(path);
    for (const bool allowLoss : {false, true}) {
      SCOPED_TRACE(allowLoss ? "AllowWALDamageLoss" : "");
      Larch::Config wrong = right;
      wrong.GetEncryptionKey = OneKey("k1", 'X');
      wrong.AllowWALDamageLoss = allowLoss;
      {
        Larch db(wrong);
        const Status s = db.Open();
        EXPECT_EQ(s.code(), Status::EncryptionKeyNotFound) << s.String();
        EXPECT_NE(s.Message().find("Wrong encryption key for keyID k1: "), std::string::npos)
            << s.Message();
        EXPECT_NE(s.Message().find(path + "/"), std::string::npos) << s.Message();
        EXPECT_NE(s.Message().find(file), std::string::npos) << s.Message();
      }
      EXPECT_EQ(Changed(before, Files(path)), "");
    }
    Larch db(right);
    ASSERT_TRUE(db.Open().ok());
    EXPECT_EQ(MissingDocs(db, 0, 1000), "");
    ASSERT_TRUE(db.Sync(true).ok());
  }
}

// The process's working directory, changed for the test's length.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::string& dir) : previous_(fs::current_path()) {
    fs::current_path(dir);
  }
  ~WorkingDirectory() { fs::current_path(previous_); }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;
  void Change(const std::string& dir) { fs::current_path(dir); }

 private:
  fs::path previous_;
};

// A log segment whose next sync fails once `fail` is set.
class FailingSyncFile : public larch::ForwardingFile {
 public:
  FailingSyncFile(std::unique_ptr<larch::File> inner, std::shared_ptr<std::atomic<bool>> fail)
      : ForwardingFile(std::move(inner)), fail_(std::move(fail)) {}
  Status Sync() override {
    if (fail_->exchange(false)) return Status(Status::IOError, "injected sync failure");
    return ForwardingFile::Sync();
  }

 private:
  std::shared_ptr<std::atomic<bool>> fail_;
};

// Daemons change directory after start-up: a relative Path keeps naming
// the directory it named at Open, and a batch refused there stays refused.
TEST(LarchHost, ARelativePathNamesTheSameDirectoryAfterTheHostChangesDirectory) {
  TempDir dir;
  fs::create_directories(dir / "start");
  fs::create_directories(dir / "elsewhere");
  auto failSync = std::make_shared<std::atomic<bool>>(false);
  Larch::Config cfg = HostConfig("rel/db");
  cfg.FSHook = [failSync](larch::FileSystem& files) {
    files.fileConstructor = [inner = files.fileConstructor,
                             failSync](const std::string& path) -> std::unique_ptr<larch::File> {
      if (path.find("/wal/wal.") == std::string::npos) return inner(path);
      return std::make_unique<FailingSyncFile>(inner(path), failSync);
    };
  };
  {
    WorkingDirectory cwd(dir / "start");
    Larch db(cfg);
    ASSERT_TRUE(db.Open().ok());
    WriteDocs(db, 1, 1000);
    ASSERT_TRUE(db.Sync(true).ok());
    cwd.Change(dir / "elsewhere");
    ASSERT_TRUE(larch_host::WriteHostDocs(db, 1, 500, 1000).ok());
    std::vector<std::string> keep;
    ASSERT_TRUE(db.WriteDocs(7, {HostDoc(keep, 7, 0)}, 1).ok());
    failSync->store(true);
    const Status refused = larch_host::WriteHostDocs(db, 1, 100, 1500);
    EXPECT_EQ(refused.code(), Status::IOError) << refused.String();
    EXPECT_FALSE(failSync->load());
  }
  std::string outside;
  for (const auto& e : fs::recursive_directory_iterator(dir / "elsewhere")) {
    outside += e.path().string() + " ";
  }
  EXPECT_EQ(outside, "");
  Larch::Config again = HostConfig(dir / "start/rel/db");
  Larch db(again);
  ASSERT_TRUE(db.Open().ok());
  EXPECT_EQ(MissingDocs(db, 0, 1500), "");
  EXPECT_EQ(MissingDocs(db, 7, 1), "");
  std::string refusedPresent;
  for (int n = 1500; n < 1600; ++n) {
    std::string meta, value;
    if (db.Get(0, Key(0, n), meta, value).code() != Status::OkDocNotFound) {
      refusedPresent += Key(0, n) + " ";
    }
  }
  EXPECT_EQ(refusedPresent, "");
}

// Writes 300 documents to each of 4 stores of the engine at `path` and
// syncs them, then kills the writer (`kill`) or closes the engine.
void WriteAndSyncThenEnd(const std::string& path, bool kill) {
  if (!kill) {
    Larch::Config cfg = HostConfig(path);
    Larch db(cfg);
    ASSERT_TRUE(db.Open().ok());
    WriteDocs(db, 4, 300);
    ASSERT_TRUE(db.Sync(false).ok());
    db.Close();
    return;
  }
  WriteSyncAndKill(path);
}

// A host's file system that keeps the engine's files elsewhere: `from` and
// everything below it is kept below `to`.
struct KeptElsewhere {
  std::string from, to;
  bool keepOwnDirectories;
};

void KeepElsewhere(Larch::Config& cfg, const KeptElsewhere& where) {
  cfg.FSHook = [where](larch::FileSystem& files) {
    files = larch::RedirectedFileSystem(files, where.from, where.to, where.keepOwnDirectories);
  };
}

// The engine lists the log's segments, its stores and their files through
// the system's paths, which a host's file system that keeps them elsewhere
// does not mirror: such a file system is refused at Open, or a store kept
// elsewhere when it is made; a log is never started empty over the host's
// segments and a store is never passed over or removed, so after a clean
// close or a kill the host's files keep every acknowledged document.
TEST(LarchHost, AHostFileSystemKeepingFilesElsewhereIsRefusedAndLosesNothing) {
  struct Case {
    const char* name;
    const char* kept;  // below the engine directory, "" for every file
    bool keepOwnDirectories;
    bool kill;
  } cases[] = {{"log elsewhere, closed", "/wal", true, false},
               {"log elsewhere, killed", "/wal", true, true},
               {"log and its directory elsewhere, closed", "/wal", false, false},
               {"log and its directory elsewhere, killed", "/wal", false, true},
               {"a tree elsewhere, closed", "/kvstore-0/rev-000000001/keyIndex", true, false},
               {"a tree elsewhere, killed", "/kvstore-0/rev-000000001/keyIndex", true, true},
               {"a tree and its directory elsewhere, closed", "/kvstore-0/rev-000000001/keyIndex",
                false, false},
               {"a tree and its directory elsewhere, killed", "/kvstore-0/rev-000000001/keyIndex",
                false, true},
               {"every file elsewhere, closed", "", false, false},
               {"every file elsewhere, killed", "", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto hookFor = [&](const std::string& path) {
      return KeptElsewhere{path + c.kept, path + ".host" + c.kept, c.keepOwnDirectories};
    };
    {
      // From the start: refused before anything is acknowledged.
      const std::string fresh = dir / "fresh";
      Larch::Config cfg = HostConfig(fresh);
      KeepElsewhere(cfg, hookFor(fresh));
      Larch db(cfg);
      Status s = db.Open();
      if (s.ok()) s = larch_host::WriteHostDocs(db, 1, 1);
      EXPECT_EQ(s.code(), Status::Invalid) << s.String();
      EXPECT_NE(s.Message().find("at its own path"), std::string::npos) << s.String();
    }
    // The host's files as a clean close or a kill left them.
    const std::string path = dir / "engine";
    WriteAndSyncThenEnd(path, c.kill);
    const KeptElsewhere where = hookFor(path);
    fs::create_directories(fs::path(where.to).parent_path());
    fs::rename(where.from, where.to);
    if (where.keepOwnDirectories) fs::create_directories(where.from);
    // A refused Open may leave its lock file beside the host's files.
    const std::string hostFiles = c.kept[0] == '\0' ? where.to + "/wal" : where.to;
    const auto before = Files(hostFiles);
    ASSERT_FALSE(before.empty());
    {
      Larch::Config cfg = HostConfig(path);
      KeepElsewhere(cfg, where);
      Larch db(cfg);
      const Status s = db.Open();
      if (s.ok()) {
        for (int vb = 0; vb < 4; ++vb) EXPECT_EQ(MissingDocs(db, vb, 300), "") << vb;
      } else {
        EXPECT_EQ(s.code(), Status::Invalid) << s.String();
        EXPECT_NE(s.Message().find("at its own path"), std::string::npos) << s.String();
      }
    }
    EXPECT_EQ(Changed(before, Files(hostFiles)), "");
    // Put back where the system sees them, they hold every document.
    fs::remove_all(where.from);
    fs::rename(where.to, where.from);
    Larch::Config cfg = HostConfig(path);
    Larch db(cfg);
    ASSERT_TRUE(db.Open().ok());
    for (int vb = 0; vb < 4; ++vb) EXPECT_EQ(MissingDocs(db, vb, 300), "") << vb;
  }
}

// Every change asked of a file system, by path.
struct ChangeTrace {
  std::mutex mutex;
  std::set<std::string> made;      // files opened to create, link targets
  std::set<std::string> madeDirs;  // directories made, with their parents
  std::set<std::string> written;   // files opened for writing
  std::set<std::string> moved;     // rename targets, with everything below
  std::set<std::string> removed;   // removed with everything below, or renamed away

  void Add(std::set<std::string> ChangeTrace::*set, const std::string& path) {
    std::lock_guard<std::mutex> g(mutex);
    (this->*set).insert(path);
  }
  // The entries of two listings (Files) that changed without a change asked
  // of the file system: made, written or removed past it.
  std::string Untraced(const std::map<std::string, std::string>& before,
                       const std::map<std::string, std::string>& after) {
    std::lock_guard<std::mutex> g(mutex);
    const auto below = [](const std::set<std::string>& set, const std::string& path) {
      for (const std::string& p : set) {
        if (path == p || path.rfind(p + "/", 0) == 0) return true;
      }
      return false;
    };
    // A directory made with its parents makes every directory above it.
    const auto madeHere = [this](const std::string& path) {
      if (made.count(path) != 0) return true;
      for (const std::string& p : madeDirs) {
        if (p == path || p.rfind(path + "/", 0) == 0) return true;
      }
      return false;
    };
    std::string out;
    for (const auto& [path, bytes] : after) {
      auto it = before.find(path);
      if (below(moved, path)) continue;
      if (it == before.end() && !madeHere(path)) out += "made " + path + " ";
      if (it != before.end() && it->second != bytes && written.count(path) == 0) {
        out += "written " + path + " ";
      }
    }
    for (const auto& [path, bytes] : before) {
      if (after.count(path) == 0 && !below(removed, path)) out += "removed " + path + " ";
    }
    return out;
  }
};

class TracedFile : public larch::ForwardingFile {
 public:
  TracedFile(std::unique_ptr<larch::File> inner, std::shared_ptr<ChangeTrace> trace,
             std::string path)
      : ForwardingFile(std::move(inner)), trace_(std::move(trace)), path_(std::move(path)) {}
  Status Open(uint32_t mode) override {
    if (mode & larch::OpenMode::Create) trace_->Add(&ChangeTrace::made, path_);
    if ((mode & larch::kAccessMask) != larch::OpenMode::ReadOnly) {
      trace_->Add(&ChangeTrace::written, path_);
    }
    return ForwardingFile::Open(mode);
  }

 private:
  std::shared_ptr<ChangeTrace> trace_;
  std::string path_;
};

class TracedDirectory : public larch::Directory {
 public:
  TracedDirectory(std::unique_ptr<larch::Directory> inner, std::shared_ptr<ChangeTrace> trace,
                  std::string path)
      : inner_(std::move(inner)), trace_(std::move(trace)), path_(std::move(path)) {}
  Status Open(larch::DirectoryMode mode) override {
    if (mode == larch::DirectoryMode::Create) trace_->Add(&ChangeTrace::madeDirs, path_);
    return inner_->Open(mode);
  }
  Status Sync() override { return inner_->Sync(); }

 private:
  std::unique_ptr<larch::Directory> inner_;
  std::shared_ptr<ChangeTrace> trace_;
  std::string path_;
};

// The engine's file system passed through, with every change it is asked
// for written into `trace`.
void TraceChanges(Larch::Config& cfg, std::shared_ptr<ChangeTrace> trace) {
  cfg.FSHook = [trace](larch::FileSystem& files) {
    const larch::FileSystem inner = files;
    files.fileConstructor = [inner, trace](const std::string& path) {
      return std::unique_ptr<larch::File>(
          std::make_unique<TracedFile>(inner.fileConstructor(path), trace, path));
    };
    files.directoryConstructor = [inner, trace](const std::string& path) {
      return std::unique_ptr<larch::Directory>(
          std::make_unique<TracedDirectory>(inner.directoryConstructor(path), trace, path));
    };
    files.removeAll = [inner, trace](const std::string& path, bool blocking,
                                     std::function<void(Status)> done) {
      trace->Add(&ChangeTrace::removed, path);
      return inner.removeAll(path, blocking, std::move(done));
    };
    files.rename = [inner, trace](const std::string& from, const std::string& to) {
      trace->Add(&ChangeTrace::removed, from);
      trace->Add(&ChangeTrace::moved, to);
      return inner.rename(from, to);
    };
    files.link = [inner, trace](const std::string& from, const std::string& to) {
      trace->Add(&ChangeTrace::made, to);
      return inner.link(from, to);
    };
  };
}

// Every change the engine makes to its files (creating, writing, removing,
// renaming and linking files, making directories) goes through its file
// system: over an open, writes that roll and trim the log, flushes,
// compaction, a backup, clones of a store and of the engine, a rollback, a
// mount, a dropped store, a close, a reopen that drops a pending mount and
// one after a kill, no entry of the engine directory, the backup or the
// clones is made, changed or removed past it.
TEST(LarchHost, EveryChangeToTheEnginesFilesGoesThroughItsFileSystem) {
  TempDir dir;
  const std::string path = dir / "engine", backups = dir / "backups", clones = dir / "clones";
  fs::create_directories(backups);
  fs::create_directories(clones);
  auto trace = std::make_shared<ChangeTrace>();
  Larch::Config cfg = HostConfig(path);
  cfg.WALSegmentSize = 64 << 10;
  TraceChanges(cfg, trace);
  const auto everything = [&] { return Files(dir / ""); };
  auto before = everything();
  const auto phase = [&](const char* name, const std::function<void()>& body) {
    SCOPED_TRACE(name);
    body();
    const auto after = everything();
    EXPECT_EQ(trace->Untraced(before, after), "");
    before = after;
  };
  {
    Larch db(cfg);
    phase("open", [&] { ASSERT_TRUE(db.Open().ok()); });
    phase("writes", [&] {
      WriteDocs(db, 4, 600);
      ASSERT_TRUE(db.Sync(false).ok());
    });
    phase("flush and trim", [&] { ASSERT_TRUE(db.Sync(true).ok()); });
    phase("more writes and compaction", [&] {
      WriteDocs(db, 4, 300, 600);
      ASSERT_TRUE(db.Sync(true).ok());
      ASSERT_TRUE(db.CompactKVStore(0, Larch::StoreType::All, {}, {}).ok());
      ASSERT_TRUE(db.NewCheckpoint(1).ok());
    });
    phase("backup", [&] {
      db.SetHistoryRetentionSize(64 << 20);
      const Status started = db.StartBackup(2, backups);
      ASSERT_TRUE(started.ok()) << started.String();
      WriteDocs(db, 4, 100, 900);
      ASSERT_TRUE(db.Sync(true).ok());
      ASSERT_TRUE(db.StopBackup(2).ok());
    });
    phase("clone", [&] { ASSERT_TRUE(db.Clone(clones, 3).first.ok()); });
    phase("engine clone", [&] { ASSERT_TRUE(db.Clone(dir / "engine-clones").first.ok()); });
    phase("rollback", [&] {
      WriteDocs(db, 1, 100, 1000);
      const Status s = db.Rollback(0, 1000, {});
      ASSERT_TRUE(s.ok()) << s.String();
    });
    phase("dropped store", [&] {
      ASSERT_TRUE(db.DeleteKVStore(3, 1).ok());
      ASSERT_TRUE(db.Sync(true).ok());
    });
    Larch::KVStoreMountConfig mount;
    mount.MountPaths = {clones};
    phase("mount", [&] {
      Status s = db.MountKVStore(3, 2, mount).first;
      ASSERT_TRUE(s.ok()) << s.String();
      s = db.CreateKVStore(3, 2, Larch::CreateUsingMountConfig{});
      ASSERT_TRUE(s.ok()) << s.String();
    });
    phase("dropped mounted store", [&] {
      ASSERT_TRUE(db.DeleteKVStore(3, 2).ok());
      ASSERT_TRUE(db.Sync(true).ok());
    });
    phase("pending mount", [&] { ASSERT_TRUE(db.MountKVStore(3, 3, mount).first.ok()); });
    phase("close", [&] { db.Close(); });
  }
  {
    Larch db(cfg);
    phase("reopen", [&] { ASSERT_TRUE(db.Open().ok()); });
    EXPECT_FALSE(db.KVStoreExists(3));
    for (int vb = 0; vb < 3; ++vb) EXPECT_EQ(MissingDocs(db, vb, 1000), "") << vb;
    phase("close again", [&] { db.Close(); });
  }
  const std::string killed = dir / "killed";
  WriteSyncAndKill(killed);
  before = everything();
  Larch::Config killedCfg = HostConfig(killed);
  TraceChanges(killedCfg, trace);
  Larch db(killedCfg);
  phase("reopen after a kill", [&] { ASSERT_TRUE(db.Open().ok()); });
  for (int vb = 0; vb < 4; ++vb) EXPECT_EQ(MissingDocs(db, vb, 300), "") << vb;
  phase("close after a kill", [&] { db.Close(); });
}

// Acknowledged writes still only in the log are not silently hidden by an
// open without it: the host would otherwise write a second history.
TEST(LarchHost, AnOpenWithoutTheLogRefusesALogHoldingWritesTheStoresLack) {
  TempDir dir;
  const std::string path = dir / "engine";
  Larch::Config cfg = HostConfig(path);
  {
    Larch db(cfg);
    ASSERT_TRUE(db.Open().ok());
    WriteDocs(db, 2, 500);
  }
  Larch::Config noLog = cfg;
  noLog.EnableWAL = false;
  noLog.VerifyConfig = false;
  for (const bool readOnly : {false, true}) {
    SCOPED_TRACE(readOnly ? "read-only" : "read-write");
    const auto before = Files(path);
    noLog.ReadOnly = readOnly;
    Larch db(noLog);
    const Status s = db.Open();
    EXPECT_EQ(s.code(), Status::Invalid) << s.String();
    EXPECT_NE(s.Message().find("the write-ahead log " + path +
                               "/wal holds 1000 records (10 transactions) of writes that the KV "
                               "stores do not have"),
              std::string::npos)
        << s.String();
    std::string meta, value;
    EXPECT_EQ(db.Get(0, Key(0, 1), meta, value).code(), Status::InvalidKVStore);
    db.Close();
    EXPECT_EQ(Changed(before, Files(path)), "");
  }
  // Once the stores hold everything the log does, the open goes ahead.
  {
    Larch db(cfg);
    ASSERT_TRUE(db.Open().ok());
    ASSERT_TRUE(db.Sync(true).ok());
  }
  noLog.ReadOnly = false;
  Larch db(noLog);
  ASSERT_TRUE(db.Open().ok());
  for (int vb = 0; vb < 2; ++vb) EXPECT_EQ(MissingDocs(db, vb, 500), "");
}

TEST(LarchHost, SnapshotsAreCountedAndMayOutliveClose) {
  TempDir dir;
  Larch::Config cfg = HostConfig(dir / "engine");
  auto db = std::make_unique<Larch>(cfg);
  ASSERT_TRUE(db->Open().ok());
  WriteDocs(*db, 2, 100);
  const uint64_t base = Stats(*db).NumActiveSnapshots;
  std::unique_ptr<Larch::Snapshot> snaps[3];
  for (auto& s : snaps) ASSERT_TRUE(db->GetSnapshot(1, s).ok());
  EXPECT_EQ(Stats(*db).NumActiveSnapshots, base + 3);
  std::string key, meta, value;
  ASSERT_TRUE(db->GetBySeqno(*snaps[0], 5, key, meta, value).ok());
  EXPECT_EQ(key, Key(1, 4));
  EXPECT_EQ(Stats(*db).NumActiveSnapshots, base + 3);
  std::unique_ptr<Larch::Snapshot> missing;
  EXPECT_EQ(db->GetSnapshot(9, missing).code(), Status::InvalidKVStore);
  for (auto& s : snaps) s.reset();
  EXPECT_EQ(Stats(*db).NumActiveSnapshots, base);

  // Held across Close: Close waits until it is released.
  std::unique_ptr<Larch::Snapshot> held;
  ASSERT_TRUE(db->GetSnapshot(0, held).ok());
  std::unique_ptr<Larch::KeyIterator> it = db->NewKeyIterator(*held);
  std::atomic<bool> closed{false};
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(closed.load());
    it->Seek(Slice());
    EXPECT_TRUE(it->Valid());
    it.reset();
    held.reset();
  });
  db->Close();
  closed = true;
  releaser.join();
  db.reset();
}

// A Close kept waiting by snapshots and iterators the host forgot says, at
// warning, which store it waits on and what still holds it, a store
// deleted since included.
TEST(LarchHost, CloseWaitingForForgottenSnapshotsSaysWhatItWaitsFor) {
  TempDir dir;
  Larch::Config cfg = HostConfig(dir / "engine");
  auto log = std::make_shared<WatchedLog>();
  cfg.LogLevel = "warn";
  cfg.HostLogger = std::make_shared<spdlog::logger>("host", log);
  cfg.HostLogger->set_level(spdlog::level::warn);
  Larch db(cfg);
  ASSERT_TRUE(db.Open().ok());
  WriteDocs(db, 4, 100);
  std::unique_ptr<Larch::Snapshot> snaps[2];
  for (auto& s : snaps) ASSERT_TRUE(db.GetSnapshot(3, s).ok());
  std::unique_ptr<Larch::SeqIterator> seqs = db.NewSeqIterator(3);
  ASSERT_NE(seqs, nullptr);
  std::unique_ptr<Larch::KeyIterator> keys = db.NewKeyIterator(2);
  ASSERT_NE(keys, nullptr);
  ASSERT_TRUE(db.DeleteKVStore(2, 1).ok());
  auto closed = std::async(std::launch::async, [&db] { return db.Close(); });
  const std::string three = log->WaitFor("kvID:3", 60);
  EXPECT_EQ(three,
            "warning [larch]Close waits for KVStore kvID:3 revision:1: 2 snapshots and 1 iterators "
            "still live");
  const std::string two = log->WaitFor("kvID:2", 60);
  EXPECT_EQ(two,
            "warning [larch]Close waits for KVStore kvID:2 revision:1: 0 snapshots and 1 iterators "
            "still live");
  EXPECT_EQ(log->WaitFor("kvID:0", 0), "");
  for (auto& s : snaps) s.reset();
  seqs.reset();
  keys.reset();
  if (closed.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "Close did not return once everything was released";
    std::fflush(stdout);
    std::_Exit(1);
  }
  EXPECT_TRUE(closed.get().ok());
}

// A host logger that keeps what the engine logs from `level` on.
std::shared_ptr<WatchedLog> WatchLog(Larch::Config& cfg, const char* level) {
  auto log = std::make_shared<WatchedLog>();
  cfg.LogLevel = level;
  cfg.HostLogger = std::make_shared<spdlog::logger>("host", log);
  cfg.HostLogger->set_level(spdlog::level::from_str(level));
  return log;
}

// A Close on another thread while the first one ends (its last log line
// is held while it runs) answers at once without releasing anything; once
// the first has returned, Close answers OK again.
TEST(LarchHost, ASecondCloseAnswersAtOnceUntilTheFirstHasReturned) {
  TempDir dir;
  Larch::Config cfg = HostConfig(dir / "engine");
  std::shared_ptr<WatchedLog> log = WatchLog(cfg, "info");
  Larch db(cfg);
  std::optional<Status> second;
  log->onMessage = [&db, &second](const std::string& message) {
    if (!message.ends_with("Completed closing larch db") || second.has_value()) return;
    auto answer = std::async(std::launch::async, [&db] { return db.Close(); });
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "a second Close during the first did not answer";
      std::fflush(stdout);
      std::_Exit(1);
    }
    second = answer.get();
  };
  ASSERT_TRUE(db.Open().ok());
  WriteDocs(db, 2, 100);
  EXPECT_TRUE(db.Close().ok());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->code(), Status::Invalid);
  EXPECT_EQ(second->Message(), "Close refused: Close is in progress");
  EXPECT_TRUE(db.Close().ok());
  log->onMessage = nullptr;
  EXPECT_EQ(MissingAfterReopen(db, cfg, 100), "");
}

// A host configuration whose heartbeat flushes the write caches every few
// milliseconds, so that the pool's threads free them and call the trees'
// memory hook.
Larch::Config BackgroundFlushConfig(const std::string& path) {
  Larch::Config cfg = HostConfig(path);
  cfg.HeartbeatInterval = 10;
  cfg.MinCheckpointCreationInterval = 10;
  cfg.CheckpointCreationInterval = 10;
  return cfg;
}

// Whether the calling thread is one of the engine pool's workers.
bool OnPoolThread() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return std::string_view(name).starts_with("ts:");
}

// The trees' memory hook runs on the pool's threads when a background
// flush frees a write cache: Close and Pause called there, of that engine
// or of another one (the engines share the pool), answer at once, close
// and pause nothing, and the engine goes on.
TEST(LarchHost, CloseAndPauseOnAnEngineThreadAnswerAtOnce) {
  for (const auto& [name, call] : kDrainingCalls) {
    for (const bool another : {false, true}) {
      SCOPED_TRACE(std::string(name) + (another ? " of another engine" : " of the engine"));
      TempDir dir;
      Larch::Config cfg = BackgroundFlushConfig(dir / "engine");
      Larch::Config otherCfg = HostConfig(dir / "other");
      Larch other(otherCfg);
      ASSERT_TRUE(other.Open().ok());
      Larch* target = nullptr;
      std::atomic<bool> armed{false};
      std::promise<Status> answer;
      cfg.TreeCallback = [&target, &armed, &answer, &call = call](unsigned long, bool) {
        if (OnPoolThread() && armed.exchange(false)) answer.set_value(call(*target));
      };
      Larch db(cfg);
      target = another ? &other : &db;
      ASSERT_TRUE(db.Open().ok());
      armed = true;
      WriteDocs(db, 1, 100);
      std::future<Status> answered = answer.get_future();
      if (answered.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << name << " on a pool thread did not answer";
        std::fflush(stdout);
        std::_Exit(1);
      }
      const Status s = answered.get();
      EXPECT_EQ(s.code(), Status::Invalid);
      EXPECT_EQ(s.Message(),
                std::string(name) + " cannot be called on a thread of the engine library");
      // Neither closed nor paused anything.
      WriteDocs(other, 1, 10);
      EXPECT_EQ(MissingAfterReopen(other, otherCfg, 10), "");
      WriteDocs(db, 1, 10, 100);
      EXPECT_EQ(MissingAfterReopen(db, cfg, 110), "");
    }
  }
}

// Deleting the engine from a host callback of its own write, or from one
// on a pool thread, cannot close it there: the engine is closed and freed
// on a thread of its own once the callback's call has returned, every
// acknowledged write kept.
TEST(LarchHost, AnEngineDeletedFromItsOwnCallbackIsClosedOnceTheCallReturns) {
  for (const bool fromWrite : {true, false}) {
    SCOPED_TRACE(fromWrite ? "from a write's callback" : "from a pool thread");
    TempDir dir;
    Larch::Config cfg = BackgroundFlushConfig(dir / "engine");
    std::shared_ptr<WatchedLog> log = WatchLog(cfg, "warn");
    Larch* engine = nullptr;
    std::atomic<bool> armed{false};
    std::promise<void> deleted;
    const auto deleteOnce = [&engine, &armed, &deleted] {
      if (armed.exchange(false)) {
        delete engine;
        deleted.set_value();
      }
    };
    cfg.GetSeqnoFromMeta = [&deleteOnce, fromWrite](const Slice& meta) {
      if (fromWrite && callbackTestWriter) deleteOnce();
      return std::stoull(meta.ToString());
    };
    cfg.TreeCallback = [&deleteOnce, fromWrite](unsigned long, bool) {
      if (!fromWrite && OnPoolThread()) deleteOnce();
    };
    engine = new Larch(cfg);
    // The engine's copies are the last owners of the host logger.
    const std::weak_ptr<spdlog::logger> hostLogger = cfg.HostLogger;
    cfg.HostLogger.reset();
    ASSERT_TRUE(engine->Open().ok());
    WriteDocs(*engine, 1, 100);
    armed = true;
    std::future<Status> write;
    if (fromWrite) {
      write = std::async(std::launch::async, [&engine] {
        callbackTestWriter = true;
        std::vector<std::string> keep;
        return engine->WriteDocs(0, {HostDoc(keep, 0, 100)}, 1);
      });
    }
    if (deleted.get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready ||
        (write.valid() && write.wait_for(std::chrono::seconds(30)) != std::future_status::ready)) {
      ADD_FAILURE() << "the deletion or its call did not return";
      std::fflush(stdout);
      std::_Exit(1);
    }
    if (write.valid()) {
      EXPECT_TRUE(write.get().ok());
    }
    EXPECT_TRUE(WaitUntil([&] { return hostLogger.expired(); }, std::chrono::seconds(60)))
        << "the engine was never freed";
    EXPECT_NE(log->WaitFor("it is closed and freed on a thread of its own", 0), "");
    Larch again(cfg);
    ASSERT_TRUE(again.Open().ok());
    EXPECT_EQ(MissingDocs(again, 0, fromWrite ? 101 : 100), "");
  }
}

// Deleting the engine while another thread's Close waits for a snapshot
// waits for that Close to end, and says so, before it frees anything.
TEST(LarchHost, DeletingAnEngineBesideAnotherThreadsCloseWaitsForIt) {
  TempDir dir;
  Larch::Config cfg = HostConfig(dir / "engine");
  std::shared_ptr<WatchedLog> log = WatchLog(cfg, "warn");
  auto db = std::make_unique<Larch>(cfg);
  ASSERT_TRUE(db->Open().ok());
  WriteDocs(*db, 1, 100);
  std::unique_ptr<Larch::Snapshot> held;
  ASSERT_TRUE(db->GetSnapshot(0, held).ok());
  auto closed = std::async(std::launch::async, [&db] { return db->Close(); });
  // Close has begun once a write is refused as on a closed engine.
  ASSERT_TRUE(WaitUntil([&db] {
    std::vector<std::string> keep;
    return !db->WriteDocs(0, {HostDoc(keep, 0, 100)}, 1).ok();
  }));
  auto destroyed = std::async(std::launch::async, [&db] { db.reset(); });
  const std::string waiting = log->WaitFor("Larch destruction waits", 30);
  EXPECT_EQ(waiting,
            "warning [larch]Larch destruction waits for the Close running on another thread");
  held.reset();
  if (closed.wait_for(std::chrono::seconds(60)) != std::future_status::ready ||
      destroyed.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "Close or the deletion did not return once the snapshot was released";
    std::fflush(stdout);
    std::_Exit(1);
  }
  EXPECT_TRUE(closed.get().ok());
  Larch again(cfg);
  ASSERT_TRUE(again.Open().ok());
  EXPECT_EQ(MissingDocs(again, 0, 100), "");
}

TEST(LarchHost, ThrottleHoldsTheWriteCacheUnderASmallQuota) {
  TempDir dir;
  Larch::Config cfg = HostConfig(dir / "engine");
  cfg.MemoryQuota = 16 << 20;
  Larch db(cfg);
  ASSERT_TRUE(db.Open().ok());
  uint64_t maxUsed = 0, quota = 0;
  for (int round = 0; round < 8; ++round) {
    WriteDocs(db, 48, 100, round * 100);
    const larch::LarchStats s = Stats(db);
    maxUsed = std::max(maxUsed, s.WriteCacheMemUsed);
    quota = s.WriteCacheQuota;
  }
  ASSERT_GT(quota, 0u);
  EXPECT_LT(quota, 4u << 20);
  // One throttle step and the flushes in flight beyond the limit at most.
  EXPECT_LE(maxUsed, quota + (2u << 20));
  std::string meta, value;
  ASSERT_TRUE(db.Get(47, Key(47, 799), meta, value).ok());
}

TEST(LarchHost, TheHeartbeatRefreshesTheRatesOncePerPeriod) {
  TempDir dir;
  Larch::Config cfg = HostConfig(dir / "engine");
  cfg.HeartbeatInterval = 20;
  cfg.StatsRefreshInterval = 400;
  Larch db(cfg);
  ASSERT_TRUE(db.Open().ok());
  const uint64_t start = Stats(db).NGetStatsComputed;
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  // Less our own two gatherings.
  const uint64_t refreshes = Stats(db).NGetStatsComputed - start - 1;
  EXPECT_GE(refreshes, 1u);
  EXPECT_LE(refreshes, 4u);
}

// "" when documents 0 .. count - 1 of stores 0 .. stores - 1 all read back.
std::string Missing(Larch& db, int stores, int count) {
  for (int vb = 0; vb < stores; ++vb) {
    if (std::string missing = MissingDocs(db, vb, count); !missing.empty()) return missing;
  }
  return "";
}

// The refusal of an engine whose directory another engine holds.
void ExpectInUse(const Status& s, const std::string& path) {
  EXPECT_EQ(s.code(), Status::IOError) << s.String();
  EXPECT_NE(s.Message().find(path), std::string::npos) << s.Message();
  EXPECT_NE(s.Message().find("in use"), std::string::npos) << s.Message();
}

// A file whose bytes on disk are each one above the bytes the engine wrote,
// as a host's encoding file system changes them; a mapping holds the
// decoded bytes. Its buffers are aligned as direct I/O needs them.
class ShiftedFile : public larch::ForwardingFile {
  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  using Buffer = std::unique_ptr<char, Free>;
  static constexpr uint64_t kBlock = 4096;
  static Buffer Aligned(uint64_t size) {
    return Buffer(static_cast<char*>(std::aligned_alloc(kBlock, (size / kBlock + 1) * kBlock)));
  }

 public:
  using ForwardingFile::ForwardingFile;
  Status Read(int64_t offset, uint64_t length, char* buffer, uint64_t* bytesRead) override {
    uint64_t got = length;
    const Status s = ForwardingFile::Read(offset, length, buffer, &got);
    if (bytesRead != nullptr) *bytesRead = got;
    for (uint64_t i = 0; i < got; ++i) --buffer[i];
    return s;
  }
  Status Write(int64_t offset, const char* data, uint64_t length) override {
    Buffer shifted = Aligned(length);
    for (uint64_t i = 0; i < length; ++i) shifted.get()[i] = char(data[i] + 1);
    return ForwardingFile::Write(offset, shifted.get(), length);
  }
  Status Mmap(void*& address) override {
    uint64_t size = 0;
    Status s = GetSize(size);
    if (!s.ok()) return s;
    const uint64_t whole = (size / kBlock + 1) * kBlock;
    mapping_ = Aligned(whole);
    uint64_t got = 0;
    s = Read(0, whole, mapping_.get(), &got);
    address = mapping_.get();
    return s;
  }
  Status Munmap() override {
    mapping_.reset();
    return Status();
  }

 private:
  Buffer mapping_;
};

void ShiftFiles(Larch::Config& cfg) {
  cfg.FSHook = [](larch::FileSystem& files) {
    files.fileConstructor = [inner = files.fileConstructor](const std::string& path) {
      return std::unique_ptr<larch::File>(std::make_unique<ShiftedFile>(inner(path)));
    };
  };
}

// Every Open of one engine object, a failed one included, starts from the
// file system the host configured: its hook changes each file once.
TEST(LarchHost, EachOpenOfOneEngineAppliesTheFileSystemHookOnce) {
  for (const bool histograms : {false, true}) {
    SCOPED_TRACE(histograms ? "file histograms" : "no file histograms");
    TempDir dir;
    const std::string path = dir / "engine";
    Larch::Config cfg = HostConfig(path);
    cfg.EnableFileHistograms = histograms;
    ShiftFiles(cfg);
    Larch db(cfg);
    ASSERT_TRUE(db.Open().ok());
    const Status written = larch_host::WriteHostDocs(db, 1, 200);
    ASSERT_TRUE(written.ok()) << written.String();
    ASSERT_TRUE(db.Sync(true).ok());
    // These stay in the log only, which the next Open replays.
    ASSERT_TRUE(larch_host::WriteHostDocs(db, 1, 100, 200).ok());
    db.Close();
    EXPECT_EQ(ReadFile(path + "/config.json").front(), '{' + 1);
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      Status s = db.Open();
      ASSERT_TRUE(s.ok()) << s.String();
      EXPECT_EQ(MissingDocs(db, 0, 300), "");
      db.Close();
      // An Open refused after the hook ran.
      Larch holder(cfg);
      ASSERT_TRUE(holder.Open().ok());
      ExpectInUse(db.Open(), path);
    }
    ASSERT_TRUE(db.Open().ok());
    EXPECT_EQ(MissingDocs(db, 0, 300), "");
  }
}

// A C handle on `path`, with the default settings changed by `set` when it
// is given: its open's code and message.
std::pair<int32_t, std::string> OpenThroughC(const std::string& path,
                                             const std::function<void(CConfig&)>& set = {}) {
  CConfig config;
  TKV_DefaultConfig(&config);
  if (set) set(config);
  LarchKVStore* kvs = NewLarchKVStore(path.c_str(), set ? &config : nullptr);
  EXPECT_NE(kvs, nullptr);
  if (kvs == nullptr) return {-1, ""};
  const CStatus st = TKV_Open(kvs);
  std::pair<int32_t, std::string> out(st.code, std::string(st.msg ? st.msg : "", st.len));
  TKV_Free(const_cast<char*>(st.msg), st.len);
  DestroyLarchKVStore(kvs);
  return out;
}

// The code of a C status, its message released.
int32_t CCode(CStatus st) {
  TKV_Free(const_cast<char*>(st.msg), st.len);
  return st.code;
}

// Writes Key(vb, n) for n in [first, first + count) as one C batch, each
// under seqno n + 1 in the data service's metadata record.
int32_t CWriteDocs(LarchKVStore* h, int vb, int first, int count) {
  std::vector<std::string> keys, values, metas;
  std::vector<CRecord> recs;
  for (int n = first; n < first + count; ++n) {
    keys.push_back(Key(vb, n));
    values.push_back(Value(vb, n));
    metas.emplace_back(kMetaLen, '\0');
    make_meta(metas.back().data(), uint64_t(n + 1));
  }
  for (int i = 0; i < count; ++i) {
    recs.push_back({TKV_OP_SET, 0, keys[i].data(), keys[i].size(), values[i].data(),
                    values[i].size(), metas[i].data(), metas[i].size()});
  }
  return CCode(TKV_Write(h, vb, 1, recs.data(), count));
}

// Checkpoints only where the host asks for them, and a write cache that a
// batch of a document of kBigValue bytes does not fit.
constexpr size_t kBigValue = 1 << 20;
void FlushOnlyWhenAsked(Larch::Config& cfg) {
  cfg.CheckpointCreationInterval = cfg.MinCheckpointCreationInterval = 3600 * 1000;
  cfg.HeartbeatInterval = 3600 * 1000;
  cfg.EnableWriteCacheCapacityCheck = true;
  cfg.MaxWriteCacheSize = kBigValue;
}

// The flush counters of store 0 after: ten documents, Sync(true) (a sync
// flush), NewCheckpoint (a persistent one), ten more and SyncKVStore (a
// sync flush), then a document that the write cache cannot take (written
// as tables at once: a normal flush).
struct FlushCounts {
  uint64_t flushes = 4, normal = 1, sync = 2, persistent = 1;
};

template <typename Record>
void ExpectFlushCounts(const Record& r, const char* form) {
  SCOPED_TRACE(form);
  const FlushCounts want;
  EXPECT_EQ(r.NFlushes, want.flushes);
  EXPECT_EQ(r.NumNormalFlushes, want.normal);
  EXPECT_EQ(r.NumSyncFlushes, want.sync);
  EXPECT_EQ(r.NumPersistentFlushes, want.persistent);
}

void ExpectFlushCounts(const nlohmann::json& doc, const char* form) {
  SCOPED_TRACE(form);
  const FlushCounts want;
  EXPECT_EQ(doc.at("NFlushes"), want.flushes);
  EXPECT_EQ(doc.at("NumNormalFlushes"), want.normal);
  EXPECT_EQ(doc.at("NumSyncFlushes"), want.sync);
  EXPECT_EQ(doc.at("NumPersistentFlushes"), want.persistent);
}

TEST(LarchHost, FlushCountersCountEachFlushByItsModeInEveryStatisticsForm) {
  TempDir dir;
  Larch::Config cfg = HostConfig(dir / "engine");
  FlushOnlyWhenAsked(cfg);
  Larch db(cfg);
  ASSERT_TRUE(db.Open().ok());
  WriteDocs(db, 1, 10);
  ASSERT_TRUE(db.Sync(true).ok());
  ASSERT_TRUE(db.NewCheckpoint(0).ok());
  WriteDocs(db, 1, 10, 10);
  ASSERT_TRUE(db.SyncKVStore(0).ok());
  Op big;
  const std::string key = Key(0, 20), meta = "21", value(kBigValue, 'v');
  big.key = key;
  big.meta = meta;
  big.value = value;
  ASSERT_TRUE(db.WriteDocs(0, {big}, 1).ok());

  const auto [store, ss] = db.GetKVStoreStats(0);
  ASSERT_TRUE(ss.ok()) << ss.String();
  ASSERT_EQ(store.NMemoryOptimisedCommitBatches, 1u);
  ExpectFlushCounts(store, "KVStoreStats");
  nlohmann::json storeDoc;
  larch::KVStoreStatsToJSON(storeDoc, store);
  ExpectFlushCounts(storeDoc, "KVStoreStats JSON");
  larch::LarchStats engine = Stats(db);
  ExpectFlushCounts(engine, "LarchStats");
  ExpectFlushCounts(engine.JSON(), "LarchStats JSON");
}

TEST(LarchHost, FlushCountersReachTheCRecordsAndDumps) {
  TempDir dir;
  CConfig config;
  TKV_DefaultConfig(&config);
  config.CheckpointCreationInterval = config.MinCheckpointCreationInterval = 3600;
  config.EnableWriteCacheCheck = 1;
  config.MaxWriteCacheSize = kBigValue;
  LarchKVStore* kvs = NewLarchKVStore((dir / "engine").c_str(), &config);
  ASSERT_NE(kvs, nullptr);
  ASSERT_EQ(CCode(TKV_Open(kvs)), 0);
  ASSERT_EQ(CWriteDocs(kvs, 0, 0, 10), 0);
  ASSERT_EQ(CCode(TKV_Sync(kvs)), 0);
  uint64_t highSeqno = 0;
  ASSERT_EQ(CCode(TKV_NewCheckpoint(kvs, 0, &highSeqno)), 0);
  ASSERT_EQ(CWriteDocs(kvs, 0, 10, 10), 0);
  ASSERT_EQ(CCode(TKV_SyncKVStore(kvs, 0)), 0);
  std::string key = Key(0, 20), value(kBigValue, 'v'), meta(kMetaLen, '\0');
  make_meta(meta.data(), 21);
  const CRecord big{TKV_OP_SET,   0,           key.data(), key.size(), value.data(),
                    value.size(), meta.data(), meta.size()};
  ASSERT_EQ(CCode(TKV_Write(kvs, 0, 1, &big, 1)), 0);

  CKVStoreStats store{};
  TKV_GetKVStoreStats(kvs, &store, 0, 1);
  ASSERT_EQ(store.NMemoryOptimisedCommitBatches, 1u);
  ExpectFlushCounts(store, "CKVStoreStats");
  CKVStoreStats summed{};
  TKV_GetKVStoreStats(kvs, &summed, 0, 2);
  ExpectFlushCounts(summed, "CKVStoreStats of vbids 0 and 1");
  CLarchStats engine{};
  TKV_GetStats(kvs, &engine);
  ExpectFlushCounts(engine, "CLarchStats");
  for (const auto& [dump, form] : std::vector<std::pair<SizedBuf, const char*>>{
           {TKV_GetKVStoreStatsDump(kvs, 0, -1), "TKV_GetKVStoreStatsDump"},
           {TKV_GetStatsDump(kvs, -1), "TKV_GetStatsDump"}}) {
    ExpectFlushCounts(nlohmann::json::parse(std::string(dump.data, dump.size)), form);
    TKV_Free(dump.data, dump.size);
  }
  DestroyLarchKVStore(kvs);
}

// The first of Key(vb, first) .. Key(vb, first + count - 1) that TKV_Get
// does not read back with its value, with the code; empty when none.
std::string CMissing(LarchKVStore* h, int vb, int first, int count) {
  for (int n = first; n < first + count; ++n) {
    const std::string key = Key(vb, n);
    char value[128], meta[kMetaLen];
    CRecord rec = {0, 0, key.data(), key.size(), value, 0, meta, 0};
    const int32_t got = CCode(TKV_Get(h, vb, nullptr, &rec, 1));
    if (got != 0 || std::string(value, rec.valueLen) != Value(vb, n)) {
      return key + ": " + std::to_string(got);
    }
  }
  return "";
}

// A store's reads as one statistics form reports them: the bytes of the
// trees' document blocks (Reader) and iterator blocks (IterateReader), where
// the form shows them, and the figures derived from them.
struct ReadFigures {
  bool blocks = false;
  uint64_t document = 0, iteration = 0;
  uint64_t readBytes = 0, getBytes = 0, gets = 0;
};
using ReadForms = std::map<std::string, ReadFigures>;

template <typename Record>
ReadFigures Figures(const Record& r) {
  ReadFigures f;
  f.readBytes = r.NReadBytes;
  f.getBytes = r.NReadBytesGet;
  f.gets = r.NGets;
  return f;
}

template <typename Record>
ReadFigures FiguresWithTrees(const Record& r) {
  ReadFigures f = Figures(r);
  f.blocks = true;
  for (const larch::LSMTreeStats* tree : {&r.keyStats, &r.seqStats}) {
    f.document += tree->Reader.NReadBytes;
    f.iteration += tree->IterateReader.NReadBytes;
  }
  return f;
}

// A JSON form, its key and seq trees under `keyTree` and `seqTree`.
ReadFigures Figures(const nlohmann::json& doc, const char* keyTree, const char* seqTree) {
  ReadFigures f;
  f.blocks = true;
  for (const char* tree : {keyTree, seqTree}) {
    f.document += doc.at(tree).at("Reader").at("NReadBytes").get<uint64_t>();
    f.iteration += doc.at(tree).at("IterateReader").at("NReadBytes").get<uint64_t>();
  }
  f.readBytes = doc.at("NReadBytes");
  f.getBytes = doc.at("NReadBytesGet");
  f.gets = doc.at("NGets");
  return f;
}

ReadFigures Figures(SizedBuf dump, const char* keyTree, const char* seqTree) {
  const std::string text(dump.data, dump.size);
  TKV_Free(dump.data, dump.size);
  return Figures(nlohmann::json::parse(text), keyTree, seqTree);
}

// Between `before` and `after` the store was only scanned (`gets` 0) or
// only read by `gets` point reads: a scan moves the iterator blocks alone,
// point reads the document blocks alone, and the derived figures follow.
void ExpectReadsCounted(const ReadForms& before, const ReadForms& after, uint64_t gets) {
  for (const auto& [form, b] : before) {
    SCOPED_TRACE(form + (gets == 0 ? " after the scans" : " after the point reads"));
    const ReadFigures& a = after.at(form);
    EXPECT_GT(a.readBytes, b.readBytes);
    EXPECT_EQ(a.gets - b.gets, gets);
    if (gets == 0) {
      EXPECT_EQ(a.getBytes, b.getBytes);
    } else {
      EXPECT_GT(a.getBytes, b.getBytes);
    }
    if (!a.blocks) continue;
    if (gets == 0) {
      EXPECT_EQ(a.document, b.document);
      EXPECT_EQ(a.iteration - b.iteration, a.readBytes - b.readBytes);
    } else {
      EXPECT_EQ(a.iteration, b.iteration);
      EXPECT_EQ(a.document - b.document, a.getBytes - b.getBytes);
    }
  }
}

constexpr int kReadDocs = 2000;

TEST(LarchHost, ScansCountInTheIteratorBlocksAndPointReadsInTheDocumentBlocks) {
  TempDir dir;
  Larch::Config cfg = HostConfig(dir / "engine");
  FlushOnlyWhenAsked(cfg);
  Larch db(cfg);
  ASSERT_TRUE(db.Open().ok());
  WriteDocs(db, 1, kReadDocs);
  ASSERT_TRUE(db.Sync(true).ok());
  ASSERT_TRUE(db.CompactKVStore(0, Larch::StoreType::All, {}).ok());
  const auto forms = [&] {
    const auto [store, s] = db.GetKVStoreStats(0);
    EXPECT_TRUE(s.ok()) << s.String();
    larch::LarchStats engine = Stats(db);
    return ReadForms{{"KVStoreStats", FiguresWithTrees(store)},
                     {"LarchStats", FiguresWithTrees(engine)},
                     {"LarchStats JSON", Figures(engine.JSON(), "keyStats", "seqStats")}};
  };

  const ReadForms start = forms();
  {
    std::unique_ptr<Larch::KeyIterator> keys = db.NewKeyIterator(0);
    int walked = 0;
    for (keys->Seek(""); keys->Valid(); keys->Next(), ++walked) {
      Slice value;
      ASSERT_TRUE(keys->GetValue(value).ok());
    }
    EXPECT_EQ(walked, kReadDocs);
    int ranged = 0;
    ASSERT_TRUE(db.GetRange(
                      0, "", "",
                      [&](const Slice&, const Slice&, const Slice&) { return ++ranged, false; },
                      true, 0)
                    .ok());
    EXPECT_EQ(ranged, kReadDocs);
    std::unique_ptr<Larch::SeqIterator> seqnos = db.NewSeqIterator(0);
    int inOrder = 0;
    for (seqnos->Seek(1, kReadDocs); seqnos->Valid(); seqnos->Next()) ++inOrder;
    EXPECT_EQ(inOrder, kReadDocs);
  }
  const ReadForms scanned = forms();
  ExpectReadsCounted(start, scanned, 0);

  for (int n = 0; n < kReadDocs; ++n) {
    std::string meta, value;
    ASSERT_TRUE(db.Get(0, Key(0, n), meta, value).ok());
  }
  ExpectReadsCounted(scanned, forms(), kReadDocs);
}

TEST(LarchHost, ScansAndPointReadsReachTheCRecordsAndDumpsApart) {
  TempDir dir;
  CConfig config;
  TKV_DefaultConfig(&config);
  config.CheckpointCreationInterval = config.MinCheckpointCreationInterval = 3600;
  LarchKVStore* kvs = NewLarchKVStore((dir / "engine").c_str(), &config);
  ASSERT_NE(kvs, nullptr);
  ASSERT_EQ(CCode(TKV_Open(kvs)), 0);
  for (int first = 0; first < kReadDocs; first += 100) ASSERT_EQ(CWriteDocs(kvs, 0, first, 100), 0);
  ASSERT_EQ(CCode(TKV_Sync(kvs)), 0);
  ASSERT_EQ(CCode(TKV_CompactKVStore(kvs, 0)), 0);
  const auto forms = [&] {
    CKVStoreStats store{};
    TKV_GetKVStoreStats(kvs, &store, 0, 1);
    CLarchStats engine{};
    TKV_GetStats(kvs, &engine);
    return ReadForms{
        {"CKVStoreStats", Figures(store)},
        {"CLarchStats", Figures(engine)},
        {"TKV_GetKVStoreStatsDump",
         Figures(TKV_GetKVStoreStatsDump(kvs, 0, -1), "KeyIndexTree", "SeqIndexTree")},
        {"TKV_GetStatsDump", Figures(TKV_GetStatsDump(kvs, -1), "keyStats", "seqStats")}};
  };

  const ReadForms start = forms();
  LarchSnapshot* snapshot = TKV_GetSnapshot(kvs, 0, 0);
  ASSERT_NE(snapshot, nullptr);
  LarchKeyIterator* it = TKV_NewKeyIterator(kvs, snapshot);
  ASSERT_NE(it, nullptr);
  int walked = 0;
  ASSERT_EQ(CCode(TKVItr_SeekFirst(it)), 0);
  for (; TKVItr_Valid(it); TKVItr_Next(it), ++walked) {
    SizedBuf key, value;
    ASSERT_EQ(TKVItr_GetRecord(it, &key, &value, 0), 0);
  }
  EXPECT_EQ(walked, kReadDocs);
  TKV_DestroyKeyIterator(it);
  TKV_PutSnapshot(snapshot);
  const ReadForms scanned = forms();
  ExpectReadsCounted(start, scanned, 0);

  EXPECT_EQ(CMissing(kvs, 0, 0, kReadDocs), "");
  ExpectReadsCounted(scanned, forms(), kReadDocs);
  DestroyLarchKVStore(kvs);
}

// The crash writer holding the engine at `path` open in a process of its
// own ("hold" mode), with its output read line by line.
class Holder {
 public:
  Holder(const std::string& path, int firstDoc) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    const std::string first = std::to_string(firstDoc);
    char* const argv[] = {const_cast<char*>(LARCH_CRASH_WRITER), const_cast<char*>(path.c_str()),
                          const_cast<char*>("hold"), const_cast<char*>(first.c_str()), nullptr};
    EXPECT_EQ(posix_spawn(&pid, LARCH_CRASH_WRITER, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out = ::fdopen(fds[0], "r");
  }
  ~Holder() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    if (out != nullptr) std::fclose(out);
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  // Reads its lines until every document below `n` is acknowledged; false
  // when its output ends first.
  bool WaitAcked(int n) {
    while (acked < n) {
      if (!readLine()) return false;
    }
    return true;
  }
  // Sends `signal`, waits for the exit and reads the rest of the output;
  // the wait status.
  int Stop(int signal) {
    ::kill(pid, signal);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    pid = -1;
    while (readLine()) {
    }
    return status;
  }
  // Returns once every thread of the holder has stopped: a write it was
  // making when the signal came is then finished.
  void Pause() {
    ::kill(pid, SIGSTOP);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
    EXPECT_TRUE(WIFSTOPPED(status));
  }
  int Acked() const { return acked; }
  bool Closed() const { return closed; }

 private:
  bool readLine() {
    char line[256];
    if (std::fgets(line, sizeof(line), out) == nullptr) return false;
    int n = 0;
    if (std::sscanf(line, "acked %d", &n) == 1) acked = n;
    if (std::string(line) == "closed\n") closed = true;
    return true;
  }

  pid_t pid = -1;
  FILE* out = nullptr;
  int acked = 0;
  bool closed = false;
};

TEST(LarchHost, AnEngineHoldingItsDirectoryRefusesOthersAndKeepsEveryAcknowledgedWrite) {
  struct Case {
    const char* name;
    bool withStores;  // written and closed before the holder starts
    int stop;         // how the holder ends
  };
  const Case cases[] = {{"fresh, clean close", false, SIGTERM},
                        {"fresh, killed", false, SIGKILL},
                        {"with stores, clean close", true, SIGTERM},
                        {"with stores, killed", true, SIGKILL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "engine";
    Larch::Config cfg = HostConfig(path);
    int first = 0;
    if (c.withStores) {
      Larch db(cfg);
      ASSERT_TRUE(db.Open().ok());
      WriteDocs(db, 4, 100);
      first = 100;
    }
    Holder holder(path, first);
    ASSERT_TRUE(holder.WaitAcked(first + 300));
    {
      Larch second(cfg);
      ExpectInUse(second.Open(), path);
      const std::string meta = "9999999", key = "second", value = "v";
      Op op;
      op.key = key;
      op.meta = meta;
      op.value = value;
      EXPECT_EQ(second.WriteDocs(0, {op}, 1).code(), Status::Invalid);
      EXPECT_EQ(second.WriteDocs(9, {op}, 1).code(), Status::Invalid);
      const auto [code, message] = OpenThroughC(path);
      EXPECT_EQ(code, Status::IOError) << message;
      EXPECT_NE(message.find("in use"), std::string::npos) << message;
    }
    // The holder writes on undisturbed.
    ASSERT_TRUE(holder.WaitAcked(holder.Acked() + 300));
    const int status = holder.Stop(c.stop);
    if (c.stop == SIGTERM) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      EXPECT_TRUE(holder.Closed());
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }
    EXPECT_FALSE(fs::exists(dir / "engine/kvstore-9"));
    Larch db(cfg);
    ASSERT_TRUE(db.Open().ok());
    EXPECT_EQ(Missing(db, 4, holder.Acked()), "");
    std::string meta, value;
    EXPECT_EQ(db.Get(0, "second", meta, value).code(), Status::OkDocNotFound);
  }
}

TEST(LarchHost, ASecondEngineInTheProcessIsRefusedUntilTheFirstCloses) {
  TempDir dir;
  const std::string path = dir / "engine";
  Larch::Config cfg = HostConfig(path);
  Larch first(cfg);
  ASSERT_TRUE(first.Open().ok());
  WriteDocs(first, 2, 100);
  Larch second(cfg);
  ExpectInUse(second.Open(), path);
  EXPECT_EQ(second.WriteDocs(1, {}, 1).code(), Status::Invalid);
  EXPECT_EQ(OpenThroughC(path).first, Status::IOError);
  WriteDocs(first, 2, 100, 100);
  first.Close();
  // As a directory of an engine from before the lock: the file is made anew.
  ASSERT_TRUE(fs::remove(path + "/engine.lock"));
  ASSERT_TRUE(second.Open().ok());
  EXPECT_EQ(Missing(second, 2, 200), "");
  EXPECT_TRUE(fs::exists(path + "/engine.lock"));
}

TEST(LarchHost, AReadOnlyOpenBesideAHolderReadsAndWritesNothing) {
  TempDir dir;
  const std::string path = dir / "engine";
  Holder holder(path, 0);
  ASSERT_TRUE(holder.WaitAcked(300));
  // Stopped, the holder keeps its lock and writes nothing meanwhile.
  holder.Pause();
  const auto before = Files(path);
  Larch::Config ro = HostConfig(path);
  ro.ReadOnly = true;
  {
    Larch db(ro);
    ASSERT_TRUE(db.Open().ok());
    EXPECT_EQ(Missing(db, 4, holder.Acked()), "");
  }
  EXPECT_EQ(Changed(before, Files(path)), "");
}

// Documents `docs` of stores 0 and 1 read back.
void ExpectDocs(Larch& db, std::initializer_list<int> docs) {
  std::string meta, value;
  for (int vb = 0; vb < 2; ++vb) {
    for (int n : docs) {
      ASSERT_TRUE(db.Get(vb, Key(vb, n), meta, value).ok()) << Key(vb, n);
      EXPECT_EQ(value, Value(vb, n));
    }
  }
}

// Keys the engine cannot use: taken in, each would end the host, fail every
// later flush or make the directory unreadable for good.
struct UnusableKey {
  const char* what;
  hd::crypto::DataEncryptionKey key;
};

std::vector<UnusableKey> UnusableKeys() {
  using hd::crypto::Cipher;
  return {
      {"no key bytes", {"k-empty", Cipher::AES_256_GCM, ""}},
      {"the reserved id with a cipher", {"unencrypted", Cipher::AES_256_GCM, std::string(32, 'U')}},
      {"an empty id", {"", Cipher::AES_256_GCM, std::string(32, 'E')}},
      {"16 bytes", {"k-16", Cipher::AES_256_GCM, std::string(16, 'S')}},
      {"64 bytes", {"k-64", Cipher::AES_256_GCM, std::string(64, 'L')}},
  };
}

void ExpectKeyRefused(const Status& s, const UnusableKey& bad) {
  EXPECT_EQ(s.code(), Status::Invalid) << bad.what << ": " << s.String();
  EXPECT_NE(s.Message().find("Encryption key refused: "), std::string::npos)
      << bad.what << ": " << s.Message();
  if (!bad.key.id.empty()) {
    EXPECT_NE(s.Message().find("keyID " + bad.key.id + " "), std::string::npos)
        << bad.what << ": " << s.Message();
  }
}

using KeyProvider =
    std::function<std::optional<hd::crypto::DataEncryptionKey>(std::string_view keyId)>;

// A provider that answers `start` for the empty id and `k1` for its own id.
KeyProvider Provider(hd::crypto::DataEncryptionKey start, hd::crypto::DataEncryptionKey k1) {
  return [start, k1](std::string_view id) -> std::optional<hd::crypto::DataEncryptionKey> {
    if (id.empty()) return start;
    if (id == "k1") return k1;
    return std::nullopt;
  };
}

TEST(LarchHost, KeysTheEngineCannotUseAreRefusedWhereTheyAreHandedIn) {
  TempDir dir;
  const hd::crypto::DataEncryptionKey k1("k1", hd::crypto::Cipher::AES_256_GCM,
                                         std::string(32, 'A'));
  int row = 0;
  for (const UnusableKey& bad : UnusableKeys()) {
    SCOPED_TRACE(bad.what);
    const std::string path = dir / ("engine-" + std::to_string(row++));
    Larch::Config good = HostConfig(path);
    good.GetEncryptionKey = Provider(k1, k1);
    // Through the provider, on a fresh directory: nothing is written.
    Larch::Config startsBad = good;
    startsBad.GetEncryptionKey = Provider(bad.key, k1);
    {
      Larch db(startsBad);
      ExpectKeyRefused(db.Open(), bad);
      EXPECT_FALSE(fs::exists(path));
    }
    // Through SetCurrentEncryptionKey: the engine keeps writing under k1.
    {
      Larch db(good);
      ASSERT_TRUE(db.Open().ok());
      WriteDocs(db, 2, 200);
      ASSERT_TRUE(db.Sync(true).ok());
      ExpectKeyRefused(db.SetCurrentEncryptionKey(bad.key), bad);
      const std::vector<std::string> ids = db.GetActiveEncryptionKeyIDs();
      EXPECT_EQ(ids, std::vector<std::string>{"k1"});
      WriteDocs(db, 2, 100, 200);
      ASSERT_TRUE(db.Sync(true).ok());
      WriteDocs(db, 2, 100, 300);
    }
    const auto before = Files(path);
    // Through the provider, on the encrypted directory: as the current key
    // it is refused; as the key its files name it is no key for them.
    for (const bool current : {true, false}) {
      Larch::Config cfg = good;
      cfg.GetEncryptionKey =
          current ? Provider(bad.key, k1) : Provider(hd::crypto::DataEncryptionKey(), bad.key);
      Larch db(cfg);
      const Status s = db.Open();
      if (current) {
        ExpectKeyRefused(s, bad);
      } else {
        EXPECT_EQ(s.code(), Status::EncryptionKeyNotFound) << s.String();
        EXPECT_NE(s.Message().find("No usable encryption key found with keyID k1: Encryption key "
                                   "refused: "),
                  std::string::npos)
            << s.Message();
      }
      db.Close();
      EXPECT_EQ(Changed(before, Files(path)), "");
    }
    Larch db(good);
    ASSERT_TRUE(db.Open().ok());
    ExpectDocs(db, {0, 199, 299, 399});
  }
}

TEST(LarchHost, AnOpenThatFailsInTheKeyProviderLeavesARetryableUnlockedEngine) {
  TempDir dir;
  const std::string path = dir / "engine";
  const hd::crypto::DataEncryptionKey k1("k1", hd::crypto::Cipher::AES_256_GCM,
                                         std::string(32, 'A'));
  const hd::crypto::DataEncryptionKey k2("k2", hd::crypto::Cipher::AES_256_GCM,
                                         std::string(32, 'B'));
  Larch::Config good = HostConfig(path);
  good.GetEncryptionKey = Provider(k1, k1);
  {
    Larch db(good);
    ASSERT_TRUE(db.Open().ok());
    WriteDocs(db, 2, 200);
    ASSERT_TRUE(db.Sync(true).ok());
    WriteDocs(db, 2, 100, 200);
  }
  const auto before = Files(path);
  // The key service is down, then answers a key of the wrong length, then
  // recovers; the engine starts under k2, so k1 is asked for at recovery.
  auto failure = std::make_shared<std::atomic<int>>(1);
  Larch::Config cfg = good;
  cfg.GetEncryptionKey =
      [k1, k2, failure](std::string_view id) -> std::optional<hd::crypto::DataEncryptionKey> {
    if (id.empty()) return k2;
    if (id != "k1") return std::nullopt;
    if (failure->load() == 1) throw std::runtime_error("key service unreachable");
    if (failure->load() == 2) return hd::crypto::DataEncryptionKey("k1", k1.cipher, "short");
    return k1;
  };
  Larch db(cfg);
  for (int mode : {1, 2}) {
    failure->store(mode);
    Status s;
    ASSERT_NO_THROW(s = db.Open());
    EXPECT_FALSE(s.ok());
    if (mode == 1) {
      EXPECT_EQ(s.code(), Status::InternalError) << s.String();
      EXPECT_EQ(s.Message(), "key service unreachable");
    } else {
      EXPECT_EQ(s.code(), Status::EncryptionKeyNotFound) << s.String();
      EXPECT_NE(s.Message().find("No usable encryption key found with keyID k1: "),
                std::string::npos)
          << s.Message();
    }
    EXPECT_EQ(db.WriteDocs(0, {}, 1).code(), Status::Invalid);
    // Unlocked: another engine opens the directory meanwhile.
    {
      Larch other(good);
      ASSERT_TRUE(other.Open().ok()) << mode;
    }
    EXPECT_EQ(Changed(before, Files(path)), "");
  }
  failure->store(0);
  ASSERT_TRUE(db.Open().ok());
  std::string meta, value;
  ASSERT_TRUE(db.Get(1, Key(1, 299), meta, value).ok());
  EXPECT_EQ(value, Value(1, 299));
}

// After Open a key is first asked for when a mounted store names it: its
// tree state on the calling thread, its tables on the pool threads that
// load them. A lookup that throws there is a key not found, for that call.
TEST(LarchHost, AKeyLookupThatThrowsAfterOpenIsAKeyNotFound) {
  TempDir dir;
  const auto key = [](const char* id, char byte) {
    return hd::crypto::DataEncryptionKey(id, hd::crypto::Cipher::AES_256_GCM,
                                         std::string(32, byte));
  };
  const hd::crypto::DataEncryptionKey k0 = key("k0", 'Z'), k1 = key("k1", 'A'), k2 = key("k2", 'B');
  const std::map<std::string, hd::crypto::DataEncryptionKey, std::less<>> known = {
      {"k0", k0}, {"k1", k1}, {"k2", k2}};
  {
    // The tables are written under k1, the checkpoint's tree state under k0.
    Larch::Config cfg = HostConfig(dir / "source");
    cfg.GetEncryptionKey = [&known](std::string_view id) {
      return std::optional(known.find(id.empty() ? "k1" : id)->second);
    };
    Larch db(cfg);
    ASSERT_TRUE(db.Open().ok());
    WriteDocs(db, 2, 300);
    ASSERT_TRUE(db.Sync(true).ok());
    ASSERT_TRUE(db.SetCurrentEncryptionKey(k0).ok());
    ASSERT_TRUE(db.NewCheckpoint(1).ok());
    ASSERT_TRUE(db.Clone(dir / "clone", 1).first.ok());
  }
  const auto cloned = Files(dir / "clone");
  struct Case {
    const char* where;
    std::set<std::string> failing;  // the ids whose lookup throws
    std::string id;                 // the id the answer names
  };
  const Case cases[] = {
      {"the tree state, on the calling thread", {"k0", "k1"}, "k0"},
      {"the tables, on the loader's threads", {"k1"}, "k1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    auto failing = std::make_shared<std::set<std::string>>(c.failing);
    Larch::Config cfg = HostConfig(dir / ("engine-" + c.id));
    cfg.GetEncryptionKey = [&known, failing](std::string_view id) {
      if (failing->count(std::string(id)) > 0) {
        throw std::runtime_error("key service unreachable for " + std::string(id));
      }
      return std::optional(known.find(id.empty() ? "k2" : id)->second);
    };
    Larch db(cfg);
    ASSERT_TRUE(db.Open().ok());
    WriteDocs(db, 1, 10);
    Larch::KVStoreMountConfig mount;
    mount.MountPaths = {dir / "clone"};
    ASSERT_TRUE(db.MountKVStore(1, 1, mount).first.ok());
    Status s;
    ASSERT_NO_THROW(s = db.CreateKVStore(1, 1, Larch::CreateUsingMountConfig{}));
    EXPECT_EQ(s.code(), Status::EncryptionKeyNotFound) << s.String();
    const std::string answer = "No encryption key found with keyID " + c.id +
                               ": the key lookup failed: key service unreachable for " + c.id;
    EXPECT_NE(s.Message().find(answer), std::string::npos) << s.Message();
    EXPECT_EQ(Changed(cloned, Files(dir / "clone")), "");
    // The engine goes on, and mounts the store anew once the lookup works.
    WriteDocs(db, 1, 10, 10);
    failing->clear();
    s = db.DeleteKVStore(1, 1);
    ASSERT_TRUE(s.ok()) << s.String();
    ASSERT_TRUE(db.MountKVStore(1, 2, mount).first.ok());
    s = db.CreateKVStore(1, 2, Larch::CreateUsingMountConfig{});
    ASSERT_TRUE(s.ok()) << s.String();
    EXPECT_EQ(MissingDocs(db, 1, 300), "");
    db.Close();
    Larch again(cfg);
    ASSERT_TRUE(again.Open().ok());
    EXPECT_EQ(MissingDocs(again, 0, 20), "");
    EXPECT_EQ(MissingDocs(again, 1, 300), "");
  }
}

// How a table file fails when the engine first opens it.
enum class TableFault { None, Error, OutOfMemory, Throw };

// A table file whose open answers an error.
class FailingOpenFile : public larch::ForwardingFile {
 public:
  using ForwardingFile::ForwardingFile;
  Status Open(uint32_t) override { return Status(Status::IOError, "injected table open failure"); }
};

struct TableFaults {
  std::atomic<TableFault> fault{TableFault::None};
  std::mutex mutex;
  std::set<std::string> failed;  // the table files that failed once
};

// The first construction of each table file fails as `faults` says (a throw
// there is what exhausted memory or a host's file system does); later ones
// of the same file succeed.
void FailTableFiles(Larch::Config& cfg, std::shared_ptr<TableFaults> faults) {
  cfg.FSHook = [faults](larch::FileSystem& files) {
    files.fileConstructor = [inner = files.fileConstructor,
                             faults](const std::string& path) -> std::unique_ptr<larch::File> {
      const TableFault fault = faults->fault.load();
      if (fault == TableFault::None || path.find("/sstable.") == std::string::npos) {
        return inner(path);
      }
      {
        std::lock_guard<std::mutex> g(faults->mutex);
        if (!faults->failed.insert(path).second) return inner(path);
      }
      switch (fault) {
        case TableFault::None:
        case TableFault::Error:
          break;
        case TableFault::OutOfMemory:
          throw std::bad_alloc();
        case TableFault::Throw:
          throw std::runtime_error("table file system gone");
      }
      return std::make_unique<FailingOpenFile>(inner(path));
    };
  };
}

// The tables a store names are opened on the pool's threads (on the
// calling thread in a read-only engine): one that cannot be opened, by an
// error or a throw, fails the Open, and nothing is lost.
TEST(LarchHost, ATableThatCannotBeOpenedFailsTheOpenAndLosesNothing) {
  TempDir dir;
  const std::string path = dir / "engine";
  auto faults = std::make_shared<TableFaults>();
  Larch::Config cfg = HostConfig(path);
  FailTableFiles(cfg, faults);
  {
    Larch db(cfg);
    ASSERT_TRUE(db.Open().ok());
    WriteDocs(db, 2, 300);
    ASSERT_TRUE(db.Sync(true).ok());
  }
  const auto before = Files(path);
  struct Case {
    TableFault fault;
    bool readOnly;
    const char* answer;  // text the refusal carries
  };
  const Case cases[] = {
      {TableFault::Error, false, "injected table open failure"},
      {TableFault::OutOfMemory, false, "std::bad_alloc"},
      {TableFault::Throw, false, "table file system gone"},
      {TableFault::OutOfMemory, true, "std::bad_alloc"},
      {TableFault::Throw, true, "table file system gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer + std::string(c.readOnly ? ", read-only" : ""));
    Larch::Config faulty = cfg;
    faulty.ReadOnly = c.readOnly;
    faults->failed.clear();
    faults->fault.store(c.fault);
    {
      Larch db(faulty);
      Status s;
      ASSERT_NO_THROW(s = db.Open());
      EXPECT_FALSE(s.ok());
      EXPECT_NE(s.Message().find(c.answer), std::string::npos) << s.String();
      std::string meta, value;
      EXPECT_FALSE(db.Get(1, Key(1, 0), meta, value).ok());
    }
    EXPECT_EQ(Changed(before, Files(path)), "");
  }
  faults->fault.store(TableFault::None);
  Larch db(cfg);
  ASSERT_TRUE(db.Open().ok());
  EXPECT_EQ(MissingDocs(db, 0, 300), "");
  EXPECT_EQ(MissingDocs(db, 1, 300), "");
}

// How table files (or, with `file` "/state.", the checkpoints' state files)
// fail while a flush writes them: at their creation or at a write, with
// exhausted memory or a host file system's throw, on every thread or on the
// engine's own ("ts:") threads only.
struct TableWriteFaults {
  enum Where { Create, Write };
  Where where = Create;
  std::string file = "/sstable.";
  bool outOfMemory = true;
  // Unless OK, a write answers this code with `errorText` instead of
  // throwing, as a failing disk does.
  Status::Code errorCode = Status::OK;
  std::string errorText;
  bool engineThreadsOnly = false;
  std::atomic<bool> on{false};

  bool Fire() const {
    if (!on.load()) return false;
    if (!engineThreadsOnly) return true;
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::string_view(name).starts_with("ts:");
  }
  [[noreturn]] void Throw() const {
    if (outOfMemory) throw std::bad_alloc();
    throw std::runtime_error("table file system gone");
  }
};

class ThrowingWriteFile : public larch::ForwardingFile {
 public:
  ThrowingWriteFile(std::unique_ptr<larch::File> inner, std::shared_ptr<TableWriteFaults> faults)
      : ForwardingFile(std::move(inner)), faults(std::move(faults)) {}
  Status Write(int64_t offset, const char* data, uint64_t length) override {
    if (faults->where == TableWriteFaults::Write && faults->Fire()) {
      if (faults->errorCode != Status::OK) return Status(faults->errorCode, faults->errorText);
      faults->Throw();
    }
    return ForwardingFile::Write(offset, data, length);
  }

 private:
  std::shared_ptr<TableWriteFaults> faults;
};

void FailTableWrites(Larch::Config& cfg, std::shared_ptr<TableWriteFaults> faults) {
  cfg.FSHook = [faults](larch::FileSystem& files) {
    files.fileConstructor = [inner = files.fileConstructor,
                             faults](const std::string& path) -> std::unique_ptr<larch::File> {
      if (path.find(faults->file) == std::string::npos) return inner(path);
      if (faults->where == TableWriteFaults::Create && faults->Fire()) faults->Throw();
      return std::make_unique<ThrowingWriteFile>(inner(path), faults);
    };
  };
}

// The engine's lines at error level and above, watched.
std::shared_ptr<WatchedLog> WatchErrors(Larch::Config& cfg) {
  auto log = std::make_shared<WatchedLog>();
  cfg.LogLevel = "error";
  cfg.HostLogger = std::make_shared<spdlog::logger>("host", log);
  cfg.HostLogger->set_level(spdlog::level::err);
  return log;
}

// `call`'s answer; a throw fails the test and goes on as the C API would
// answer it. A call that has not returned after a minute waits for ever (a
// wedged engine): it ends the test binary rather than hang it.
Status Bounded(const std::string& what, const std::function<Status()>& call) {
  auto answer = std::async(std::launch::async, [&what, &call] {
    try {
      return call();
    } catch (const std::exception& e) {
      ADD_FAILURE() << what << " threw " << e.what();
      return Status(Status::InternalError, e.what());
    }
  });
  if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << what << " did not return";
    std::fflush(stdout);
    std::_Exit(1);
  }
  return answer.get();
}

// A flush that fails by a throw, exhausted memory included, ends cleanly:
// the call waiting on it (Sync(true), NewCheckpoint) answers the failure,
// the next call answers again rather than wait for ever, and once the
// cause is gone a Sync succeeds and every acknowledged document is there.
TEST(LarchHost, AFlushThatThrowsFailsItsCallerAndTheNextSyncSucceeds) {
  struct Case {
    TableWriteFaults::Where where;
    const char* file;
    bool outOfMemory;
    Status::Code code;
    const char* text;
  };
  const Case cases[] = {
      {TableWriteFaults::Create, "/sstable.", true, Status::RetryLater, "std::bad_alloc"},
      {TableWriteFaults::Write, "/sstable.", true, Status::RetryLater, "std::bad_alloc"},
      {TableWriteFaults::Write, "/sstable.", false, Status::InternalError,
       "table file system gone"},
      {TableWriteFaults::Write, "/state.", true, Status::RetryLater, "std::bad_alloc"},
      {TableWriteFaults::Write, "/state.", false, Status::InternalError, "table file system gone"},
  };
  int engine = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) +
                 (c.where == TableWriteFaults::Create ? " create: " : " write: ") + c.text);
    TempDir dir;
    auto faults = std::make_shared<TableWriteFaults>();
    faults->where = c.where;
    faults->file = c.file;
    faults->outOfMemory = c.outOfMemory;
    Larch::Config cfg = HostConfig(dir / ("engine-" + std::to_string(engine++)));
    FailTableWrites(cfg, faults);
    {
      Larch db(cfg);
      ASSERT_TRUE(db.Open().ok());
      WriteDocs(db, 2, 300);
      faults->on.store(true);
      const std::pair<std::string, std::function<Status()>> calls[] = {
          {"Sync(true)", [&db] { return db.Sync(true); }},
          {"Sync(true) again", [&db] { return db.Sync(true); }},
          {"NewCheckpoint", [&db] { return db.NewCheckpoint(1); }},
      };
      for (const auto& [what, call] : calls) {
        const Status s = Bounded(what, call);
        EXPECT_EQ(s.code(), c.code) << what << ": " << s.String();
        EXPECT_NE(s.Message().find(c.text), std::string::npos) << what << ": " << s.String();
      }
      // A write meanwhile is refused with the failure of the flush it owes
      // first, or taken.
      const Status w =
          Bounded("WriteDocs", [&db] { return larch_host::WriteHostDocs(db, 2, 100, 300); });
      EXPECT_TRUE(w.ok() || w.code() == c.code) << w.String();
      faults->on.store(false);
      if (!w.ok()) WriteDocs(db, 2, 100, 300);
      EXPECT_TRUE(Bounded("NewCheckpoint", [&db] { return db.NewCheckpoint(1); }).ok());
      EXPECT_TRUE(Bounded("Sync(true)", [&db] { return db.Sync(true); }).ok());
      EXPECT_EQ(MissingDocs(db, 0, 400), "");
      EXPECT_EQ(MissingDocs(db, 1, 400), "");
    }
    Larch db(cfg);
    ASSERT_TRUE(db.Open().ok());
    EXPECT_EQ(MissingDocs(db, 0, 400), "");
    EXPECT_EQ(MissingDocs(db, 1, 400), "");
  }
}

// A queued flush whose table writes throw on the engine's threads fails in
// the background: the host survives, the failure is logged as the store's
// queued-flush failure, and once the writes succeed again a Sync writes
// every acknowledged document.
TEST(LarchHost, AQueuedFlushThatThrowsFailsInTheBackgroundAndIsRetried) {
  TempDir dir;
  auto faults = std::make_shared<TableWriteFaults>();
  faults->where = TableWriteFaults::Write;
  faults->outOfMemory = false;
  faults->engineThreadsOnly = true;
  Larch::Config cfg = HostConfig(dir / "engine");
  FailTableWrites(cfg, faults);
  cfg.MemoryQuota = 16 << 20;  // the throttle queues flushes soon
  const std::shared_ptr<WatchedLog> log = WatchErrors(cfg);
  int written = 0;
  {
    Larch db(cfg);
    ASSERT_TRUE(db.Open().ok());
    faults->on.store(true);
    // The writes stop failing once the first queued flush has failed.
    std::string failure;
    std::thread watcher([&] {
      failure = log->WaitFor("queued flush failed", 60);
      faults->on.store(false);
    });
    while (written < 2000 && faults->on.load()) {
      const int first = written;
      EXPECT_TRUE(
          Bounded("WriteDocs", [&] { return larch_host::WriteHostDocs(db, 48, 100, first); }).ok());
      written += 100;
    }
    watcher.join();
    EXPECT_NE(failure.find("InternalError: table file system gone"), std::string::npos) << failure;
    EXPECT_TRUE(Bounded("Sync(true)", [&db] { return db.Sync(true); }).ok());
    EXPECT_EQ(Missing(db, 48, written), "");
  }
  Larch db(cfg);
  ASSERT_TRUE(db.Open().ok());
  EXPECT_EQ(Missing(db, 48, written), "");
}

// Over the write cache's limit while every flush fails (a disk that answers
// EIO or ENOSPC to each table write): every write is answered, taken or
// refused with the failure, and the writer that throttles returns, also
// while the dropped versions of overwritten documents keep the write cache
// over its limit as long as the flushes are queued. The failure is seen in
// the log and by the next Sync; once the disk works again a Sync writes
// every acknowledged document.
TEST(LarchHost, FlushesThatKeepFailingNeverHoldAWriterInTheThrottle) {
  const std::pair<Status::Code, const char*> failures[] = {
      {Status::IOError, "Input/output error"},
      {Status::DiskFull, "No space left on device"},
  };
  constexpr int kStores = 8, kKeys = 10, kBatches = 30;
  // 100 writes of one store's kKeys documents, with the seqnos from
  // `first` + 1 on: the last write of key k holds Value(vb, first + 90 + k).
  const auto writeBatch = [](Larch& db, int vb, int first) {
    std::vector<std::string> keys, metas, values;
    std::vector<Op> ops(100);
    for (int i = 0; i < 100; ++i) {
      keys.push_back(Key(vb, i % kKeys));
      metas.push_back(std::to_string(first + i + 1));
      values.push_back(Value(vb, first + i));
    }
    for (int i = 0; i < 100; ++i) {
      ops[i].key = keys[i];
      ops[i].meta = metas[i];
      ops[i].value = values[i];
    }
    return db.WriteDocs(uint16_t(vb), ops, 1);
  };
  for (const auto& [code, text] : failures) {
    SCOPED_TRACE(text);
    TempDir dir;
    auto faults = std::make_shared<TableWriteFaults>();
    faults->where = TableWriteFaults::Write;
    faults->errorCode = code;
    faults->errorText = text;
    Larch::Config cfg = HostConfig(dir / "engine");
    FailTableWrites(cfg, faults);
    cfg.MaxWriteCacheSize = 64 << 10;      // a limit each batch passes
    cfg.EnableUpdateStatusForSet = false;  // flushes drop older versions
    const std::shared_ptr<WatchedLog> log = WatchErrors(cfg);
    // The first seqno of the last batch each store took, -1 for none.
    std::vector<int> last(kStores, -1);
    const auto expectLast = [&](Larch& db) {
      for (int vb = 0; vb < kStores; ++vb) {
        for (int k = 0; k < kKeys && last[vb] >= 0; ++k) {
          std::string meta, value;
          ASSERT_TRUE(db.Get(uint16_t(vb), Key(vb, k), meta, value).ok()) << Key(vb, k);
          EXPECT_EQ(value, Value(vb, last[vb] + 100 - kKeys + k)) << Key(vb, k);
        }
      }
    };
    {
      Larch db(cfg);
      ASSERT_TRUE(db.Open().ok());
      faults->on.store(true);
      int refused = 0;
      for (int first = 0; first < kBatches * 100; first += 100) {
        for (int vb = 0; vb < kStores; ++vb) {
          const Status s = Bounded("WriteDocs", [&] { return writeBatch(db, vb, first); });
          // A store whose flush failed refuses the next batch with that
          // failure, as it first writes out what the flush left.
          if (s.ok()) {
            last[vb] = first;
          } else {
            EXPECT_EQ(s.code(), code) << s.String();
            ++refused;
          }
        }
      }
      EXPECT_GT(refused, 0);
      const std::string failure = log->WaitFor("queued flush failed", 60);
      EXPECT_NE(failure.find(text), std::string::npos) << failure;
      const Status sync = Bounded("Sync(true)", [&db] { return db.Sync(true); });
      EXPECT_EQ(sync.code(), code) << sync.String();
      faults->on.store(false);
      EXPECT_TRUE(Bounded("Sync(true)", [&db] { return db.Sync(true); }).ok());
      expectLast(db);
    }
    Larch db(cfg);
    ASSERT_TRUE(db.Open().ok());
    expectLast(db);
  }
}

// A host file system that throws on the engine's threads while the
// heartbeat removes a deleted store's directory fails that removal only:
// the heartbeat goes on and tries it again, and removes the directory once
// the file system answers.
TEST(LarchHost, AHeartbeatWhoseFileSystemThrowsGoesOnAndRetries) {
  TempDir dir;
  Larch::Config cfg = BackgroundFlushConfig(dir / "engine");
  std::atomic<bool> failing{false};
  std::atomic<int> thrown{0};
  cfg.FSHook = [&failing, &thrown](larch::FileSystem& files) {
    files.removeAll = [inner = files.removeAll, &failing, &thrown](
                          const std::string& path, bool blocking,
                          std::function<void(Status)> done) {
      if (failing.load() && OnPoolThread() && path.ends_with("kvstore-1/rev-000000001")) {
        ++thrown;
        throw std::runtime_error("removal gone");
      }
      return inner(path, blocking, std::move(done));
    };
  };
  std::shared_ptr<WatchedLog> log = WatchLog(cfg, "warn");
  Larch db(cfg);
  ASSERT_TRUE(db.Open().ok());
  WriteDocs(db, 2, 100);
  // The snapshot keeps the deleted store until the heartbeat's pass after
  // its release.
  std::unique_ptr<Larch::Snapshot> held;
  ASSERT_TRUE(db.GetSnapshot(1, held).ok());
  ASSERT_TRUE(db.DeleteKVStore(1, 1).ok());
  failing = true;
  held.reset();
  // A second throw is a later heartbeat's retry.
  EXPECT_TRUE(WaitUntil([&thrown] { return thrown.load() >= 2; }, std::chrono::seconds(30)))
      << thrown.load();
  failing = false;
  const std::string store = dir / "engine/kvstore-1";
  EXPECT_TRUE(
      WaitUntil([&store] { return !std::filesystem::exists(store); }, std::chrono::seconds(30)));
  EXPECT_NE(log->WaitFor("Unable to remove data for", 0).find("removal gone"), std::string::npos);
  WriteDocs(db, 1, 10, 100);
  EXPECT_EQ(MissingAfterReopen(db, cfg, 110), "");
}

// A host's file system failing, while `on`, the calls on the stores' files
// by which a tree's state goes in place (directory opens, directory syncs,
// renames) or is read back at an Open (the opens of "state." files to
// read); the log's files are left alone. Each kind's calls are counted:
// `failAt` fails the calls of `kind` numbered `failAt` to `failAt` +
// `failFor` - 1; `perMille` fails each call by a seeded draw, the opens,
// writes and syncs of every file too when `files` is set. A failure is EIO
// or ENOSPC.
struct StateCallFaults {
  enum Kind { DirectoryOpen, DirectorySync, Rename, StateRead, FileCall, kKinds };
  std::atomic<bool> on{false};
  Kind kind = DirectoryOpen;
  int failAt = 0;
  int failFor = 1;
  int perMille = 0;
  bool files = false;
  std::mutex mutex;
  std::mt19937 random;
  int counted[kKinds] = {};
  int failed = 0;

  Status Call(Kind k, const std::string& path) {
    if (!on.load() || path.find("/kvstore-") == std::string::npos) return Status();
    std::lock_guard<std::mutex> lock(mutex);
    bool fail = false;
    if (failAt > 0 && k == kind) {
      const int n = ++counted[k];
      fail = n >= failAt && n < failAt + failFor;
    } else if (perMille > 0 && (k != FileCall || files)) {
      fail = static_cast<int>(random() % 1000) < perMille;
    }
    if (!fail) return Status();
    ++failed;
    return Status(Status::IOError, path + (random() % 2 == 0 ? ": No space left on device"
                                                             : ": Input/output error"));
  }
};

class FaultyDirectory : public larch::Directory {
 public:
  FaultyDirectory(std::unique_ptr<larch::Directory> inner, std::shared_ptr<StateCallFaults> faults,
                  std::string path)
      : inner_(std::move(inner)), faults_(std::move(faults)), path_(std::move(path)) {}
  Status Open(larch::DirectoryMode mode) override {
    const Status s = faults_->Call(StateCallFaults::DirectoryOpen, path_);
    return s.ok() ? inner_->Open(mode) : s;
  }
  Status Sync() override {
    const Status s = faults_->Call(StateCallFaults::DirectorySync, path_);
    return s.ok() ? inner_->Sync() : s;
  }

 private:
  std::unique_ptr<larch::Directory> inner_;
  std::shared_ptr<StateCallFaults> faults_;
  std::string path_;
};

class FaultyFile : public larch::ForwardingFile {
 public:
  FaultyFile(std::unique_ptr<larch::File> inner, std::shared_ptr<StateCallFaults> faults,
             std::string path)
      : ForwardingFile(std::move(inner)), faults_(std::move(faults)), path_(std::move(path)) {}
  Status Open(uint32_t mode) override {
    const bool reads = (mode & (larch::OpenMode::Create | larch::OpenMode::Truncate)) == 0;
    const bool state = path_.find("/state.") != std::string::npos;
    Status s = faults_->Call(
        reads && state ? StateCallFaults::StateRead : StateCallFaults::FileCall, path_);
    return s.ok() ? ForwardingFile::Open(mode) : s;
  }
  Status Write(int64_t offset, const char* data, uint64_t length) override {
    const Status s = faults_->Call(StateCallFaults::FileCall, path_);
    return s.ok() ? ForwardingFile::Write(offset, data, length) : s;
  }
  Status Sync() override {
    const Status s = faults_->Call(StateCallFaults::FileCall, path_);
    return s.ok() ? ForwardingFile::Sync() : s;
  }

 private:
  std::shared_ptr<StateCallFaults> faults_;
  std::string path_;
};

void FailStateCalls(Larch::Config& cfg, std::shared_ptr<StateCallFaults> faults) {
  cfg.FSHook = [faults](larch::FileSystem& files) {
    files.fileConstructor = [inner = files.fileConstructor, faults](const std::string& path) {
      return std::unique_ptr<larch::File>(std::make_unique<FaultyFile>(inner(path), faults, path));
    };
    files.directoryConstructor = [inner = files.directoryConstructor,
                                  faults](const std::string& path) {
      return std::unique_ptr<larch::Directory>(
          std::make_unique<FaultyDirectory>(inner(path), faults, path));
    };
    files.rename = [inner = files.rename, faults](const std::string& from, const std::string& to) {
      const Status s = faults->Call(StateCallFaults::Rename, to);
      return s.ok() ? inner(from, to) : s;
    };
  };
}

// Small write caches, tables and checkpoint intervals: flushes and
// checkpoints run beside the faults.
Larch::Config StateFaultConfig(const std::string& path) {
  Larch::Config cfg = HostConfig(path);
  cfg.MemoryQuota = 16 << 20;
  cfg.MaxWriteCacheSize = 256 << 10;
  cfg.LSMMaxSSTableSize = 64 << 10;
  cfg.LSMLSDMaxSSTableSize = 64 << 10;
  cfg.MinCheckpointCreationInterval = 0;
  cfg.MaxCheckpoints = 3;
  return cfg;
}

// What an engine has acknowledged: documents 0 .. acked[vb] - 1 of each
// store, written in batches; a refused batch is written again.
struct Acknowledged {
  static constexpr int kStores = 3;
  int acked[kStores] = {};

  void Write(Larch& db, int batch) {
    for (int vb = 0; vb < kStores; ++vb) {
      std::vector<std::string> keys(batch), metas(batch), values(batch);
      std::vector<Op> ops;
      for (int i = 0; i < batch; ++i) {
        const int n = acked[vb] + i;
        keys[i] = Key(vb, n);
        metas[i] = std::to_string(n + 1);
        values[i] = Value(vb, n);
        Op op;
        op.key = keys[i];
        op.meta = metas[i];
        op.value = values[i];
        ops.push_back(op);
      }
      if (db.WriteDocs(uint16_t(vb), ops, 1).ok()) acked[vb] += batch;
    }
  }
  // "" when every acknowledged document reads back.
  std::string Missing(Larch& db) const {
    for (int vb = 0; vb < kStores; ++vb) {
      const std::string missing = MissingDocs(db, vb, acked[vb]);
      if (!missing.empty()) return missing;
    }
    return "";
  }
};

// `lives` runs of an engine under `faults`: the first opens without them,
// each later one opens with them (retried, and at last without them); each
// writes, checkpoints and syncs with them on for `rounds` rounds and then
// closes, the last with them off after a batch more. Every Open after
// that succeeds and reads every acknowledged document.
void LiveThroughStateFaults(const std::string& path, std::shared_ptr<StateCallFaults> faults,
                            int lives, int rounds) {
  Acknowledged docs;
  for (int life = 0; life < lives; ++life) {
    Larch::Config cfg = StateFaultConfig(path);
    FailStateCalls(cfg, faults);
    Larch db(cfg);
    faults->on = life > 0;
    Status s = db.Open();
    for (int retry = 0; !s.ok() && retry < 10; ++retry) {
      (void)db.Close();
      s = db.Open();
    }
    if (!s.ok()) {
      (void)db.Close();
      faults->on = false;
      s = db.Open();
    }
    ASSERT_TRUE(s.ok()) << s.String();
    docs.Write(db, 200);
    faults->on = true;
    for (int round = 0; round < rounds; ++round) {
      docs.Write(db, 50);
      for (int vb = 0; vb < Acknowledged::kStores; ++vb) {
        (void)db.NewCheckpoint(uint16_t(vb));
        (void)db.SyncKVStore(uint16_t(vb));
      }
      (void)db.Sync(true);
    }
    faults->on = life + 1 < lives;
    docs.Write(db, 50);
    (void)db.Close();
  }
  faults->on = false;
  for (int open = 0; open < 2; ++open) {
    SCOPED_TRACE("open " + std::to_string(open));
    Larch::Config cfg = StateFaultConfig(path);
    Larch db(cfg);
    const Status s = db.Open();
    ASSERT_TRUE(s.ok()) << s.String();
    EXPECT_EQ(docs.Missing(db), "");
    if (open == 0) docs.Write(db, 10);
  }
}

// A flush or checkpoint whose tree states fail to go in place, and an Open
// whose reads of state files fail, leave every tree the last state that
// the others share: after fault-free writes and Close, every Open reads
// every acknowledged write. Each directory open, directory sync, rename
// and state read fails in one run, three calls in a row a run.
TEST(LarchHost, StatesThatFailToGoInPlaceOrToBeReadLoseNoAcknowledgedWrite) {
  struct Case {
    StateCallFaults::Kind kind;
    int lives;
  } cases[] = {{StateCallFaults::DirectoryOpen, 1},
               {StateCallFaults::DirectorySync, 1},
               {StateCallFaults::Rename, 1},
               {StateCallFaults::StateRead, 2}};
  for (const Case& c : cases) {
    constexpr int kInARow = 3;
    for (int at = 1; !::testing::Test::HasFailure(); at += kInARow) {
      SCOPED_TRACE("kind " + std::to_string(c.kind) + " call " + std::to_string(at));
      TempDir dir;
      auto faults = std::make_shared<StateCallFaults>();
      faults->kind = c.kind;
      faults->failAt = at;
      faults->failFor = kInARow;
      LiveThroughStateFaults(dir / "engine", faults, c.lives, 1);
      if (faults->failed == 0) break;
    }
  }
}

// Seeded random failures of every file call, at 5 to 80 per mille, through
// four runs of the engine, their Opens included: every directory opens at
// the end and holds every acknowledged write.
TEST(LarchHost, SeededFileSystemFaultsLoseNoAcknowledgedWrite) {
  const struct {
    int seed;
    int perMille;
  } runs[] = {{5, 5}, {12, 38}, {24, 74}, {26, 80}};
  for (const auto& run : runs) {
    SCOPED_TRACE("seed " + std::to_string(run.seed));
    TempDir dir;
    auto faults = std::make_shared<StateCallFaults>();
    faults->random.seed(run.seed);
    faults->perMille = run.perMille;
    faults->files = true;
    LiveThroughStateFaults(dir / "engine", faults, 4, 20);
    if (::testing::Test::HasFailure()) return;
  }
}

// A CreateKVStore that fails to complete a mount (a table of the mounted
// store that cannot be opened, or the host's mount function failing)
// leaves the store mounted, the source as it was: the same CreateKVStore,
// once the cause is gone, completes the mount.
TEST(LarchHost, AMountWhoseCreateFailsIsCompletedByTheSameCreateRetried) {
  TempDir dir;
  {
    Larch::Config cfg = HostConfig(dir / "source");
    Larch db(cfg);
    ASSERT_TRUE(db.Open().ok());
    WriteDocs(db, 2, 300);
    ASSERT_TRUE(db.Sync(true).ok());
    ASSERT_TRUE(db.Clone(dir / "clone", 1).first.ok());
  }
  const auto cloned = Files(dir / "clone");
  Larch::KVStoreMountConfig mount;
  mount.MountPaths = {dir / "clone"};
  struct Case {
    const char* cause;
    TableFault fault;
    bool mountFnFails;
    bool ordinaryOpenFirst;  // a CreateKVStore without the mount configuration comes between
  };
  const Case cases[] = {
      {"table file system gone", TableFault::Throw, false, false},
      {"host mount function failed", TableFault::None, true, false},
      {"host mount function failed", TableFault::None, true, true},
  };
  int engine = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause + std::string(c.ordinaryOpenFirst ? ", ordinary open first" : ""));
    auto faults = std::make_shared<TableFaults>();
    const std::string path = dir / ("engine-" + std::to_string(engine++));
    Larch::Config cfg = HostConfig(path);
    FailTableFiles(cfg, faults);
    {
      Larch db(cfg);
      ASSERT_TRUE(db.Open().ok());
      WriteDocs(db, 1, 300);
      ASSERT_TRUE(db.MountKVStore(1, 1, mount).first.ok());
      faults->fault.store(c.fault);
      auto failing = std::make_shared<std::atomic<bool>>(c.mountFnFails);
      Larch::CreateUsingMountConfig create;
      create.MountFn = [failing](const auto&, const auto&) {
        return failing->load() ? Status(Status::IOError, "host mount function failed") : Status();
      };
      Status s = db.CreateKVStore(1, 1, create);
      EXPECT_FALSE(s.ok());
      EXPECT_NE(s.Message().find(c.cause), std::string::npos) << s.String();
      EXPECT_FALSE(db.KVStoreExists(1));
      const std::string store = path + "/kvstore-1/rev-000000001";
      EXPECT_TRUE(fs::exists(store + "/mounting.json"));
      EXPECT_FALSE(fs::exists(store + "/mount.json"));
      faults->fault.store(TableFault::None);
      failing->store(false);
      if (c.ordinaryOpenFirst) {
        // Until the mount is complete, the store does not open as an ordinary one.
        s = db.CreateKVStore(1, 1);
        EXPECT_EQ(s.code(), Status::Invalid) << s.String();
        EXPECT_EQ(s.Message(),
                  "Cannot call KVStore::Open without createUsingMountConfig before the "
                  "KVStore::Mount is completed");
        std::vector<std::string> keep;
        EXPECT_EQ(db.WriteDocs(1, {HostDoc(keep, 1, 400)}, 1).Message(), s.Message());
      }
      s = db.CreateKVStore(1, 1, create);
      ASSERT_TRUE(s.ok()) << s.String();
      EXPECT_FALSE(fs::exists(store + "/mounting.json"));
      EXPECT_EQ(MissingDocs(db, 1, 300), "");
      WriteDocs(db, 2, 10, 300);
    }
    EXPECT_EQ(Changed(cloned, Files(dir / "clone")), "");
    Larch again(cfg);
    ASSERT_TRUE(again.Open().ok());
    EXPECT_EQ(MissingDocs(again, 0, 310), "");
    EXPECT_EQ(MissingDocs(again, 1, 310), "");
  }
}

TEST(LarchHost, APathTheSystemCannotTakeIsAnsweredAsAStatus) {
  TempDir dir;
  std::string deep = dir / "d";
  while (deep.size() <= PATH_MAX) deep += "/" + std::string(200, 'd');
  const std::string longName = dir / (std::string(300, 'c') + "/engine");
  for (const std::string& path : {longName, deep}) {
    SCOPED_TRACE(path.size());
    Larch::Config cfg = HostConfig(path);
    Larch db(cfg);
    for (int attempt = 0; attempt < 2; ++attempt) {
      Status s;
      ASSERT_NO_THROW(s = db.Open());
      EXPECT_FALSE(s.ok());
      EXPECT_NE(s.Message(), "Database is already open");
    }
    const auto [code, message] = OpenThroughC(path);
    EXPECT_GE(code, 2) << message;
  }
}

// Settings that a later call, flush or reopen could not live with, refused
// by the first Open, and the values at each bound, which work.
struct Setting {
  const char* name;
  std::function<void(Larch::Config&)> set;
  std::function<void(CConfig&)> setC;  // empty: the C API has no such field
  std::string refusal;                 // empty: the value works
};

std::vector<Setting> Settings() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  return {
      {"KeyTreeMaxIndexDepth 0",
       [](auto& c) { c.KeyTreeMaxIndexDepth = 0; },
       {},
       "KeyTreeMaxIndexDepth must be at least 1"},
      {"SeqTreeMaxIndexDepth 0",
       [](auto& c) { c.SeqTreeMaxIndexDepth = 0; },
       {},
       "SeqTreeMaxIndexDepth must be at least 1"},
      {"LSMNumLevels 0", [](auto& c) { c.LSMNumLevels = 0; }, [](auto& c) { c.LSMNumLevels = 0; },
       "LSMNumLevels must be at least 1"},
      {"LSMNumLevels -1", [](auto& c) { c.LSMNumLevels = -1; },
       [](auto& c) { c.LSMNumLevels = UINT32_MAX; }, "LSMNumLevels must be at least 1"},
      {"LSDNumLevels 0", [](auto& c) { c.LSDNumLevels = 0; }, [](auto& c) { c.LSDNumLevels = 0; },
       "LSDNumLevels must be at least 1"},
      {"NumCompactors 0", [](auto& c) { c.NumCompactors = 0; },
       [](auto& c) { c.NumCompactors = 0; }, "NumCompactors must be at least 1"},
      {"CheckpointCreationInterval below the minimum",
       [](auto& c) {
         c.CheckpointCreationInterval = 1000;
         c.MinCheckpointCreationInterval = 2000;
       },
       [](auto& c) {
         c.CheckpointCreationInterval = 1;
         c.MinCheckpointCreationInterval = 2;
       },
       "MinCheckpointCreationInterval:2000ms must be <= CheckpointCreationInterval:1000ms"},
      {"UseStableCheckpoint without ReadOnly",
       [](auto& c) { c.UseStableCheckpoint = true; },
       {},
       "UseStableCheckpoint can only be set in ReadOnly mode"},
      {"LSDFragmentationRatio NaN", [nan](auto& c) { c.LSDFragmentationRatio = nan; },
       [nan](auto& c) { c.LSDFragmentationRatio = nan; },
       "LSDFragmentationRatio must be a finite number"},
      {"WriteCacheRatio infinite", [inf](auto& c) { c.WriteCacheRatio = inf; },
       [inf](auto& c) { c.WriteCacheRatio = inf; }, "WriteCacheRatio must be a finite number"},
      {"MaxCheckpoints 2^64-1", [](auto& c) { c.MaxCheckpoints = UINT64_MAX; },
       [](auto& c) { c.MaxCheckpoints = UINT64_MAX; }, "MaxCheckpoints must be at most 10000"},
      {"MaxCheckpoints 10001",
       [](auto& c) { c.MaxCheckpoints = 10001; },
       {},
       "MaxCheckpoints must be at most 10000"},
      {"LSMNumLevels 100000", [](auto& c) { c.LSMNumLevels = 100000; },
       [](auto& c) { c.LSMNumLevels = 100000; }, "LSMNumLevels must be at most 100"},
      {"LSMNumLevels 101",
       [](auto& c) { c.LSMNumLevels = 101; },
       {},
       "LSMNumLevels must be at most 100"},
      {"LSDNumLevels 101", [](auto& c) { c.LSDNumLevels = 101; },
       [](auto& c) { c.LSDNumLevels = 101; }, "LSDNumLevels must be at most 100"},
      {"LocalNumLevels 101",
       [](auto& c) { c.LocalNumLevels = 101; },
       {},
       "LocalNumLevels must be at most 100"},
      {"KeyTreeMaxIndexDepth 17",
       [](auto& c) { c.KeyTreeMaxIndexDepth = 17; },
       {},
       "KeyTreeMaxIndexDepth must be at most 16"},
      {"SeqTreeMaxIndexDepth 2^64-1",
       [](auto& c) { c.SeqTreeMaxIndexDepth = UINT64_MAX; },
       {},
       "SeqTreeMaxIndexDepth must be at most 16"},
      {"TreeTemplateSize 2^64-1", [](auto& c) { c.TreeTemplateSize = UINT64_MAX; },
       [](auto& c) { c.TreeSize = UINT64_MAX; }, "TreeTemplateSize must be at most 268435456"},
      {"KeyTreeBlockSize 2^64-4096", [](auto& c) { c.KeyTreeBlockSize = UINT64_MAX - 4095; },
       [](auto& c) { c.KeyTreeBlockSize = UINT64_MAX - 4095; },
       "KeyTreeBlockSize must be at most 67108864"},
      {"SeqTreeBlockSize 2^64-4096", [](auto& c) { c.SeqTreeBlockSize = UINT64_MAX - 4095; },
       [](auto& c) { c.SeqTreeBlockSize = UINT64_MAX - 4095; },
       "SeqTreeBlockSize must be at most 67108864"},
      {"KeyTreeIndexBlockSize 64 MiB + 1",
       [](auto& c) { c.KeyTreeIndexBlockSize = 64 * larch::kMiB + 1; },
       {},
       "KeyTreeIndexBlockSize must be at most 67108864"},
      {"SeqTreeIndexBlockSize 64 MiB + 1",
       [](auto& c) { c.SeqTreeIndexBlockSize = 64 * larch::kMiB + 1; },
       {},
       "SeqTreeIndexBlockSize must be at most 67108864"},
      {"NumFlushers 1e6", [](auto& c) { c.NumFlushers = 1000000; },
       [](auto& c) { c.NumFlushers = 1000000; }, "NumFlushers must be at most 1024"},
      {"NumCompactors 1025", [](auto& c) { c.NumCompactors = 1025; },
       [](auto& c) { c.NumCompactors = 1025; }, "NumCompactors must be at most 1024"},
      {"NumFusionUploaders 1025",
       [](auto& c) { c.NumFusionUploaders = 1025; },
       {},
       "NumFusionUploaders must be at most 1024"},
      {"NumFusionMigrators 2^64-1",
       [](auto& c) { c.NumFusionMigrators = UINT64_MAX; },
       {},
       "NumFusionMigrators must be at most 1024"},
      {"BlockCacheNumPartitions 2^64-1",
       [](auto& c) { c.BlockCacheNumPartitions = UINT64_MAX; },
       {},
       "BlockCacheNumPartitions must be at most 65536"},
      {"BlockCacheNumPartitions 65537",
       [](auto& c) { c.BlockCacheNumPartitions = 65537; },
       {},
       "BlockCacheNumPartitions must be at most 65536"},
      {"NumFileHistogramShards 2^32-1",
       [](auto& c) { c.NumFileHistogramShards = UINT32_MAX; },
       {},
       "NumFileHistogramShards must be at most 1024"},
      {"NumFileHistogramShards 1025",
       [](auto& c) { c.NumFileHistogramShards = 1025; },
       {},
       "NumFileHistogramShards must be at most 1024"},
      {"IOQueueDepth 1025", [](auto& c) { c.IOQueueDepth = 1025; },
       [](auto& c) { c.IOQueueDepth = 1025; }, "IOQueueDepth must be at most 1024"},
      {"IOQueueDepth 2^64-1", [](auto& c) { c.IOQueueDepth = UINT64_MAX; },
       [](auto& c) { c.IOQueueDepth = UINT64_MAX; }, "IOQueueDepth must be at most 1024"},
      // Below it a routine's own reads overrun its stack.
      {"MaxCoroutineStackSize 0 with IOQueueDepth 8",
       [](auto& c) {
         c.IOQueueDepth = 8;
         c.MaxCoroutineStackSize = 0;
       },
       {},
       "MaxCoroutineStackSize must be at least 131072"},
      {"MaxCoroutineStackSize 4 KiB with IOQueueDepth 8",
       [](auto& c) {
         c.IOQueueDepth = 8;
         c.MaxCoroutineStackSize = 4 * larch::kKiB;
       },
       {},
       "MaxCoroutineStackSize must be at least 131072"},
      {"MaxCoroutineStackSize 16 KiB with IOQueueDepth 8",
       [](auto& c) {
         c.IOQueueDepth = 8;
         c.MaxCoroutineStackSize = 16 * larch::kKiB;
       },
       {},
       "MaxCoroutineStackSize must be at least 131072"},
      {"MaxCoroutineStackSize 32 KiB with IOQueueDepth 8",
       [](auto& c) {
         c.IOQueueDepth = 8;
         c.MaxCoroutineStackSize = 32 * larch::kKiB;
       },
       {},
       "MaxCoroutineStackSize must be at least 131072"},
      {"MaxCoroutineStackSize 128 KiB - 1 with IOQueueDepth 8",
       [](auto& c) {
         c.IOQueueDepth = 8;
         c.MaxCoroutineStackSize = 128 * larch::kKiB - 1;
       },
       {},
       "MaxCoroutineStackSize must be at least 131072"},
      {"MaxCoroutineStackSize 64 MiB + 1",
       [](auto& c) { c.MaxCoroutineStackSize = 64 * larch::kMiB + 1; },
       {},
       "MaxCoroutineStackSize must be at most 67108864"},
      // A batched read zero-fills a stack per queue slot at once.
      {"IOQueueDepth 1024 with 64 MiB stacks",
       [](auto& c) {
         c.IOQueueDepth = 1024;
         c.MaxCoroutineStackSize = 64 * larch::kMiB;
       },
       {},
       "IOQueueDepth:1024 * MaxCoroutineStackSize:67108864 must be at most 268435456"},
      {"IOQueueDepth 1024 with stacks of 256 KiB + 1",
       [](auto& c) {
         c.IOQueueDepth = 1024;
         c.MaxCoroutineStackSize = 256 * larch::kKiB + 1;
       },
       {},
       "IOQueueDepth:1024 * MaxCoroutineStackSize:262145 must be at most 268435456"},
      {"IOQueueDepth 5 with 64 MiB stacks",
       [](auto& c) {
         c.IOQueueDepth = 5;
         c.MaxCoroutineStackSize = 64 * larch::kMiB;
       },
       {},
       "IOQueueDepth:5 * MaxCoroutineStackSize:67108864 must be at most 268435456"},
      {"ReadAheadSize 2^64-1",
       [](auto& c) { c.ReadAheadSize = UINT64_MAX; },
       {},
       "ReadAheadSize must be at most 67108864"},
      {"ReadAheadSize 64 MiB + 1",
       [](auto& c) { c.ReadAheadSize = 64 * larch::kMiB + 1; },
       {},
       "ReadAheadSize must be at most 67108864"},
      {"HeartbeatInterval 2^63-1 ms",
       [](auto& c) { c.HeartbeatInterval = INT64_MAX; },
       {},
       "HeartbeatInterval must be at most 31536000000"},
      {"LSMMaxLevel0CompactionTTL a year and a second",
       [](auto& c) { c.LSMMaxLevel0CompactionTTL = 31536001; },
       {},
       "LSMMaxLevel0CompactionTTL must be at most 31536000"},
      {"BackupInterval 2^63-1 min",
       [](auto& c) { c.BackupInterval = INT64_MAX; },
       {},
       "BackupInterval must be at most 525600"},
      {"KeyTreeMaxIndexDepth 1", [](auto& c) { c.KeyTreeMaxIndexDepth = 1; }, {}, ""},
      {"SeqTreeMaxIndexDepth 1", [](auto& c) { c.SeqTreeMaxIndexDepth = 1; }, {}, ""},
      {"LSMNumLevels 1", [](auto& c) { c.LSMNumLevels = 1; }, {}, ""},
      {"LSDNumLevels 1", [](auto& c) { c.LSDNumLevels = 1; }, {}, ""},
      {"NumCompactors 1", [](auto& c) { c.NumCompactors = 1; }, {}, ""},
      {"NumFlushers 0", [](auto& c) { c.NumFlushers = 0; }, {}, ""},
      {"MaxCheckpoints 10000", [](auto& c) { c.MaxCheckpoints = 10000; }, {}, ""},
      {"MaxCheckpoints 0", [](auto& c) { c.MaxCheckpoints = 0; }, {}, ""},
      {"level counts 100",
       [](auto& c) { c.LSMNumLevels = c.LSDNumLevels = c.LocalNumLevels = 100; },
       {},
       ""},
      {"index depths 16",
       [](auto& c) { c.KeyTreeMaxIndexDepth = c.SeqTreeMaxIndexDepth = 16; },
       {},
       ""},
      {"TreeTemplateSize 256 MiB", [](auto& c) { c.TreeTemplateSize = 256 * larch::kMiB; }, {}, ""},
      {"block sizes 64 MiB",
       [](auto& c) {
         c.KeyTreeBlockSize = c.SeqTreeBlockSize = 64 * larch::kMiB;
         c.KeyTreeIndexBlockSize = c.SeqTreeIndexBlockSize = 64 * larch::kMiB;
       },
       {},
       ""},
      {"CheckpointCreationInterval at the minimum",
       [](auto& c) {
         c.CheckpointCreationInterval = 1000;
         c.MinCheckpointCreationInterval = 1000;
       },
       {},
       ""},
      // The process's pool keeps the counts of its first engine, so these
      // start no threads here.
      {"thread counts 1024",
       [](auto& c) {
         c.NumFlushers = c.NumCompactors = 1024;
         c.NumFusionUploaders = c.NumFusionMigrators = 1024;
       },
       {},
       ""},
      {"BlockCacheNumPartitions 65536", [](auto& c) { c.BlockCacheNumPartitions = 65536; }, {}, ""},
      {"NumFileHistogramShards 1024", [](auto& c) { c.NumFileHistogramShards = 1024; }, {}, ""},
      {"IOQueueDepth 1024", [](auto& c) { c.IOQueueDepth = 1024; }, {}, ""},
      {"MaxCoroutineStackSize 128 KiB with IOQueueDepth 8",
       [](auto& c) {
         c.IOQueueDepth = 8;
         c.MaxCoroutineStackSize = 128 * larch::kKiB;
       },
       {},
       ""},
      {"MaxCoroutineStackSize 64 MiB",
       [](auto& c) { c.MaxCoroutineStackSize = 64 * larch::kMiB; },
       {},
       ""},
      {"IOQueueDepth 4 with 64 MiB stacks",
       [](auto& c) {
         c.IOQueueDepth = 4;
         c.MaxCoroutineStackSize = 64 * larch::kMiB;
       },
       {},
       ""},
      {"ReadAheadSize 64 MiB", [](auto& c) { c.ReadAheadSize = 64 * larch::kMiB; }, {}, ""},
      {"intervals of a year",
       [](auto& c) {
         c.HeartbeatInterval = 31536000000;
         c.LSMMaxLevel0CompactionTTL = 31536000;
         c.BackupInterval = 525600;
       },
       {},
       ""},
  };
}

TEST(LarchHost, SettingsThatFailLaterAreRefusedByTheFirstOpen) {
  TempDir dir;
  int row = 0;
  for (const Setting& setting : Settings()) {
    SCOPED_TRACE(setting.name);
    const std::string path = dir / ("engine-" + std::to_string(row++));
    Larch::Config cfg = HostConfig(path);
    setting.set(cfg);
    if (!setting.refusal.empty()) {
      {
        Larch db(cfg);
        const Status s = db.Open();
        EXPECT_EQ(s.code(), Status::Invalid) << s.String();
        EXPECT_EQ(s.Message(), setting.refusal);
      }
      EXPECT_FALSE(fs::exists(path));
      if (setting.setC) {
        const auto [code, message] = OpenThroughC(path, setting.setC);
        EXPECT_EQ(code, Status::Invalid);
        EXPECT_EQ(message, setting.refusal);
        EXPECT_FALSE(fs::exists(path));
      }
      // The directory stays openable with a setting that works.
      Larch::Config works = HostConfig(path);
      Larch db(works);
      EXPECT_TRUE(db.Open().ok());
      continue;
    }
    // A value that works: written, synced, reopened and read back.
    {
      Larch db(cfg);
      ASSERT_TRUE(db.Open().ok());
      WriteDocs(db, 2, 2000);
      ASSERT_TRUE(db.Sync(true).ok());
      WriteDocs(db, 2, 100, 2000);
    }
    Larch db(cfg);
    ASSERT_TRUE(db.Open().ok());
    ExpectDocs(db, {0, 1000, 1999, 2099});
    EXPECT_EQ(MissingDocsInOneBatch(db, 0, 100), "");
  }
}

// A setter of an open engine refuses what Open refuses, with the same
// message (logged, as the setters answer nothing), and changes nothing;
// the value at the ceiling is taken.
TEST(LarchHost, SettersRefuseTheValuesOpenRefuses) {
  TempDir dir;
  Larch::Config cfg = HostConfig(dir / "engine");
  const std::shared_ptr<WatchedLog> log = WatchLog(cfg, "info");
  Larch db(cfg);
  ASSERT_TRUE(db.Open().ok());
  WriteDocs(db, 2, 100);
  struct BlockSetter {
    void (Larch::*set)(uint64_t);
    uint64_t larch::LarchStats::*size;
    const char* refusal;
  };
  const uint64_t huge = UINT64_MAX - 4095;
  const BlockSetter setters[] = {
      {&Larch::SetKeyTreeDataBlockSize, &larch::LarchStats::KeyTreeDataBlockSize,
       "Larch::SetKeyTreeDataBlockSize refused: KeyTreeBlockSize must be at most 67108864"},
      {&Larch::SetKeyTreeIndexBlockSize, &larch::LarchStats::KeyTreeIndexBlockSize,
       "Larch::SetKeyTreeIndexBlockSize refused: KeyTreeIndexBlockSize must be at most 67108864"},
      {&Larch::SetSeqTreeDataBlockSize, &larch::LarchStats::SeqTreeDataBlockSize,
       "Larch::SetSeqTreeDataBlockSize refused: SeqTreeBlockSize must be at most 67108864"},
      {&Larch::SetSeqTreeIndexBlockSize, &larch::LarchStats::SeqTreeIndexBlockSize,
       "Larch::SetSeqTreeIndexBlockSize refused: SeqTreeIndexBlockSize must be at most 67108864"},
  };
  for (const BlockSetter& setter : setters) {
    SCOPED_TRACE(setter.refusal);
    (db.*setter.set)(huge);
    EXPECT_EQ(log->WaitFor(setter.refusal, 0).rfind("warning ", 0), 0u);
    EXPECT_EQ(Stats(db).*setter.size, 4096u);
  }
  // Flushed with the sizes kept: a refused size would be allocated here.
  WriteDocs(db, 2, 100, 100);
  ASSERT_TRUE(db.Sync(true).ok());
  for (const BlockSetter& setter : setters) {
    (db.*setter.set)(64 * larch::kMiB);
    EXPECT_EQ(Stats(db).*setter.size, 64 * larch::kMiB);
    (db.*setter.set)(4096);
  }
  WriteDocs(db, 2, 100, 200);
  ASSERT_TRUE(db.Sync(true).ok());
  ExpectDocs(db, {0, 150, 299});

  db.SetBackupInterval(525601);
  EXPECT_NE(
      log->WaitFor("Larch::SetBackupInterval refused: BackupInterval must be at most 525600", 0),
      "");
  EXPECT_EQ(log->WaitFor("Setting backup interval from 2 to 525601", 0), "");
  db.SetBackupInterval(525600);
  EXPECT_NE(log->WaitFor("Setting backup interval from 2 to 525600 min", 0), "");

  // Process-wide, and refused before the pool is touched.
  const uint64_t flushers = Larch::GetNumThreads(Larch::ThreadType::Flusher);
  const uint64_t running = Larch::GetNumRunningThreads(Larch::ThreadType::Flusher);
  const std::pair<Larch::ThreadType, const char*> counts[] = {
      {Larch::ThreadType::Flusher, "NumFlushers must be at most 1024"},
      {Larch::ThreadType::Compactor, "NumCompactors must be at most 1024"},
      {Larch::ThreadType::FusionUploader, "NumFusionUploaders must be at most 1024"},
      {Larch::ThreadType::FusionMigrator, "NumFusionMigrators must be at most 1024"},
  };
  for (const auto& [type, refusal] : counts) {
    const uint64_t before = Larch::GetNumThreads(type);
    for (uint64_t count : {uint64_t{1025}, uint64_t{1000000}, UINT64_MAX}) {
      try {
        Larch::SetNumThreads(type, count);
        ADD_FAILURE() << refusal << ": " << count << " taken";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), refusal);
      }
    }
    EXPECT_EQ(Larch::GetNumThreads(type), before) << refusal;
  }
  EXPECT_EQ(Larch::GetNumRunningThreads(Larch::ThreadType::Flusher), running);
  EXPECT_EQ(Larch::GetNumThreads(Larch::ThreadType::Flusher), flushers);
  // The fusion log store starts the configured workers, which Open checked.
  EXPECT_TRUE(db.SetFusionLogStoreURI("log-store").ok());
  db.Close();

  // One that never opened: the log store refuses what Open would.
  Larch::Config fusion = HostConfig(dir / "fusion");
  fusion.NumFusionUploaders = 1000000;
  Larch unopened(fusion);
  const Status s = unopened.SetFusionLogStoreURI("log-store");
  EXPECT_EQ(s.code(), Status::Invalid) << s.String();
  EXPECT_EQ(s.Message(), "NumFusionUploaders must be at most 1024");
  EXPECT_EQ(unopened.GetFusionLogStoreURI(), "");
  EXPECT_LE(Larch::GetNumRunningThreads(Larch::ThreadType::FusionUploader), 1024u);

  // A read-only engine allocates coroutine stacks and cache shards too.
  Larch::Config readOnly = HostConfig(dir / "engine");
  readOnly.ReadOnly = true;
  readOnly.IOQueueDepth = 1025;
  Larch reader(readOnly);
  const Status ro = reader.Open();
  EXPECT_EQ(ro.code(), Status::Invalid) << ro.String();
  EXPECT_EQ(ro.Message(), "IOQueueDepth must be at most 1024");
  readOnly.IOQueueDepth = 1024;
  readOnly.MaxCoroutineStackSize = 64 * larch::kMiB;
  Larch stacks(readOnly);
  const Status product = stacks.Open();
  EXPECT_EQ(product.code(), Status::Invalid) << product.String();
  EXPECT_EQ(product.Message(),
            "IOQueueDepth:1024 * MaxCoroutineStackSize:67108864 must be at most 268435456");
  readOnly.MaxCoroutineStackSize = 256 * larch::kKiB;
  // And scans' read-ahead buffers.
  readOnly.IOQueueDepth = 1;
  readOnly.ReadAheadSize = UINT64_MAX;
  Larch scanner(readOnly);
  const Status ahead = scanner.Open();
  EXPECT_EQ(ahead.code(), Status::Invalid) << ahead.String();
  EXPECT_EQ(ahead.Message(), "ReadAheadSize must be at most 67108864");
}

// One interface of the engine.
struct Engine {
  // Two stores with documents 0 .. 299 each: the first 200 in tables, the
  // rest only in the log.
  std::function<void(const std::string& path)> build;
  // Opens with the directory's configuration, or with one that disagrees.
  std::function<Status(const std::string& path, bool mismatch)> open;
  // One call that would change the directory: its status code.
  std::vector<std::pair<std::string, std::function<int32_t()>>> calls;
  // "" when every document of `build` reads back.
  std::function<std::string()> missing;
  std::function<void()> close;
};

// Without the WAL and with automatic checkpoints off a store persists only
// the checkpoints the host makes: Sync never answers OK for writes that a
// reopen loses, and what NewCheckpoint answered OK for is there after one.
TEST(LarchHost, WithoutTheWALAndAutomaticCheckpointsSyncNeverAnswersOKForWhatAReopenLoses) {
  TempDir dir;
  const std::string path = dir / "engine";
  CConfig config;
  TKV_DefaultConfig(&config);
  config.EnableWAL = 0;
  config.EnableAutoCheckpointing = 0;
  LarchKVStore* kvs = NewLarchKVStore(path.c_str(), &config);
  ASSERT_NE(kvs, nullptr);
  ASSERT_EQ(CCode(TKV_Open(kvs)), 0);
  for (int vb : {0, 1}) ASSERT_EQ(CWriteDocs(kvs, vb, 0, 40), 0);
  EXPECT_EQ(CCode(TKV_Sync(kvs)), 3);
  uint64_t high = 0;
  ASSERT_EQ(CCode(TKV_NewCheckpoint(kvs, 0, &high)), 0);
  EXPECT_EQ(high, 40u);
  EXPECT_EQ(CCode(TKV_Sync(kvs)), 3);
  ASSERT_EQ(CCode(TKV_NewCheckpoint(kvs, 1, &high)), 0);
  // Every store's writes are in its newest checkpoint: nothing to refuse.
  EXPECT_EQ(CCode(TKV_Sync(kvs)), 0);
  ASSERT_EQ(CWriteDocs(kvs, 1, 40, 20), 0);
  EXPECT_EQ(CCode(TKV_Sync(kvs)), 3);
  ASSERT_EQ(CCode(TKV_NewCheckpoint(kvs, 1, &high)), 0);
  EXPECT_EQ(high, 60u);
  DestroyLarchKVStore(kvs);

  kvs = NewLarchKVStore(path.c_str(), &config);
  ASSERT_NE(kvs, nullptr);
  ASSERT_EQ(CCode(TKV_Open(kvs)), 0);
  EXPECT_EQ(CCode(TKV_Sync(kvs)), 0) << "a reopened store holds its checkpoint alone";
  EXPECT_EQ(CMissing(kvs, 0, 0, 40), "");
  EXPECT_EQ(CMissing(kvs, 1, 0, 60), "");
  // A rollback still lands on a checkpoint of exactly its seqno.
  ASSERT_EQ(CCode(TKV_Rollback(kvs, 1, 40)), 0);
  uint64_t seqno = 0;
  ASSERT_EQ(CCode(TKV_GetMaxSeqNo(kvs, 1, &seqno)), 0);
  EXPECT_EQ(seqno, 40u);
  EXPECT_EQ(CMissing(kvs, 1, 0, 40), "");
  EXPECT_EQ(CMissing(kvs, 1, 40, 1), Key(1, 40) + ": 1");
  DestroyLarchKVStore(kvs);
}

TEST(LarchHost, AFailedOpenRefusesEveryChangeAndLeavesTheDirectoryAsItWas) {
  TempDir dir;
  const std::string clone = dir / "clone", backup = dir / "backup";
  // The object interface.
  std::unique_ptr<Larch> db;
  Larch::Config cfg;
  std::vector<std::string> keep;  // the bytes a write batch points to
  const auto batch = [&keep](int vb, int first, int count) {
    std::vector<Op> ops;
    keep.clear();
    keep.reserve(3 * count);
    for (int n = first; n < first + count; ++n) {
      keep.push_back(Key(vb, n));
      keep.push_back(std::to_string(n + 1));
      keep.push_back(Value(vb, n));
      Op op;
      op.key = keep[keep.size() - 3];
      op.meta = keep[keep.size() - 2];
      op.value = keep.back();
      ops.push_back(op);
    }
    return ops;
  };
  Engine object;
  object.build = [](const std::string& path) {
    Larch::Config c = HostConfig(path);
    Larch e(c);
    ASSERT_TRUE(e.Open().ok());
    WriteDocs(e, 2, 200);
    ASSERT_TRUE(e.Sync(true).ok());
    WriteDocs(e, 2, 100, 200);
    ASSERT_TRUE(e.Sync(false).ok());
  };
  object.open = [&](const std::string& path, bool mismatch) {
    cfg = HostConfig(path);
    cfg.EnableWAL = !mismatch;
    db = std::make_unique<Larch>(cfg);
    return db->Open();
  };
  const Larch::KVStoreMountConfig mount{Larch::KVStoreMountConfig::SourceType::Local, {}};
  object.calls = {
      {"WriteDocs to a store on disk",
       [&] { return db->WriteDocs(0, batch(0, 300, 10), 1).code(); }},
      {"WriteDocs to a new store", [&] { return db->WriteDocs(5, batch(5, 0, 10), 1).code(); }},
      {"CreateKVStore", [&] { return db->CreateKVStore(5, 1).code(); }},
      {"DeleteKVStore", [&] { return db->DeleteKVStore(1, 1).code(); }},
      {"Sync with flush", [&] { return db->Sync(true).code(); }},
      {"Sync", [&] { return db->Sync(false).code(); }},
      {"SyncKVStore", [&] { return db->SyncKVStore(0).code(); }},
      {"NewCheckpoint", [&] { return db->NewCheckpoint(0).code(); }},
      {"Rollback", [&] { return db->Rollback(0, 100, {}).code(); }},
      {"CompactKVStore",
       [&] { return db->CompactKVStore(0, Larch::StoreType::All, {}, {}).code(); }},
      {"CompactKVStore of a range",
       [&] { return db->CompactKVStore(0, Slice("a"), Slice("z"), {}, {}).code(); }},
      {"RunImplicitCompactKVStore",
       [&] { return db->RunImplicitCompactKVStore(0, Larch::StoreType::All).code(); }},
      {"PurgeKVStore", [&] { return db->PurgeKVStore(0, true).code(); }},
      {"Clone", [&] { return db->Clone(clone).first.code(); }},
      {"Clone of a store", [&] { return db->Clone(clone, 0).first.code(); }},
      {"MountKVStore", [&] { return db->MountKVStore(6, 1, mount).first.code(); }},
      {"StartBackup", [&] { return db->StartBackup(0, backup).code(); }},
      {"StopBackup", [&] { return db->StopBackup(0).code(); }},
      {"StopBGCompaction", [&] { return db->StopBGCompaction(0).code(); }},
      {"ResumeBGCompaction", [&] { return db->ResumeBGCompaction(0).code(); }},
      {"StartFusionUploader", [&] { return db->StartFusionUploader(0, 1).code(); }},
      {"StopFusionUploader", [&] { return db->StopFusionUploader(0).code(); }},
      {"Pause", [&] { return db->Pause().code(); }},
  };
  object.missing = [&] { return Missing(*db, 2, 300); };
  object.close = [&] { db.reset(); };

  // The C interface, with its own metadata records.
  LarchKVStore* kvs = nullptr;
  const auto& cWrite = CWriteDocs;
  const auto& code = CCode;
  Engine c;
  c.build = [&](const std::string& path) {
    LarchKVStore* h = NewLarchKVStore(path.c_str(), nullptr);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(code(TKV_Open(h)), 0);
    for (int vb = 0; vb < 2; ++vb) {
      ASSERT_EQ(code(TKV_CreateKVStore(h, vb, 1)), 0);
      ASSERT_EQ(cWrite(h, vb, 0, 200), 0);
    }
    ASSERT_EQ(code(TKV_Sync(h)), 0);
    for (int vb = 0; vb < 2; ++vb) ASSERT_EQ(cWrite(h, vb, 200, 100), 0);
    DestroyLarchKVStore(h);
  };
  c.open = [&](const std::string& path, bool mismatch) {
    CConfig conf;
    TKV_DefaultConfig(&conf);
    if (mismatch) conf.EnableWAL = 0;
    kvs = NewLarchKVStore(path.c_str(), &conf);
    const CStatus st = TKV_Open(kvs);
    const Status s = st.code == 0
                         ? Status()
                         : Status(static_cast<Status::Code>(st.code), std::string(st.msg, st.len));
    TKV_Free(const_cast<char*>(st.msg), st.len);
    return s;
  };
  uint64_t highSeqno = 0;
  c.calls = {
      {"TKV_Write to a store on disk", [&] { return cWrite(kvs, 0, 300, 10); }},
      {"TKV_Write to a new store", [&] { return cWrite(kvs, 5, 0, 10); }},
      {"TKV_CreateKVStore", [&] { return code(TKV_CreateKVStore(kvs, 5, 1)); }},
      {"TKV_DeleteKVStore", [&] { return code(TKV_DeleteKVStore(kvs, 1, 1)); }},
      {"TKV_Sync", [&] { return code(TKV_Sync(kvs)); }},
      {"TKV_SyncKVStore", [&] { return code(TKV_SyncKVStore(kvs, 0)); }},
      {"TKV_NewCheckpoint", [&] { return code(TKV_NewCheckpoint(kvs, 0, &highSeqno)); }},
      {"TKV_RemoveCheckpoint", [&] { return code(TKV_RemoveCheckpoint(kvs, 0, 200)); }},
      {"TKV_Rollback", [&] { return code(TKV_Rollback(kvs, 0, 100)); }},
      {"TKV_CompactKVStore", [&] { return code(TKV_CompactKVStore(kvs, 0)); }},
      {"TKV_Clone", [&] { return code(TKV_Clone(kvs, clone.c_str(), 0, 0, nullptr)); }},
  };
  c.missing = [&]() -> std::string {
    for (int vb = 0; vb < 2; ++vb) {
      if (std::string m = CMissing(kvs, vb, 0, 300); !m.empty()) return m;
    }
    return "";
  };
  c.close = [&] {
    DestroyLarchKVStore(kvs);
    kvs = nullptr;
  };

  // What keeps an open from succeeding, and undoes it; `mismatch` opens with
  // a configuration the directory does not have.
  struct Failure {
    const char* name;
    int32_t code;
    bool mismatch;
    std::function<std::function<void()>(const std::string& path)> arrange;
  };
  // An open-file-description lock on `file`, as an engine holds it.
  const auto lockFile = [](const std::string& file) -> std::function<void()> {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    EXPECT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0) << file;
    return [fd] { ::close(fd); };
  };
  // A byte in the middle of the log's last but one transaction, flipped:
  // the damage is followed by a complete transaction, so it is not a torn
  // tail and the log is refused.
  const auto damage = [](const std::string& path) -> std::function<void()> {
    std::string segment;
    for (const auto& e : fs::directory_iterator(path + "/wal")) {
      const std::string name = e.path().filename().string();
      if (name.rfind("wal.", 0) == 0 && name > segment) segment = name;
    }
    const std::string file = path + "/wal/" + segment;
    const std::string bytes = ReadFile(file);
    // Records by their own lengths; a transaction begins with type 0.
    std::vector<uint64_t> begins;
    for (uint64_t pos = 0; pos + 17 <= bytes.size();) {
      uint32_t len = 0;
      std::memcpy(&len, bytes.data() + pos + 4, 4);
      if (len < 17 || pos + len > bytes.size()) break;
      if ((bytes[pos + 12] & 0x1F) == 0) begins.push_back(pos);
      pos += len;
    }
    EXPECT_GE(begins.size(), 2u);
    if (begins.size() < 2) return [] {};
    const uint64_t at = (begins[begins.size() - 2] + begins.back()) / 2;
    const auto flip = [file, at] {
      std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
      f.seekg(static_cast<std::streamoff>(at));
      const char ch = static_cast<char>(f.get());
      f.seekp(static_cast<std::streamoff>(at));
      f.put(static_cast<char>(ch ^ 0x10));
    };
    flip();
    return flip;
  };
  const Failure failures[] = {
      {"configuration mismatch", Status::Invalid, true, [](const std::string&) { return [] {}; }},
      {"directory held by another engine", Status::IOError, false,
       [&](const std::string& path) { return lockFile(path + "/engine.lock"); }},
      {"store held elsewhere", Status::IOError, false,
       [&](const std::string& path) {
         return lockFile(path + "/kvstore-0/rev-000000001/file.lock");
       }},
      {"damaged log", Status::Corruption, false, damage},
  };
  for (Engine* e : {&object, &c}) {
    const std::string source = dir / (e == &object ? "object" : "c");
    e->build(source);
    if (HasFatalFailure()) return;
    for (const Failure& f : failures) {
      SCOPED_TRACE(std::string(e == &object ? "object: " : "C: ") + f.name);
      const std::string path = dir / "engine";
      fs::remove_all(path);
      fs::copy(source, path, fs::copy_options::recursive);
      const std::function<void()> undo = f.arrange(path);
      const auto before = Files(path);
      const Status s = e->open(path, f.mismatch);
      EXPECT_EQ(s.code(), f.code) << s.String();
      for (const auto& [name, call] : e->calls) {
        // Without a WAL a sync of an engine without open stores changes
        // nothing, and answers so.
        const bool sync = std::string(name).find("Sync") != std::string::npos &&
                          std::string(name).find("SyncKVStore") == std::string::npos;
        if (f.mismatch && sync) {
          EXPECT_EQ(call(), 0) << name;
        } else {
          EXPECT_GT(call(), 1) << name;
        }
      }
      e->close();
      EXPECT_EQ(Changed(before, Files(path)), "");
      EXPECT_FALSE(fs::exists(clone));
      EXPECT_FALSE(fs::exists(backup));
      undo();
      ASSERT_TRUE(e->open(path, false).ok());
      EXPECT_EQ(e->missing(), "");
      e->close();
    }
  }
}

TEST(LarchHost, WithoutASeqnoHookOpenIsRefusedBeforeAnythingIsWritten) {
  TempDir dir;
  Larch::Config cfg = HostConfig(dir / "engine");
  cfg.GetSeqnoFromMeta = nullptr;
  Larch db(cfg);
  const Status s = db.Open();
  EXPECT_EQ(s.code(), Status::Invalid);
  EXPECT_NE(s.Message().find("GetSeqnoFromMeta"), std::string::npos) << s.Message();
  EXPECT_FALSE(fs::exists(dir / "engine"));
  const std::string meta = "1", value = "v";
  Op op;
  op.key = "k";
  op.meta = meta;
  op.value = value;
  EXPECT_EQ(db.WriteDocs(0, {op}, 1).code(), Status::Invalid);
}

TEST(LarchHost, ProcessWideSettings) {
  EXPECT_THROW(Larch::GetNumThreads(static_cast<Larch::ThreadType>(4)), std::invalid_argument);
  Larch::EnableBreakpad("", false);
  EXPECT_FALSE(Larch::IsBreakpadEnabled());
}

// The host's own blocks stay its C library's to measure: the library
// defines no malloc_usable_size of its own, and measures its operators'
// blocks with hd_malloc_usable_size.
thread_local const void* lastNew = nullptr;
void NoteNew(const void* ptr, size_t) { lastNew = ptr; }

TEST(LarchHost, MallocUsableSizeAnswersForTheHostsOwnBlocks) {
  void* own = std::malloc(100);
  ASSERT_NE(own, nullptr);
  EXPECT_GE(malloc_usable_size(own), 100u);
  std::free(own);
  EXPECT_EQ(malloc_usable_size(nullptr), 0u);
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&malloc_usable_size), &info), 0);
  EXPECT_EQ(std::string(info.dli_fname).find("liblarch_shared"), std::string::npos)
      << info.dli_fname;

  // Sanitizer builds keep their runtime's operators; then the family owns no
  // operator new block to measure.
  ASSERT_TRUE(hd_add_new_hook(NoteNew));
  auto* block = new char[100];
  hd_remove_new_hook(NoteNew);
  if (lastNew == block) {
    EXPECT_GE(hd_malloc_usable_size(block), 100u);
  }
  delete[] block;
  EXPECT_EQ(hd_malloc_usable_size(nullptr), 0u);
}

// Refers to every function the public headers declare and do not define
// inline, so that an export missing from the library fails this program's
// link. Never called.
[[gnu::noinline]] void UseEveryPublicFunction(Larch& db, Larch::Config& cfg) {
  using larch::CloneManifest;
  using larch::IOBuf;
  using larch::KVStoreStats;
  using larch::LarchStats;
  const Slice key("k");
  std::string text;
  std::string meta;
  uint64_t number = 0;
  Larch::FetchBuffer buffer;
  Larch::FetchBuffer seqBuffer;
  Slice view;
  std::unique_ptr<Larch::Snapshot> snapshot;
  std::vector<std::shared_ptr<Larch::Checkpoint>> checkpoints;
  larch::OperationsList<Larch::GetOperation> gets;
  const std::vector<Op> writes;
  std::ostringstream os;
  nlohmann::json json;

  Larch::Config copy(cfg);
  copy = cfg;
  text = cfg.ToString();
  (void)db.Open();
  (void)db.Pause();
  db.Resume();
  (void)db.WriteDocs(0, writes, 1);
  (void)db.Sync(true);
  (void)db.SyncKVStore(0);
  (void)db.CreateKVStore(0, 1);
  (void)db.GetKVStoreList();
  (void)db.KVStoreExists(0);
  (void)db.GetKVStoreRevision(0);
  (void)db.DeleteKVStore(0, 1);
  (void)db.StartBackup(0, text);
  (void)db.StopBackup(0);
  (void)db.Get(0, key, meta, text);
  (void)db.Get(0, key, buffer, seqBuffer, view, view);
  (void)db.GetLocal(0, key, buffer, view);
  (void)db.GetLocal(0, key, text);
  (void)db.GetLocal(*snapshot, key, text);
  (void)db.GetBySeqno(0, 1, text, meta, text);
  (void)db.GetBySeqno(*snapshot, 1, text, meta, text);
  (void)db.GetDocs(0, gets, {});
  (void)db.GetDocs(*snapshot, gets, {});
  (void)db.KeyMayExist(0, key, true);
  (void)db.GetAllLocal(0, {});
  (void)db.GetMaxSeqno(0, number);
  (void)db.GetSnapshot(0, snapshot);
  (void)db.GetDiskSnapshot(0, snapshot);
  (void)db.GetOldestDiskSnapshot(0, snapshot);
  (void)db.NewKeyIterator(*snapshot);
  (void)db.NewKeyIterator(0);
  (void)db.NewSeqIterator(*snapshot);
  (void)db.NewSeqIterator(0);
  (void)db.GetRange(*snapshot, key, key, {}, true, 1);
  (void)db.GetRange(0, key, key, {}, true, 1);
  (void)db.GetKeysByPrefix(*snapshot, key, buffer, {});
  (void)db.GetOldestHistorySeqno(*snapshot);
  (void)db.GetOldestHistorySeqno(0);
  (void)db.GetKVStoreEncryptionKeyIDs(*snapshot);
  (void)db.GetKVStoreUserStats(*snapshot);
  (void)db.GetKVStoreUserStats(0);
  (void)db.GetDiskSizeOverhead(*snapshot);
  LarchStats stats;
  db.GetStats(stats, 0);
  auto [kvStats, kvStatus] = db.GetKVStoreStats(0);
  (void)db.GetDBSizeInfo();
  (void)db.CompactKVStore(0, Larch::StoreType::All, {});
  (void)db.CompactKVStore(0, key, key, {});
  (void)db.RunImplicitCompactKVStore(0, Larch::StoreType::All);
  (void)db.PurgeKVStore(0, true);
  (void)db.StopBGCompaction(0);
  (void)db.ResumeBGCompaction(0);
  (void)db.GetCheckpoints(0, checkpoints);
  (void)db.NewCheckpoint(0);
  (void)db.Rollback(0, 1, {});
  auto [cloned, manifest] = db.Clone(text);
  (void)db.Clone(text, 0);
  (void)db.MountKVStore(0, 1, Larch::KVStoreMountConfig{});
  db.SetSeqTreeDataBlockSize(1);
  db.SetSeqTreeValueBlockSize(1);
  db.SetSeqTreeIndexBlockSize(1);
  db.SetKeyTreeDataBlockSize(1);
  db.SetKeyTreeIndexBlockSize(1);
  db.SetFragmentationRatio(0.5);
  db.SetMemoryQuota(1);
  db.EnableBlockCache(true);
  db.SetExpiryPurgerInterval(1);
  db.SetExpiryPurgerNumActiveThreadsLimit(1);
  db.SetHistoryRetentionSize(1);
  db.SetHistoryRetentionTime(1);
  db.EnableHistoryEviction();
  db.DisableHistoryEviction();
  db.SetBackupInterval(1);
  (void)db.GetActiveEncryptionKeyIDs();
  hd::crypto::DataEncryptionKey dek;
  db.SetCurrentEncryptionKey(dek);
  (void)db.GetFusionUploadInterval();
  db.SetFusionUploadInterval(1);
  (void)db.GetFusionLogCheckpointInterval();
  db.SetFusionLogCheckpointInterval(1);
  (void)db.GetFusionLogStoreFragmentationThreshold();
  db.SetFusionLogStoreFragmentationThreshold(0.5);
  (void)db.GetFusionLogStoreURI();
  (void)db.SetFusionLogStoreURI(text);
  (void)db.GetFusionMetadataStoreURI();
  (void)db.SetFusionMetadataStoreURI(text);
  (void)db.GetFusionMetadataStoreAuthToken();
  db.SetFusionMetadataStoreAuthToken(text);
  (void)db.GetFusionStorageSnapshot(text, 0, text, Larch::FusionTimePoint{});
  (void)db.ReleaseFusionStorageSnapshot(text, 0, text);
  (void)db.GetFusionNamespaces(text, text, text, 1);
  (void)db.DeleteFusionNamespace(text, text, text, text);
  db.SetFusionMigrationRateLimit(1);
  (void)db.GetFusionMigrationRateLimit();
  db.SetFusionSyncRateLimit(1);
  (void)db.GetFusionSyncRateLimit();
  db.SetFusionMinUploadThreshold(1, 0.5);
  (void)db.StartFusionUploader(0, 1);
  (void)db.StopFusionUploader(0);
  (void)db.IsFusionUploader(0);
  (void)db.GetFusionUploaderTerm(0);
  (void)db.GetFusionPendingSyncBytes(0);
  (void)db.GetActiveFusionGuestVolumes(0);
  (void)db.GetFusionSyncInfo(0);
  (void)Larch::GetNumThreads(Larch::ThreadType::Flusher);
  (void)Larch::GetNumRunningThreads(Larch::ThreadType::Flusher);
  Larch::SetNumThreads(Larch::ThreadType::Flusher, 1);
  Larch::SetMaxOpenFiles(1, false);
  Larch::EnableBreakpad(text, false);
  (void)Larch::IsBreakpadEnabled();
  Larch::DisableBreakpad();
  db.Close();

  // The value types under the object API.
  Status status(Status::IOError, text);
  Status context(status, text);
  Status internal(text);
  Status copied(status);
  copied = status;
  copied = Status();
  os << status << status.String() << status.Message();
  auto owned = IOBuf::Create(1);
  owned->appendToChain(IOBuf::CopyBuffer("x", 1));
  (void)owned->computeChainDataLength();
  IOBuf wrapped = IOBuf::WrapBufferAsValue("x", 1);
  Slice fromBuf(wrapped);
  (void)key.SubSlice(0, 1).compare(key);
  (void)key.ToIOBuf();
  larch::ExecutionEnvRegistry::Init(nullptr);
  (void)larch::ExecutionEnvRegistry::IsInitialized();
  (void)larch::ExecutionEnvRegistry::Switch(larch::DefaultExecutionEnv());
  { larch::ExecutionEnvGuard guard(larch::DefaultExecutionEnv()); }
  larch::FileSystem fs;
  larch::FileSystem fsCopy(fs);
  (void)fs.IsUninitialized();
  (void)fs.RemoveAll(text, true);
  hd::crypto::DataEncryptionKey other("id", hd::crypto::Cipher::AES_256_GCM, text);
  hd::crypto::DataEncryptionKey moved(std::move(other));
  other = moved;
  other = std::move(moved);
  (void)hd::crypto::DataEncryptionKey::generate(hd::crypto::Cipher::AES_256_GCM);
  hd::crypto::to_json(json, dek);
  hd::crypto::from_json(json, dek);
  (void)hd::crypto::to_string(dek);
  hd::crypto::Cleanse(text);
  hd::crypto::Cipher cipher = hd::crypto::to_cipher("None");
  (void)hd::crypto::format_as(cipher);
  hd::crypto::to_json(json, cipher);
  hd::crypto::from_json(json, cipher);
  (void)larch::CloneManifestToJSON(manifest);
  os << manifest;

  // The statistics records.
  (void)stats.JSON();
  larch::LarchStatsToJSON(json, stats);
  os << stats;
  KVStoreStats sum;
  sum.FillFromTrees(0, 0);
  sum.AddCounters(kvStats);
  sum.AddSizes(kvStats);
  sum += kvStats;
  sum.Finalize();
  larch::KVStoreStatsToJSON(json, sum);
  os << sum;
  larch::LSMTreeStats tree;
  tree.AddCounters(sum.keyStats);
  tree.AddSizes(sum.keyStats);
  tree.Finalize();
  larch::LSMTreeStatsToJSON(json, tree);
  os << tree;
  larch::LSMLevelStats level;
  level += level;
  larch::LSMLevelStatsToJSON(json, level);
  os << level;
  larch::ReaderStats reader = sum.SetReader - sum.SetReader;
  reader += reader;
  larch::ReaderStatsToJSON(json, reader);
  os << reader;
  larch::WriterStats writer;
  writer = writer - writer;
  writer += writer;
  larch::WriterStatsToJSON(json, writer);
  os << writer;
  larch::BackupStats backup;
  backup += backup;
  larch::BackupStatsToJSON(json, backup);
  os << backup;
  larch::FusionFSStats fusion;
  fusion.AddCounters(fusion);
  fusion.AddSizes(fusion);
  larch::FusionFSStatsToJSON(json, fusion);
  os << fusion;
  larch::WALStatsToJSON(json, stats.walStats);
  os << stats.walStats;
  larch::EncryptionStatsToJSON(json, stats.encryptionStats);
  os << stats.encryptionStats;
  larch::LarchFileStats files;
  db.GetFileStats(files);
  (void)(files += files);
  (void)files.GetMemoryUsage();
  larch::LarchHistogramStats histograms;
  db.GetHistogramStats(histograms);
  (void)(histograms += histograms);
  (void)histograms.GetMemoryUsage();

  // The histograms in those records.
  hd::HdrHistogram h(1, 1000, 2);
  (void)h.addValue(1);
  (void)h.addValueAndCount(1, 2);
  (void)h.getValueCount();
  (void)h.getMinValue();
  (void)h.getMaxValue();
  (void)h.getValueAtPercentile(50);
  (void)h.getMean();
  (void)h.getMemFootprint();
  h += files.ReadTime;
  h = files.ReadTime;
  h.reset();
  (void)h.makeLinearIterator(1);
  (void)h.makeLogIterator(1, 2);
  (void)h.makePercentileIterator(1);
  (void)h.makeRecordedIterator();
  hd::HdrHistogram::Iterator it = h.makeIterator(hd::HdrHistogram::IterMode::Log);
  hd::HdrHistogram::Iterator walk(std::move(it));
  ++walk;
  (void)(walk == walk);
  (void)walk.iteratedFrom();
  (void)walk.iteratedTo();
  (void)walk.totalCount();
  (void)walk.dumpValues();
  h.printPercentiles();
  h.printLinearValues(1);
  h.printLogValues(1, 2);
  (void)h.to_json();
  (void)h.to_string();
  hd::HdrHistogram::freeHistogram(nullptr);
  os << hd::HdrHistogram::IterMode::Log;
}

TEST(LarchHost, EveryPublicFunctionLinks) {
  // Taking the address keeps the function, and so its references, in the
  // program.
  void (*volatile use)(Larch&, Larch::Config&) = &UseEveryPublicFunction;
  EXPECT_NE(use, nullptr);
}

}  // namespace
