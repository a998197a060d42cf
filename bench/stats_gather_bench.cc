#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "statistics/engine_stats.h"
#include "util/execution_env.h"
#include "util/logger.h"

namespace larch {
namespace {

// A store whose three trees have five levels each, as a full engine's do.
class BenchStore : public KVStoreStatsSource {
 public:
  explicit BenchStore(uint64_t seed) {
    for (LSMTreeStats* tree : {&stats.keyStats, &stats.seqStats, &stats.localStats}) {
      tree->NItemsPut = seed;
      tree->Writer.NWriteBytes = seed * 100;
      tree->Reader.NReadBytes = seed * 10;
      tree->LevelStats.resize(5);
      for (uint64_t level = 0; level < 5; ++level) {
        tree->LevelStats[level].Level = level;
        tree->LevelStats[level].LogicalSize = seed << level;
        tree->LevelStats[level].TargetSize = 1 << 20;
        tree->LevelStats[level].DataBlocksSize = 4096;
        tree->LevelStats[level].DataBlocksCompressSize = 1024;
      }
      tree->Finalize();
    }
    stats.NGets = seed;
    stats.FillFromTrees(0, 0);
  }
  KVStoreStats GetStats() override { return stats; }
  std::pair<uint64_t, uint64_t> GetDBSizeInfo() override { return {0, 0}; }
  TreeBlockSizes GetTreeBlockSizes() override { return {4096, 4096, 4096, 4096, 4096}; }

 private:
  KVStoreStats stats;
};

class BenchEngine : public StatsSource {
 public:
  explicit BenchEngine(uint64_t stores) {
    for (uint64_t i = 0; i < stores; ++i) list.push_back(std::make_shared<BenchStore>(i + 1));
  }
  EngineFigures GetEngineFigures() override { return {}; }
  std::vector<uint16_t> GetKVStoreList() override {
    std::vector<uint16_t> ids;
    for (uint16_t i = 0; i < list.size(); ++i) ids.push_back(i);
    return ids;
  }
  std::pair<Status, KVStoreRef> GetKVStore(uint16_t vbid) override {
    return {Status(), list[vbid]};
  }
  std::vector<KVStoreRef> GetOpenKVStores() override { return list; }
  KVStoreStats GetRetainedStats() override { return {}; }
  std::string GetReplayWALOffset() override { return "1:0"; }
  uint64_t GetKVStoreSetMemoryUsed() override { return 0; }
  bool HasWAL() override { return false; }
  void GetWALStats(WALStats&) override {}
  uint64_t GetWALTotalMemUsed() override { return 0; }
  uint64_t GetWALMemUsed() override { return 0; }
  BlockCache* GetBlockCache() override { return nullptr; }
  QueuedTasks GetQueuedTasks() override { return {}; }
  void AddEncryptionStats(EncryptionStats&) override {}

 private:
  std::vector<KVStoreRef> list;
};

// One full gathering over 1,024 stores on one thread; the budget is 10 ms.
void BM_GatherStats1024Stores(benchmark::State& state) {
  ExecutionEnvRegistry::InitDefault();
  BenchEngine engine(1024);
  auto logger = MakeLogger(nullptr, "bench", "critical");
  EngineStats stats(&engine, logger.get(), false, 0);
  const auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) {
    LarchStats s;
    stats.GetStats(s, 0);
    benchmark::DoNotOptimize(s.NGets);
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - begin;
  // One gathering's time over its 10 ms budget.
  state.counters["budget_ratio"] =
      elapsed.count() / static_cast<double>(state.iterations()) / 10e-3;
}
BENCHMARK(BM_GatherStats1024Stores)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace larch
