#include "kvmeta/doc_key.h"

#include <fmt/format.h>

#include <cctype>
#include <span>
#include <stdexcept>

#include "kvmeta/unsigned_leb128.h"

namespace larch::kvmeta {

namespace {

std::span<const uint8_t> Span(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string_view View(std::span<const uint8_t> s) {
  return {reinterpret_cast<const char*>(s.data()), s.size()};
}

uint32_t ReadBigEndian(const uint8_t (&b)[4]) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

void WriteBigEndian(uint32_t v, uint8_t (&b)[4]) {
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

template <typename Rules>
uint32_t Checked(uint32_t id) {
  if (Rules::Invalid(id)) {
    throw std::invalid_argument(std::string(Rules::kName) +
                                ": invalid value:" + std::to_string(id));
  }
  return id;
}

constexpr uint32_t kSystemCollection = 1;

}  // namespace

bool isReservedId(uint32_t id) { return id >= 1 && id <= 7; }

uint64_t makeUid(std::string_view text, size_t limit) {
  if (text.empty() || text.size() > limit) {
    throw std::invalid_argument(
        fmt::format("makeUid: input uid must have size > 0 and <= limit:{}, input size:{}", limit,
                    text.size()));
  }
  uint64_t v = 0;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      throw std::invalid_argument(
          fmt::format("makeUid: uid:{} contains invalid character {} fails isxdigit", text, c));
    }
    const int digit = std::isdigit(static_cast<unsigned char>(c))
                          ? c - '0'
                          : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    v = (v << 4) | static_cast<uint64_t>(digit);
  }
  return v;
}

template <typename Rules>
BasicId<Rules>::BasicId(uint32_t id) : value_(Checked<Rules>(id)) {}

template <typename Rules>
BasicId<Rules>::BasicId(std::string_view text)
    : value_(Checked<Rules>(static_cast<uint32_t>(makeUid(text, 8)))) {}

template <typename Rules>
BasicId<Rules> BasicId<Rules>::fromNetworkOrder(const uint8_t (&bytes)[4]) {
  return BasicId(ReadBigEndian(bytes));
}

template <typename Rules>
std::string BasicId<Rules>::to_string(bool xPrefix) const {
  return xPrefix ? fmt::format("{:#x}", value_) : fmt::format("{:x}", value_);
}

template <typename Rules>
void BasicId<Rules>::toNetworkOrder(uint8_t (&bytes)[4]) const {
  WriteBigEndian(value_, bytes);
}

template class BasicId<CollectionIdRules>;
template class BasicId<ScopeIdRules>;

std::string makeCollectionPrefixedKey(uint32_t id, std::string_view key) {
  std::string out = unsigned_leb128<uint32_t>::encode(id);
  out.append(key);
  return out;
}

std::string makePrintable(std::string_view bytes) {
  std::string out(bytes);
  for (char& c : out) {
    if (!std::isgraph(static_cast<unsigned char>(c))) c = '.';
  }
  return out;
}

DocKey::DocKey(const uint8_t* data, uint64_t size, uint8_t encoding)
    : data_(data), size_(size), encoding_(encoding) {
  if (data == nullptr && size > 0) {
    throw std::invalid_argument("DocKey: invalid key(nullptr)/nkey:" + std::to_string(size));
  }
}

DocKey::DocKey(std::string_view bytes, uint8_t encoding)
    : DocKey(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), encoding) {}

std::string_view DocKey::bytes() const {
  return {reinterpret_cast<const char*>(data_), static_cast<size_t>(size_)};
}

CollectionID DocKey::getCollectionID() const { return splitCollectionPrefix().first; }

std::pair<CollectionID, std::string_view> DocKey::splitCollectionPrefix() const {
  if (encoding_ == kNoCollection) return {CollectionID(), bytes()};
  const auto d = unsigned_leb128<uint32_t>::decode(Span(bytes()));
  return {CollectionID(d.value), View(d.rest)};
}

DocKey DocKey::withoutCollectionPrefix() const {
  if (encoding_ == kNoCollection) return *this;
  const auto d = unsigned_leb128<uint32_t>::decode(Span(bytes()));
  return DocKey(d.rest.data(), d.rest.size(), kNoCollection);
}

bool DocKey::isDefaultCollectionKey() const {
  if (encoding_ == kNoCollection) return true;
  return size_ > 0 && data_[0] == 0;
}

bool DocKey::isSystemCollectionKey() const {
  if (encoding_ == kNoCollection) return false;
  return size_ > 0 && data_[0] == kSystemCollection;
}

std::string DocKey::to_string() const {
  if (encoding_ == kNoCollection) return fmt::format("cid:{:#x}:{}", 0, bytes());
  const auto [cid, rest] = splitCollectionPrefix();
  if (cid.value() != kSystemCollection) return fmt::format("cid:{:#x}:{}", cid.value(), rest);
  if (rest.empty()) return "SystemEvent with empty data";
  // A broken event type shows the key as it is, without an error.
  Leb128Decoded<uint32_t> type;
  try {
    type = unsigned_leb128<uint32_t>::decode(Span(rest));
  } catch (const std::invalid_argument&) {
    return "SystemEvent " + makePrintable(bytes());
  }
  if (type.value > 2) return fmt::format("cid:{:#x}:{}", cid.value(), rest);
  const auto id = unsigned_leb128<uint32_t>::decode(type.rest);
  return fmt::format("cid:{:#x}:{:#x}:{:#x}:{}", cid.value(), type.value, id.value, View(id.rest));
}

}  // namespace larch::kvmeta
