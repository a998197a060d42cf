#include "lsm/mvcc/mvcc_key.h"

#include <bit>
#include <cstring>
#include <stdexcept>

#include "lsm/mvcc/key_utils.h"
#include "util/logger.h"
#include "util/utils.h"

namespace larch {

namespace {

constexpr int kCriticalLevel = 5;

// One load and a byte swap: this runs twice in every key comparison.
uint64_t DecodeBigEndian64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof(v));
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

void EncodeBigEndian64(char* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
}

}  // namespace

namespace lsm {

MVCCKey MVCCKey::Decode(const Slice& key) {
  MVCCKey k;
  if (key.size() < kMVCCSuffixSize) {
    k.userKey = key;
    return k;
  }
  const uint64_t n = key.size() - kMVCCSuffixSize;
  k.userKey = Slice(key.data(), n);
  k.seqno = static_cast<int64_t>(DecodeBigEndian64(key.data() + n));
  k.op = static_cast<uint8_t>(key[n + 8]);
  return k;
}

const char* MVCCKey::OpString(uint8_t op) {
  switch (static_cast<Operation>(op)) {
    case Operation::Update:
      return "update";
    case Operation::Delete:
      return "delete";
    case Operation::Delta:
      return "delta";
    case Operation::Seek:
      return "seek";
  }
  throw std::logic_error("lsm::MVCCKey OpString invalid option");
}

}  // namespace lsm

Slice EncodeMVCCKey(Buffer& buf, const Slice& userKey, int64_t seqno, Operation op) {
  buf.Reserve(userKey.size() + kMVCCSuffixSize);
  char* p = buf.Allocate(userKey.size() + kMVCCSuffixSize, true);
  if (!userKey.empty()) std::memcpy(p, userKey.data(), userKey.size());
  EncodeBigEndian64(p + userKey.size(), static_cast<uint64_t>(seqno));
  p[userKey.size() + 8] = static_cast<char>(op);
  return Slice(buf.Data(), buf.Used());
}

std::string MakeMVCCKey(const Slice& userKey, int64_t seqno, Operation op) {
  std::string key(userKey.data(), userKey.size());
  key.resize(userKey.size() + kMVCCSuffixSize);
  EncodeBigEndian64(key.data() + userKey.size(), static_cast<uint64_t>(seqno));
  key.back() = static_cast<char>(op);
  return key;
}

int CompareInt64(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

int BytewiseCompare(const Slice& a, const Slice& b) { return CompareBytesThenLength(a, b); }

bool IsBytewise(const UserKeyComparator& c) {
  using Fn = int (*)(const Slice&, const Slice&);
  const Fn* fn = c.target<Fn>();
  return fn != nullptr && (*fn == &BytewiseCompare || *fn == &CompareKeys);
}

int KeyVersionCompare::compareVersions(const Slice& a, const Slice& b) {
  return CompareInt64(lsm::MVCCKey::Decode(b).seqno, lsm::MVCCKey::Decode(a).seqno);
}

void ReportMVCCKey(Logger* logger, bool plainKeys, const std::string& prefix,
                   const lsm::MVCCKey& key) {
  const std::string userKey = plainKeys ? key.userKey.ToString() : WrapUserData(key.userKey);
  const std::string text = prefix + " key:" + userKey + " op: " + key.OpString();
  if (logger != nullptr) logger->Log(kCriticalLevel, "{}", text);
  throw std::logic_error(text);
}

}  // namespace larch
