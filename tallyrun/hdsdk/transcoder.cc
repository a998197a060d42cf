#include "hdsdk/transcoder.h"

#include "base/json_encode.h"
#include "hdsdk/json_text.h"

namespace hdsdk {
namespace {

enum class Format { kUnknown, kJSON, kBinary, kString };

struct FlagsMeaning {
  Format format;
  bool compressed;
};

FlagsMeaning Interpret(uint32_t flags) {
  const uint32_t top = flags >> 24;
  if (top == 0) {
    // Legacy flags: only 0 names a format (uncompressed JSON).
    if (flags == 0) return {Format::kJSON, false};
    return {Format::kUnknown, true};
  }
  const bool compressed = (top & 0xE0) != 0;
  switch (top & 0x0F) {
    case 0x02:
      return {Format::kJSON, compressed};
    case 0x03:
      return {Format::kBinary, compressed};
    case 0x04:
      return {Format::kString, compressed};
  }
  return {Format::kUnknown, compressed};
}

}  // namespace

// Strict: text that is not valid UTF-8, in a value or a key, answers the
// writer's error; nothing is replaced.
base::Result<EncodedValue> JSONTranscoder::Encode(const nlohmann::json& value) const {
  base::Result<std::string> text = base::EncodeJSON(value);
  if (!text.ok()) return text.error();
  return EncodedValue{EscapeHTML(*text), kJSONFormatFlags};
}

base::Result<EncodedValue> JSONTranscoder::Encode(const RawJSON& value) const {
  return EncodedValue{value.data, kJSONFormatFlags};
}

base::Result<EncodedValue> JSONTranscoder::Encode(const std::vector<uint8_t>&) const {
  return base::New("binary data is not supported by JSONTranscoder");
}

base::Error JSONTranscoder::Decode(std::string_view bytes, uint32_t flags,
                                   nlohmann::json* target) const {
  const FlagsMeaning m = Interpret(flags);
  if (m.compressed) return base::New("unexpected value compression");
  switch (m.format) {
    case Format::kBinary:
      return base::New("binary datatype is not supported by JSONTranscoder");
    case Format::kString:
      return base::New("string datatype is not supported by JSONTranscoder");
    case Format::kJSON:
      try {
        *target = nlohmann::json::parse(bytes);
      } catch (const nlohmann::json::exception& e) {
        return base::New(e.what());
      }
      return base::Error();
    case Format::kUnknown:
      break;
  }
  return base::New("unexpected expectedFlags value");
}

base::Result<EncodedValue> DocumentValue::Encode(const Transcoder& transcoder) const {
  if (json_) return transcoder.Encode(*json_);
  if (raw_) return transcoder.Encode(*raw_);
  return transcoder.Encode(*binary_);
}

}  // namespace hdsdk
