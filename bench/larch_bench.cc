// A db_bench-like program over the engine's public object only (linked to
// liblarch_shared.so): fills, overwrites, point reads, a sequential scan and
// random seeks of one KV store, with wall-clock rates, write amplification
// from GetStats and disk use per workload.
//
//   larch_bench --db=DIR --num=1000000 --batch_size=100 --sync=1
//               --benchmarks=fillseq,fillrandom,overwrite,readrandom,readseq,seekrandom
//
// seekrandom reads the document each seek finds and, with --seek_nexts=N,
// the N after it (db_bench's --seek_nexts), values included. updaterandom
// reads each random key (value included) before it writes it, as
// db_bench's updaterandom does; --reads=N sets how many it writes.
//
// compact, not in the default list, runs the host's full compaction of the
// store (db_bench's compact compacts its whole key range).
//
// With --sync=1 every batch is in the write-ahead log on disk before
// WriteDocs returns; with --sync=0 the engine runs without its log and a
// write is durable only once the write cache is flushed. Fills start from an
// empty directory; the other workloads use what is there (like db_bench with
// --use_existing_db); without sync a write workload ends with a flush of the
// write cache, timed with it. Data blocks are cached unless
// --cache_data_blocks=0 (the engine's default); each line gives the
// block-cache size the engine gave itself, for the yardstick's --cache_size,
// and the workload's block-cache hits and misses. --value_in_key_index=1
// stores values in the key index instead of the seq index (the default);
// --update_status=0 turns off the lookup of the version each upsert
// replaces (EnableUpdateStatusForSet, on by default). --level0_tables=N
// sets LSMMaxNumLevel0Tables, the level-0 table count that triggers a
// compaction (db_bench's level0_file_num_compaction_trigger is 4).
// --max_checkpoints=N sets MaxCheckpoints, the checkpoints each tree keeps
// besides its newest state (the engine's default is 5); their tables stay on
// disk until the checkpoint goes. --fragmentation_ratio=R sets
// LSDFragmentationRatio, the seq index's share of stale versions that
// starts merging them out of its data level (the engine's default is 0.25).
// --stats=1 adds, per workload, where the time went: the writing thread's
// CPU against the wall (without sync, its time off CPU is time stalled),
// the process's CPU, and each tree's flush and compaction bytes, level
// shapes and where its disk use goes.

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "db/larch.h"
#include "db/larch_config.h"
#include "statistics/kvstore_stats.h"
#include "statistics/larch_stats.h"

