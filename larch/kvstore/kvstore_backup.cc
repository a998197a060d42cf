// The KV store's backups: its seq-index tables, hard-linked into numbered
// directories by the store's BackupManager.

#include "kvstore/backup/backup_manager.h"
#include "kvstore/kvstore.h"
#include "lsm/tree_snapshot.h"

namespace larch {
namespace {

// The seqno of a seq-index table key: the 8-byte seqno key in front of the
// tree's 9-byte version suffix.
uint64_t SeqnoFromTableKey(const Slice& key) { return key.size() < 8 ? 0 : DecodeSeqnoKey(key); }

}  // namespace

Status KVStore::StartBackup(const std::string& dir) {
  const State s = state.load();
  if (s != State::Opened && s != State::Paused) {
    return Status(Status::Invalid, "KVStore::StartBackup - kvstore is not opened");
  }
  if (backupManager->IsEnabled()) return Status(Status::Invalid, "Backup is already enabled");
  // The last level is read once flushes already stage their tables: read
  // before, a table flushed in between reached no backup.
  auto lastLevel = [this] {
    const std::shared_ptr<TreeSnapshot> seq = GetSnapshot()->seqSnapshot->treeSnapshot;
    return seq->GetLevelTables(seq->NumLevels() - 1);
  };
  BackupManager::UserMetadataFn userMetadata = config.getBackupMetadata;
  if (!userMetadata) userMetadata = [] { return std::pair<Status, std::string>(); };
  return backupManager->Enable(keyTree->GetConfig().UUID, dir, config.fileSystem, SeqnoFromTableKey,
                               config.config->SpareCallback1, config.config->SpareCount2,
                               std::move(userMetadata), BackupManager::TablesFn(lastLevel));
}

Status KVStore::StopBackup() { return backupManager->Disable(); }

Status KVStore::GenerateBackup() { return backupManager->GenerateBackup(); }

bool KVStore::IsBackupEnabled() { return backupManager->IsEnabled(); }

bool KVStore::IsBackupDue(bool force) { return backupManager->IsBackupDue(force); }

void KVStore::SetBackupInterval(int64_t minutes) { backupManager->SetBackupInterval(minutes); }

}  // namespace larch
