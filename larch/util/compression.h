#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "util/slice.h"
#include "util/status.h"

namespace larch {

// Block codec ids. They are stored in table files and configurations, so the
// numbers never change.
enum CompressionAlgo : uint8_t {
  Snappy = 0,
  LZ4 = 1,
  Zstd = 2,
  None = 3,
};

// "Snappy", "LZ4", "Zstd", "None"; the empty string for any other value.
std::string CompressionAlgoName(CompressionAlgo algo);
// Exact, case-sensitive inverse of CompressionAlgoName. Throws
// std::logic_error for any other text.
CompressionAlgo CompressionAlgoFromString(const std::string& name);

// One interface over the block codecs. Callers own every buffer.
//
// Framing of the compressed bytes:
//   Snappy: the snappy raw format (its varint header holds the length).
//   LZ4:    uncompressed length as little-endian uint32, then one LZ4 block.
//   Zstd:   one zstd frame at level 1 carrying its content size.
//   None:   the input itself.
class Compressor {
 public:
  // Ids above 3 give Invalid and a None compressor.
  static std::pair<Status, Compressor> Create(uint8_t algo);

  explicit Compressor(CompressionAlgo algo) : algo_(algo) {}

  CompressionAlgo GetAlgo() const { return algo_; }

  // Worst-case compressed size of `n` input bytes; 0 for None.
  uint64_t MaxCompressedLength(uint64_t n) const;
  // The decoded length recorded in `data`; 0 on failure.
  std::pair<Status, uint64_t> GetUncompressedLength(Slice data) const;

  // REQUIRES: `capacity` is at least MaxCompressedLength(input.size()).
  // None returns `input` itself and leaves `output` untouched.
  std::pair<Status, Slice> Compress(Slice input, char* output, uint64_t capacity) const;
  // REQUIRES: `capacity` is at least the uncompressed length.
  std::pair<Status, Slice> Decompress(Slice input, char* output, uint64_t capacity) const;

 private:
  CompressionAlgo algo_;
};

}  // namespace larch
