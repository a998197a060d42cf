#include "kvstore/backup/backup_manager.h"

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "kvstore/backup/backup_metadata.h"
#include "lsm/sstable/table.h"
#include "util/checksummed_file.h"
#include "util/logger.h"
#include "util/scope_utils.h"
#include "util/utils.h"

namespace larch {
namespace {

int64_t ToNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

struct BackupManager::Impl {
  std::atomic<bool> started{false};
  std::string uuid;
  std::string backupDir;
  FileSystem fileSystem;
  BackupTableInfo::SeqnoFromKey seqnoFromKey;
  Clock clock;
  uint64_t maxPendingTables = 0;
  UserMetadataFn getUserMetadata;
  std::atomic<int64_t> lastBackupTime{0};
  std::atomic<uint64_t> nextBackupNumber{0};
  BackupTableQueue queue;
  struct {
    std::atomic<uint64_t> NBackups{0};
    std::atomic<uint64_t> NFailedBackups{0};
    std::atomic<uint64_t> NBackupHardlinks{0};
    std::atomic<uint64_t> NTableBytesBackedup{0};
    std::atomic<uint64_t> NWriteIOs{0};
    std::atomic<uint64_t> NBytesWritten{0};
  } stats;
};

BackupManager::BackupManager(int64_t backupInterval, Logger* logger)
    : backupInterval(backupInterval), logger(logger) {}

BackupManager::~BackupManager() = default;

Status BackupManager::Enable(std::string uuid, std::string dir, FileSystem fileSystem,
                             BackupTableInfo::SeqnoFromKey seqnoFromKey, Clock clock,
                             uint64_t maxPendingTables, UserMetadataFn getUserMetadata,
                             const std::vector<std::shared_ptr<Table>>& tables) {
  return Enable(std::move(uuid), std::move(dir), std::move(fileSystem), std::move(seqnoFromKey),
                std::move(clock), maxPendingTables, std::move(getUserMetadata),
                TablesFn([&tables] { return tables; }));
}

Status BackupManager::Enable(std::string uuid, std::string dir, FileSystem fileSystem,
                             BackupTableInfo::SeqnoFromKey seqnoFromKey, Clock clock,
                             uint64_t maxPendingTables, UserMetadataFn getUserMetadata,
                             const TablesFn& tables) {
  Impl* installed = nullptr;
  {
    std::unique_lock<std::shared_mutex> g(lock);
    if (impl != nullptr) return Status(Status::Invalid, "Backup manager already started");
    impl = std::make_unique<Impl>();
    impl->uuid = std::move(uuid);
    impl->backupDir = std::move(dir);
    impl->fileSystem = std::move(fileSystem);
    impl->seqnoFromKey = std::move(seqnoFromKey);
    impl->clock = clock ? std::move(clock) : [] { return std::chrono::system_clock::now(); };
    impl->maxPendingTables = maxPendingTables;
    impl->getUserMetadata = std::move(getUserMetadata);
    installed = impl.get();
  }
  // Whatever way this ends without a first backup, exceptions included,
  // backups are disabled again: an Impl left behind answered "Backup
  // manager already started" to every later start.
  defer undo([this] {
    std::unique_lock<std::shared_mutex> g(lock);
    impl.reset();
  });
  Status s = start(*installed);
  if (!s.ok()) return s;
  // Flushes may have staged newer tables since the Impl was installed; each
  // initial table goes to its place in ID order among them.
  for (const auto& t : tables())
    installed->queue.Add(BackupTableInfo::Of(*t, installed->seqnoFromKey));
  s = generateBackup(*installed);
  if (!s.ok()) return s;
  undo.reset();
  installed->started.store(true);
  return s;
}

Status BackupManager::start(Impl& impl) {
  const std::string& dir = impl.backupDir;
  const Status exists = FileExists(dir);
  if (!exists.ok()) {
    return Status(Status::NotFound,
                  dir + " : Backup directory not found : Reason:" + exists.String());
  }
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return ErrorCodeToStatus(dir, "BackupManager::Start directory_iterator failed:", ec);
  try {
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) throw std::filesystem::filesystem_error("directory_iterator::increment", dir, ec);
      const std::filesystem::directory_entry& entry = *it;
      std::filesystem::file_type type = entry.symlink_status(ec).type();
      if (ec || type == std::filesystem::file_type::none ||
          type == std::filesystem::file_type::symlink) {
        ec.clear();
        type = entry.status(ec).type();
        if (ec) return ErrorCodeToStatus(dir, "BackupManager::Start is_directory failed:", ec);
      }
      if (type != std::filesystem::file_type::directory) continue;
      const auto number = static_cast<uint64_t>(std::stoll(entry.path().filename().string()));
      if (number > impl.nextBackupNumber.load()) impl.nextBackupNumber.store(number);
    }
  } catch (const std::exception& e) {
    return Status(Status::Corruption,
                  std::string("Unable to decode backup directory versions : ") + e.what());
  }
  impl.nextBackupNumber.fetch_add(1);
  return Status();
}

