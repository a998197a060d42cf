#include "lsm/key_functions.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "util/json_utils.h"
#include "util/utils.h"

namespace larch {

namespace {

constexpr size_t kVersionSuffix = 9;

int CompareBytes(const Slice& a, const Slice& b, size_t n) {
  if (n == 0) return 0;
  const int r = std::memcmp(a.data(), b.data(), n);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

const char* OperationName(uint8_t op) {
  switch (op) {
    case 0:
      return "update";
    case 1:
      return "delete";
    case 2:
      return "delta";
    case 3:
      return "seek";
    default:
      throw std::logic_error("lsm::MVCCKey OpString invalid option");
  }
}

}  // namespace

int PrefixCompare(const Slice& a, const Slice& b) {
  return CompareBytes(a, b, std::min(a.size(), b.size()));
}

int PrefixCompareN(const Slice& a, const Slice& b, uint64_t n) {
  return CompareBytes(a, b, std::min<uint64_t>({a.size(), b.size(), n}));
}

int CompareInt64(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

uint32_t TreeKeyHash(const Slice& mvccKey, uint64_t prefixSize) {
  size_t n;
  if (prefixSize != 0) {
    n = std::min<uint64_t>(prefixSize, mvccKey.size());
  } else {
    n = mvccKey.size() >= kVersionSuffix ? mvccKey.size() - kVersionSuffix : 0;
  }
  return KeyHash32(Slice(mvccKey.data(), n));
}

std::string MVCCKeyToString(const UserKeyPrinter& printer, const Slice& mvccKey) {
  Slice userKey;
  uint64_t sn = 0;
  uint8_t op = 0;
  if (mvccKey.size() >= kVersionSuffix) {
    const size_t n = mvccKey.size() - kVersionSuffix;
    userKey = Slice(mvccKey.data(), n);
    for (size_t i = 0; i < 8; i++) {
      sn = (sn << 8) | static_cast<uint8_t>(mvccKey.data()[n + i]);
    }
    op = static_cast<uint8_t>(mvccKey.data()[n + 8]);
  }
  auto [text, s] = printer(userKey);
  if (s.code() > Status::OkDocNotFound) {
    throw std::runtime_error("MVCC Key Stringer Failed. Status:" + s.String());
  }
  auto [j, ps] = ParseJSON(text);
  if (!ps.ok()) throw std::runtime_error("MVCC Key Stringer Failed. Status:" + ps.String());
  j["op"] = OperationName(op);
  j["sn"] = sn;
  return j.dump();
}

}  // namespace larch
