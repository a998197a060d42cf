#pragma once

#include <string>
#include <string_view>

// Base64 of RFC 4648. Decoding skips ASCII white space.
namespace hd::base64 {

// Standard alphabet with "=" padding.
std::string encode(std::string_view bytes);
// Standard alphabet; the final group must be padded and carry no stray bits.
// Throws std::invalid_argument "hd::base64::decode invalid input".
std::string decode(std::string_view text);

// URL-safe alphabet ("-", "_"), without padding.
std::string encodeUrlSafe(std::string_view bytes);
// URL-safe alphabet; padding of the final group is optional. Throws as decode.
std::string decodeUrlSafe(std::string_view text);

}  // namespace hd::base64
