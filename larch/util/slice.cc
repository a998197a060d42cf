#include "util/slice.h"

#include <algorithm>

#include "platform/precondition.h"

namespace larch {

Slice::Slice(const IOBuf& buf) {
  HD_EXPECTS(!buf.isChained());
  data_ = reinterpret_cast<const char*>(buf.data());
  size_ = buf.length();
}

Slice Slice::SubSlice(uint64_t pos, uint64_t n) const {
  const uint64_t len = size_;
  HD_EXPECTS(pos < len);
  return Slice(data_ + pos, std::min(n, size_ - pos));
}

IOBuf Slice::ToIOBuf() const { return IOBuf::WrapBufferAsValue(data_, size_); }

int Slice::compare(const Slice& b) const {
  const uint64_t min_len = std::min(size_, b.size_);
  int r = min_len == 0 ? 0 : std::memcmp(data_, b.data_, min_len);
  if (r == 0) {
    if (size_ < b.size_) return -1;
    if (size_ > b.size_) return 1;
  }
  return r;
}

}  // namespace larch
