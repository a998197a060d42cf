#include "kvmeta/unsigned_leb128.h"

#include <stdexcept>

namespace larch::kvmeta {

template <typename T>
std::string unsigned_leb128<T>::encode(T value) {
  std::string out;
  do {
    uint8_t byte = value & 0x7f;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (value != 0);
  return out;
}

template <typename T>
Leb128Decoded<T> unsigned_leb128<T>::decode(std::span<const uint8_t> in) {
  T value = 0;
  for (size_t i = 0; i < in.size() && i < kMaxBytes; ++i) {
    value |= static_cast<T>(static_cast<T>(in[i] & 0x7f) << (7 * i));
    if ((in[i] & 0x80) == 0) return {value, i + 1, in.subspan(i + 1)};
  }
  throw std::invalid_argument("`unsigned_leb128::decode invalid leb128 of size:" +
                              std::to_string(in.size()));
}

template struct unsigned_leb128<uint32_t>;
template struct unsigned_leb128<uint64_t>;

}  // namespace larch::kvmeta
