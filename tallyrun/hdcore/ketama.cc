#include "hdcore/ketama.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>

#include "hdcore/errors.h"
#include "hdcore/logging.h"
#include "hdcore/route_config.h"

namespace hdcore {
namespace {

void Md5(std::string_view data, uint8_t out[16]) {
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_md5(), nullptr);
}

uint32_t LoadLE32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

KetamaContinuum::KetamaContinuum(const std::vector<RouteEndpoint>& endpoints) {
  std::vector<std::string> addresses;
  addresses.reserve(endpoints.size());
  for (const auto& ep : endpoints) addresses.push_back(ep.Address);
  std::sort(addresses.begin(), addresses.end());
  entries_.reserve(addresses.size() * 160);
  for (size_t k = 0; k < addresses.size(); ++k) {
    for (int l = 0; l < 40; ++l) {
      uint8_t digest[16];
      Md5(fmt::format("{}-{}", addresses[k], l), digest);
      for (int m = 0; m < 4; ++m) {
        entries_.push_back({static_cast<uint32_t>(k), LoadLE32(digest + 4 * m)});
      }
    }
  }
  std::sort(entries_.begin(), entries_.end(),
            [](const RouteKetamaContinuum& a, const RouteKetamaContinuum& b) {
              return a.point < b.point;
            });
}

uint32_t KetamaContinuum::KetamaHash(std::string_view key) {
  uint8_t digest[16];
  Md5(key, digest);
  return LoadLE32(digest);
}

base::Result<int> KetamaContinuum::NodeByHash(uint32_t hash) const {
  if (entries_.empty()) {
    LogExf(LogError, 1, "0-length ketama map!  Mapping to node 0.");
    // The caller still learns that the answer is a guess.
    return Twin(ErrClientInternal);
  }
  // The lowest point at or above the hash; past the last point the ring wraps.
  const int64_t n = static_cast<int64_t>(entries_.size());
  int64_t lowp = 0, highp = n;
  while (true) {
    const int64_t midp = lowp + (highp - lowp) / 2;
    if (midp == n) return static_cast<int>(entries_[0].index);
    const uint32_t midval = entries_[midp].point;
    const uint32_t midval1 = midp == 0 ? 0 : entries_[midp - 1].point;
    if (hash <= midval && hash > midval1) return static_cast<int>(entries_[midp].index);
    if (midval < hash) {
      lowp = midp + 1;
    } else {
      highp = midp - 1;
    }
    if (lowp > highp) return static_cast<int>(entries_[0].index);
  }
}

base::Result<int> KetamaContinuum::NodeByKey(std::string_view key) const {
  return NodeByHash(KetamaHash(key));
}

std::string KetamaContinuum::DebugString() const {
  std::string out = "{entries:[";
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (i > 0) out += ' ';
    out += fmt::format("{{index:{} point:{}}}", entries_[i].index, entries_[i].point);
  }
  out += "]}";
  return out;
}

}  // namespace hdcore
