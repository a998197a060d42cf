#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/export.h"
#include "util/iobuf.h"

namespace larch {

// A non-owning view of bytes. Whoever built it keeps the memory alive while
// the slice is used; copying a slice copies only the pointer and the size.
class LARCH_EXPORT Slice {
 public:
  Slice() = default;
  Slice(const void* data, uint64_t size) : data_(static_cast<const char*>(data)), size_(size) {}
  Slice(const char* cstr) : data_(cstr), size_(std::strlen(cstr)) {}
  Slice(const std::string& s) : data_(s.data()), size_(s.size()) {}
  Slice(std::string_view s) : data_(s.data()), size_(s.size()) {}
  // REQUIRES: the buffer is not chained.
  explicit Slice(const IOBuf& buf);

  const char* data() const { return data_; }
  uint64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  char operator[](uint64_t i) const { return data_[i]; }

  // At most `n` bytes from offset `pos`. REQUIRES: pos < size().
  Slice SubSlice(uint64_t pos, uint64_t n) const;
  // A buffer over these bytes that neither copies nor owns them.
  IOBuf ToIOBuf() const;

  std::string ToString() const { return std::string(data_, size_); }
  std::string_view view() const { return std::string_view(data_, size_); }

  // Three-way byte order.
  int compare(const Slice& b) const;
  bool starts_with(const Slice& p) const {
    return size_ >= p.size_ && (p.size_ == 0 || std::memcmp(data_, p.data_, p.size_) == 0);
  }

 private:
  const char* data_ = nullptr;
  uint64_t size_ = 0;
};

inline bool operator==(const Slice& a, const Slice& b) {
  return a.size() == b.size() && (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size()) == 0);
}
inline bool operator<(const Slice& a, const Slice& b) { return a.compare(b) < 0; }

}  // namespace larch
