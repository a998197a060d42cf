// Batches of 100 documents of 1 KiB written through the engine's write
// entry to one KV store, each batch one WAL transaction with its sync,
// against the WAL's own commit rate measured in the same run and directory:
// one 1 KiB record per commit (bench/wal_bench's small commit) and 100
// records of 1 KiB per commit (the bytes of one batch). The three alternate
// in short rounds so that a machine's changing load falls on all of them
// alike. Prints the store's rate as a ratio to each, and each writer's own
// CPU time per commit (the calling thread's; a loaded machine's waits do not
// inflate it). Argument 0 writes new keys only; 1 overwrites a set of 10000
// keys, so that nearly every document supersedes a version the batch must
// look up. Before the timed rounds the store writes twice what its write
// cache can hold, so that they see a store in its steady state: flushes
// running beside the writer and memtables refilled rather than first built.
// BENCH_DIR picks the directory (default: the system's temporary
// directory); BENCH_SYNC_US adds that many microseconds to every file sync
// (see sync_delay_fs.h), so that a memory directory stands in for a device
// of known flush latency.
#include <benchmark/benchmark.h>

#include "bench_dir.h"
#include "sync_delay_fs.h"

#include <time.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "db/larch_impl.h"
#include "util/block_cache.h"
#include "util/encryption/encryption_manager.h"
#include "util/execution_env.h"
#include "util/thread_pool.h"
#include "wal/wal.h"

namespace larch {
namespace {

constexpr int kDocsPerBatch = 100;
constexpr size_t kDocBytes = 1024;
constexpr int kCommitsPerRound = 20;
constexpr uint64_t kOverwrittenKeys = 10000;

using Clock = std::chrono::steady_clock;

std::string BenchDir(const std::string& name) {
  return FreshBenchDir("larch-kvstore-bench-" + name);
}

WALConfig BenchWALConfig(const std::string& dir, EncryptionManager& keys) {
  WALConfig cfg;
  cfg.Path = dir + "/wal";
  cfg.WALSegmentSize = 64ull << 20;
  cfg.FileSystem = BenchFileSystem();
  cfg.EncryptionMgr = &keys;
  cfg.LogLevel = "warn";
  return cfg;
}

// Commits of `records` Insert records of 1 KiB each straight to a WAL.
class WALCommitter {
 public:
  WALCommitter(const std::string& dir, EncryptionManager& keys, int records)
      : wal_(BenchWALConfig(dir, keys)), records_(records), value_(kDocBytes, 'v') {}
  Status Open() { return wal_.Open(); }
  Status Commit() {
    const char header[3] = {1, 0, 0};
    Status s = wal_.BeginTxn(Slice(header, 3));
    if (!s.ok()) return s;
    WALOffset at;
    for (int i = 0; i < records_; ++i) {
      s = wal_.AddRecord(kInsert, {Slice("key0000000"), Slice("12345"), Slice(value_)}, at);
      if (!s.ok()) return s;
    }
    s = wal_.EndTxn(Slice());
    if (s.ok() && ++commits_ % 1024 == 0) s = wal_.Trim(wal_.GetTailOffset(), 0);
    return s;
  }

 private:
  WAL wal_;
  const int records_;
  const std::string value_;
  uint64_t commits_ = 0;
};

// Batches through Larch::Impl::WriteDocs, with the throttle after each as in
// an engine: the write-cache limit the engine starts with, flushes on its
// pool, and a block cache of the size an engine with the default memory
// quota gives itself, for the lookups of the superseded versions.
class StoreWriter {
 public:
  StoreWriter(const std::string& dir, EncryptionManager& keys, bool overwrite)
      : overwrite_(overwrite),
        wal_(BenchWALConfig(dir, keys)),
        pool_(ThreadPool::GetOrCreate(2, 2, 0, 0)),
        blockCache_(8, kBlockCacheBytes) {
    config_.Path = dir + "/engine";
    config_.FileSystem = BenchFileSystem();
    config_.LogLevel = "warn";
    config_.MaxKVStores = 1;
    config_.GetSeqnoFromMeta = [](const Slice& meta) { return std::stoull(meta.ToString()); };
  }
  ~StoreWriter() { engine_.reset(); }
  Status Open() {
    Status s = wal_.Open();
    if (!s.ok()) return s;
    KVStoreConfig::EngineServices services;
    services.threadPool = pool_.get();
    services.blockCache = &blockCache_;
    engine_ = std::make_unique<Larch::Impl>(config_, &wal_, nullptr, services);
    return s;
  }
  Status Commit() {
    std::vector<Larch::WriteOperation> ops(kDocsPerBatch);
    for (int i = 0; i < kDocsPerBatch; ++i) {
      ++seqno_;
      keys_[i] = "key" + std::to_string(overwrite_ ? seqno_ % kOverwrittenKeys : seqno_);
      metas_[i] = std::to_string(seqno_);
      ops[i].key = keys_[i];
      ops[i].meta = metas_[i];
      ops[i].value = value_;
    }
    return engine_->WriteDocs(0, ops, 1, {}, {}, {}, HistoryMode::Disabled);
  }
  Status WarmUp() {
    const uint64_t batchBytes = kDocsPerBatch * kDocBytes;
    const uint64_t batches = 2 * config_.MaxWriteCacheSize / batchBytes;
    for (uint64_t i = 0; i < batches; ++i) {
      const Status s = Commit();
      if (!s.ok()) return s;
    }
    return Status();
  }

