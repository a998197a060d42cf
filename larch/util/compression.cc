#include "util/compression.h"

#include <lz4.h>
#include <snappy.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <cstring>
#include <limits>
#include <stdexcept>

namespace larch {

namespace {

constexpr uint64_t kLZ4PrefixSize = 4;

Status Unidentified() { return Status(Status::Invalid, "Compression algo unidentified"); }

// zstd allocates its context on every call; a failed allocation says
// nothing about the data, so it must not read as damage.
bool ZstdOutOfMemory(size_t result) {
  return ZSTD_isError(result) && ZSTD_getErrorCode(result) == ZSTD_error_memory_allocation;
}

Status ZstdNoMemory() { return Status(Status::RetryLater, "Zstd - Memory allocation failed"); }

uint32_t DecodeFixed32(const char* p) {
  const auto* u = reinterpret_cast<const uint8_t*>(p);
  return uint32_t(u[0]) | (uint32_t(u[1]) << 8) | (uint32_t(u[2]) << 16) | (uint32_t(u[3]) << 24);
}

void EncodeFixed32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// LZ4's bound, or a value <= 0 when the input exceeds one block.
int64_t LZ4Bound(uint64_t n) { return LZ4_compressBound(static_cast<int>(n)); }

std::string TooSmall(const char* what, uint64_t capacity, uint64_t expected) {
  return std::string(what) + " buffer too small. Buffer size:" + std::to_string(capacity) +
         " Expected atleast:" + std::to_string(expected);
}

}  // namespace

std::string CompressionAlgoName(CompressionAlgo algo) {
  switch (algo) {
    case Snappy:
      return "Snappy";
    case LZ4:
      return "LZ4";
    case Zstd:
      return "Zstd";
    case None:
      return "None";
  }
  return "";
}

CompressionAlgo CompressionAlgoFromString(const std::string& name) {
  for (uint8_t id = 0; id <= None; ++id) {
    auto algo = static_cast<CompressionAlgo>(id);
    if (name == CompressionAlgoName(algo)) return algo;
  }
  throw std::logic_error("Compression algorithm not identified: " + name);
}

std::pair<Status, Compressor> Compressor::Create(uint8_t algo) {
  if (algo > None) {
    return {Status(Status::Invalid, "Compression algo unidentified " + std::to_string(algo)),
            Compressor(None)};
  }
  return {Status(), Compressor(static_cast<CompressionAlgo>(algo))};
}

uint64_t Compressor::MaxCompressedLength(uint64_t n) const {
  switch (algo_) {
    case Snappy:
      return snappy::MaxCompressedLength(n);
    case LZ4: {
      int64_t bound = LZ4Bound(n);
      return bound <= 0 ? 0 : static_cast<uint64_t>(bound) + kLZ4PrefixSize;
    }
    case Zstd:
      return ZSTD_compressBound(n);
    default:
      return 0;
  }
}

std::pair<Status, uint64_t> Compressor::GetUncompressedLength(Slice data) const {
  switch (algo_) {
    case Snappy: {
      size_t n = 0;
      if (!snappy::GetUncompressedLength(data.data(), data.size(), &n)) {
        return {Status(Status::Corruption, "Snappy - Compressed data corrupted"), 0};
      }
      return {Status(), n};
    }
    case LZ4:
      if (data.size() <= kLZ4PrefixSize) {
        return {Status(Status::Corruption, "LZ4 - Compressed data too small"), 0};
      }
      return {Status(), DecodeFixed32(data.data())};
    case Zstd: {
      unsigned long long n = ZSTD_getFrameContentSize(data.data(), data.size());
      if (n == ZSTD_CONTENTSIZE_UNKNOWN || n == ZSTD_CONTENTSIZE_ERROR) {
        return {Status(Status::Corruption, "Zstd - Compressed data corrupted"), 0};
      }
      return {Status(), n};
    }
    case None:
      return {Status(), 0};
  }
  return {Unidentified(), 0};
}

std::pair<Status, Slice> Compressor::Compress(Slice input, char* output, uint64_t capacity) const {
  if (algo_ == Snappy || algo_ == Zstd || algo_ == LZ4) {
    bool check = true;
    uint64_t bound = 0;
    if (algo_ == LZ4) {
      int64_t lz4 = LZ4Bound(input.size());
      check = lz4 > 0;
      bound = check ? static_cast<uint64_t>(lz4) + kLZ4PrefixSize : 0;
    } else {
      bound = MaxCompressedLength(input.size());
    }
    if (check && capacity < bound) {
      return {Status(Status::Invalid, TooSmall("Compression", capacity, bound)), Slice()};
    }
  }
  switch (algo_) {
    case Zstd: {
      size_t n = ZSTD_compress(output, capacity, input.data(), input.size(), 1);
      if (ZstdOutOfMemory(n)) return {ZstdNoMemory(), Slice()};
      if (ZSTD_isError(n)) return {Status(Status::InternalError, "Zstd compression failed"), {}};
      return {Status(), Slice(output, n)};
    }
    case Snappy: {
      size_t n = 0;
      snappy::RawCompress(input.data(), input.size(), output, &n);
      return {Status(), Slice(output, n)};
    }
    case LZ4: {
      if (input.size() > std::numeric_limits<uint32_t>::max()) {
        return {
            Status(Status::Invalid, "LZ4 compression size cannot exceed:4294967295 Size provided:" +
                                        std::to_string(input.size())),
            Slice()};
      }
      // A capacity below the prefix leaves no room at all; LZ4 then fails.
      uint64_t room = capacity > kLZ4PrefixSize ? capacity - kLZ4PrefixSize : 0;
      if (room > static_cast<uint64_t>(std::numeric_limits<int>::max())) {
        room = std::numeric_limits<int>::max();
      }
      int n = room == 0
                  ? 0
                  : LZ4_compress_default(input.data(), output + kLZ4PrefixSize,
                                         static_cast<int>(input.size()), static_cast<int>(room));
      if (n <= 0) return {Status(Status::InternalError, "LZ4 compression failed"), Slice()};
      EncodeFixed32(output, static_cast<uint32_t>(input.size()));
      return {Status(), Slice(output, uint64_t(n) + kLZ4PrefixSize)};
    }
    case None:
      return {Status(), input};
  }
  return {Unidentified(), Slice()};
}

std::pair<Status, Slice> Compressor::Decompress(Slice input, char* output,
                                                uint64_t capacity) const {
  auto [header, n] = GetUncompressedLength(input);
  if (capacity < n) {
    return {Status(Status::Invalid, TooSmall("Decompression", capacity, n)), Slice()};
  }
  switch (algo_) {
    case Zstd: {
      // The view covers what was decoded, and that must be what the frame
      // header promised: an empty or header-less input decodes to nothing
      // and would otherwise pass as `capacity` bytes of stale buffer.
      size_t got = ZSTD_decompress(output, capacity, input.data(), input.size());
      if (ZstdOutOfMemory(got)) return {ZstdNoMemory(), Slice()};
      if (ZSTD_isError(got) || !header.ok() || got != n) {
        return {Status(Status::Corruption, "Zstd - Compressed data corrupted"), Slice()};
      }
      return {Status(), Slice(output, got)};
    }
    case Snappy:
      // RawUncompress bounds its writes by the header's length, which the
      // capacity check above covers, and refuses damaged streams.
      if (!header.ok() || !snappy::RawUncompress(input.data(), input.size(), output)) {
        return {Status(Status::Corruption, "Snappy - Compressed data corrupted"), Slice()};
      }
      return {Status(), Slice(output, n)};
    case LZ4: {
      if (input.size() < kLZ4PrefixSize) {
        return {Status(Status::Corruption, "LZ4 decompression failed"), Slice()};
      }
      uint64_t limit = std::min<uint64_t>(capacity, std::numeric_limits<int>::max());
      int got = LZ4_decompress_safe(input.data() + kLZ4PrefixSize, output,
                                    static_cast<int>(input.size() - kLZ4PrefixSize),
                                    static_cast<int>(limit));
      // A block that decodes to fewer bytes than its prefix promised is
      // damaged, even when LZ4 itself accepts it.
      if (got <= 0 || static_cast<uint64_t>(got) != n) {
        return {Status(Status::Corruption, "LZ4 decompression failed"), Slice()};
      }
      return {Status(), Slice(output, got)};
    }
    case None:
      return {Status(), input};
  }
  return {Unidentified(), Slice()};
}

}  // namespace larch
