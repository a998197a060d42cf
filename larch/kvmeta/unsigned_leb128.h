#pragma once

// Unsigned LEB128, the variable-length numbers of the data service's
// metadata records and collection-prefixed keys: 7 bits a byte, least
// significant group first, bit 7 set on every byte but the last.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>

namespace larch::kvmeta {

template <typename T>
struct Leb128Decoded {
  T value;
  size_t bytesRead;
  std::span<const uint8_t> rest;
};

// T is uint32_t (at most 5 bytes read) or uint64_t (at most 10).
template <typename T>
struct unsigned_leb128 {
  static_assert(std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>);
  static constexpr size_t kMaxBytes = sizeof(T) == 4 ? 5 : 10;

  static std::string encode(T value);
  // Throws std::invalid_argument "`unsigned_leb128::decode invalid leb128 of
  // size:<input size>" for an input that ends before its last byte or runs
  // past kMaxBytes. Bits of the last byte beyond T are dropped.
  static Leb128Decoded<T> decode(std::span<const uint8_t> in);
};

extern template struct unsigned_leb128<uint32_t>;
extern template struct unsigned_leb128<uint64_t>;

}  // namespace larch::kvmeta
