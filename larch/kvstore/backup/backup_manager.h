#pragma once

// Incremental backups of a KV store's seq index into a directory the host
// chooses. Each backup is a numbered subdirectory (1, 2, ...) holding hard
// links of the seq-index tables written since the previous backup and a
// "metadata" file; the first one holds the seq index's last level. Nothing
// is ever deleted from the backup directory.
//
// Locking: `lock` exclusive while backups are enabled or disabled (Disable
// holds it for its final backup) and for IsEnabled; shared for the other
// operations. Backups of one store never run at once: a second attempt
// while one holds tables answers RetryLater.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "kvstore/backup/backup_table_queue.h"
#include "statistics/backup_stats.h"
#include "util/file_system.h"
#include "util/status.h"

namespace larch {

class Logger;

class BackupManager {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using UserMetadataFn = std::function<std::pair<Status, std::string>()>;

  // `backupInterval` in minutes; `logger` outlives the manager.
  BackupManager(int64_t backupInterval, Logger* logger);
  ~BackupManager();
  BackupManager(const BackupManager&) = delete;
  BackupManager& operator=(const BackupManager&) = delete;

  using TablesFn = std::function<std::vector<std::shared_ptr<Table>>()>;

  // Enables backups into `dir` and writes the first backup, holding
  // `tables` (in any order). A failure leaves backups disabled.
  Status Enable(std::string uuid, std::string dir, FileSystem fileSystem,
                BackupTableInfo::SeqnoFromKey seqnoFromKey, Clock clock, uint64_t maxPendingTables,
                UserMetadataFn getUserMetadata, const std::vector<std::shared_ptr<Table>>& tables);
  // The same, with the initial tables read by `tables` once flushes are
  // already staged: a table flushed while backups are enabled is in one
  // list or the other, never in neither.
  Status Enable(std::string uuid, std::string dir, FileSystem fileSystem,
                BackupTableInfo::SeqnoFromKey seqnoFromKey, Clock clock, uint64_t maxPendingTables,
                UserMetadataFn getUserMetadata, const TablesFn& tables);
  // A last backup, then disabled whatever its outcome; a failed last backup
  // is returned and logged with the tables it leaves out.
  Status Disable();
  // Invalid "Backup not enabled" unless enabled.
  Status GenerateBackup();
  bool IsEnabled();
  // A table is pending and the interval has passed, the pending count
  // reached its threshold, or `force`.
  bool IsBackupDue(bool force);
  void SetBackupInterval(int64_t minutes) { backupInterval.store(minutes); }
  // Stages a table written by a flush; nothing while disabled.
  void AddTable(const std::shared_ptr<Table>& table);
  // Leaves `out` untouched while disabled.
  void GetStats(BackupStats& out);

 private:
  struct Impl;

  // Scans the directory for the next backup number.
  Status start(Impl& impl);
  // REQUIRES: an Impl; `lock` held in either mode, or inside Enable.
  Status generateBackup(Impl& impl);

  std::shared_mutex lock;
  std::unique_ptr<Impl> impl;  // guarded by lock
  std::atomic<int64_t> backupInterval;
  Logger* const logger;
};

}  // namespace larch
