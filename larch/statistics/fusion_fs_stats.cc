#include "statistics/fusion_fs_stats.h"

#include <algorithm>

#include "statistics/stats_json.h"

namespace larch {

void FusionFSStats::AddCounters(const FusionFSStats& o) {
  NumReads += o.NumReads;
  NumReadIOErrors += o.NumReadIOErrors;
  NumSyncs += o.NumSyncs;
  Reserved1 += o.Reserved1;
  NumBytesSynced += o.NumBytesSynced;
  NumLogsMigrated += o.NumLogsMigrated;
  NumLogsMounted += o.NumLogsMounted;
  Reserved2 += o.Reserved2;
  NumBytesMigrated += o.NumBytesMigrated;
  Reserved3 += o.Reserved3;
  NumLogsCleaned += o.NumLogsCleaned;
  NumLogCleanBytesRead += o.NumLogCleanBytesRead;
  NumLogCleanReads += o.NumLogCleanReads;
  Reserved4 += o.Reserved4;
  Reserved5 += o.Reserved5;
  NumLogStoreRemotePuts += o.NumLogStoreRemotePuts;
  NumLogStoreReads += o.NumLogStoreReads;
  NumLogStoreRemoteGets += o.NumLogStoreRemoteGets;
  NumLogStoreRemoteLists += o.NumLogStoreRemoteLists;
  NumLogStoreRemoteDeletes += o.NumLogStoreRemoteDeletes;
}

void FusionFSStats::AddSizes(const FusionFSStats& o) {
  SyncSessionTotalBytes += o.SyncSessionTotalBytes;
  SyncSessionCompletedBytes += o.SyncSessionCompletedBytes;
  MigrationTotalBytes += o.MigrationTotalBytes;
  MigrationCompletedBytes += o.MigrationCompletedBytes;
  LogStoreSize += o.LogStoreSize;
  LogStoreGarbageSize += o.LogStoreGarbageSize;
  NumActiveGuestVolumes = std::max(NumActiveGuestVolumes, o.NumActiveGuestVolumes);
  NumLogSegments += o.NumLogSegments;
  LastSyncLogSummarySize += o.LastSyncLogSummarySize;
  LastSyncLogSize += o.LastSyncLogSize;
  FileMapMemUsed += o.FileMapMemUsed;
  TotalFileSize += o.TotalFileSize;
  NumFiles += o.NumFiles;
  NumFileExtents += o.NumFileExtents;
  if (LogStoreSize != 0) {
    LogStoreFragmentationRatio =
        static_cast<double>(LogStoreGarbageSize) / static_cast<double>(LogStoreSize);
  }
  if (NumFileExtents != 0) {
    AvgFileExtentSize = static_cast<uint64_t>(static_cast<double>(TotalFileSize) /
                                              static_cast<double>(NumFileExtents));
  }
}

void FusionFSStatsToJSON(nlohmann::json& out, const FusionFSStats& s) {
  nlohmann::json j = nlohmann::json::object();
  LARCH_STATS_JSON(j, s, NumReads);
  LARCH_STATS_JSON(j, s, NumReadIOErrors);
  LARCH_STATS_JSON(j, s, NumSyncs);
  LARCH_STATS_JSON(j, s, NumBytesSynced);
  LARCH_STATS_JSON(j, s, SyncSessionTotalBytes);
  LARCH_STATS_JSON(j, s, SyncSessionCompletedBytes);
  LARCH_STATS_JSON(j, s, NumLogsMigrated);
  LARCH_STATS_JSON(j, s, NumLogsMounted);
  LARCH_STATS_JSON(j, s, NumBytesMigrated);
  LARCH_STATS_JSON(j, s, MigrationTotalBytes);
  LARCH_STATS_JSON(j, s, MigrationCompletedBytes);
  LARCH_STATS_JSON(j, s, LogStoreSize);
  LARCH_STATS_JSON(j, s, LogStoreGarbageSize);
  LARCH_STATS_JSON(j, s, LogStoreFragmentationRatio);
  LARCH_STATS_JSON(j, s, NumLogsCleaned);
  LARCH_STATS_JSON(j, s, NumLogCleanBytesRead);
  LARCH_STATS_JSON(j, s, NumLogCleanReads);
  LARCH_STATS_JSON(j, s, NumActiveGuestVolumes);
  LARCH_STATS_JSON(j, s, NumLogStoreRemotePuts);
  LARCH_STATS_JSON(j, s, NumLogStoreReads);
  LARCH_STATS_JSON(j, s, NumLogStoreRemoteGets);
  LARCH_STATS_JSON(j, s, NumLogStoreRemoteLists);
  LARCH_STATS_JSON(j, s, NumLogStoreRemoteDeletes);
  LARCH_STATS_JSON(j, s, NumLogSegments);
  LARCH_STATS_JSON(j, s, LastSyncLogSummarySize);
  LARCH_STATS_JSON(j, s, LastSyncLogSize);
  LARCH_STATS_JSON(j, s, FileMapMemUsed);
  LARCH_STATS_JSON(j, s, TotalFileSize);
  LARCH_STATS_JSON(j, s, NumFiles);
  LARCH_STATS_JSON(j, s, NumFileExtents);
  LARCH_STATS_JSON(j, s, AvgFileExtentSize);
  out = std::move(j);
}

std::ostream& operator<<(std::ostream& os, const FusionFSStats& s) {
  return StreamStats(os, s, FusionFSStatsToJSON);
}

}  // namespace larch
