#include "hdsdk/kv_results.h"

#include <nlohmann/json.hpp>

#include "hdsdk/error_records.h"
#include "hdsdk/json_text.h"
#include "hdsdk/logging.h"
#include "hdsdk/subdoc_specs.h"

namespace hdsdk {

namespace {

base::Error DecodeJSON(const std::string& data, nlohmann::json* target) {
  try {
    *target = nlohmann::json::parse(data);
  } catch (const nlohmann::json::exception& e) {
    return base::Wrap(ErrDecodingFailure, e.what());
  }
  return base::Error();
}

const base::Error& InvalidIndex() {
  static const base::Error e = MakeInvalidArgumentsError("invalid index");
  return e;
}

// Places `value` at `parts[i..]` inside `content` (an object or an array).
// A member already present is descended into, so paths sharing a prefix
// all survive.
void Place(const std::vector<SubdocPath>& parts, size_t i, nlohmann::json& content,
           nlohmann::json value) {
  const SubdocPath& part = parts[i];
  const bool last = i + 1 == parts.size();
  if (content.is_object()) {
    nlohmann::json& child = content[part.path];
    if (last) {
      if (!part.isArray) {
        child = std::move(value);
      } else if (child.is_array()) {
        child.push_back(std::move(value));
      } else {
        child = nlohmann::json::array({std::move(value)});
      }
      return;
    }
    if (part.isArray) {
      if (!child.is_array()) child = nlohmann::json::array();
    } else if (!child.is_object()) {
      child = nlohmann::json::object();
    }
    Place(parts, i + 1, child, std::move(value));
    return;
  }
  if (content.is_array()) {
    if (last) {
      if (part.isArray) {
        content.push_back(nlohmann::json::array({std::move(value)}));
      } else {
        content.push_back(nlohmann::json::object({{part.path, std::move(value)}}));
      }
      return;
    }
    if (part.isArray) {
      nlohmann::json inner = nlohmann::json::array();
      Place(parts, i + 1, inner, std::move(value));
      content.push_back(std::move(inner));
    } else {
      nlohmann::json inner = nlohmann::json::object({{part.path, nlohmann::json::object()}});
      Place(parts, i + 1, inner[part.path], std::move(value));
      content.push_back(std::move(inner));
    }
    return;
  }
  LogExf(LogError, 1, "Projections encountered a non-array or object content assigning an array");
}

base::Error EncodeContents(const nlohmann::json& doc, GetResult* out) {
  try {
    out->contents = doc.dump();
  } catch (const nlohmann::json::exception& e) {
    return base::Wrap(base::New(e.what()), "could not marshal result contents");
  }
  return base::Error();
}

// The value at `path` ("a.b[2].c") inside `doc`, or null.
nlohmann::json Walk(const nlohmann::json& doc, const std::string& path) {
  if (doc.is_object() && doc.contains(path)) return doc[path];
  const nlohmann::json* at = &doc;
  size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '[') {
      const size_t close = path.find(']', i);
      if (close == std::string::npos || !at->is_array()) return nullptr;
      size_t idx = 0;
      try {
        const long long n = std::stoll(path.substr(i + 1, close - i - 1));
        idx = n < 0 ? at->size() + static_cast<size_t>(n) : static_cast<size_t>(n);
      } catch (const std::exception&) {
        return nullptr;
      }
      if (idx >= at->size()) return nullptr;
      at = &(*at)[idx];
      i = close + 1;
      if (i < path.size() && path[i] == '.') ++i;
      continue;
    }
    const size_t end = path.find_first_of(".[", i);
    const std::string name = path.substr(i, end == std::string::npos ? std::string::npos : end - i);
    if (!at->is_object() || !at->contains(name)) return nullptr;
    at = &(*at)[name];
    if (end == std::string::npos) break;
    i = path[end] == '.' ? end + 1 : end;
  }
  return *at;
}

}  // namespace

base::Error GetResult::Content(nlohmann::json* target) const {
  if (!transcoder) return base::New("no transcoder");
  return transcoder->Decode(contents, flags, target);
}

