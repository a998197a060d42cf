#pragma once

#include <cstdint>
#include <iosfwd>
#include <nlohmann/json_fwd.hpp>

#include "platform/export.h"

namespace larch {

// Statistics of a KV store's backups. The backup manager overwrites all six
// fields with its counters; engine and store totals add records.
struct LARCH_EXPORT BackupStats {
  uint64_t NBackups = 0;
  uint64_t NFailedBackups = 0;
  // Table files linked into backups.
  uint64_t NBackupHardlinks = 0;
  uint64_t NTableBytesBackedup = 0;
  uint64_t NWriteIOs = 0;
  uint64_t NBytesWritten = 0;

  BackupStats& operator+=(const BackupStats& o);
};

// Replaces `out` with the record's 6-member object.
LARCH_EXPORT void BackupStatsToJSON(nlohmann::json& out, const BackupStats& s);
LARCH_EXPORT std::ostream& operator<<(std::ostream& os, const BackupStats& s);

}  // namespace larch
