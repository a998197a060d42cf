#include "lsm/key_functions.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "lsm/mvcc/mvcc_key.h"
#include "util/json_utils.h"
#include "util/utils.h"

namespace larch {

namespace {

int CompareBytes(const Slice& a, const Slice& b, size_t n) {
  if (n == 0) return 0;
  const int r = std::memcmp(a.data(), b.data(), n);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

}  // namespace

int PrefixCompare(const Slice& a, const Slice& b) {
  return CompareBytes(a, b, std::min(a.size(), b.size()));
}

int PrefixCompareN(const Slice& a, const Slice& b, uint64_t n) {
  return CompareBytes(a, b, std::min<uint64_t>({a.size(), b.size(), n}));
}

uint32_t TreeKeyHash(const Slice& mvccKey, uint64_t prefixSize) {
  if (prefixSize == 0) return KeyHash32(UserKeyOf(mvccKey));
  return KeyHash32(Slice(mvccKey.data(), std::min<uint64_t>(prefixSize, mvccKey.size())));
}

std::string MVCCKeyToString(const UserKeyPrinter& printer, const Slice& mvccKey) {
  const lsm::MVCCKey key = lsm::MVCCKey::Decode(mvccKey);
  auto [text, s] = printer(key.userKey);
  if (s.code() > Status::OkDocNotFound) {
    throw std::runtime_error("MVCC Key Stringer Failed. Status:" + s.String());
  }
  auto [j, ps] = ParseJSON(text);
  if (!ps.ok()) throw std::runtime_error("MVCC Key Stringer Failed. Status:" + ps.String());
  j["op"] = lsm::MVCCKey::OpString(key.op);
  j["sn"] = key.seqno;
  return j.dump();
}

}  // namespace larch