namespace {

using larch::Larch;
using larch::Slice;
using larch::Status;

struct Flags {
  std::string db = "/tmp/larch_bench";
  std::string benchmarks = "fillseq,fillrandom,overwrite,readrandom,readseq,seekrandom";
  uint64_t num = 1000000;
  uint64_t reads = 0;  // 0: as many as num
  // Documents read after each seek of seekrandom, as db_bench's --seek_nexts.
  uint64_t seekNexts = 0;
  size_t keySize = 16;
  size_t valueSize = 1024;
  size_t batchSize = 100;
  bool sync = true;
  uint64_t memoryQuota = 640ull << 20;
  uint64_t seed = 301;
  // Where a document's value is stored: in the seq index (the engine's
  // default, a read through the key index fetches it by seqno) or in the
  // key index.
  bool valueInKeyIndex = false;
  // Whether each upsert looks up the version it replaces (the engine's
  // default): the lookup tells the host whether the document existed and
  // marks the old version stale in the seq index at once.
  bool updateStatus = true;
  bool stats = false;
  // The engine writes tables and log with direct I/O by default; 0 writes
  // them through the page cache, as db_bench does unless told otherwise.
  bool directIOWrite = true;
  // Data blocks enter the block cache; 0 keeps the engine's default, which
  // caches only index and filter blocks.
  bool cacheDataBlocks = true;
  // Level-0 tables of a tree before a compaction by count
  // (LSMMaxNumLevel0Tables); 0 keeps the engine's default.
  uint64_t level0Tables = 0;
  // Checkpoints kept besides the newest (MaxCheckpoints); -1 keeps the
  // engine's default.
  int64_t maxCheckpoints = -1;
  // The seq index's share of stale versions before they are merged out
  // (LSDFragmentationRatio); 0 keeps the engine's default.
  double fragmentationRatio = 0;
  std::string logLevel = "warn";
};

bool ParseFlag(const char* arg, const char* name, std::string& value) {
  const size_t n = std::strlen(name);
  if (std::strncmp(arg, "--", 2) != 0 || std::strncmp(arg + 2, name, n) != 0 || arg[2 + n] != '=') {
    return false;
  }
  value = arg + 3 + n;
  return true;
}

bool ParseFlags(int argc, char** argv, Flags& f) {
  for (int i = 1; i < argc; ++i) {
    std::string v;
    if (ParseFlag(argv[i], "db", v)) {
      f.db = v;
    } else if (ParseFlag(argv[i], "benchmarks", v)) {
      f.benchmarks = v;
    } else if (ParseFlag(argv[i], "num", v)) {
      f.num = std::stoull(v);
    } else if (ParseFlag(argv[i], "reads", v)) {
      f.reads = std::stoull(v);
    } else if (ParseFlag(argv[i], "seek_nexts", v)) {
      f.seekNexts = std::stoull(v);
    } else if (ParseFlag(argv[i], "key_size", v)) {
      f.keySize = std::stoul(v);
    } else if (ParseFlag(argv[i], "value_size", v)) {
      f.valueSize = std::stoul(v);
    } else if (ParseFlag(argv[i], "batch_size", v)) {
      f.batchSize = std::max<size_t>(1, std::stoul(v));
    } else if (ParseFlag(argv[i], "sync", v)) {
      f.sync = v != "0";
    } else if (ParseFlag(argv[i], "memory_quota", v)) {
      f.memoryQuota = std::stoull(v);
    } else if (ParseFlag(argv[i], "seed", v)) {
      f.seed = std::stoull(v);
    } else if (ParseFlag(argv[i], "value_in_key_index", v)) {
      f.valueInKeyIndex = v != "0";
    } else if (ParseFlag(argv[i], "update_status", v)) {
      f.updateStatus = v != "0";
    } else if (ParseFlag(argv[i], "stats", v)) {
      f.stats = v != "0";
    } else if (ParseFlag(argv[i], "direct_io_write", v)) {
      f.directIOWrite = v != "0";
    } else if (ParseFlag(argv[i], "cache_data_blocks", v)) {
      f.cacheDataBlocks = v != "0";
    } else if (ParseFlag(argv[i], "level0_tables", v)) {
      f.level0Tables = std::stoull(v);
    } else if (ParseFlag(argv[i], "max_checkpoints", v)) {
      f.maxCheckpoints = std::stoll(v);
    } else if (ParseFlag(argv[i], "fragmentation_ratio", v)) {
      f.fragmentationRatio = std::stod(v);
    } else if (ParseFlag(argv[i], "log_level", v)) {
      f.logLevel = v;
    } else {
      std::fprintf(stderr, "unknown flag %s\n", argv[i]);
      return false;
    }
  }
  if (f.keySize < 8) {
    std::fprintf(stderr, "--key_size must be at least 8\n");
    return false;
  }
  return true;
}

// Keys are the number in decimal, zero-padded to the key size, so that key
// order is number order.
// Writes n's decimal digits right-aligned into `key` (its size kept),
// zero-padded, keeping the low digits when they do not fit. In place: the
// write loop reuses one buffer per batch slot instead of formatting and
// allocating a key for every document.
void FormatKey(uint64_t n, std::string& key) {
  char* out = key.data();
  size_t pos = key.size();
  for (; pos > 0 && n != 0; n /= 10) out[--pos] = static_cast<char>('0' + n % 10);
  std::memset(out, '0', pos);
}

std::string MakeKey(uint64_t n, size_t size) {
  std::string key(size, '0');
  FormatKey(n, key);
  return key;
}

// Incompressible values: windows of one random buffer.
class ValueSource {
 public:
  ValueSource(size_t valueSize, uint64_t seed) : size(valueSize) {
    std::mt19937_64 rng(seed);
    data.resize(std::max<size_t>(1 << 20, 4 * valueSize));
    for (char& c : data) c = static_cast<char>(rng());
  }
  Slice Next() {
    if (pos + size > data.size()) pos = 0;
    Slice s(data.data() + pos, size);
    pos += 61;
    return s;
  }

