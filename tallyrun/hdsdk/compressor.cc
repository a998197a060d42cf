#include "hdsdk/compressor.h"

#include <snappy.h>

#include "hdsdk/cluster.h"
#include "hdsdk/error_records.h"

namespace hdsdk {

Compressor Compressor::FromConfig(const CompressionConfig& config) {
  Compressor c;
  c.CompressionEnabled = !config.Disabled;
  c.CompressionMinSize = config.MinSize;
  c.CompressionMinRatio = config.MinRatio;
  return c;
}

std::pair<std::string, bool> Compressor::Compress(std::string bytes) const {
  if (!CompressionEnabled || bytes.size() <= CompressionMinSize) return {std::move(bytes), false};
  std::string out;
  snappy::Compress(bytes.data(), bytes.size(), &out);
  if (static_cast<double>(out.size()) / static_cast<double>(bytes.size()) > CompressionMinRatio) {
    return {std::move(bytes), false};
  }
  return {std::move(out), true};
}

base::Result<std::string> Compressor::Decompress(std::string content, bool compressed) const {
  if (!compressed) return content;
  std::string out;
  if (!snappy::Uncompress(content.data(), content.size(), &out)) {
    return WrapError(base::New("snappy: corrupt input"), "failed to decode content");
  }
  return out;
}

}  // namespace hdsdk
