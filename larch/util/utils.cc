#include "util/utils.h"

#include <chrono>
#include <stdexcept>

#include "platform/murmurhash3.h"

namespace larch {

uint32_t KeyHash32(const Slice& key) {
  uint32_t hash = 0;
  hd::MurmurHash3_x86_32(key.data(), static_cast<int32_t>(key.size()), 0x1234567, &hash);
  return hash;
}

std::string PathJoin(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

std::string WrapUserData(const char* data, size_t size) {
  std::string out;
  out.reserve(size + 9);
  out.append("<ud>").append(data, size).append("</ud>");
  return out;
}

std::string WrapUserData(const char* text) {
  if (text == nullptr) throw std::logic_error("basic_string: construction from null is not valid");
  return WrapUserData(std::string(text));
}

std::string WrapUserData(const Slice& text) { return WrapUserData(text.data(), text.size()); }

std::string WrapUserData(const std::string& text) { return WrapUserData(text.data(), text.size()); }

int64_t SteadyNowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace larch