 private:
  size_t size;
  std::string data;
  size_t pos = 0;
};

// The run's seed mixed with the workload's name (FNV-1a).
uint64_t WorkloadSeed(uint64_t seed, const std::string& workload) {
  uint64_t h = 14695981039346656037ull ^ seed;
  for (const char c : workload) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return h;
}

Larch::Config MakeConfig(const Flags& f) {
  Larch::Config c;
  c.Path = f.db;
  c.LogLevel = f.logLevel;
  c.MaxKVStores = 16;
  c.MemoryQuota = f.memoryQuota;
  c.UseCompression = false;
  c.CompressionAlgo = "None";
  c.DataCompressionAlgo = "None";
  // The sync mode keeps the log, which syncs every batch; without sync the
  // engine runs without it.
  c.EnableWAL = f.sync;
  c.EnableDataBlockCaching = f.cacheDataBlocks;
  c.EnableUpdateStatusForSet = f.updateStatus;
  c.EnableDirectIOWrite = f.directIOWrite;
  if (f.level0Tables != 0) c.LSMMaxNumLevel0Tables = f.level0Tables;
  if (f.maxCheckpoints >= 0) c.MaxCheckpoints = static_cast<uint64_t>(f.maxCheckpoints);
  if (f.fragmentationRatio > 0) c.LSDFragmentationRatio = f.fragmentationRatio;
  // The placement hook answers 0 for the key index; without one, values go
  // to the seq index.
  if (f.valueInKeyIndex)
    c.WriteEncodingHook = [](const Slice&, const Slice&, const Slice&) { return int64_t{0}; };
  // Metadata is the seqno, 8 bytes little-endian.
  c.GetSeqnoFromMeta = [](const Slice& meta) {
    uint64_t seqno = 0;
    std::memcpy(&seqno, meta.data(), std::min<size_t>(8, meta.size()));
    return seqno;
  };
  return c;
}

larch::LarchStats Stats(Larch& db) {
  larch::LarchStats s;
  db.GetStats(s, 0);
  return s;
}

struct Result {
  uint64_t ops = 0;
  uint64_t bytes = 0;
  uint64_t found = 0;
};

class Bench {
 public:
  // Each workload draws its own keys, as db_bench's runs do: an overwrite
  // that repeated the fill's keys would leave fewer distinct documents, and
  // reads that repeated them would never miss.
  Bench(const Flags& f, const std::string& workload)
      : flags(f), values(f.valueSize, f.seed), rng(WorkloadSeed(f.seed, workload)) {}

  Status Open() {
    config = MakeConfig(flags);
    db = std::make_unique<Larch>(config);
    Status s = db->Open();
    if (!s.ok()) return s;
    // Writes into an existing store go on above its seqnos; a fresh
    // directory has no store yet (the first write makes it).
    if (db->KVStoreExists(0)) s = db->GetMaxSeqno(0, seqno);
    return s;
  }
  void Close() { db.reset(); }
  Larch& DB() { return *db; }

