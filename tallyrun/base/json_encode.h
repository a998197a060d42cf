#pragma once

// JSON encoding of text a caller handed in. The JSON library throws on a
// text that is not valid UTF-8; these answer an error instead, so that a
// request carrying such a text is refused before anything is sent.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/result.h"

namespace base {

// What `encode` returns, or the JSON library's failure inside it as an
// error ("[json.exception.type_error.316] invalid UTF-8 byte ...").
template <typename Encode>
Result<std::string> EncodeWith(Encode&& encode) {
  try {
    return std::forward<Encode>(encode)();
  } catch (const nlohmann::json::exception& e) {
    return New(e.what());
  }
}

// The compact JSON text of `value`.
template <typename Json>
Result<std::string> EncodeJSON(const Json& value) {
  return EncodeWith([&value] { return value.dump(); });
}

// `text` as one JSON string.
inline Result<std::string> EncodeJSONString(std::string_view text) {
  return EncodeJSON(nlohmann::json(text));
}

}  // namespace base
