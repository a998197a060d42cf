#pragma once

// Reading pushed JSON records: keys match field names without regard to
// case, unknown keys are ignored, missing keys and null leave the field as
// it was, and a value of the wrong type fails the whole record. For .cc files
// only.

#include <strings.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto/base64.h"
#include "base/error.h"

namespace hdauthimpl::json_fields {

using nlohmann::json;

inline const json* Find(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(key); it != obj.end()) return it->is_null() ? nullptr : &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key().size() == key.size() &&
        strncasecmp(it.key().data(), key.data(), key.size()) == 0) {
      return it->is_null() ? nullptr : &*it;
    }
  }
  return nullptr;
}

inline base::Error TypeError(std::string_view key, std::string_view want) {
  return base::Errorf("json: cannot unmarshal {} into field {} of type {}", "value", key, want);
}

inline base::Error Get(const json& obj, std::string_view key, std::string* out) {
  const json* v = Find(obj, key);
  if (!v) return base::Error();
  if (!v->is_string()) return TypeError(key, "string");
  *out = v->get<std::string>();
  return base::Error();
}

inline base::Error Get(const json& obj, std::string_view key, bool* out) {
  const json* v = Find(obj, key);
  if (!v) return base::Error();
  if (!v->is_boolean()) return TypeError(key, "bool");
  *out = v->get<bool>();
  return base::Error();
}

inline base::Error Get(const json& obj, std::string_view key, int64_t* out) {
  const json* v = Find(obj, key);
  if (!v) return base::Error();
  if (!v->is_number_integer()) return TypeError(key, "int64");
  if (v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX) return TypeError(key, "int64");
  *out = v->get<int64_t>();
  return base::Error();
}

inline base::Error Get(const json& obj, std::string_view key, std::vector<std::string>* out) {
  const json* v = Find(obj, key);
  if (!v) return base::Error();
  if (!v->is_array()) return TypeError(key, "[]string");
  out->clear();
  for (const json& e : *v) {
    if (!e.is_string()) return TypeError(key, "[]string");
    out->push_back(e.get<std::string>());
  }
  return base::Error();
}

inline base::Error Get(const json& obj, std::string_view key, std::vector<int64_t>* out) {
  const json* v = Find(obj, key);
  if (!v) return base::Error();
  if (!v->is_array()) return TypeError(key, "[]int64");
  out->clear();
  for (const json& e : *v) {
    if (!e.is_number_integer()) return TypeError(key, "[]int64");
    out->push_back(e.get<int64_t>());
  }
  return base::Error();
}

inline base::Error Get(const json& obj, std::string_view key, std::vector<uint16_t>* out) {
  std::vector<int64_t> wide;
  if (base::Error err = Get(obj, key, &wide)) return err;
  out->clear();
  for (int64_t n : wide) {
    if (n < 0 || n > 0xffff) return TypeError(key, "[]uint16");
    out->push_back(static_cast<uint16_t>(n));
  }
  return base::Error();
}

// Bytes travel as standard base64 text.
inline base::Error GetBytes(const json& obj, std::string_view key, std::string* out) {
  std::string text;
  if (base::Error err = Get(obj, key, &text)) return err;
  auto decoded = base::Base64Decode(text);
  if (!decoded.ok()) return decoded.error();
  *out = std::move(*decoded);
  return base::Error();
}

}  // namespace hdauthimpl::json_fields