  // With readFirst (updaterandom) each document is read before it is
  // written, as db_bench's updaterandom does, and --reads (when set) counts
  // the writes.
  Status Write(bool sequential, bool readFirst, Result& r) {
    std::vector<std::string> keys(flags.batchSize, std::string(flags.keySize, '0'));
    std::vector<std::string> metas(flags.batchSize, std::string(8, '\0'));
    std::vector<Larch::WriteOperation> ops(flags.batchSize);
    std::uniform_int_distribution<uint64_t> pick(0, flags.num == 0 ? 0 : flags.num - 1);
    const uint64_t total = readFirst && flags.reads != 0 ? flags.reads : flags.num;
    Larch::FetchBuffer index, seq;
    for (uint64_t done = 0; done < total;) {
      const size_t n = std::min<uint64_t>(flags.batchSize, total - done);
      ops.resize(n);
      for (size_t i = 0; i < n; ++i) {
        FormatKey(sequential ? done + i : pick(rng), keys[i]);
        if (readFirst) {
          Slice meta, value;
          Status s = db->Get(0, keys[i], index, seq, meta, value);
          if (s.code() > Status::OkDocNotFound) return s;
          if (s.code() == Status::OK) {
            ++r.found;
            r.bytes += keys[i].size() + value.size();
          }
        }
        const uint64_t next = ++seqno;
        std::memcpy(metas[i].data(), &next, 8);
        ops[i].type = Larch::WriteOperation::Upsert;
        ops[i].key = keys[i];
        ops[i].meta = metas[i];
        ops[i].value = values.Next();
        r.bytes += keys[i].size() + flags.valueSize;
      }
      Status s = db->WriteDocs(0, ops, 1);
      if (!s.ok()) return s;
      done += n;
      r.ops += n;
    }
    return Status();
  }

  Status ReadRandom(Result& r) {
    Larch::FetchBuffer index, seq;
    std::uniform_int_distribution<uint64_t> pick(0, flags.num == 0 ? 0 : flags.num - 1);
    const uint64_t reads = flags.reads != 0 ? flags.reads : flags.num;
    for (uint64_t i = 0; i < reads; ++i) {
      const std::string key = MakeKey(pick(rng), flags.keySize);
      Slice meta, value;
      Status s = db->Get(0, key, index, seq, meta, value);
      if (s.code() > Status::OkDocNotFound) return s;
      ++r.ops;
      if (s.code() == Status::OK) {
        ++r.found;
        r.bytes += key.size() + value.size();
      }
    }
    return Status();
  }

  Status ReadSeq(Result& r) {
    std::unique_ptr<Larch::KeyIterator> it = db->NewKeyIterator(0);
    if (it == nullptr) return Status(Status::InvalidKVStore, "no store 0");
    for (it->Seek(Slice()); it->Valid(); it->Next()) {
      Slice value;
      Status s = it->GetValue(value);
      if (!s.ok()) return s;
      ++r.ops;
      ++r.found;
      r.bytes += it->GetKey().size() + value.size();
    }
    return it->GetStatus();
  }

  Status SeekRandom(Result& r) {
    std::unique_ptr<Larch::KeyIterator> it = db->NewKeyIterator(0);
    if (it == nullptr) return Status(Status::InvalidKVStore, "no store 0");
    std::uniform_int_distribution<uint64_t> pick(0, flags.num == 0 ? 0 : flags.num - 1);
    const uint64_t reads = flags.reads != 0 ? flags.reads : flags.num;
    for (uint64_t i = 0; i < reads; ++i) {
      const std::string key = MakeKey(pick(rng), flags.keySize);
      it->Seek(key);
      ++r.ops;
      if (!it->Valid()) continue;
      if (it->GetKey() == Slice(key)) ++r.found;
      // The document found and the next ones, with their values.
      for (uint64_t n = 0; n <= flags.seekNexts && it->Valid(); ++n) {
        if (n > 0) it->Next();
        if (!it->Valid()) break;
        Slice value;
        Status s = it->GetValue(value);
        if (!s.ok()) return s;
        r.bytes += it->GetKey().size() + value.size();
      }
      if (it->GetStatus().code() > Status::OkDocNotFound) return it->GetStatus();
    }
    return it->GetStatus();
  }

