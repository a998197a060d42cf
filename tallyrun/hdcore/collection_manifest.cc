#include "hdcore/collection_manifest.h"

#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace hdcore {

namespace {

using nlohmann::json;

// Hexadecimal digits only (either case, no prefix) that fit `T`.
template <typename T>
base::Error ParseUID(const std::string& text, T* out) {
  T v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v, 16);
  if (text.empty() || ec != std::errc() || ptr != end) {
    return base::Errorf("strconv.ParseUint: parsing {}: invalid syntax", base::Quote(text));
  }
  *out = v;
  return base::Error();
}

// The object's member of that name as `T`, when present and not null.
template <typename T>
base::Error Member(const json& obj, const char* name, T* out) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return base::Error();
  try {
    *out = it->get<T>();
  } catch (const json::exception& e) {
    return base::Errorf("json: cannot unmarshal {} into field {}: {}", it->type_name(), name,
                        e.what());
  }
  return base::Error();
}

base::Error ReadCollection(const json& j, ManifestCollection* out) {
  if (!j.is_object()) return base::New("json: cannot unmarshal non-object into a collection");
  ManifestCollection c;
  std::string uid;
  if (auto err = Member(j, "uid", &uid)) return err;
  if (auto err = Member(j, "name", &c.Name)) return err;
  if (auto it = j.find("maxTTL"); it != j.end() && !it->is_null()) {
    const bool fits = it->is_number_integer() &&
                      (it->is_number_unsigned()
                           ? it->get<uint64_t>() <= uint64_t{std::numeric_limits<int32_t>::max()}
                           : it->get<int64_t>() >= std::numeric_limits<int32_t>::min() &&
                                 it->get<int64_t>() <= std::numeric_limits<int32_t>::max());
    if (!fits) return base::Errorf("json: cannot unmarshal {} into field maxTTL", it->dump());
    c.MaxTTL = static_cast<int32_t>(it->get<int64_t>());
  }
  bool history = false;
  if (j.contains("history") && !j["history"].is_null()) {
    if (auto err = Member(j, "history", &history)) return err;
    c.History = history;
  }
  if (auto err = ParseUID(uid, &c.UID)) return err;
  *out = std::move(c);
  return base::Error();
}

base::Error ReadScope(const json& j, ManifestScope* out) {
  if (!j.is_object()) return base::New("json: cannot unmarshal non-object into a scope");
  ManifestScope s;
  std::string uid;
  if (auto err = Member(j, "uid", &uid)) return err;
  if (auto err = Member(j, "name", &s.Name)) return err;
  if (auto it = j.find("collections"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return base::New("json: cannot unmarshal non-array into collections");
    for (const json& c : *it) {
      ManifestCollection col;
      if (auto err = ReadCollection(c, &col)) return err;
      s.Collections.push_back(std::move(col));
    }
  }
  if (auto err = ParseUID(uid, &s.UID)) return err;
  *out = std::move(s);
  return base::Error();
}

base::Error ReadManifest(const json& j, Manifest* out) {
  if (!j.is_object()) return base::New("json: cannot unmarshal non-object into a manifest");
  Manifest m;
  std::string uid;
  if (auto err = Member(j, "uid", &uid)) return err;
  if (auto it = j.find("scopes"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return base::New("json: cannot unmarshal non-array into scopes");
    for (const json& s : *it) {
      ManifestScope scope;
      if (auto err = ReadScope(s, &scope)) return err;
      m.Scopes.push_back(std::move(scope));
    }
  }
  if (auto err = ParseUID(uid, &m.UID)) return err;
  *out = std::move(m);
  return base::Error();
}

template <typename Record, typename Reader>
base::Error Unmarshal(std::string_view data, Record* out, Reader read) {
  json j = json::parse(data, nullptr, false);
  if (j.is_discarded()) return base::New("invalid character in manifest JSON");
  return read(j, out);
}

}  // namespace

base::Error ManifestCollection::UnmarshalJSON(std::string_view data) {
  return Unmarshal(data, this, ReadCollection);
}

base::Error ManifestScope::UnmarshalJSON(std::string_view data) {
  return Unmarshal(data, this, ReadScope);
}

base::Error Manifest::UnmarshalJSON(std::string_view data) {
  return Unmarshal(data, this, ReadManifest);
}

}  // namespace hdcore
