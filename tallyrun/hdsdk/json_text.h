#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "hdsdk/errors.h"

// JSON writing shared by the SDK's records. Include from .cc files only.
namespace hdsdk {

using OrderedJson = nlohmann::ordered_json;

// JSON text with "<", ">" and "&" written as \u003c, \u003e and \u0026, so
// that it is safe inside HTML. These characters only occur inside strings
// in JSON text.
inline std::string EscapeHTML(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Compact JSON text for records and logs. Invalid UTF-8 in strings becomes
// U+FFFD rather than failing: never use it for what is stored or sent as the
// caller's data (base::EncodeJSON refuses such text). With `escape_html`,
// as EscapeHTML.
template <typename Json>
std::string DumpJSON(const Json& value, bool escape_html = true) {
  std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (!escape_html) return text;
  return EscapeHTML(text);
}

// Record fields, each left out when empty or zero.
inline void OptText(OrderedJson& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
template <typename T>
void OptNumber(OrderedJson& j, const char* key, T v) {
  if (v != 0) j[key] = v;
}
inline void OptReasons(OrderedJson& j, const std::vector<RetryReason>& reasons) {
  if (reasons.empty()) return;
  OrderedJson list = OrderedJson::array();
  for (const auto& r : reasons) list.push_back(r.Description());
  j["retry_reasons"] = std::move(list);
}
// "msg": the inner error's text, when there is an inner error.
inline void OptMsg(OrderedJson& j, const base::Error& inner) {
  if (inner) j["msg"] = inner.Message();
}

// "<inner text> | <JSON>": the text of a record with context. When the JSON
// cannot be built the failure is logged and nothing follows the separator.
std::string TextWithContext(const base::Error& inner, const std::function<OrderedJson()>& build);

// The JSON form of a record, or the failure to build it.
base::Result<std::string> MarshalRecord(const std::function<OrderedJson()>& build);

}  // namespace hdsdk
