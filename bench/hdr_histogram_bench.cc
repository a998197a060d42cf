#include <benchmark/benchmark.h>

#include "platform/hdr_histogram.h"

namespace {

// One record into an engine latency histogram (1 .. 60 s in microseconds).
void BM_HdrHistogramRecord(benchmark::State& state) {
  static hd::HdrHistogram histogram(1, 60'000'000, 1);
  uint64_t value = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(histogram.addValue(value));
    value = (value * 7 + 13) & 0xfffff;
  }
}
BENCHMARK(BM_HdrHistogramRecord)->Threads(1)->Threads(2);

}  // namespace
