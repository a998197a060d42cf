#include "hdsdk/search_options.h"

#include <nlohmann/json.hpp>

#include "base/json_encode.h"
#include "base/text.h"
#include "hdsdk/error_records.h"

namespace hdsdk {

using Json = nlohmann::json;

namespace {

base::Result<Json> Parse(const std::string& text) {
  Json v = Json::parse(text, nullptr, false);
  if (v.is_discarded()) return MakeInvalidArgumentsError("invalid JSON value " + base::Quote(text));
  return v;
}

// A sort's or facet's JSON; its own encoding throws on a text that is not
// valid UTF-8, which is answered as an error.
template <typename Part>
base::Result<Json> Encoded(const Part& part) {
  base::Result<std::string> text = base::EncodeWith([&part] { return part.MarshalJSON(); });
  if (!text.ok()) return text.error();
  return Parse(*text);
}

}  // namespace

base::Result<Json> SearchOptions::toMap(const std::string& index_name) const {
  Json m = Json::object();
  if (Limit != 0) m["size"] = Limit;
  if (Skip != 0) m["from"] = Skip;
  if (Explain) m["explain"] = true;
  if (!Fields.empty()) m["fields"] = Fields;
  if (!Sort.empty()) {
    Json sort = Json::array();
    for (const auto& s : Sort) {
      if (!s) return MakeInvalidArgumentsError("invalid sort option specified");
      base::Result<Json> v = Encoded(*s);
      if (!v.ok()) return v.error();
      sort.push_back(std::move(*v));
    }
    m["sort"] = std::move(sort);
  }
  if (Highlight) {
    Json h = {{"style", Highlight->Style}};
    if (Highlight->Fields) h["fields"] = *Highlight->Fields;
    m["highlight"] = std::move(h);
  }
  if (Facets) {
    Json facets = Json::object();
    for (const auto& [name, facet] : *Facets) {
      if (!facet) return MakeInvalidArgumentsError("invalid facet option specified");
      base::Result<Json> v = Encoded(*facet);
      if (!v.ok()) return v.error();
      facets[name] = std::move(*v);
    }
    m["facets"] = std::move(facets);
  }
  std::optional<Json> ctl;
  if (ScanConsistency != SearchScanConsistency::Unset) {
    if (ConsistentWith) {
      return MakeInvalidArgumentsError(
          "ScanConsistency and ConsistentWith must be used exclusively");
    }
    if (ScanConsistency != SearchScanConsistency::NotBounded) {
      return MakeInvalidArgumentsError("unexpected consistency option");
    }
    ctl = Json{{"consistency", {{"level", ""}}}};
  }
  if (ConsistentWith) {
    Json vectors = ConsistentWith->toSearchMutationState(index_name);
    ctl = Json{{"consistency", {{"level", "at_plus"}, {"vectors", std::move(vectors)}}}};
  }
  if (ctl) m["ctl"] = std::move(*ctl);
  if (DisableScoring) m["score"] = "none";
  if (Raw) {
    for (const auto& [key, value] : *Raw) {
      base::Result<Json> v = Parse(value);
      if (!v.ok()) return v.error();
      m[key] = std::move(*v);
    }
  }
  if (!Collections.empty()) m["collections"] = Collections;
  if (IncludeLocations) m["includeLocations"] = true;
  return m;
}

}  // namespace hdsdk
