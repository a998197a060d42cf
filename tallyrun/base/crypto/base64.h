#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

// Standard base64 with padding. Decoding refuses anything but the standard
// alphabet and correct padding: "illegal base64 data at input byte N".
std::string Base64Encode(std::string_view in);
Result<std::string> Base64Decode(std::string_view in);

}  // namespace base
