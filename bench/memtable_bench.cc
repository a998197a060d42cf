// Memtable insert and lookup rates (one writer at a time behind a mutex, as
// the tree writes; lock-free readers), the scan rate of a merge of several
// memtables under version order, and a tree's write transactions against
// the memtable insert rate.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "lsm/lsm_tree.h"
#include "lsm/memtable/memtable.h"
#include "lsm/mvcc/merge_iterator.h"
#include "lsm/mvcc/mvcc_key.h"
#include "util/execution_env.h"

namespace larch {
namespace {

constexpr size_t kValueSize = 100;
constexpr int kLookupKeys = 1 << 20;
constexpr int kInsertsPerThread = 1 << 19;

std::string Key(uint64_t i) {
  char buf[24];
  snprintf(buf, sizeof(buf), "user%016llu", static_cast<unsigned long long>(i));
  return buf;
}

KeyVersionCompare VersionCompare() {
  return KeyVersionCompare([](const Slice& a, const Slice& b) { return a.compare(b); });
}

std::unique_ptr<Memtable> NewMemtable() {
  return std::make_unique<Memtable>(VersionCompare(), nullptr, [] { return uint64_t{1} << 20; });
}

const std::string& Value() {
  static const std::string value(kValueSize, 'v');
  return value;
}

// Inserts from every thread into one memtable, one insert at a time.
struct SharedInsert {
  std::unique_ptr<Memtable> memtable;
  std::mutex mu;  // serialises Add
  int64_t seq = 0;
};
SharedInsert shared;

void BM_MemtableInsert(benchmark::State& state) {
  const bool sequential = state.range(0) == 1;
  if (state.thread_index() == 0) shared.memtable = NewMemtable();
  std::mt19937_64 rng(state.thread_index() + 1);
  uint64_t next = static_cast<uint64_t>(state.thread_index()) << 40;
  for (auto _ : state) {
    const std::string key = Key(sequential ? next++ : rng());
    std::lock_guard<std::mutex> l(shared.mu);
    Status s = shared.memtable->Add(Operation::Update, ++shared.seq, Slice(key), Slice(Value()));
    if (!s.ok()) state.SkipWithError(s.String().c_str());
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    state.counters["MiB"] = static_cast<double>(shared.memtable->MemoryUsed()) / (1 << 20);
  }
}
BENCHMARK(BM_MemtableInsert)
    ->ArgName("sequential")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(kInsertsPerThread)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();

// A tree's write transactions of state.range(0) random records each, into
// its memtable: the memtable insert above is the yardstick.
void BM_TreeWriteTxn(benchmark::State& state) {
  ExecutionEnvRegistry::InitDefault();
  const char* base = std::getenv("BENCH_DIR");
  const std::string dir = std::string(base ? base : "/tmp") + "/larch-tree-write-bench";
  std::filesystem::remove_all(dir);
  LSMTreeConfig cfg;
  cfg.Path = dir;
  cfg.Name = "bench";
  cfg.MemtableSizeFn = [] { return uint64_t{1} << 20; };
  auto tree = std::make_unique<LSMTree>(cfg);
  if (Status s = tree->Open(); !s.ok()) {
    state.SkipWithError(s.String().c_str());
    return;
  }
  const int64_t records = state.range(0);
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    if (!tree->BeginTxn().ok()) state.SkipWithError("BeginTxn failed");
    for (int64_t i = 0; i < records; i++) {
      const std::string key = Key(rng());
      if (!tree->Add(Operation::Update, Slice(key), Slice(Value())).ok()) {
        state.SkipWithError("Add failed");
      }
    }
    tree->EndTxn();
  }
  state.SetItemsProcessed(state.iterations() * records);
  tree.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TreeWriteTxn)
    ->ArgName("records")
    ->Arg(1)
    ->Iterations(kInsertsPerThread)
    ->UseRealTime();
BENCHMARK(BM_TreeWriteTxn)
    ->ArgName("records")
    ->Arg(100)
    ->Iterations(kInsertsPerThread / 100)
    ->UseRealTime();

// A memtable of kLookupKeys versions, built once.
const Memtable& LookupMemtable() {
  static const std::unique_ptr<Memtable> m = [] {
    auto mt = NewMemtable();
    std::mt19937_64 rng(3);
    std::vector<uint64_t> ids(kLookupKeys);
    for (int i = 0; i < kLookupKeys; ++i) ids[i] = i;
    std::shuffle(ids.begin(), ids.end(), rng);
    int64_t seq = 0;
    for (uint64_t id : ids) {
      (void)mt->Add(Operation::Update, ++seq, Slice(Key(id)), Slice(Value()));
    }
    return mt;
  }();
  return *m;
}

void BM_MemtableLookup(benchmark::State& state) {
  const Memtable& mt = LookupMemtable();
  auto it = mt.NewIterator();
  std::mt19937_64 rng(state.thread_index() + 11);
  Buffer probe;
  int64_t found = 0;
  for (auto _ : state) {
    const std::string key = Key(rng() % kLookupKeys);
    it->Seek(EncodeMVCCKey(probe, Slice(key), INT64_MAX, Operation::Seek));
    found += it->Valid() && UserKeyOf(it->Key()) == Slice(key);
  }
  if (found != static_cast<int64_t>(state.iterations())) state.SkipWithError("a key went missing");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemtableLookup)->Threads(1)->Threads(4)->UseRealTime();

// Scans a merge of `state.range(0)` memtables whose keys interleave.
void BM_MergeIteratorScan(benchmark::State& state) {
  const int sources = static_cast<int>(state.range(0));
  constexpr int kKeys = 1 << 19;
  std::vector<std::unique_ptr<Memtable>> memtables;
  for (int i = 0; i < sources; ++i) memtables.push_back(NewMemtable());
  for (int k = 0; k < kKeys; ++k) {
    (void)memtables[k % sources]->Add(Operation::Update, k + 1, Slice(Key(k)), Slice(Value()));
  }
  for (auto _ : state) {
    MergeIterator merge(VersionCompare());
    for (const auto& m : memtables) merge.AddIterator(m->NewIterator());
    uint64_t bytes = 0;
    for (merge.SeekToFirst(); merge.Valid(); merge.Next()) {
      bytes += merge.Key().size() + merge.Value().size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_MergeIteratorScan)
    ->ArgName("sources")
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace larch