 private:
  const Flags& flags;
  Larch::Config config;
  std::unique_ptr<Larch> db;
  ValueSource values;
  std::mt19937_64 rng;
  uint64_t seqno = 0;
};

double CPUSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void PrintTree(const char* name, const larch::LSMTreeStats& t) {
  const double mb = 1.0 / 1048576;
  std::printf("  %s: flushed %.0f MB, compaction read %.0f MB written %.0f MB, compactions %" PRIu64
              " (writer %" PRIu64 ", retried %" PRIu64 ", file-count %" PRIu64
              ", fragmentation %" PRIu64 "), disk %.0f MB, items gc %" PRIu64 "\n",
              name, t.Writer.NWriteBytes * mb, t.CompactReader.NReadBytes * mb,
              t.CompactWriter.NWriteBytes * mb, t.NCompacts, t.NWriterCompacts, t.NRetryCompacts,
              t.NFileCountCompacts, t.NInternalFragmentationCompacts, t.TotalDiskUsage * mb,
              t.NItemsGarbageCollected);
  // Where the tree's disk use goes: the newest state's tables, what only
  // retained checkpoints hold, what is written after the newest checkpoint,
  // and the bytes of the tables that hold no live data.
  std::printf(
      "   space: total %.0f MB, active %.0f MB, checkpoints hold %.0f MB, after the newest "
      "checkpoint %.0f MB, wasted %.0f MB, items %" PRIu64 " of %" PRIu64
      " (active of all tables)\n",
      t.TotalDiskUsage * mb, t.ActiveDiskUsage * mb, t.CheckpointOverhead * mb,
      t.PendingCheckpointBytes * mb, t.WastedSpace * mb, t.ItemCount, t.TotalItemCount);
  std::printf("   reads: %" PRIu64 " gets, %" PRIu64 " read IOs, %" PRIu64 " index and %" PRIu64
              " data block reads, block cache %" PRIu64 " hits %" PRIu64
              " misses; iterators %" PRIu64 " read IOs\n   levels",
              t.NItemsGet, t.Reader.NReadIOs, t.Reader.NIndexBlockReads, t.Reader.NDataBlockReads,
              t.Reader.NBlockCacheHits, t.Reader.NBlockCacheMisses, t.IterateReader.NReadIOs);
  for (const larch::LSMLevelStats& l : t.LevelStats) {
    std::printf(" [%" PRIu64 ": %" PRIu64
                " tables %.0f MB logical %.0f MB wasted %.0f MB items %" PRIu64
                " target %.0f MB in %.0f MB]",
                l.Level, l.NumTables, l.PhysicalSize * mb, l.LogicalSize * mb, l.WastedSpace * mb,
                l.ItemCount, l.TargetSize * mb, l.NWriteBytes * mb);
  }
  std::printf("\n");
}

// Where a workload's time went; the histograms count from the open.
void PrintStats(Larch& db, double seconds, double writerCPU, double processCPU) {
  std::printf("  time: wall %.2f s, writer CPU %.2f s (off CPU %.2f s), process CPU %.2f s\n",
              seconds, writerCPU, seconds - writerCPU, processCPU);
  auto [store, s] = db.GetKVStoreStats(0);
  if (!s.ok()) return;
  std::printf("  store: flushes %" PRIu64 ", tables created %" PRIu64 " deleted %" PRIu64 "\n",
              store.NFlushes, store.NTablesCreated, store.NTablesDeleted);
  PrintTree("key index", store.keyStats);
  PrintTree("seq index", store.seqStats);
}

uint64_t DiskUse(const std::string& dir) {
  uint64_t total = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec)) total += it->file_size(ec);
  }
  return total;
}

