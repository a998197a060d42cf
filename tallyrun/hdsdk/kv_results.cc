#include "hdsdk/kv_results.h"

#include <nlohmann/json.hpp>

#include "base/strconv.h"
#include "hdcore/memd/codes.h"
#include "hdsdk/error_records.h"
#include "hdsdk/errors.h"
#include "hdsdk/logging.h"

namespace hdsdk {

using Json = nlohmann::json;

namespace {

base::Error Decode(const std::string& data, Json* target) {
  try {
    *target = Json::parse(data);
  } catch (const Json::exception& e) {
    return base::Errorf("failed to decode JSON: {}", e.what());
  }
  return base::Error();
}

base::Error InvalidIndex() { return MakeInvalidArgumentsError("invalid index"); }

void LogNotContainer() {
  LogExf(LogError, 1, "Projections encountered a non-array or object content assigning an array");
}

// Places `value` at parts[k..] inside `content` (an object or an array).
// Parts that share a leading name with an earlier path go into what that
// path built, so a.b and a.c end up side by side.
void Place(const std::vector<SubdocPath>& parts, size_t k, Json& content, const Json& value) {
  const SubdocPath& p = parts[k];
  const bool last = k + 1 == parts.size();
  if (!content.is_object() && !content.is_array()) {
    LogNotContainer();
    return;
  }
  if (last) {
    if (content.is_array()) {
      if (p.isArray) {
        content.push_back(Json::array({value}));
      } else {
        Json obj = Json::object();
        obj[p.path] = value;
        content.push_back(std::move(obj));
      }
      return;
    }
    if (!p.isArray) {
      content[p.path] = value;
      return;
    }
    Json& child = content[p.path];
    if (child.is_array()) {
      child.push_back(value);
    } else {
      child = Json::array({value});
    }
    return;
  }
  if (content.is_array()) {
    if (p.isArray) {
      content.push_back(Json::array());
      Place(parts, k + 1, content.back(), value);
    } else {
      Json obj = Json::object();
      obj[p.path] = Json::object();
      content.push_back(std::move(obj));
      Place(parts, k + 1, content.back()[p.path], value);
    }
    return;
  }
  Json& child = content[p.path];
  if (p.isArray) {
    if (!child.is_array()) child = Json::array();
  } else if (!child.is_object()) {
    child = Json::object();
  }
  Place(parts, k + 1, child, value);
}

base::Result<std::string> Encode(const Json& doc) {
  try {
    return doc.dump();
  } catch (const Json::exception& e) {
    return WrapError(base::New(e.what()), "could not marshal result contents");
  }
}

// Past the quoted member that starts with the backtick at `i`: past its
// closing backtick, or the end of an unclosed one. "``" inside is one
// backtick.
size_t PastQuoted(const std::string& path, size_t i) {
  for (size_t j = i + 1; j < path.size(); ++j) {
    if (path[j] != '`') continue;
    if (j + 1 < path.size() && path[j + 1] == '`') {
      ++j;
      continue;
    }
    return j + 1;
  }
  return path.size();
}

// The first "." or "[" at or after `i` outside backticks, or the end.
size_t MemberEnd(const std::string& path, size_t i) {
  while (i < path.size() && path[i] != '.' && path[i] != '[') {
    i = path[i] == '`' ? PastQuoted(path, i) : i + 1;
  }
  return i;
}

// A member's name: its backticks removed, "``" inside them read as one.
std::string Unquoted(const std::string& text) {
  if (text.find('`') == std::string::npos) return text;
  std::string out;
  bool quoted = false;
  for (size_t k = 0; k < text.size(); ++k) {
    if (text[k] != '`') {
      out += text[k];
    } else if (quoted && k + 1 < text.size() && text[k + 1] == '`') {
      out += '`';
      ++k;
    } else {
      quoted = !quoted;
    }
  }
  return out;
}

// The value at `path` in `doc`: a top-level key spelled as the whole path
// first, else the path walked through objects and array indexes; null when
// absent.
Json ValueAt(const Json& doc, const std::string& path) {
  if (auto it = doc.find(path); it != doc.end()) return *it;
  const Json* cur = &doc;
  size_t i = 0;
  while (i <= path.size() && cur) {
    const size_t end = MemberEnd(path, i);
    const std::string name = Unquoted(path.substr(i, end - i));
    if (!name.empty()) {
      auto it = cur->is_object() ? cur->find(name) : cur->end();
      cur = cur->is_object() && it != cur->end() ? &*it : nullptr;
    }
    i = end;
    while (cur && i < path.size() && path[i] == '[') {
      const size_t close = path.find(']', i);
      if (close == std::string::npos) return Json();
      base::Result<uint64_t> idx = base::ParseUint(path.substr(i + 1, close - i - 1), 10);
      cur = idx.ok() && cur->is_array() && *idx < cur->size() ? &(*cur)[*idx] : nullptr;
      i = close + 1;
    }
    if (i >= path.size()) break;
    if (path[i] == '.') ++i;
  }
  return cur ? *cur : Json();
}

}  // namespace

// A member in backticks ("`a.b`", the SDK's own map helper writes keys so)
// is one part under its unquoted name: the cut and the placing skip what the
// quotes hold, which the grammar alone would split at "." and "[".
std::vector<SubdocPath> PathParts(const std::string& path) {
  std::vector<SubdocPath> parts;
  const size_t n = path.size();
  size_t s = 0, i = 0;
  auto skip_dot = [&](size_t pos) { return pos < n && path[pos] == '.' ? pos + 1 : pos; };
  auto part = [&](size_t from, size_t to, bool is_array) {
    parts.push_back({Unquoted(path.substr(from, to - from)), is_array});
  };
  while (i < n) {
    if (path[i] == '`') {
      i = PastQuoted(path, i);
    } else if (path[i] == '.') {
      part(s, i, false);
      s = i = i + 1;
    } else if (path[i] == '[') {
      const size_t j = path.find_first_of("].", i + 1);
      if (j != std::string::npos && path[j] == ']') {
        part(s, i, true);
        s = i = skip_dot(j + 1);
      } else {
        const size_t stop = j == std::string::npos ? n : j + 1;
        part(s, stop, false);
        s = i = skip_dot(stop);
      }
    } else {
      ++i;
    }
  }
  if (s < n) part(s, n, false);
  return parts;
}

base::Error LookupInPartial::As(Json* target) const {
  if (err) return err;
  if (!target) return base::Error();
  return Decode(data, target);
}

base::Error LookupInPartial::As(std::string* raw) const {
  if (err) return err;
  if (raw) *raw = data;
  return base::Error();
}

bool LookupInPartial::Exists() const {
  if (op != hdcore::memd::CmdSubDocExists) return !err;
  Json v = Json::parse(data, nullptr, false);
  return v.is_boolean() && v.get<bool>();
}

base::Error GetResult::Content(Json* target) const {
  return transcoder_->Decode(contents_, flags_, target);
}

std::optional<std::chrono::nanoseconds> GetResult::Expiry() const {
  if (!expiryTime_) return std::nullopt;
  if (*expiryTime_ == hdsdk::ExpiryTime{}) return std::chrono::nanoseconds(0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(*expiryTime_ -
                                                              std::chrono::system_clock::now());
}

base::Error GetResult::fromSubDoc(const std::vector<std::string>& paths,
                                  const std::vector<LookupInPartial>& results) {
  Json doc = Json::object();
  for (size_t i = 0; i < paths.size() && i < results.size(); ++i) {
    const LookupInPartial& r = results[i];
    if (r.err) {
      LogExf(LogDebug, 1, "Omitting {} from result due to error: {}", paths[i], r.err.Message());
      continue;
    }
    Json value;
    if (base::Error err = Decode(r.data, &value)) return err;
    const std::vector<SubdocPath> parts = PathParts(paths[i]);
    if (!parts.empty()) Place(parts, 0, doc, value);
  }
  base::Result<std::string> out = Encode(doc);
  if (!out.ok()) return out.error();
  contents_ = std::move(*out);
  return base::Error();
}

base::Error GetResult::fromFullProjection(const std::vector<LookupInPartial>& results,
                                          const std::vector<std::string>& projections) {
  if (projections.empty()) {
    if (!results.empty()) contents_ = results.front().data;
    return base::Error();
  }
  if (results.size() != 1) {
    return MakeInvalidArgumentsError(
        "fromFullProjection should only be called with 1 subdoc result");
  }
  if (results.front().err) return results.front().err;
  Json full;
  if (base::Error err = Decode(results.front().data, &full)) return err;
  if (!full.is_object()) return base::New("failed to decode JSON: the document is not an object");
  Json doc = Json::object();
  for (const std::string& path : projections) {
    const std::vector<SubdocPath> parts = PathParts(path);
    if (!parts.empty()) Place(parts, 0, doc, ValueAt(full, path));
  }
  base::Result<std::string> out = Encode(doc);
  if (!out.ok()) return out.error();
  contents_ = std::move(*out);
  return base::Error();
}

base::Error LookupInResult::ContentAt(size_t idx, Json* target) const {
  if (idx >= contents_.size()) return InvalidIndex();
  return contents_[idx].As(target);
}

base::Error LookupInResult::ContentAt(size_t idx, std::string* raw) const {
  if (idx >= contents_.size()) return InvalidIndex();
  return contents_[idx].As(raw);
}

bool LookupInResult::Exists(size_t idx) const {
  return idx < contents_.size() && contents_[idx].Exists();
}

base::Error MutateInResult::ContentAt(size_t idx, Json* target) const {
  if (idx >= contents_.size()) return InvalidIndex();
  if (!target) return base::Error();
  return Decode(contents_[idx], target);
}

base::Error MutateInResult::ContentAt(size_t idx, std::string* raw) const {
  if (idx >= contents_.size()) return InvalidIndex();
  if (raw) *raw = contents_[idx];
  return base::Error();
}

base::Error ScanResultItem::Content(Json* target) const {
  if (keysOnly_) {
    return MakeInvalidArgumentsError(
        "scan was called with IDsOnly set to true, content can never be set");
  }
  return transcoder_->Decode(contents_, flags_, target);
}

ScanResult::~ScanResult() {
  if (onDestroy_) onDestroy_();
}

void ScanResult::setPeeked(ScanResultItem item) {
  std::lock_guard<std::mutex> lock(peekedLock_);
  peeked_ = std::move(item);
}

std::optional<ScanResultItem> ScanResult::Next() {
  {
    std::lock_guard<std::mutex> lock(peekedLock_);
    if (peeked_) {
      std::optional<ScanResultItem> item = std::move(peeked_);
      peeked_.reset();
      numItems_.fetch_add(1);
      return item;
    }
  }
  std::optional<ScanResultItem> item = resultChan_->Recv();
  if (!item) return std::nullopt;
  const uint64_t n = numItems_.fetch_add(1) + 1;
  if (limit_ != 0 && n > limit_) {
    if (cancelFn_) cancelFn_(base::Error());
    return std::nullopt;
  }
  return item;
}

base::Error ScanResult::Err() const {
  std::lock_guard<std::mutex> lock(errLock_);
  return err_;
}

void ScanResult::setErr(base::Error err) {
  std::lock_guard<std::mutex> lock(errLock_);
  err_ = std::move(err);
}

base::Error ScanResult::Close() {
  if (base::Error err = Err()) return err;
  if (cancelFn_) cancelFn_(ErrRequestCanceled);
  return base::Error();
}

}  // namespace hdsdk
