#pragma once

// The tables waiting for a KV store's next backup: the staged list, filled
// by the seq index's flushes, and the in-flight list of the backup running
// now. Both are kept in ascending table-ID order with one entry per ID.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "util/slice.h"
#include "util/status.h"

namespace larch {

class FileGuard;
class Table;

// One table to back up. The file reference keeps the table file on disk
// until the entry is dropped, even after the tree removed the table.
class BackupTableInfo {
 public:
  using SeqnoFromKey = std::function<uint64_t(const Slice& key)>;

  BackupTableInfo(uint64_t tableID, uint64_t minSeqno, uint64_t maxSeqno, uint64_t size,
                  std::shared_ptr<FileGuard> file)
      : tableID_(tableID),
        minSeqno_(minSeqno),
        maxSeqno_(maxSeqno),
        size_(size),
        file_(std::move(file)) {}
  static BackupTableInfo Of(Table& table, const SeqnoFromKey& seqnoFromKey);

  uint64_t GetTableID() const { return tableID_; }
  uint64_t GetMinSeqno() const { return minSeqno_; }
  uint64_t GetMaxSeqno() const { return maxSeqno_; }
  uint64_t GetSize() const { return size_; }
  const std::shared_ptr<FileGuard>& GetFile() const { return file_; }

 private:
  uint64_t tableID_;
  uint64_t minSeqno_;
  uint64_t maxSeqno_;
  uint64_t size_;
  std::shared_ptr<FileGuard> file_;
};

using BackupTableList = std::vector<BackupTableInfo>;

// Puts `entry` at its place in ID order; an entry of the same ID (a table
// that grew) keeps the larger size.
void AddToTableList(BackupTableList& list, BackupTableInfo entry);

class BackupTableQueue {
 public:
  void Add(BackupTableInfo entry);
  // Moves the staged list in flight and copies it to `out`. RetryLater
  // "Tables already staged for backup" while a backup holds tables.
  Status TakeForBackup(BackupTableList& out);
  // Puts the in-flight tables back ahead of those staged meanwhile.
  void Restore();
  void ClearInFlight();

  // Staged plus in-flight tables; read without the mutex.
  uint64_t PendingCount() const { return stagedCount_.load() + inFlightCount_.load(); }

 private:
  void storeCounts();

  std::mutex mutex_;
  BackupTableList staged_;    // guarded by mutex_
  BackupTableList inFlight_;  // guarded by mutex_
  std::atomic<uint64_t> stagedCount_{0};
  std::atomic<uint64_t> inFlightCount_{0};
};

}  // namespace larch
