#include "kvmeta/doc_meta.h"

#include <cstring>
#include <stdexcept>

#include "kvmeta/unsigned_leb128.h"
#include "platform/precondition.h"

namespace larch::kvmeta {

namespace {

// The path the data service's precondition texts name.
constexpr const char* kSource =
    "kv_core/engines/ep/src/kvstore/larch-kvstore/kv_larch_common/larch-kvstore_metadata";
constexpr uint64_t kMask48 = (uint64_t{1} << 48) - 1;
// Version byte, bySeqno, cas, valueSize, datatype and the flag byte.
constexpr size_t kFixedSize = 21;

#define DOCMETA_EXPECTS(cond, text, line)                     \
  do {                                                        \
    if (!(cond)) ::hd::FailPrecondition(text, kSource, line); \
  } while (0)

uint64_t ReadLE(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void WriteLE(std::string& out, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint64_t DurabilityNumber(const uint8_t (&d)[6]) { return ReadLE(d, 6); }

void SetDurability(uint8_t (&d)[6], uint64_t v) {
  for (int i = 0; i < 6; ++i) d[i] = static_cast<uint8_t>((v >> (8 * i)) & 0xff);
}

bool HasV0Flags(uint8_t version) { return version <= 1; }

}  // namespace

std::pair<DocMeta::Version, std::span<const uint8_t>> readVersion(std::span<const uint8_t> buf) {
  DOCMETA_EXPECTS(buf.size() >= 1, "buf.size() >= sizeof(VersionStorage)", 50);
  return {static_cast<DocMeta::Version>(buf[0]), buf.subspan(1)};
}

DocMeta DocMeta::Decode(std::string_view record) {
  return Decode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(record.data()), record.size()));
}

DocMeta DocMeta::Decode(std::span<const uint8_t> record) {
  DocMeta m;
  auto [version, buf] = readVersion(record);
  m.version = static_cast<uint8_t>(version);
  if (m.version <= 2) {
    if (record.size() < kFixedSize) {
      throw std::invalid_argument("DocMeta::Decode record of " + std::to_string(record.size()) +
                                  " bytes is shorter than its " + std::to_string(kFixedSize) +
                                  "-byte fixed part");
    }
    const uint8_t* p = buf.data();
    m.bySeqno = ReadLE(p, 6);
    m.cas = ReadLE(p + 6, 8);
    m.valueSize = static_cast<uint32_t>(ReadLE(p + 14, 4));
    m.datatype = p[18];
    (HasV0Flags(m.version) ? m.v0Flags : m.v2Flags) = p[19];
    buf = buf.subspan(20);
    auto rev = unsigned_leb128<uint64_t>::decode(buf);
    m.revSeqno = rev.value & kMask48;
    auto exp = unsigned_leb128<uint32_t>::decode(rev.rest);
    m.exptime = exp.value;
    auto fl = unsigned_leb128<uint32_t>::decode(exp.rest);
    m.flags = fl.value;
    buf = fl.rest;
    if (m.version == 1 || (m.version == 2 && !buf.empty())) {
      auto d = unsigned_leb128<uint64_t>::decode(buf);
      SetDurability(m.durability, d.value & kMask48);
      m.durabilityDefined = m.version == 2;
      buf = d.rest;
    }
  }
  DOCMETA_EXPECTS(buf.empty(), "buf.empty()", 45);
  return m;
}

std::string DocMeta::Encode() const {
  std::string out(1, static_cast<char>(version));
  if (version > 2) return out;
  WriteLE(out, bySeqno & kMask48, 6);
  WriteLE(out, cas, 8);
  WriteLE(out, valueSize, 4);
  out.push_back(static_cast<char>(datatype));
  out.push_back(static_cast<char>(HasV0Flags(version) ? v0Flags : v2Flags));
  out += unsigned_leb128<uint64_t>::encode(revSeqno & kMask48);
  out += unsigned_leb128<uint32_t>::encode(exptime);
  out += unsigned_leb128<uint32_t>::encode(flags);
  if (version == 1 || (version == 2 && durabilityDefined)) {
    out += unsigned_leb128<uint64_t>::encode(DurabilityNumber(durability));
  }
  return out;
}

bool DocMeta::isDeleted() const { return ((HasV0Flags(version) ? v0Flags : v2Flags) & 1) != 0; }

DocMeta::DeleteSource DocMeta::getDeleteSource() const {
  return static_cast<DeleteSource>(((HasV0Flags(version) ? v0Flags : v2Flags) >> 1) & 1);
}

void DocMeta::setDeleteState(bool deleted, DeleteSource source) {
  if (version > 2) return;
  uint8_t& f = HasV0Flags(version) ? v0Flags : v2Flags;
  f = static_cast<uint8_t>((f & ~3u) | (deleted ? 1u : 0u) |
                           (source == DeleteSource::TTL ? 2u : 0u));
}

bool DocMeta::isDurabilityDefined() const {
  return version == 1 || (version == 2 && durabilityDefined);
}

uint8_t DocMeta::getDurabilityLevel() const {
  DOCMETA_EXPECTS(isDurabilityDefined(), "isDurabilityDefined()", 60);
  return (durability[0] >> 1) & 3;
}

uint64_t DocMeta::getPrepareSeqno() const {
  DOCMETA_EXPECTS(isDurabilityDefined(), "isDurabilityDefined()", 65);
  return DurabilityNumber(durability);
}

bool DocMeta::isSyncDelete() const {
  DOCMETA_EXPECTS(isDurabilityDefined(), "isDurabilityDefined()", 110);
  return (durability[0] & 1) != 0;
}

void DocMeta::setPrepareDetails(bool syncDelete, uint8_t level) {
  DOCMETA_EXPECTS(version == 1 || version == 2,
                  "getVersion() == Version::V1 || getVersion() == Version::V2", 115);
  durabilityDefined = true;
  durability[0] =
      static_cast<uint8_t>((durability[0] & ~7u) | (syncDelete ? 1u : 0u) | ((level & 3u) << 1));
}

void DocMeta::setPrepareSeqno(uint64_t prepareSeqno) {
  DOCMETA_EXPECTS(version == 1 || version == 2,
                  "getVersion() == Version::V1 || getVersion() == Version::V2", 124);
  durabilityDefined = true;
  SetDurability(durability, prepareSeqno & kMask48);
}

bool DocMeta::isHistory() const { return version == 2 && (v2Flags & 4) != 0; }

void DocMeta::setHistory(bool history) {
  DOCMETA_EXPECTS(version == 2, "isHistoryDefined()", 141);
  v2Flags = static_cast<uint8_t>((v2Flags & ~4u) | (history ? 4u : 0u));
}

bool operator==(const DocMeta& a, const DocMeta& b) {
  if (a.version != b.version) return false;
  const bool v0 = a.bySeqno == b.bySeqno && a.cas == b.cas && a.revSeqno == b.revSeqno &&
                  a.exptime == b.exptime && a.flags == b.flags && a.valueSize == b.valueSize &&
                  a.datatype == b.datatype && a.v0Flags == b.v0Flags;
  if (!v0) return false;
  const bool durability = std::memcmp(a.durability, b.durability, 6) == 0;
  if (a.version == 1) return durability;
  if (a.version == 2) {
    return durability && a.v2Flags == b.v2Flags && a.durabilityDefined == b.durabilityDefined;
  }
  return true;
}

}  // namespace larch::kvmeta
