// Commits per second of the write-ahead log with 1 KiB and 64 KiB
// transactions (each commit syncs by itself) and the bytes each commit
// writes, beside the machine's fsync rate as fio measures it (4 KiB writes,
// fsync after each) in the same directory and run. BENCH_DIR picks the
// directory (default: the system's temporary directory).
#include <benchmark/benchmark.h>

#include "bench_dir.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "util/default_file_system.h"
#include "util/encryption/encryption_manager.h"
#include "util/execution_env.h"
#include "wal/wal.h"

namespace larch {
namespace {

std::string BenchDir(const std::string& name) { return FreshBenchDir("larch-wal-bench-" + name); }

void BM_WALCommit(benchmark::State& state) {
  ExecutionEnvRegistry::InitDefault();
  const uint64_t txnBytes = static_cast<uint64_t>(state.range(0));
  const std::string dir = BenchDir("commit");
  EncryptionManager keys(nullptr);
  WALConfig cfg;
  cfg.Path = dir + "/wal";
  cfg.WALSegmentSize = 64ull << 20;
  cfg.FileSystem = DefaultFileSystem();
  cfg.EncryptionMgr = &keys;
  cfg.LogLevel = "warn";
  {
    WAL wal(cfg);
    if (!wal.Open().ok()) {
      state.SkipWithError("open failed");
      return;
    }
    const std::string value(txnBytes - 32, 'v');
    const char header[3] = {1, 0, 0};
    uint64_t n = 0;
    for (auto _ : state) {
      if (!wal.BeginTxn(Slice(header, 3)).ok()) {
        state.SkipWithError("begin failed");
        break;
      }
      WALOffset at;
      wal.AddRecord(kInsert, {Slice("key"), Slice("meta"), Slice(value)}, at);
      if (!wal.EndTxn(Slice()).ok()) {
        state.SkipWithError("commit failed");
        break;
      }
      if (++n % 4096 == 0) wal.Trim(wal.GetTailOffset(), 0);
    }
    WALStats stats;
    wal.GetStats(stats);
    state.counters["commits_per_s"] =
        benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
    state.counters["bytes_written_per_commit"] =
        n ? static_cast<double>(stats.NWriteBytes) / static_cast<double>(n) : 0;
    state.SetBytesProcessed(static_cast<int64_t>(n * txnBytes));
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WALCommit)->Arg(1 << 10)->Arg(64 << 10)->UseRealTime()->MinTime(2.0);

// One fio run: 4 KiB sequential writes with an fsync after each.
void BM_FioFsyncRate(benchmark::State& state) {
  const std::string dir = BenchDir("fio");
  const std::string cmd = "fio --name=fsync --directory=" + dir +
                          " --rw=write --bs=4k --size=8m --fsync=1 --runtime=10 "
                          "--output-format=json 2>/dev/null";
  double iops = 0;
  for (auto _ : state) {
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) break;
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    if (::pclose(p) != 0 || out.empty()) {
      state.SkipWithError("fio not available (apt-get install fio)");
      break;
    }
    auto j = nlohmann::json::parse(out, nullptr, false);
    if (j.is_discarded()) {
      state.SkipWithError("fio output not JSON");
      break;
    }
    iops = j["jobs"][0]["write"]["iops"].get<double>();
  }
  state.counters["fsync_per_s"] = iops;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FioFsyncRate)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace larch
