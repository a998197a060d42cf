#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "platform/crc32c.h"
#include "util/compression.h"

namespace {

constexpr size_t kMB = 1 << 20;

// Table-like data: repetitive keys and values with some noise.
std::string Data() {
  std::string s;
  std::mt19937 rng(1);
  while (s.size() < kMB) s += "key-" + std::to_string(rng() % 100000) + " value-payload ";
  s.resize(kMB);
  return s;
}

void BM_Compress(benchmark::State& state) {
  larch::Compressor c(static_cast<larch::CompressionAlgo>(state.range(0)));
  std::string in = Data();
  std::vector<char> out(c.MaxCompressedLength(in.size()));
  for (auto _ : state) {
    benchmark::DoNotOptimize(c.Compress(in, out.data(), out.size()));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMB));
  state.SetLabel(larch::CompressionAlgoName(c.GetAlgo()));
}
BENCHMARK(BM_Compress)->Arg(larch::Snappy)->Arg(larch::LZ4)->Arg(larch::Zstd);

void BM_Decompress(benchmark::State& state) {
  larch::Compressor c(static_cast<larch::CompressionAlgo>(state.range(0)));
  std::string in = Data();
  std::vector<char> packed(c.MaxCompressedLength(in.size()));
  auto compressed = c.Compress(in, packed.data(), packed.size()).second;
  std::string out(kMB, '\0');
  for (auto _ : state) {
    benchmark::DoNotOptimize(c.Decompress(compressed, out.data(), out.size()));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMB));
  state.SetLabel(larch::CompressionAlgoName(c.GetAlgo()));
}
BENCHMARK(BM_Decompress)->Arg(larch::Snappy)->Arg(larch::LZ4)->Arg(larch::Zstd);

// A CRC-32C pass over the same megabyte, for comparison with the codecs.
void BM_Crc32cPerMB(benchmark::State& state) {
  std::string in = Data();
  for (auto _ : state) {
    benchmark::DoNotOptimize(hd::crc32c(in.data(), in.size(), 0));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMB));
}
BENCHMARK(BM_Crc32cPerMB);

}  // namespace
