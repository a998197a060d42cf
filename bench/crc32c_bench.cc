#include <benchmark/benchmark.h>

#include <vector>

#include "platform/crc32c.h"

namespace {

template <uint32_t (*Method)(const void*, uint64_t, uint32_t)>
void BM_Crc32c(benchmark::State& state) {
  std::vector<uint8_t> buf(state.range(0), 0x5A);
  uint32_t crc = 0;
  for (auto _ : state) {
    crc = Method(buf.data(), buf.size(), crc);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_Crc32c<hd::crc32c>)->Arg(256)->Arg(4096)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_Crc32c<hd::crc32c_table_driven>)->Arg(4096)->Arg(64 << 10);

}  // namespace