int Run(const Flags& f) {
  std::printf("larch_bench: keys %zu bytes, values %zu bytes, %" PRIu64
              " entries, batches of %zu, %s, no compression\n",
              f.keySize, f.valueSize, f.num, f.batchSize,
              f.sync ? "a log sync per batch" : "no log, no sync");
  std::stringstream list(f.benchmarks);
  std::string name;
  while (std::getline(list, name, ',')) {
    if (name.empty()) continue;
    const bool fill = name == "fillseq" || name == "fillrandom";
    if (fill) std::filesystem::remove_all(f.db);
    Bench b(f, name);
    Status s = b.Open();
    if (!s.ok()) {
      std::fprintf(stderr, "%s: open: %s\n", name.c_str(), s.String().c_str());
      return 1;
    }
    const larch::LarchStats before = Stats(b.DB());
    Result r;
    const double writerCPUStart = CPUSeconds(RUSAGE_THREAD);
    const double processCPUStart = CPUSeconds(RUSAGE_SELF);
    const auto start = std::chrono::steady_clock::now();
    if (name == "fillseq") {
      s = b.Write(true, false, r);
    } else if (name == "fillrandom" || name == "overwrite") {
      s = b.Write(false, false, r);
    } else if (name == "updaterandom") {
      s = b.Write(false, true, r);
    } else if (name == "readrandom") {
      s = b.ReadRandom(r);
    } else if (name == "readseq") {
      s = b.ReadSeq(r);
    } else if (name == "seekrandom") {
      s = b.SeekRandom(r);
    } else if (name == "compact") {
      // The host's full compaction of the store, as db_bench's compact
      // compacts the whole key range: it also merges the seq index's
      // dropped-version records into its data level.
      s = b.DB().CompactKVStore(0, Larch::StoreType::All, nullptr);
      r.ops = 1;
    } else {
      std::fprintf(stderr, "unknown benchmark %s\n", name.c_str());
      return 1;
    }
    // Without a log, what was written is on disk only once flushed.
    const bool writes = fill || name == "overwrite" || name == "updaterandom";
    if (s.ok() && !f.sync && writes) s = b.DB().Sync(true);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!s.ok()) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), s.String().c_str());
      return 1;
    }
    const double writerCPU = CPUSeconds(RUSAGE_THREAD) - writerCPUStart;
    const double processCPU = CPUSeconds(RUSAGE_SELF) - processCPUStart;
    const larch::LarchStats after = Stats(b.DB());
    const uint64_t incoming = after.BytesIncoming - before.BytesIncoming;
    const uint64_t written = after.NWriteBytes - before.NWriteBytes;
    const double wamp = incoming == 0 ? 0 : static_cast<double>(written) / incoming;
    if (f.stats) PrintStats(b.DB(), seconds, writerCPU, processCPU);
    b.Close();
    const double ops = seconds > 0 ? r.ops / seconds : 0;
    std::printf(
        "%-11s: %10.3f micros/op %9.0f ops/sec %8.1f MB/s  wamp %.2f  disk %.1f MB  cache %" PRIu64,
        name.c_str(), r.ops == 0 ? 0 : seconds * 1e6 / r.ops, ops,
        seconds > 0 ? r.bytes / seconds / 1048576.0 : 0, wamp, DiskUse(f.db) / 1048576.0,
        after.BlockCacheQuota);
    if (!fill && name != "overwrite" && name != "compact") {
      std::printf("  (%" PRIu64 " of %" PRIu64 " found)", r.found, r.ops);
    }
    std::printf("  block cache %" PRIu64 " hits %" PRIu64 " misses",
                after.BlockCacheHits - before.BlockCacheHits,
                after.BlockCacheMisses - before.BlockCacheMisses);
    std::printf("\n");
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Flags f;
  if (!ParseFlags(argc, argv, f)) return 2;
  return Run(f);
}
