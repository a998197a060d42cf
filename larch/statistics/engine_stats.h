#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "statistics/file_stats.h"
#include "statistics/histogram_stats.h"
#include "statistics/kvstore_stats.h"
#include "statistics/larch_stats.h"
#include "statistics/stats_source.h"
#include "util/status.h"

namespace larch {

class Logger;

// Disk size of all KV stores (with "config.json" and the WAL) and the
// estimate of their data size.
struct DBSizeInfo {
  uint64_t DiskSize = 0;
  uint64_t DataSize = 0;
};

// The engine's statistics: gathering LarchStats from the live engine, the
// cached record, the periodic snapshots behind the per-second rates, the
// file and latency histograms, size info and the debug line. Owned by the
// engine facade; all methods may be called from any thread.
//
// Lock order: the statistics mutex, then the periodic mutex; the source's
// locks are taken inside them, one at a time.
class EngineStats {
 public:
  using FileShards = std::vector<std::unique_ptr<LarchFileStats>>;

  // `source` and `logger` must outlive this object. With file histograms
  // on, makes `numFileShards` shards (at least one) for the file layer's
  // timing decorator. The periodic time starts now.
  EngineStats(StatsSource* source, Logger* logger, bool enableFileHistograms,
              uint64_t numFileShards);
  EngineStats(const EngineStats&) = delete;
  EngineStats& operator=(const EngineStats&) = delete;

  // Fills `stats` with a fresh gathering, or with the cached record when
  // one was gathered less than maxAgeMs ago (maxAgeMs 0 always gathers);
  // either way NGetStats is the current call count.
  void GetStats(LarchStats& stats, int64_t maxAgeMs);
  // One full gathering, rates included, without the statistics mutex (the
  // facade's fatal-status logging uses it).
  void GatherStats(LarchStats& stats);
  // The heartbeat's part: when more than the statistics period has passed
  // since the last refresh, gathers afresh and moves the snapshots.
  void RefreshPeriodic();
  // The store's record and the lookup's status; a zero record when the
  // lookup's code is 2 or above.
  std::pair<KVStoreStats, Status> GetKVStoreStats(uint16_t vbid);
  // Add the shards, or the engine's histograms, into the caller's record.
  void GetFileStats(LarchFileStats& stats);
  void GetHistogramStats(LarchHistogramStats& stats);
  DBSizeInfo GetDBSizeInfo();
  // Logs the "DebugStats" line at info over a fresh gathering.
  void DumpDebugStats();

  // The shards that the file layer's decorator fills; empty with file
  // histograms off.
  const FileShards& GetFileShards() const { return fileShards; }
  // The histograms the facade, KV stores and trees record into.
  LarchHistogramStats& Histograms() { return *histograms; }

 private:
  void computeFragmentationStats(LarchStats& stats) const;
  // Takes the periodic mutex.
  void updatePeriodicStats(LarchStats& stats, int64_t periodMs);
  TreeBlockSizes getTreeBlockSizes();
  uint64_t sumFileShards(std::atomic<uint64_t> LarchFileStats::*counter) const;

  StatsSource* const source;
  Logger* const logger;
  FileShards fileShards;
  std::unique_ptr<LarchHistogramStats> histograms;
  // Memory of the shards and the histograms, summed once.
  uint64_t histogramMemUsed = 0;

  std::atomic<uint64_t> nGetStats{0};
  std::atomic<uint64_t> nGetStatsComputed{0};

  // Guards cached and cacheTime; held for a whole gathering.
  std::mutex statsMutex;
  LarchStats cached;
  // Monotonic nanoseconds at the start of the cached gathering.
  int64_t cacheTime = 0;

  // Guards periodicTime, current and previous.
  std::mutex periodicMutex;
  int64_t periodicTime;
  LarchStats current;
  LarchStats previous;
};

}  // namespace larch
