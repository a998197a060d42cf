#include "hdsdk/view_options.h"

#include <nlohmann/json.hpp>

#include "base/json_encode.h"
#include "base/text.h"
#include "hdsdk/error_records.h"

namespace hdsdk {

using Json = nlohmann::json;

base::Result<std::string> ViewKeyJSON(const std::string& json_text) {
  Json v = Json::parse(json_text, nullptr, false);
  if (v.is_discarded()) return base::Errorf("invalid JSON value {}", base::Quote(json_text));
  base::Result<std::string> text = base::EncodeJSON(v);
  if (!text.ok()) return text.error();
  return *text + "\n";
}

std::string DesignDocumentNameFor(DesignDocumentNamespace ns, const std::string& name) {
  const bool dev = name.rfind("dev_", 0) == 0;
  if (ns != DesignDocumentNamespace::Production) return dev ? name : "dev_" + name;
  return dev ? name.substr(4) : name;
}

base::Result<std::map<std::string, std::vector<std::string>>> ViewOptions::toURLValues() const {
  std::map<std::string, std::vector<std::string>> out;
  auto set = [&out](const std::string& key, std::string value) { out[key] = {std::move(value)}; };
  switch (ScanConsistency) {
    case ViewScanConsistency::Unset:
      break;
    case ViewScanConsistency::NotBounded:
      set("stale", "ok");
      break;
    case ViewScanConsistency::RequestPlus:
      set("stale", "false");
      break;
    case ViewScanConsistency::UpdateAfter:
      set("stale", "update_after");
      break;
    default:
      return MakeInvalidArgumentsError("unexpected stale option");
  }
  if (Skip != 0) set("skip", std::to_string(Skip));
  if (Limit != 0) set("limit", std::to_string(Limit));
  switch (Order) {
    case ViewOrdering::Unset:
      break;
    case ViewOrdering::Ascending:
      set("descending", "false");
      break;
    case ViewOrdering::Descending:
      set("descending", "true");
      break;
    default:
      return MakeInvalidArgumentsError("unexpected order option");
  }
  set("reduce", "false");
  if (Reduce) {
    set("reduce", "true");
    if (Group) set("group", "true");
    if (GroupLevel != 0) set("group_level", std::to_string(GroupLevel));
  }
  auto key = [&](const char* name, const std::string& text) -> base::Error {
    base::Result<std::string> j = ViewKeyJSON(text);
    if (!j.ok()) return j.error();
    set(name, std::move(*j));
    return base::Error();
  };
  if (Key) {
    if (base::Error err = key("key", *Key)) return err;
  }
  if (!Keys.empty()) {
    std::string list = "[";
    for (size_t i = 0; i < Keys.size(); ++i) {
      base::Result<std::string> j = ViewKeyJSON(Keys[i]);
      if (!j.ok()) return j.error();
      j->pop_back();  // the line feed ends the whole list only
      list += (i ? "," : "") + *j;
    }
    set("keys", list + "]\n");
  }
  if (StartKey) {
    if (base::Error err = key("startkey", *StartKey)) return err;
  }
  if (EndKey) {
    if (base::Error err = key("endkey", *EndKey)) return err;
  }
  if (StartKey || EndKey) set("inclusive_end", InclusiveEnd ? "true" : "false");
  if (!StartKeyDocID.empty()) set("startkey_docid", StartKeyDocID);
  if (!EndKeyDocID.empty()) set("endkey_docid", EndKeyDocID);
  switch (OnError) {
    case ViewErrorMode::Unset:
      break;
    case ViewErrorMode::Continue:
      set("on_error", "continue");
      break;
    case ViewErrorMode::Stop:
      set("on_error", "stop");
      break;
    default:
      return MakeInvalidArgumentsError("unexpected onerror option");
  }
  if (Debug) set("debug", "true");
  for (const auto& [k, v] : Raw) set(k, v);
  return out;
}

}  // namespace hdsdk