 private:
  // 0.8 of the default quota's low-water mark (640 MiB x 0.2).
  static constexpr uint64_t kBlockCacheBytes = 100ull << 20;

  const bool overwrite_;
  WAL wal_;
  std::shared_ptr<ThreadPool> pool_;
  BlockCache blockCache_;
  Larch::Config config_;
  std::unique_ptr<Larch::Impl> engine_;
  std::string keys_[kDocsPerBatch], metas_[kDocsPerBatch];
  const std::string value_ = std::string(kDocBytes, 'v');
  uint64_t seqno_ = 0;
};

double ThreadCpuSeconds() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Wall-clock and calling-thread CPU seconds of one writer's rounds.
struct Spent {
  double wall = 0;
  double cpu = 0;
};

template <typename T>
Status TimedRound(T& writer, Spent& spent) {
  const auto start = Clock::now();
  const double cpuStart = ThreadCpuSeconds();
  for (int i = 0; i < kCommitsPerRound; ++i) {
    const Status s = writer.Commit();
    if (!s.ok()) return s;
  }
  spent.cpu += ThreadCpuSeconds() - cpuStart;
  spent.wall += std::chrono::duration<double>(Clock::now() - start).count();
  return Status();
}

void BM_KVStoreBatchVsWAL(benchmark::State& state) {
  ExecutionEnvRegistry::InitDefault();
  const std::string dir = BenchDir("run");
  EncryptionManager keys(nullptr);
  {
    WALCommitter small(dir + "/small", keys, 1);
    WALCommitter batch(dir + "/batch", keys, kDocsPerBatch);
    StoreWriter store(dir + "/store", keys, state.range(0) == 1);
    if (!small.Open().ok() || !batch.Open().ok() || !store.Open().ok()) {
      state.SkipWithError("open failed");
      return;
    }
    if (const Status s = store.WarmUp(); !s.ok()) {
      state.SkipWithError(s.String().c_str());
      return;
    }
    Spent smallSpent, batchSpent, storeSpent;
    uint64_t rounds = 0;
    for (auto _ : state) {
      Status s = TimedRound(small, smallSpent);
      if (s.ok()) s = TimedRound(batch, batchSpent);
      if (s.ok()) s = TimedRound(store, storeSpent);
      if (!s.ok()) {
        state.SkipWithError(s.String().c_str());
        break;
      }
      ++rounds;
    }
    const double commits = static_cast<double>(rounds * kCommitsPerRound);
    const double smallRate = commits / smallSpent.wall;
    const double batchRate = commits / batchSpent.wall;
    const double storeRate = commits / storeSpent.wall;
    state.counters["wal_1x1KiB_commits_per_s"] = smallRate;
    state.counters["wal_100x1KiB_commits_per_s"] = batchRate;
    state.counters["store_batches_per_s"] = storeRate;
    state.counters["store_vs_wal_1x1KiB"] = storeRate / smallRate;
    state.counters["store_vs_wal_100x1KiB"] = storeRate / batchRate;
    state.counters["wal_1x1KiB_cpu_us_per_commit"] = 1e6 * smallSpent.cpu / commits;
    state.counters["wal_100x1KiB_cpu_us_per_commit"] = 1e6 * batchSpent.cpu / commits;
    state.counters["store_cpu_us_per_batch"] = 1e6 * storeSpent.cpu / commits;
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_KVStoreBatchVsWAL)->Arg(0)->Arg(1)->UseRealTime()->MinTime(10.0);

}  // namespace
}  // namespace larch
