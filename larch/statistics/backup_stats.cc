#include "statistics/backup_stats.h"

#include "statistics/stats_json.h"

namespace larch {

BackupStats& BackupStats::operator+=(const BackupStats& o) {
  NBackups += o.NBackups;
  NFailedBackups += o.NFailedBackups;
  NBackupHardlinks += o.NBackupHardlinks;
  NTableBytesBackedup += o.NTableBytesBackedup;
  NWriteIOs += o.NWriteIOs;
  NBytesWritten += o.NBytesWritten;
  return *this;
}

void BackupStatsToJSON(nlohmann::json& out, const BackupStats& s) {
  nlohmann::json j = nlohmann::json::object();
  LARCH_STATS_JSON(j, s, NBackups);
  LARCH_STATS_JSON(j, s, NFailedBackups);
  LARCH_STATS_JSON(j, s, NBackupHardlinks);
  LARCH_STATS_JSON(j, s, NTableBytesBackedup);
  LARCH_STATS_JSON(j, s, NWriteIOs);
  LARCH_STATS_JSON(j, s, NBytesWritten);
  out = std::move(j);
}

std::ostream& operator<<(std::ostream& os, const BackupStats& s) {
  return StreamStats(os, s, BackupStatsToJSON);
}

}  // namespace larch
