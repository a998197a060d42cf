#include "kvstore/backup/backup_table_queue.h"

#include <algorithm>

#include "lsm/sstable/table.h"
#include "platform/precondition.h"

namespace larch {

BackupTableInfo BackupTableInfo::Of(Table& table, const SeqnoFromKey& seqnoFromKey) {
  return BackupTableInfo(table.GetID(), seqnoFromKey(table.GetMinKey()),
                         seqnoFromKey(table.GetMaxKey()), table.GetFileSize(),
                         table.GetFileGuard());
}

void AddToTableList(BackupTableList& list, BackupTableInfo entry) {
  if (!list.empty()) {
    const BackupTableInfo& last = list.back();
    HD_EXPECTS(last.GetTableID() <= entry.GetTableID());
    if (last.GetTableID() == entry.GetTableID()) {
      HD_EXPECTS(last.GetSize() <= entry.GetSize());
      list.pop_back();
    }
  }
  list.push_back(std::move(entry));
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

void BackupTableQueue::AddAll(std::vector<BackupTableInfo> entries) {
  std::lock_guard<std::mutex> g(mutex_);
  for (BackupTableInfo& e : staged_) entries.push_back(std::move(e));
  std::sort(entries.begin(), entries.end(), [](const BackupTableInfo& a, const BackupTableInfo& b) {
    return a.GetTableID() != b.GetTableID() ? a.GetTableID() < b.GetTableID()
                                            : a.GetSize() < b.GetSize();
  });
  staged_.clear();
  for (BackupTableInfo& e : entries) AddToTableList(staged_, std::move(e));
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
