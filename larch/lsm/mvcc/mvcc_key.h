#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "lsm/sstable/operation.h"
#include "util/buffer.h"
#include "util/slice.h"

namespace larch {

class Logger;

// Every item of a tree is stored under an MVCC key:
//
//   user key (n bytes, n may be 0)
//   sequence number (8 bytes, unsigned, big-endian)
//   operation (1 byte)
//
// The operation is an Operation byte. Keys shorter than the 9-byte suffix
// (only probes and absent keys) read as the whole key with sequence number 0
// and operation 0.
constexpr uint64_t kMVCCSuffixSize = 9;
// The memtable stores the MVCC key's length in 16 bits.
constexpr uint64_t kMaxMVCCKeySize = 65535;
constexpr uint64_t kMaxUserKeySize = kMaxMVCCKeySize - kMVCCSuffixSize;

using UserKeyComparator = std::function<int(const Slice&, const Slice&)>;

// The engine's default order of user keys: bytes, then length; -1, 0 or 1.
int BytewiseCompare(const Slice& a, const Slice& b);
// True when `c` holds BytewiseCompare itself: the version comparators then
// compare inline instead of calling through the function.
bool IsBytewise(const UserKeyComparator& c);

inline int CompareBytesThenLength(const Slice& a, const Slice& b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  const int r = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (r != 0) return r < 0 ? -1 : 1;
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

namespace lsm {

// A decoded MVCC key; views the encoded bytes and owns nothing.
struct MVCCKey {
  Slice userKey;
  int64_t seqno = 0;
  uint8_t op = 0;

  static MVCCKey Decode(const Slice& key);
  // "update", "delete", "delta" or "seek"; throws std::logic_error for any
  // other byte.
  static const char* OpString(uint8_t op);
  const char* OpString() const { return OpString(op); }
};

}  // namespace lsm

// Leaves exactly the MVCC key in `buf` and returns a view of it.
Slice EncodeMVCCKey(Buffer& buf, const Slice& userKey, int64_t seqno, Operation op);
// The same key as an owned string.
std::string MakeMVCCKey(const Slice& userKey, int64_t seqno, Operation op);
inline Slice UserKeyOf(const Slice& mvccKey) {
  if (mvccKey.size() < kMVCCSuffixSize) return mvccKey;
  return Slice(mvccKey.data(), mvccKey.size() - kMVCCSuffixSize);
}

// -1, 0 or 1 for signed a < b, a == b, a > b.
int CompareInt64(int64_t a, int64_t b);

// Compares only the user keys of two MVCC keys: groups the versions of a key.
class KeyOnlyCompare {
 public:
  explicit KeyOnlyCompare(UserKeyComparator userCompare)
      : userCompare(std::move(userCompare)), bytewise(IsBytewise(this->userCompare)) {}
  int operator()(const Slice& a, const Slice& b) const {
    return bytewise ? CompareBytesThenLength(UserKeyOf(a), UserKeyOf(b))
                    : userCompare(UserKeyOf(a), UserKeyOf(b));
  }

 private:
  UserKeyComparator userCompare;
  bool bytewise;
};

// Orders MVCC keys by user key, then newest (highest sequence number) first.
// The operation byte is not compared: two versions with one sequence number
// compare equal.
class KeyVersionCompare {
 public:
  explicit KeyVersionCompare(UserKeyComparator userCompare) : userKeys(std::move(userCompare)) {}
  // Inline, and the sequence numbers decoded only for equal user keys:
  // this is the comparison of every memtable and block search step.
  int operator()(const Slice& a, const Slice& b) const {
    const int r = userKeys(a, b);
    if (r != 0) return r;
    return compareVersions(a, b);
  }

 private:
  static int compareVersions(const Slice& a, const Slice& b);

  KeyOnlyCompare userKeys;
};

// Reports a malformed version: logs `prefix` + " key:" + key + " op: " +
// operation name at critical level (the key wrapped for redaction unless
// `plainKeys`), then throws std::logic_error with the same text.
[[noreturn]] void ReportMVCCKey(Logger* logger, bool plainKeys, const std::string& prefix,
                                const lsm::MVCCKey& key);

}  // namespace larch
