// 4 KiB random block reads through the file layer: from the block cache
// (every block resident), through the managed file without a cache (the
// page cache serves the bytes), with direct I/O (the device serves them),
// and from routines on the coroutine runtime through Linux AIO.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "util/basic_file.h"
#include "util/block_cache.h"
#include "util/coroutine.h"
#include "util/execution_env.h"
#include "util/managed_file.h"

namespace larch {
namespace {

constexpr uint64_t kBlock = 4096;
constexpr uint64_t kFileSize = 64ull << 20;
constexpr uint64_t kBlocks = kFileSize / kBlock;

const std::string& DataFile() {
  static const std::string path = [] {
    ExecutionEnvRegistry::InitDefault();
    const char* dir = std::getenv("BENCH_DIR");
    std::string p = std::string(dir ? dir : "/tmp") + "/larch-block-read-bench.data";
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    std::mt19937_64 rng(1);
    std::vector<uint64_t> chunk(kBlock / 8);
    for (uint64_t b = 0; b < kBlocks; ++b) {
      for (auto& w : chunk) w = rng();
      out.write(reinterpret_cast<const char*>(chunk.data()), kBlock);
    }
    return p;
  }();
  return path;
}

// Random block offsets among the first `blocks` blocks of the file.
std::vector<uint64_t> RandomOffsets(size_t n, uint64_t blocks = kBlocks) {
  std::mt19937_64 rng(42);
  std::vector<uint64_t> offsets(n);
  for (auto& o : offsets) o = (rng() % blocks) * kBlock;
  return offsets;
}

void ReadBlocks(benchmark::State& state, BlockCache* cache, uint32_t mode,
                uint64_t blocks = kBlocks) {
  const std::string path = DataFile();
  ManagedFile mf(
      DefaultFileConstructor, [path] { return path; }, cache);
  (void)mf.Open(mode);
  const auto offsets = RandomOffsets(1 << 16, blocks);
  std::shared_ptr<BlockData> block;
  uint64_t n = 0;
  if (cache != nullptr) {
    for (uint64_t b = 0; b < kBlocks; ++b) {
      (void)mf.Read(b * kBlock, kBlock, block, n, CacheReadMode::Insert, nullptr, nullptr);
    }
  }
  size_t i = 0;
  for (auto _ : state) {
    Status s = mf.Read(offsets[i++ % offsets.size()], kBlock, block, n, CacheReadMode::Insert,
                       nullptr, nullptr);
    if (!s.ok()) {
      state.SkipWithError(s.String().c_str());
      break;
    }
    benchmark::DoNotOptimize(block->buffer.Data());
  }
  state.SetBytesProcessed(state.iterations() * kBlock);
}

// state.range(0): distinct blocks read (all of the file, or a hot set that
// stays in the processor caches).
void BM_CachedBlockRead(benchmark::State& state) {
  BlockCache cache(64, 2 * kFileSize);
  ReadBlocks(state, &cache, OpenMode::ReadOnly, state.range(0));
}
BENCHMARK(BM_CachedBlockRead)->Arg(kBlocks)->Arg(256)->UseRealTime();

void BM_UncachedBlockRead(benchmark::State& state) {
  ReadBlocks(state, nullptr, OpenMode::ReadOnly);
}
BENCHMARK(BM_UncachedBlockRead)->UseRealTime();

void BM_UncachedDirectIOBlockRead(benchmark::State& state) {
  ReadBlocks(state, nullptr, OpenMode::ReadOnly | OpenMode::DirectIO);
}
BENCHMARK(BM_UncachedDirectIOBlockRead)->UseRealTime();

// state.range(0) routines each read one block per iteration through AIO.
void BM_RoutineAIOBlockRead(benchmark::State& state) {
  const std::string path = DataFile();
  BasicFile file(path);
  if (!file.Open(OpenMode::ReadOnly | OpenMode::DirectIO).ok()) {
    state.SkipWithError("open failed");
    return;
  }
  const int routines = static_cast<int>(state.range(0));
  const auto offsets = RandomOffsets(1 << 16);
  CoroutineRuntime runtime(256 * 1024);
  struct alignas(4096) Page {
    char bytes[kBlock];
  };
  std::vector<Page> pages(routines);
  size_t i = 0;
  bool failed = false;
  for (auto _ : state) {
    for (int r = 0; r < routines; ++r) {
      uint64_t off = offsets[i++ % offsets.size()];
      runtime.AddRoutine([&, r, off] {
        if (!file.Read(off, kBlock, pages[r].bytes, nullptr).ok()) failed = true;
      });
    }
    runtime.Run();
    if (failed) {
      state.SkipWithError("read failed (io_setup refused?)");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * routines);
  state.SetBytesProcessed(state.iterations() * routines * kBlock);
}
BENCHMARK(BM_RoutineAIOBlockRead)->Arg(1)->Arg(8)->Arg(32)->UseRealTime();

}  // namespace
}  // namespace larch
