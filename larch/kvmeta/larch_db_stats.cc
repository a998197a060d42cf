#include "kvmeta/larch_db_stats.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace larch::kvmeta {

namespace {

// The standard conversion: a sign is accepted, a minus negates modulo 2^64.
uint64_t ReadNumberText(const nlohmann::json& doc, const char* name) {
  return std::stoull(doc.at(name).get_ref<const std::string&>(), nullptr, 10);
}

}  // namespace

void LarchDbStats::Merge(const UserStats& other) {
  const auto* o = dynamic_cast<const LarchDbStats*>(&other);
  if (o == nullptr) throw std::invalid_argument("LarchDbStats::Merge: Bad cast of other");
  docCount =
      static_cast<int64_t>(static_cast<uint64_t>(docCount) + static_cast<uint64_t>(o->docCount));
  purgeSeqno = std::max(purgeSeqno, o->purgeSeqno);
  highSeqno = std::max(highSeqno, o->highSeqno);
  for (const auto& [id, count] : o->droppedCollectionStats) {
    int64_t& mine = droppedCollectionStats[id];
    mine = static_cast<int64_t>(static_cast<uint64_t>(mine) + static_cast<uint64_t>(count));
  }
  std::erase_if(droppedCollectionStats, [](const auto& e) { return e.second == 0; });
}

std::unique_ptr<UserStats> LarchDbStats::Clone() { return std::make_unique<LarchDbStats>(*this); }

std::string LarchDbStats::Serialize() {
  nlohmann::json dropped = nlohmann::json::array();
  for (const auto& [id, count] : droppedCollectionStats) dropped.push_back({id, count});
  nlohmann::json doc = {{"docCount", std::to_string(docCount)},
                        {"droppedCollectionStats", std::move(dropped)},
                        {"highSeqno", std::to_string(highSeqno)},
                        {"purgeSeqno", std::to_string(purgeSeqno)}};
  return doc.dump();
}

Status LarchDbStats::Unmarshal(const std::string& text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw std::logic_error("LarchDbStats::Unmarshal cannot decode json:" + text + " " + e.what());
  }
  LarchDbStats fresh;
  try {
    if (!doc.is_object()) throw nlohmann::json::type_error::create(302, "not an object", &doc);
    fresh.docCount = static_cast<int64_t>(ReadNumberText(doc, "docCount"));
    fresh.purgeSeqno = ReadNumberText(doc, "purgeSeqno");
    fresh.highSeqno = static_cast<int64_t>(ReadNumberText(doc, "highSeqno"));
    for (const nlohmann::json& pair :
         doc.at("droppedCollectionStats").get_ref<const nlohmann::json::array_t&>()) {
      const auto& entry = pair.get_ref<const nlohmann::json::array_t&>();
      if (entry.size() < 2) {
        throw nlohmann::json::out_of_range::create(401, "dropped collection entry without count",
                                                   &pair);
      }
      const nlohmann::json& idValue = entry[0];
      uint32_t id;
      if (idValue.is_boolean()) {
        id = idValue.get<bool>() ? 1 : 0;
      } else if (idValue.is_number_float()) {
        id = static_cast<uint32_t>(static_cast<int64_t>(idValue.get<double>()));
      } else if (idValue.is_number()) {
        id = static_cast<uint32_t>(idValue.get<int64_t>());
      } else {
        throw nlohmann::json::type_error::create(302, "collection id is not a number", &idValue);
      }
      const nlohmann::json& countValue = entry[1];
      if (!countValue.is_number()) {
        throw nlohmann::json::type_error::create(302, "count is not a number", &countValue);
      }
      const int64_t count = countValue.is_number_float()
                                ? static_cast<int64_t>(countValue.get<double>())
                                : countValue.get<int64_t>();
      fresh.droppedCollectionStats.emplace(id, count);
    }
  } catch (const nlohmann::json::exception& e) {
    throw std::logic_error(
        "LarchDbStats::Unmarshal cannot construct LarchDbStats from json:" + text + " " + e.what());
  }
  *this = std::move(fresh);
  return Status();
}

Status LarchDbStats::Deserialize(Slice bytes) {
  try {
    return Unmarshal(bytes.ToString());
  } catch (const std::logic_error& e) {
    return Status(Status::Corruption, e.what());
  }
}

nlohmann::json ToJSON(const LarchDbStats& stats) {
  return {{"docCount", std::to_string(stats.docCount)},
          {"purgeSeqno", std::to_string(stats.purgeSeqno)}};
}

}  // namespace larch::kvmeta
