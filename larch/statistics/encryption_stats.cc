#include "statistics/encryption_stats.h"

#include "statistics/stats_json.h"

namespace larch {

void EncryptionStatsToJSON(nlohmann::json& out, const EncryptionStats& s) {
  nlohmann::json j = nlohmann::json::object();
  LARCH_STATS_JSON(j, s, NEncrypt);
  LARCH_STATS_JSON(j, s, NDecrypt);
  LARCH_STATS_JSON(j, s, NEncryptBytes);
  LARCH_STATS_JSON(j, s, NDecryptBytes);
  out = std::move(j);
}

std::ostream& operator<<(std::ostream& os, const EncryptionStats& s) {
  return StreamStats(os, s, EncryptionStatsToJSON);
}

}  // namespace larch
