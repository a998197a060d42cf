#include "statistics/wal_stats.h"

#include "statistics/stats_json.h"

namespace larch {

void WALStatsToJSON(nlohmann::json& out, const WALStats& s) {
  nlohmann::json j = nlohmann::json::object();
  LARCH_STATS_JSON(j, s, NTxns);
  LARCH_STATS_JSON(j, s, NInserts);
  LARCH_STATS_JSON(j, s, NWrites);
  LARCH_STATS_JSON(j, s, NWriteBytes);
  LARCH_STATS_JSON(j, s, NLoggedBytes);
  LARCH_STATS_JSON(j, s, NSegments);
  LARCH_STATS_JSON(j, s, NActiveSegments);
  LARCH_STATS_JSON(j, s, DiskUsed);
  LARCH_STATS_JSON(j, s, TxnSizeEstimate);
  LARCH_STATS_JSON(j, s, NSyncs);
  LARCH_STATS_JSON(j, s, PreallocateSupported);
  out = std::move(j);
}

std::ostream& operator<<(std::ostream& os, const WALStats& s) {
  return StreamStats(os, s, WALStatsToJSON);
}

}  // namespace larch
