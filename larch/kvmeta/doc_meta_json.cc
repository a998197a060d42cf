// The JSON view of a document metadata record.

#include <nlohmann/json.hpp>

#include "kvmeta/doc_meta.h"
#include "kvmeta/enum_text.h"
#include "kvmeta/json_stream.h"

namespace larch::kvmeta {

void DocMeta::ToJSON(nlohmann::json& out, const DocMeta& meta) {
  using std::to_string;
  const bool deleted = meta.isDeleted();
  out = nlohmann::json{
      {"bySeqno", to_string(meta.bySeqno)},
      {"cas", to_string(meta.cas)},
      {"revSeqno", to_string(meta.revSeqno)},
      {"flags", to_string(meta.flags)},
      {"valueSize", to_string(meta.valueSize)},
      {"deleteSource", kvmeta::to_string(meta.getDeleteSource())},
      {"version", to_string(meta.version)},
      {"datatype", to_string(meta.datatype)},
      {"deleted", deleted ? "1" : "0"},
      {"history_seconds", to_string(static_cast<int64_t>(meta.cas) / 1000000000)},
  };
  out[deleted ? "delete_time" : "exptime"] = to_string(meta.exptime);
  if (meta.version != 1 && meta.version != 2) return;
  if (meta.isDurabilityDefined()) {
    if (deleted) {
      out["durabilityOperation"] = "abort";
      out["prepareSeqno"] = to_string(meta.getPrepareSeqno());
    } else {
      out["durabilityOperation"] = "prepare";
      out["syncDelete"] = meta.isSyncDelete();
      out["level"] = static_cast<unsigned>(meta.getDurabilityLevel());
    }
  }
  if (meta.version == 2) out["history"] = meta.isHistory();
}

std::string DocMeta::to_string() const {
  nlohmann::json j;
  ToJSON(j, *this);
  return j.dump();
}

std::ostream& operator<<(std::ostream& os, const DocMeta& meta) {
  nlohmann::json j;
  DocMeta::ToJSON(j, meta);
  return WriteJson(os, j);
}

}  // namespace larch::kvmeta
