#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/result.h"

// The snappy compression of document contents sent over the gRPC transport.
namespace hdsdk {

struct CompressionConfig;

// Immutable settings; any number of threads use one.
struct Compressor {
  bool CompressionEnabled = false;
  uint32_t CompressionMinSize = 32;
  double CompressionMinRatio = 0.83;

  // Enabled, 32 bytes and 0.83 for unset sizes and ratios (a ratio of 1 or
  // more is 1).
  static Compressor FromConfig(const CompressionConfig& config);

  // The snappy encoding when enabled, the input is longer than the minimum
  // size and the encoding is at most the minimum ratio of it (true);
  // otherwise the input unchanged (false).
  std::pair<std::string, bool> Compress(std::string bytes) const;
  // `content` itself unless `compressed`; then its snappy decoding, or
  // "failed to decode content: ..." when it does not decode.
  base::Result<std::string> Decompress(std::string content, bool compressed) const;
};

}  // namespace hdsdk
