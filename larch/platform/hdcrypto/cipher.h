#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/export.h"

namespace hd::crypto {

enum class Cipher : uint32_t {
  None = 0,
  AES_256_GCM = 1,
};

// Exactly "None" or "AES-256-GCM"; anything else throws std::invalid_argument.
LARCH_EXPORT Cipher to_cipher(std::string_view name);
// The text name; throws std::invalid_argument for a value outside the enum.
LARCH_EXPORT std::string format_as(const Cipher& cipher);

LARCH_EXPORT void to_json(nlohmann::json& j, const Cipher& cipher);
LARCH_EXPORT void from_json(const nlohmann::json& j, Cipher& cipher);

}  // namespace hd::crypto
