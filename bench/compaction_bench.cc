// Random 1 KiB overwrites into one key tree with background compaction:
// write amplification, space amplification once compaction is idle, the
// writers' stall percentiles against their own median, and the time the
// writer spent blocked behind level 0.
//
//   compaction_bench [writes] [keys] [dir]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lsm/lsm_tree.h"
#include "platform/hdr_histogram.h"
#include "util/execution_env.h"
#include "util/thread_pool.h"
#include "util/wait_group.h"

using namespace larch;

namespace {

uint64_t DiskBytes(const std::string& dir) {
  uint64_t total = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().rfind("sstable.", 0) == 0) total += e.file_size();
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t writes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const uint64_t keys = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 250000;
  const std::string dir = argc > 3 ? argv[3] : "/tmp/larch-compaction-bench";
  std::filesystem::remove_all(dir);
  ExecutionEnvRegistry::InitDefault();

  std::shared_ptr<ThreadPool> pool = ThreadPool::GetOrCreate(1, 2, 0, 0);
  hd::HdrHistogram blocking(1, 600000000, 3);
  hd::HdrHistogram compacting(1, 600000000, 3);
  LSMTreeConfig c;
  c.Path = dir;
  c.Name = "bench/keyIndex";
  c.UUID = "bench";
  c.AutoFlush = true;
  c.MaxMemtableSize = 4 * 1048576;
  c.Pool = pool.get();
  c.LatencyHistogram = &blocking;
  c.CompactionTimeHistogram = &compacting;
  c.LogLevel = "warn";
  LSMTree tree(c);
  if (Status s = tree.Open(); !s.ok()) {
    std::fprintf(stderr, "open: %s\n", s.String().c_str());
    return 1;
  }

  std::mt19937_64 rng(42);
  std::vector<char> value(1024);
  for (char& ch : value) ch = static_cast<char>(rng());
  std::vector<bool> written(keys, false);
  hd::HdrHistogram latency(1, 600000000, 3);
  char key[32];
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < writes; i++) {
    const uint64_t k = rng() % keys;
    written[k] = true;
    const int n =
        std::snprintf(key, sizeof(key), "user%012llu", static_cast<unsigned long long>(k));
    // Fresh random bytes per write, so that compression saves nothing.
    for (size_t j = 0; j + 8 <= value.size(); j += 8) {
      const uint64_t r = rng();
      std::memcpy(value.data() + j, &r, 8);
    }
    const auto t0 = std::chrono::steady_clock::now();
    Status s = tree.BeginTxn();
    if (s.ok()) s = tree.Add(Operation::Update, Slice(key, n), Slice(value.data(), value.size()));
    if (s.ok()) tree.EndTxn();
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    latency.addValue(static_cast<uint64_t>(std::max<int64_t>(us, 1)));
    if (!s.ok()) {
      std::fprintf(stderr, "write: %s\n", s.String().c_str());
      return 1;
    }
  }
  const double compactSeconds =
      compacting.getMean() * static_cast<double>(compacting.getValueCount()) / 1e6;
  (void)tree.FlushMemtableAfterTxn(true);
  const double writeSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Idle: nothing queued, running or needed.
  while (tree.GetFlusherWaitGroup().Count() != 0 || tree.GetCompactionWaitGroup().Count() != 0 ||
         tree.isCompactionNeeded()) {
    tree.queueCompaction();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  LSMTreeStats stats;
  tree.GetStats(stats);
  const uint64_t live = static_cast<uint64_t>(std::count(written.begin(), written.end(), true));
  const double liveBytes = static_cast<double>(live) * (1024.0 + 16 + 9);
  const double incoming = static_cast<double>(stats.BytesIncoming);
  const double flushed = static_cast<double>(stats.Writer.NWriteBytes);
  const double compacted = static_cast<double>(stats.CompactWriter.NWriteBytes);
  const double disk = static_cast<double>(DiskBytes(dir));
  const double p50 = static_cast<double>(latency.getValueAtPercentile(50));
  std::printf("writes %llu over %llu keys in %.1f s (%.0f writes/s)\n",
              static_cast<unsigned long long>(writes), static_cast<unsigned long long>(keys),
              writeSeconds, static_cast<double>(writes) / writeSeconds);
  std::printf("write amplification (flush+compaction bytes / incoming bytes): %.2f\n",
              (flushed + compacted) / incoming);
  std::printf("space amplification (table bytes on disk / live key+value bytes): %.3f\n",
              disk / liveBytes);
  std::printf("compactions %llu, writer compactions blocking %llu\n",
              static_cast<unsigned long long>(stats.NCompacts),
              static_cast<unsigned long long>(blocking.getValueCount()));
  if (!blocking.isEmpty()) {
    // The writer's own level-0 compactions (and its waits for them): where
    // the long stalls come from.
    const double blocked = blocking.getMean() * static_cast<double>(blocking.getValueCount());
    std::printf(
        "writer blocked behind level 0: p50 %llu us, max %llu us, %.1f%% of the write time\n",
        static_cast<unsigned long long>(blocking.getValueAtPercentile(50)),
        static_cast<unsigned long long>(blocking.getMaxValue()),
        100.0 * blocked / (writeSeconds * 1e6));
  }
  // Compaction time while the writes ran (the writer's own included)
  // against what the two compactor threads could give meanwhile.
  std::printf("compaction time during the writes %.1f s: %.2fx the write time of 2 compactors\n",
              compactSeconds, compactSeconds / (2 * writeSeconds));
  for (double p : {50.0, 99.0, 99.9, 99.99, 100.0}) {
    const double v = static_cast<double>(latency.getValueAtPercentile(p));
    std::printf("write latency p%-6g %8.0f us  (%.1fx p50)\n", p, v, v / p50);
  }
  (void)tree.Close();
  std::filesystem::remove_all(dir);
  return 0;
}
