// Cost of one record into an engine latency histogram (1 .. 60 s in
// microseconds) with 1, 2 and 4 threads all recording into the same
// histogram, against the yardstick of one relaxed increment of a counter
// that every thread shares (what a single lock word or shared count costs
// per record). Figures: "ns_per_record", each thread's wall-clock time per
// record averaged over the threads, and "cpu_ns_per_record", the same on the
// threads' CPU clocks. Threads record into stripes of their own, so the
// per-record cost with 4 threads should equal the cost with 1. A second
// yardstick, one relaxed increment of a counter on each thread's own cache
// line (the uncontended read-modify-write a record pays for its stripe),
// shows how the machine itself scales from 1 to 4 threads.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>

#include "per_thread_cost.h"
#include "platform/hdr_histogram.h"

namespace {

void BM_HdrHistogramRecord(benchmark::State& state) {
  static hd::HdrHistogram histogram(1, 60'000'000, 1);
  uint64_t value = 1;
  PerThreadCost cost;
  for (auto _ : state) {
    cost.Step(state);
    benchmark::DoNotOptimize(histogram.addValue(value));
    value = (value * 7 + 13) & 0xfffff;
  }
  cost.Report(state, "ns_per_record");
}
BENCHMARK(BM_HdrHistogramRecord)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

void IncrementCounter(benchmark::State& state, std::atomic<uint64_t>& counter) {
  PerThreadCost cost;
  for (auto _ : state) {
    cost.Step(state);
    counter.fetch_add(1, std::memory_order_relaxed);
  }
  cost.Report(state, "ns_per_record");
}

void BM_SharedCounterIncrement(benchmark::State& state) {
  static std::atomic<uint64_t> counter{0};
  IncrementCounter(state, counter);
}
BENCHMARK(BM_SharedCounterIncrement)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

void BM_PrivateCounterIncrement(benchmark::State& state) {
  struct alignas(64) Line {
    std::atomic<uint64_t> counter{0};
  };
  static Line lines[4];
  IncrementCounter(state, lines[state.thread_index() % 4].counter);
}
BENCHMARK(BM_PrivateCounterIncrement)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

}  // namespace
