#include "platform/hdcrypto/cipher.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace hd::crypto {

Cipher to_cipher(std::string_view name) {
  if (name == "None") return Cipher::None;
  if (name == "AES-256-GCM") return Cipher::AES_256_GCM;
  throw std::invalid_argument(
      fmt::format("to_cipher(std::string_view name): unknown cipher: {}", name));
}

std::string format_as(const Cipher& cipher) {
  switch (cipher) {
    case Cipher::None:
      return "None";
    case Cipher::AES_256_GCM:
      return "AES-256-GCM";
  }
  throw std::invalid_argument(fmt::format("format_as(const Cipher& cipher): unknown cipher: {}",
                                          static_cast<uint32_t>(cipher)));
}

void to_json(nlohmann::json& j, const Cipher& cipher) { j = format_as(cipher); }

void from_json(const nlohmann::json& j, Cipher& cipher) {
  cipher = to_cipher(j.get_ref<const std::string&>());
}

}  // namespace hd::crypto
