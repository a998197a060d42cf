#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

// Turns application values into the bytes and flags stored with a document
// and back.
namespace hdsdk {

// Flags in the common layout: the format in bits 24 to 27, the compression
// in bits 29 to 31. A zero top byte is a legacy value (0 means JSON).
inline constexpr uint32_t kJSONFormatFlags = 0x02000000;
inline constexpr uint32_t kBinaryFormatFlags = 0x03000000;
inline constexpr uint32_t kStringFormatFlags = 0x04000000;

// JSON text passed through as it is.
struct RawJSON {
  std::string data;
};

struct EncodedValue {
  std::string bytes;
  uint32_t flags = 0;
};

class Transcoder {
 public:
  virtual ~Transcoder() = default;
  virtual base::Result<EncodedValue> Encode(const nlohmann::json& value) const = 0;
  virtual base::Result<EncodedValue> Encode(const RawJSON& value) const = 0;
  virtual base::Result<EncodedValue> Encode(const std::vector<uint8_t>& binary) const = 0;
  virtual base::Error Decode(std::string_view bytes, uint32_t flags,
                             nlohmann::json* target) const = 0;
};

// Accepts and produces JSON only.
class JSONTranscoder : public Transcoder {
 public:
  // Compact JSON with "<", ">" and "&" escaped, flags 0x02000000.
  base::Result<EncodedValue> Encode(const nlohmann::json& value) const override;
  // The bytes unchanged and unchecked, flags 0x02000000.
  base::Result<EncodedValue> Encode(const RawJSON& value) const override;
  // Always "binary data is not supported by JSONTranscoder".
  base::Result<EncodedValue> Encode(const std::vector<uint8_t>& binary) const override;
  // Parses JSON-format, uncompressed values into `*target`.
  base::Error Decode(std::string_view bytes, uint32_t flags, nlohmann::json* target) const override;
};

// A document value borrowed for one call: JSON, raw JSON text or bytes.
class DocumentValue {
 public:
  DocumentValue(const nlohmann::json& value) : json_(&value) {}
  DocumentValue(const RawJSON& value) : raw_(&value) {}
  DocumentValue(const std::vector<uint8_t>& value) : binary_(&value) {}

  base::Result<EncodedValue> Encode(const Transcoder& transcoder) const;

 private:
  const nlohmann::json* json_ = nullptr;
  const RawJSON* raw_ = nullptr;
  const std::vector<uint8_t>* binary_ = nullptr;
};

}  // namespace hdsdk
