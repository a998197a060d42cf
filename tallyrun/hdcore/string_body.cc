#include "hdcore/string_body.h"

#include <algorithm>
#include <cstring>

namespace hdcore {

base::Result<size_t> StringBody::Read(char* buf, size_t n) {
  const size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

}  // namespace hdcore
