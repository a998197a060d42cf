#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>

#include "platform/hdr_histogram.h"

namespace {

// One record into an engine latency histogram (1 .. 60 s in microseconds),
// every thread into the same histogram. The per-record time with 4 threads
// should equal the time with 1: threads record into stripes of their own.
void BM_HdrHistogramRecord(benchmark::State& state) {
  static hd::HdrHistogram histogram(1, 60'000'000, 1);
  uint64_t value = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(histogram.addValue(value));
    value = (value * 7 + 13) & 0xfffff;
  }
}
BENCHMARK(BM_HdrHistogramRecord)->Threads(1)->Threads(2)->Threads(4);

// Yardstick: one relaxed increment of a counter every thread shares, what a
// single lock word or shared count costs per record.
void BM_SharedCounterIncrement(benchmark::State& state) {
  static std::atomic<uint64_t> counter{0};
  for (auto _ : state) counter.fetch_add(1, std::memory_order_relaxed);
}
BENCHMARK(BM_SharedCounterIncrement)->Threads(1)->Threads(2)->Threads(4);

}  // namespace
