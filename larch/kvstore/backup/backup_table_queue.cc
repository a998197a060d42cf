#include "kvstore/backup/backup_table_queue.h"

#include <algorithm>

#include "lsm/sstable/table.h"

namespace larch {

BackupTableInfo BackupTableInfo::Of(Table& table, const SeqnoFromKey& seqnoFromKey) {
  return BackupTableInfo(table.GetID(), seqnoFromKey(table.GetMinKey()),
                         seqnoFromKey(table.GetMaxKey()), table.GetFileSize(),
                         table.GetFileGuard());
}

void AddToTableList(BackupTableList& list, BackupTableInfo entry) {
  // Entries need not come in ID order: a flush may grow a table whose ID is
  // below one listed already (a compacted table among the initial ones, or
  // one staged while backups were enabled). The entry goes to its place,
  // never an abort for the order.
  auto at =
      std::lower_bound(list.begin(), list.end(), entry.GetTableID(),
                       [](const BackupTableInfo& e, uint64_t id) { return e.GetTableID() < id; });
  if (at == list.end() || at->GetTableID() != entry.GetTableID()) {
    list.insert(at, std::move(entry));
    return;
  }
  // The same table staged again: the larger size is the later one.
  if (at->GetSize() <= entry.GetSize()) *at = std::move(entry);
}

void BackupTableQueue::storeCounts() {
  stagedCount_.store(staged_.size());
  inFlightCount_.store(inFlight_.size());
}

void BackupTableQueue::Add(BackupTableInfo entry) {
  std::lock_guard<std::mutex> g(mutex_);
  AddToTableList(staged_, std::move(entry));
  storeCounts();
}

Status BackupTableQueue::TakeForBackup(BackupTableList& out) {
  std::lock_guard<std::mutex> g(mutex_);
  if (!inFlight_.empty()) return Status(Status::RetryLater, "Tables already staged for backup");
  if (staged_.empty()) return Status();
  inFlight_.swap(staged_);
  storeCounts();
  out = inFlight_;
  return Status();
}

void BackupTableQueue::Restore() {
  std::lock_guard<std::mutex> g(mutex_);
  if (inFlight_.empty()) return;
  BackupTableList merged;
  for (BackupTableInfo& e : inFlight_) AddToTableList(merged, std::move(e));
  for (BackupTableInfo& e : staged_) AddToTableList(merged, std::move(e));
  staged_ = std::move(merged);
  inFlight_.clear();
  storeCounts();
}

void BackupTableQueue::ClearInFlight() {
  std::lock_guard<std::mutex> g(mutex_);
  inFlight_.clear();
  storeCounts();
}

}  // namespace larch
