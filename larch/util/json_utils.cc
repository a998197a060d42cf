#include "util/json_utils.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <ostream>

#include "util/hex_dump.h"
#include "util/utils.h"

namespace larch {

std::string KeyLenJSON(const Slice& key) {
  nlohmann::ordered_json j;
  j["Key"] = WrapUserData(HexDump(key, true));
  j["Len"] = key.size();
  return j.dump();
}

std::string DumpJSON(const nlohmann::json& doc, int64_t indent, char fill, bool replaceInvalid) {
  const int served = indent < 0 ? -1 : static_cast<int>(std::min(indent, kMaxJSONIndent));
  return doc.dump(served, fill, false,
                  replaceInvalid ? nlohmann::json::error_handler_t::replace
                                 : nlohmann::json::error_handler_t::strict);
}

std::ostream& WriteJSON(std::ostream& os, const nlohmann::json& doc) {
  const std::streamsize width = os.width();
  os.width(0);
  return os << DumpJSON(doc, width > 0 ? int64_t{width} : -1, os.fill());
}

std::pair<nlohmann::json, Status> ParseJSON(const std::string& text) {
  try {
    return {nlohmann::json::parse(text), Status()};
  } catch (const nlohmann::json::parse_error& e) {
    return {nlohmann::json(),
            Status(Status::Invalid, fmt::format("Unable to json parse:{} '{}'", e.what(), text))};
  }
}

Status LoadJSONFile(const std::string& path,
                    const std::function<bool(const nlohmann::json&)>& callback) {
  std::ifstream in(path);
  if (!in.is_open()) return Status(Status::NotFound, fmt::format("Unable to open {}", path));
  std::string line;
  while (std::getline(in, line)) {
    auto [value, status] = ParseJSON(line);
    if (!status.ok()) continue;
    if (callback(value)) break;
  }
  return Status();
}

}  // namespace larch