Status BackupManager::generateBackup(Impl& impl) {
  impl.stats.NBackups.fetch_add(1);
  bool taken = false;
  auto finish = [&impl, &taken](Status s) {
    if (!s.ok()) {
      impl.stats.NFailedBackups.fetch_add(1);
      if (taken) impl.queue.Restore();
    }
    return s;
  };
  const uint64_t n = impl.nextBackupNumber.fetch_add(1);
  const std::string path = PathJoin({impl.backupDir, std::to_string(n)});
  Status s;
  // Through the engine's file system, like every file of the backup, so
  // that a host's file system sees the removal and the mkdir too.
  if (PathExists(impl.fileSystem, path).ok()) {
    s = impl.fileSystem.RemoveAll(path, true);
    if (!s.ok()) return finish(s);
  }
  s = impl.fileSystem.directoryConstructor(path)->Open(DirectoryMode::Create);
  if (!s.ok()) return finish(s);
  BackupTableList tables;
  s = impl.queue.TakeForBackup(tables);
  if (!s.ok()) return finish(s);
  taken = true;
  for (const BackupTableInfo& t : tables) {
    s = t.GetFile()->Link(path);
    if (!s.ok()) return finish(s);
    impl.stats.NBackupHardlinks.fetch_add(1);
    impl.stats.NTableBytesBackedup.fetch_add(t.GetSize());
  }
  auto [us, userMetadata] =
      impl.getUserMetadata ? impl.getUserMetadata() : std::pair<Status, std::string>();
  if (!us.ok()) return finish(us);
  const std::string metadata = EncodeBackupMetadata(impl.uuid, tables, userMetadata);
  s = WriteChecksummedFile(impl.fileSystem, PathJoin({path, "metadata"}), Slice(metadata), true,
                           false)
          .second;
  if (!s.ok()) return finish(s);
  impl.stats.NWriteIOs.fetch_add(1);
  impl.stats.NBytesWritten.fetch_add(metadata.size());
  impl.queue.ClearInFlight();
  impl.lastBackupTime.store(ToNanos(impl.clock()));
  return Status();
}

Status BackupManager::GenerateBackup() {
  std::shared_lock<std::shared_mutex> g(lock);
  if (impl == nullptr || !impl->started.load())
    return Status(Status::Invalid, "Backup not enabled");
  return generateBackup(*impl);
}

Status BackupManager::Disable() {
  std::unique_lock<std::shared_mutex> g(lock);
  // An Enable still writing its first backup owns its state until it ends.
  if (impl == nullptr || !impl->started.load()) {
    return Status(Status::Invalid, "Backup not enabled");
  }
  const Status s = generateBackup(*impl);
  if (!s.ok()) {
    logger->Log(kLogWarn,
                "Final backup into {} failed: {}; backups disabled with {} tables not backed up",
                impl->backupDir, s.String(), impl->queue.PendingCount());
  }
  impl.reset();
  return s;
}

bool BackupManager::IsEnabled() {
  std::unique_lock<std::shared_mutex> g(lock);
  return impl != nullptr && impl->started.load();
}

bool BackupManager::IsBackupDue(bool force) {
  std::shared_lock<std::shared_mutex> g(lock);
  if (impl == nullptr) return false;
  const int64_t now = ToNanos(impl->clock());
  const uint64_t pending = impl->queue.PendingCount();
  const int64_t last = impl->lastBackupTime.load();
  const bool timeDue = now >= last && now - last >= backupInterval.load() * 60000000000;
  return pending != 0 && impl->started.load() &&
         (force || timeDue || pending >= impl->maxPendingTables);
}

void BackupManager::AddTable(const std::shared_ptr<Table>& table) {
  std::shared_lock<std::shared_mutex> g(lock);
  if (impl == nullptr) return;
  impl->queue.Add(BackupTableInfo::Of(*table, impl->seqnoFromKey));
}

void BackupManager::GetStats(BackupStats& out) {
  std::shared_lock<std::shared_mutex> g(lock);
  if (impl == nullptr) return;
  out.NBackups = impl->stats.NBackups.load();
  out.NFailedBackups = impl->stats.NFailedBackups.load();
  out.NBackupHardlinks = impl->stats.NBackupHardlinks.load();
  out.NTableBytesBackedup = impl->stats.NTableBytesBackedup.load();
  out.NWriteIOs = impl->stats.NWriteIOs.load();
  out.NBytesWritten = impl->stats.NBytesWritten.load();
}

}  // namespace larch
