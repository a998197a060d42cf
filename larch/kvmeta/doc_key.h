#pragma once

// Collection and scope ids of the data service and the key view `DocKey`
// over a stored key, which carries its collection id as an unsigned LEB128
// prefix. Every failure throws std::invalid_argument.

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace larch::kvmeta {

// True for ids 1 to 7.
bool isReservedId(uint32_t id);

// The value of `text` read as hexadecimal. Throws for an empty text, one
// longer than `limit` characters or one with a non-hex character.
// REQUIRES: limit <= 16.
uint64_t makeUid(std::string_view text, size_t limit);

// A 32-bit id whose reserved values are refused with "<Rules::kName>:
// invalid value:<id>".
template <typename Rules>
class BasicId {
 public:
  BasicId() = default;
  explicit BasicId(uint32_t id);
  // Hex text of at most 8 characters (makeUid's errors first).
  explicit BasicId(std::string_view text);
  static BasicId fromNetworkOrder(const uint8_t (&bytes)[4]);

  uint32_t value() const { return value_; }
  // "0x.." with the prefix, bare lower-case digits without.
  std::string to_string(bool xPrefix = true) const;
  void toNetworkOrder(uint8_t (&bytes)[4]) const;
  friend bool operator==(uint32_t raw, BasicId id) { return raw == id.value_; }
  friend bool operator==(BasicId a, BasicId b) { return a.value_ == b.value_; }
  friend std::ostream& operator<<(std::ostream& os, BasicId id) { return os << id.to_string(); }

 private:
  uint32_t value_ = 0;
};

// Id 0 is the default collection, 1 the system collection, 2 to 7 invalid.
struct CollectionIdRules {
  static constexpr const char* kName = "CollectionID";
  static bool Invalid(uint32_t id) { return id >= 2 && id <= 7; }
};
// Id 0 is the default scope, 1 to 7 invalid.
struct ScopeIdRules {
  static constexpr const char* kName = "ScopeID";
  static bool Invalid(uint32_t id) { return isReservedId(id); }
};

using CollectionID = BasicId<CollectionIdRules>;
using ScopeID = BasicId<ScopeIdRules>;
extern template class BasicId<CollectionIdRules>;
extern template class BasicId<ScopeIdRules>;

// The LEB128 form of `id` followed by `key`.
std::string makeCollectionPrefixedKey(uint32_t id, std::string_view key);

// `bytes` with every byte outside 0x21..0x7E replaced by '.'.
std::string makePrintable(std::string_view bytes);

// A non-owning view of a stored key; the bytes must outlive it.
class DocKey {
 public:
  enum Encoding : uint8_t { kCollectionPrefixed = 0, kNoCollection = 1 };

  // Throws "DocKey: invalid key(nullptr)/nkey:<size>" for a null `data` with
  // a size above 0.
  DocKey(const uint8_t* data, uint64_t size, uint8_t encoding);
  DocKey(std::string_view bytes, uint8_t encoding);

  const uint8_t* data() const { return data_; }
  uint64_t size() const { return size_; }
  uint8_t encoding() const { return encoding_; }

  // The decoding members throw the LEB128 decoder's error for a bad prefix.
  CollectionID getCollectionID() const;
  std::pair<CollectionID, std::string_view> splitCollectionPrefix() const;
  DocKey withoutCollectionPrefix() const;
  // Read the first byte; an empty prefixed key answers false.
  bool isDefaultCollectionKey() const;
  bool isSystemCollectionKey() const;

  // "cid:0x<id>:<name>", or the system-event forms for collection 1.
  std::string to_string() const;

 private:
  std::string_view bytes() const;

  const uint8_t* data_;
  uint64_t size_;
  uint8_t encoding_;
};

}  // namespace larch::kvmeta
