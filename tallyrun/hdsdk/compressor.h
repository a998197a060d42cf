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
  uint32_t CompressionMinSize = 0;
  double CompressionMinRatio = 0;

  // Enabled unless disabled, with the size and ratio as given: a ratio of 0
  // (unset) keeps every content uncompressed.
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
