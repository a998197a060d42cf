#include "util/bloom_filter.h"

#include <cmath>
#include <cstring>

#include "platform/hd_malloc.h"
#include "util/utils.h"

namespace larch {

namespace {

constexpr uint64_t kHeaderSize = 16;

uint64_t DecodeFixed64(const char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

void EncodeFixed64(char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

uint32_t Delta(uint32_t h) { return (h << 15) | (h >> 17); }

}  // namespace

void BloomKeyHash(Slice key, uint32_t* hash) { *hash = KeyHash32(key); }

// The constants are the ones stored filters were sized with; ln(2)^2 and
// ln(2) at full precision would change existing numBytes/numProbes.
BloomFilterSizing::BloomFilterSizing(uint64_t n, double p) {
  float nf = static_cast<float>(n);
  double x = -(static_cast<double>(nf) * std::log(p)) / 0.4804;
  auto rawBits = static_cast<uint64_t>(x);
  numBytes = (rawBits + 7) / 8;
  float ratio = static_cast<float>(numBytes * 8) / nf;
  numProbes = static_cast<uint64_t>(static_cast<double>(ratio) * 0.6931);
}

BloomFilterBuilder::BloomFilterBuilder(uint64_t n, double p) {
  BloomFilterSizing sizing(n, p);
  numProbes_ = sizing.numProbes;
  numBytes_ = sizing.numBytes;
  buffer_.reset(new char[kHeaderSize + numBytes_]());
  bits_ = buffer_.get() + kHeaderSize;
}

void BloomFilterBuilder::AddHash(uint32_t h) {
  const uint32_t delta = Delta(h);
  const uint64_t nbits = numBytes_ * 8;
  for (uint32_t j = 0; j < numProbes_; ++j) {
    uint64_t bit = uint64_t(h) % nbits;
    bits_[bit >> 3] = static_cast<char>(bits_[bit >> 3] | (1 << (bit & 7)));
    h += delta;
  }
}

void BloomFilterBuilder::AddKey(Slice key) {
  uint32_t h;
  BloomKeyHash(key, &h);
  AddHash(h);
}

Slice BloomFilterBuilder::Finish() {
  EncodeFixed64(buffer_.get(), numBytes_);
  EncodeFixed64(buffer_.get() + 8, numProbes_);
  return Slice(buffer_.get(), kHeaderSize + numBytes_);
}

void BloomFilter::Free::operator()(char* p) const { hd_free(p); }

BloomFilter::BloomFilter(Slice filter)
    : numProbes_(DecodeFixed64(filter.data() + 8)),
      numBytes_(DecodeFixed64(filter.data())),
      memoryUsage_(0) {
  if (numBytes_ > 0) {
    bits_.reset(static_cast<char*>(hd_malloc(numBytes_)));
    if (!bits_) throw std::bad_alloc();
    std::memcpy(bits_.get(), filter.data() + kHeaderSize, numBytes_);
    memoryUsage_ = hd_malloc_usable_size(bits_.get());
  }
}

bool BloomFilter::HashMayMatch(uint32_t h) const {
  const uint32_t delta = Delta(h);
  const uint64_t nbits = numBytes_ * 8;
  const char* bits = bits_.get();
  for (uint32_t j = 0; j < numProbes_; ++j) {
    uint64_t bit = uint64_t(h) % nbits;
    if ((bits[bit >> 3] & (1 << (bit & 7))) == 0) return false;
    h += delta;
  }
  return true;
}

void BloomFilter::Prefetch(uint32_t h) const {
  constexpr uint32_t kProbes = 2;
  const uint32_t delta = Delta(h);
  const uint64_t nbits = numBytes_ * 8;
  const char* bits = bits_.get();
  for (uint32_t j = 0; j < numProbes_ && j < kProbes; ++j) {
    __builtin_prefetch(bits + (uint64_t(h) % nbits) / 8);
    h += delta;
  }
}

bool BloomFilter::KeyMayMatch(Slice key) const {
  uint32_t h;
  BloomKeyHash(key, &h);
  return HashMayMatch(h);
}

}  // namespace larch
