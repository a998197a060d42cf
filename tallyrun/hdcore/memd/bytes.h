#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace hdcore::memd {

// An immutable byte string that shares ownership of the buffer it points
// into, so a view into a decoded packet's body outlives the packet record.
class Bytes {
 public:
  Bytes() = default;
  // Copies `s` into a buffer of its own.
  Bytes(std::string_view s) { *this = Copy(s.data(), s.size()); }
  Bytes(const char* s) : Bytes(std::string_view(s)) {}
  Bytes(const std::string& s) : Bytes(std::string_view(s)) {}

  static Bytes Copy(const void* data, size_t size) {
    if (size == 0) return Bytes();
    std::shared_ptr<uint8_t[]> buf(new uint8_t[size]);
    std::memcpy(buf.get(), data, size);
    const uint8_t* p = buf.get();
    return Bytes(std::move(buf), p, size);
  }
  // A view into `owner`'s buffer.
  Bytes(std::shared_ptr<const void> owner, const uint8_t* data, size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}
  // A view of memory the caller keeps alive for as long as this value is used.
  static Bytes Unowned(std::string_view s) {
    if (s.empty()) return Bytes();
    return Bytes(nullptr, reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }

  // The `n` bytes from `off`, sharing this value's buffer.
  // REQUIRES: off + n <= size().
  Bytes Sub(size_t off, size_t n) const {
    if (n == 0) return Bytes();
    return Bytes(owner_, data_ + off, n);
  }

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
  std::string str() const { return std::string(view()); }

  friend bool operator==(const Bytes& a, const Bytes& b) { return a.view() == b.view(); }

 private:
  std::shared_ptr<const void> owner_;
  static constexpr uint8_t kEmpty[1] = {0};
  const uint8_t* data_ = kEmpty;
  size_t size_ = 0;
};

}  // namespace hdcore::memd
