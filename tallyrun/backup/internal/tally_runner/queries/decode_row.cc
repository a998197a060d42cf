#include <limits>
#include <nlohmann/json.hpp>

#include "backup/internal/tally_runner/queries/records.h"
#include "base/text.h"

namespace queries {
namespace {

using nlohmann::json;

std::string KindOf(const json& v) {
  switch (v.type()) {
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "number " + v.dump();
    default:
      return "value";
  }
}

base::Error Mismatch(const json& v, std::string_view key, std::string_view type) {
  return base::Errorf("cannot decode {} into field {} of type {}", KindOf(v), base::Quote(key),
                      type);
}

base::Error DecodeInteger(const json& v, std::string_view key, std::string_view type,
                          int64_t* out) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    *out = v.get<int64_t>();
    return base::Error();
  }
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      *out = static_cast<int64_t>(u);
      return base::Error();
    }
  }
  return Mismatch(v, key, type);
}

struct FieldDecoder {
  const json& v;
  std::string_view key;

  base::Error operator()(int64_t* out) const { return DecodeInteger(v, key, "integer", out); }
  base::Error operator()(Duration* out) const {
    int64_t ns = 0;
    if (base::Error err = DecodeInteger(v, key, "duration", &ns)) return err;
    *out = Duration(ns);
    return base::Error();
  }
  base::Error operator()(double* out) const {
    if (!v.is_number()) return Mismatch(v, key, "real");
    *out = v.get<double>();
    return base::Error();
  }
  base::Error operator()(std::string* out) const {
    if (!v.is_string()) return Mismatch(v, key, "text");
    *out = v.get<std::string>();
    return base::Error();
  }
  base::Error operator()(Timestamp* out) const {
    if (!v.is_string()) return Mismatch(v, key, "time");
    auto ts = ParseRFC3339(v.get_ref<const std::string&>());
    if (!ts.ok()) return base::Wrapf(ts.error(), "field {}", base::Quote(key));
    *out = std::move(ts).value();
    return base::Error();
  }
};

}  // namespace

template <typename T>
base::Error DecodeRow(std::string_view row, T* out) {
  json doc;
  try {
    doc = json::parse(row);
  } catch (const json::parse_error& e) {
    return base::Errorf("invalid JSON row: {}", e.what());
  }
  if (!doc.is_object()) {
    return base::Errorf("cannot decode {} into {}", KindOf(doc), T::kTypeName);
  }
  for (const FieldSpec<T>& f : T::Fields()) {
    if (f.json_key.empty()) continue;
    const auto it = doc.find(f.json_key);
    if (it == doc.end() || it->is_null()) continue;
    base::Error err = std::visit(
        [&](auto m) {
          return FieldDecoder{*it, f.json_key}(&(out->*m));
        },
        f.member);
    if (err) return err;
  }
  return base::Error();
}

template base::Error DecodeRow(std::string_view, SummaryResult*);
template base::Error DecodeRow(std::string_view, ElapsedTimeResult*);
template base::Error DecodeRow(std::string_view, CPUTimeResult*);
template base::Error DecodeRow(std::string_view, PrimaryScanTimeResult*);
template base::Error DecodeRow(std::string_view, SequentialScanTimeResult*);
template base::Error DecodeRow(std::string_view, MemUsageResult*);
template base::Error DecodeRow(std::string_view, KVFetchTimeResult*);
template base::Error DecodeRow(std::string_view, ExecutionsResult*);
template base::Error DecodeRow(std::string_view, DocsSortedResult*);

}  // namespace queries