std::optional<std::chrono::nanoseconds> GetResult::Expiry() const {
  if (!expiryTime) return std::nullopt;
  if (*expiryTime == TimePoint{}) return std::chrono::nanoseconds(0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(*expiryTime -
                                                              std::chrono::system_clock::now());
}

base::Error LookupInResult::ContentAt(size_t index, nlohmann::json* target) const {
  if (index >= contents.size()) return InvalidIndex();
  const LookupInPartial& p = contents[index];
  if (p.err) return p.err;
  if (!target) return base::Error();
  return DecodeJSON(p.data, target);
}

base::Error LookupInResult::ContentAt(size_t index, std::string* raw) const {
  if (index >= contents.size()) return InvalidIndex();
  const LookupInPartial& p = contents[index];
  if (p.err) return p.err;
  if (raw) *raw = p.data;
  return base::Error();
}

bool LookupInResult::Exists(size_t index) const {
  if (index >= contents.size()) return false;
  const LookupInPartial& p = contents[index];
  if (p.op != kSubdocOpExists) return !p.err;
  if (p.err) return false;
  nlohmann::json v;
  if (DecodeJSON(p.data, &v) || !v.is_boolean()) return false;
  return v.get<bool>();
}

base::Error MutateInResult::ContentAt(size_t index, nlohmann::json* target) const {
  if (index >= contents.size()) return InvalidIndex();
  if (!target) return base::Error();
  return DecodeJSON(contents[index].data, target);
}

base::Error MutateInResult::ContentAt(size_t index, std::string* raw) const {
  if (index >= contents.size()) return InvalidIndex();
  if (raw) *raw = contents[index].data;
  return base::Error();
}

std::vector<SubdocPath> pathParts(const std::string& path) {
  std::vector<SubdocPath> parts;
  size_t start = 0;
  size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '.') {
      parts.push_back({path.substr(start, i - start), false});
      start = i = i + 1;
      continue;
    }
    if (path[i] == '[') {
      const size_t stop = path.find_first_of("].", i);
      if (stop != std::string::npos && path[stop] == ']') {
        parts.push_back({path.substr(start, i - start), true});
        i = stop + 1;
      } else {
        const size_t end = stop == std::string::npos ? path.size() : stop + 1;
        parts.push_back({path.substr(start, end - start), false});
        i = end;
      }
      if (i < path.size() && path[i] == '.') ++i;
      start = i;
      continue;
    }
    ++i;
  }
  if (start < path.size()) parts.push_back({path.substr(start), false});
  return parts;
}

base::Error fromSubDoc(const std::vector<LookupInSpec>& specs, const LookupInResult& lookup,
                       GetResult* out) {
  nlohmann::json doc = nlohmann::json::object();
  for (size_t i = 0; i < specs.size() && i < lookup.contents.size(); ++i) {
    const LookupInPartial& p = lookup.contents[i];
    if (p.err) {
      LogExf(LogDebug, 1, "Omitting {} from result due to error: {}", specs[i].path,
             p.err.Message());
      continue;
    }
    nlohmann::json value;
    if (base::Error err = DecodeJSON(p.data, &value)) {
      return base::Wrap(err, "could not marshal result contents");
    }
    const auto parts = pathParts(specs[i].path);
    if (parts.empty()) continue;
    Place(parts, 0, doc, std::move(value));
  }
  return EncodeContents(doc, out);
}

base::Error fromFullProjection(const std::vector<LookupInSpec>& specs,
                               const LookupInResult& lookup,
                               const std::vector<std::string>& projections, GetResult* out) {
  (void)specs;
  if (projections.empty()) {
    if (lookup.contents.empty()) return InvalidIndex();
    out->contents = lookup.contents[0].data;
    return base::Error();
  }
  if (lookup.contents.size() != 1) {
    return MakeInvalidArgumentsError(
        "fromFullProjection should only be called with 1 subdoc result");
  }
  const LookupInPartial& p = lookup.contents[0];
  if (p.err) return p.err;
  nlohmann::json whole;
  if (base::Error err = DecodeJSON(p.data, &whole)) return err;
  if (!whole.is_object()) return base::Wrap(ErrDecodingFailure, "document is not a JSON object");
  nlohmann::json doc = nlohmann::json::object();
  for (const std::string& path : projections) {
    const auto parts = pathParts(path);
    if (parts.empty()) continue;
    Place(parts, 0, doc, Walk(whole, path));
  }
  return EncodeContents(doc, out);
}

}  // namespace hdsdk
