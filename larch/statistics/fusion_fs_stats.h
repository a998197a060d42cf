#pragma once

#include <cstdint>
#include <iosfwd>
#include <nlohmann/json_fwd.hpp>

#include "platform/export.h"

namespace larch {

// Statistics of a KV store's fusion file system; the inert one of this
// library answers a zero record, and the engine's record sums its stores'.
// Sums add every field but NumActiveGuestVolumes (the larger is kept) and
// the two derived figures (recomputed from the sums).
struct LARCH_EXPORT FusionFSStats {
  uint64_t NumReads = 0;
  uint64_t NumReadIOErrors = 0;
  uint64_t NumSyncs = 0;
  // Reserved1..5: counters of the fusion file system without a JSON key,
  // only carried and summed.
  uint64_t Reserved1 = 0;
  uint64_t NumBytesSynced = 0;
  uint64_t SyncSessionTotalBytes = 0;
  uint64_t SyncSessionCompletedBytes = 0;
  uint64_t NumLogsMigrated = 0;
  uint64_t NumLogsMounted = 0;
  uint64_t Reserved2 = 0;
  uint64_t NumBytesMigrated = 0;
  uint64_t MigrationTotalBytes = 0;
  uint64_t MigrationCompletedBytes = 0;
  uint64_t LogStoreSize = 0;
  uint64_t LogStoreGarbageSize = 0;
  // Derived: LogStoreGarbageSize / LogStoreSize.
  double LogStoreFragmentationRatio = 0;
  uint64_t Reserved3 = 0;
  uint64_t NumLogsCleaned = 0;
  uint64_t NumLogCleanBytesRead = 0;
  uint64_t NumLogCleanReads = 0;
  uint64_t Reserved4 = 0;
  uint64_t Reserved5 = 0;
  uint64_t NumActiveGuestVolumes = 0;
  uint64_t NumLogStoreRemotePuts = 0;
  uint64_t NumLogStoreReads = 0;
  uint64_t NumLogStoreRemoteGets = 0;
  uint64_t NumLogStoreRemoteLists = 0;
  uint64_t NumLogStoreRemoteDeletes = 0;
  uint64_t NumLogSegments = 0;
  uint64_t LastSyncLogSummarySize = 0;
  uint64_t LastSyncLogSize = 0;
  uint64_t FileMapMemUsed = 0;
  uint64_t TotalFileSize = 0;
  uint64_t NumFiles = 0;
  uint64_t NumFileExtents = 0;
  // Derived: TotalFileSize / NumFileExtents, truncated.
  uint64_t AvgFileExtentSize = 0;

  // Adds the event counters (reads, syncs, migrations, cleaning, remote
  // requests and the reserved ones); sizes and derived figures stay.
  void AddCounters(const FusionFSStats& o);
  // The rest of the sum: sizes added, the guest-volume maximum, then the
  // derived figures. AddCounters followed by AddSizes is operator+=.
  void AddSizes(const FusionFSStats& o);
  FusionFSStats& operator+=(const FusionFSStats& o) {
    AddCounters(o);
    AddSizes(o);
    return *this;
  }
};

// Replaces `out` with the record's 31-member object.
LARCH_EXPORT void FusionFSStatsToJSON(nlohmann::json& out, const FusionFSStats& s);
LARCH_EXPORT std::ostream& operator<<(std::ostream& os, const FusionFSStats& s);

}  // namespace larch
