// Table build throughput and random point reads through the table reader,
// with and without the block cache, and point reads through a tree against
// the table reader's.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lsm/lsm_tree.h"
#include "lsm/sstable/sstable.h"
#include "lsm/sstable/sstable_writer.h"
#include "util/default_file_system.h"
#include "util/execution_env.h"

namespace larch {
namespace {

constexpr int kItems = 200000;
constexpr size_t kValueSize = 100;

std::string Key(uint64_t i) {
  char buf[24];
  snprintf(buf, sizeof(buf), "user%016llu", static_cast<unsigned long long>(i));
  return buf;
}

struct Bench {
  Bench() {
    ExecutionEnvRegistry::InitDefault();
    const char* base = std::getenv("BENCH_DIR");
    dir = std::string(base ? base : "/tmp") + "/larch-sstable-bench";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    config.dirPath = dir;
    config.fs = DefaultFileSystem();
    config.counters = std::make_shared<TableCounters>();
    std::mt19937_64 rng(7);
    value.resize(kValueSize);
    for (auto& c : value) c = static_cast<char>('a' + rng() % 8);
  }
  ~Bench() { std::filesystem::remove_all(dir); }

  // Writes kItems items as table `id`.
  std::shared_ptr<SSTable> Build(uint64_t id, uint8_t algo) {
    SSTableWriter w(&config, {algo != CompressionAlgo::None, algo, algo}, id, TableState::Available,
                    0, 0.99, 0);
    IOBuf v = IOBuf::WrapBufferAsValue(value.data(), value.size());
    for (int i = 0; i < kItems; ++i) (void)w.AddKV(Slice(Key(i)), v);
    return w.Finish().first;
  }

  std::string dir;
  SSTableConfig config;
  std::string value;
  uint64_t nextId = 1;
};

Bench& TheBench() {
  static Bench b;
  return b;
}

void BM_TableBuild(benchmark::State& state) {
  Bench& b = TheBench();
  const auto algo = static_cast<uint8_t>(state.range(0));
  for (auto _ : state) {
    const uint64_t id = b.nextId++;
    auto t = b.Build(id, algo);
    state.PauseTiming();
    t->SetState(TableState::Deleted);
    t.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kItems * (Key(0).size() + kValueSize));
  state.SetLabel(CompressionAlgoName(static_cast<CompressionAlgo>(algo)));
}
BENCHMARK(BM_TableBuild)
    ->Arg(CompressionAlgo::None)
    ->Arg(CompressionAlgo::LZ4)
    ->Arg(CompressionAlgo::Zstd)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_PointRead(benchmark::State& state) {
  Bench& b = TheBench();
  const bool cached = state.range(0) != 0;
  std::unique_ptr<BlockCache> cache;
  if (cached) cache = std::make_unique<BlockCache>(16, 256 << 20);
  b.config.blockCache = cache.get();
  const uint64_t id = b.nextId++;
  auto written = b.Build(id, CompressionAlgo::LZ4);
  auto table = std::make_shared<SSTable>(&b.config, id);
  ReaderStats stats;
  if (!table->Open(stats).ok()) {
    state.SkipWithError("open failed");
    return;
  }
  auto it = table->NewIterator();
  std::mt19937_64 rng(42);
  for (auto _ : state) {
    const std::string k = Key(rng() % kItems);
    it->Seek(Slice(k));
    if (!it->Valid()) {
      state.SkipWithError("key not found");
      break;
    }
    benchmark::DoNotOptimize(it->Value().data());
  }
  state.SetLabel(cached ? "block cache" : "no block cache");
  it.reset();
  table.reset();
  b.config.blockCache = nullptr;
}
BENCHMARK(BM_PointRead)->Arg(0)->Arg(1)->UseRealTime();

// Random point reads through a tree whose kItems records lie in one flushed
// table, with and without the block cache: BM_PointRead with the same
// argument is the yardstick. The tree is built once.
void BM_TreePointRead(benchmark::State& state) {
  Bench& b = TheBench();
  const bool cached = state.range(0) != 0;
  static std::unique_ptr<BlockCache> cache = std::make_unique<BlockCache>(16, 256 << 20);
  static std::unique_ptr<LSMTree> trees[2];
  std::unique_ptr<LSMTree>& tree = trees[cached ? 1 : 0];
  if (!tree) {
    LSMTreeConfig cfg;
    cfg.Path = b.dir + (cached ? "/tree-cached" : "/tree");
    cfg.Name = "bench";
    if (cached) cfg.BlockCacheRef = cache.get();
    cfg.EnableDataBlockCaching = cached;
    tree = std::make_unique<LSMTree>(cfg);
    Status s = tree->Open();
    if (s.ok()) s = tree->BeginTxn();
    for (int i = 0; s.ok() && i < kItems; ++i) {
      s = tree->Add(Operation::Update, Slice(Key(i)), Slice(b.value));
    }
    if (s.ok()) {
      tree->EndTxn();
      s = tree->FlushMemtable(true);
    }
    if (!s.ok()) {
      state.SkipWithError(s.String().c_str());
      return;
    }
  }
  LookupBuffer buffer;
  std::mt19937_64 rng(42);
  for (auto _ : state) {
    Slice value;
    if (!tree->Get(Slice(Key(rng() % kItems)), nullptr, buffer, value).ok() || value.empty()) {
      state.SkipWithError("key not found");
      break;
    }
    benchmark::DoNotOptimize(value.data());
  }
  state.SetLabel(cached ? "block cache" : "no block cache");
}
BENCHMARK(BM_TreePointRead)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
}  // namespace larch
