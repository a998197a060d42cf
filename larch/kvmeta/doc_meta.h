#pragma once

// The data service's per-document metadata record, as it hands it to the
// engine with every document: sequence numbers, CAS, value size, datatype,
// deletion state, expiry, flags and, for durable writes, the state of the
// synchronous write. Versions V0, V1 (durability always) and V2 (its own
// flag byte, durability optional). A plain value.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace larch::kvmeta {

class DocMeta {
 public:
  enum class Version : uint8_t { V0 = 0, V1 = 1, V2 = 2 };
  enum class DeleteSource : uint8_t { Explicit = 0, TTL = 1 };

  // The whole span is one record. Throws hd::PreconditionError for an empty
  // record (line 50) or trailing bytes (line 45), std::invalid_argument for
  // a version 0..2 record shorter than its fixed part or a bad varint.
  static DocMeta Decode(std::span<const uint8_t> record);
  static DocMeta Decode(std::string_view record);
  std::string Encode() const;

  Version getVersion() const { return static_cast<Version>(version); }
  bool isDeleted() const;
  DeleteSource getDeleteSource() const;
  // Versions 0..2; nothing for others.
  void setDeleteState(bool deleted, DeleteSource source);
  bool isDurabilityDefined() const;
  // REQUIRES: isDurabilityDefined().
  uint8_t getDurabilityLevel() const;
  uint64_t getPrepareSeqno() const;
  bool isSyncDelete() const;
  // REQUIRES: version 1 or 2.
  void setPrepareDetails(bool syncDelete, uint8_t level);
  void setPrepareSeqno(uint64_t prepareSeqno);
  bool isHistory() const;
  // REQUIRES: version 2.
  void setHistory(bool history);

  uint8_t getDatatype() const { return datatype; }

  // Replaces `out` by the record's object of decimal texts, booleans and
  // the durability level; members depend on version, deletion and
  // durability.
  static void ToJSON(nlohmann::json& out, const DocMeta& meta);
  // The JSON object as compact text.
  std::string to_string() const;

  friend bool operator==(const DocMeta& a, const DocMeta& b);

  uint8_t version = 0;
  uint64_t bySeqno = 0;  // 48 bits
  uint64_t cas = 0;
  uint32_t valueSize = 0;
  uint8_t datatype = 0;
  uint8_t v0Flags = 0;    // bit 0 deleted, bit 1 deleteSource
  uint64_t revSeqno = 0;  // 48 bits
  uint32_t exptime = 0;
  uint32_t flags = 0;
  uint8_t durability[6] = {0, 0, 0, 0, 0, 0};
  uint8_t v2Flags = 0;  // bit 0 deleted, bit 1 deleteSource, bit 2 history
  bool durabilityDefined = false;
};

// The JSON object, indented by the stream's width (then reset) when set.
std::ostream& operator<<(std::ostream& os, const DocMeta& meta);

// The version byte and what follows it. Precondition failure (line 50) for
// an empty span.
std::pair<DocMeta::Version, std::span<const uint8_t>> readVersion(std::span<const uint8_t> buf);

}  // namespace larch::kvmeta
