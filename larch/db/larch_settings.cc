// Engine settings: the expiry purger, history retention, backups, keys, and
// the process-wide thread counts, open-file limit and crash handler.

#include <chrono>
#include <stdexcept>

#include "db/config_json.h"
#include "db/larch_impl.h"
#include "platform/precondition.h"
#include "util/crash_handler.h"
#include "util/encryption/encryption_manager.h"
#include "util/managed_file.h"
#include "util/thread_pool.h"

namespace larch {
namespace {

ThreadPool::WorkerType ConvertThreadType(Larch::ThreadType type) {
  switch (type) {
    case Larch::ThreadType::Flusher:
      return ThreadPool::WorkerType::Flusher;
    case Larch::ThreadType::Compactor:
      return ThreadPool::WorkerType::Compactor;
    case Larch::ThreadType::FusionUploader:
      return ThreadPool::WorkerType::FusionUploader;
    case Larch::ThreadType::FusionMigrator:
      return ThreadPool::WorkerType::FusionMigrator;
  }
  throw std::invalid_argument("Larch::convertThreadType bad threadType");
}

}  // namespace

void Larch::Impl::SetExpiryPurgerInterval(int64_t seconds, bool validate) {
  if (validate && (seconds < 60 || seconds > 86400)) {
    logger->Log(kLogInfo, "SetExpiryPurgerInterval: invalid value {}s", seconds);
    return;
  }
  expiryPurgerInterval.exchange(static_cast<uint32_t>(seconds));
}

void Larch::Impl::SetExpiryPurgerNumActiveThreadsLimit(uint32_t limit) {
  if (limit <= 16) expiryPurgerActiveLimit.exchange(limit);
}

bool Larch::Impl::isHistoryEnabled() const {
  return historyRetentionTime.load() > 0 || historyRetentionSize.load() != 0;
}

bool Larch::Impl::canSizeRetainHistory(uint64_t bytes) const {
  if (!historyEvictionEnabled.load()) return true;
  const uint64_t size = historyRetentionSize.load();
  if (size == 0) return isHistoryEnabled();
  return size >= bytes;
}

bool Larch::Impl::canTimeRetainHistory(int64_t seconds, uint16_t vbid) const {
  if (!historyEvictionEnabled.load()) return true;
  const int64_t window = historyRetentionTime.load();
  if (window <= 0) return isHistoryEnabled();
  const std::optional<int64_t> reference = config.GetVBucketReferenceTime(vbid);
  if (!reference.has_value()) return isHistoryEnabled();
  if (seconds > *reference) return false;
  return *reference - seconds <= window;
}

void Larch::Impl::SetHistoryRetentionSize(uint64_t bytes) {
  const uint64_t old = historyRetentionSize.exchange(bytes);
  if (old != bytes) {
    logger->Log(kLogInfo,
                "Larch::SetHistoryRetentionSize changing history size window from {} bytes to {} "
                "bytes",
                old, bytes);
  }
  recomputeHistoryRetentionWindow();
}

void Larch::Impl::SetHistoryRetentionTime(int64_t seconds) {
  const int64_t old = historyRetentionTime.exchange(seconds);
  if (old != seconds) {
    logger->Log(kLogInfo,
                "Larch::SetHistoryRetentionTime changing history time window from {} to {}", old,
                seconds);
  }
  recomputeHistoryRetentionWindow();
}

void Larch::Impl::EnableHistoryEviction() {
  logger->Log(kLogInfo, "Larch::EnableHistoryEviction enabling history eviction");
  historyEvictionEnabled.exchange(true);
  recomputeHistoryRetentionWindow();
}

void Larch::Impl::DisableHistoryEviction() {
  logger->Log(kLogInfo, "Larch::DisableHistoryEviction disabling history eviction");
  historyEvictionEnabled.exchange(false);
}

void Larch::Impl::recomputeHistoryRetentionWindow() {
  const auto start = std::chrono::steady_clock::now();
  for (const auto& store : kvstoreSet->GetKVStoreList()) store->UpdateHistoryRetention(true);
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count();
  if (ns > 1000000000) {
    logger->Log(kLogWarn, "Larch::Impl::recomputeHistoryRetentionWindow took {} ms",
                static_cast<int64_t>(ns / 1000000));
  }
}

void Larch::Impl::SetBackupInterval(int64_t minutes) {
  // Above Open's ceiling the due-time arithmetic wraps: every heartbeat
  // would find a backup due.
  const Status s = CheckAtMost("BackupInterval", minutes, kMaxBackupInterval);
  if (!s.ok()) {
    logger->Log(kLogWarn, "Larch::SetBackupInterval refused: {}", s.Message());
    return;
  }
  const int64_t old = backupInterval.exchange(minutes);
  logger->Log(kLogInfo, "Setting backup interval from {} to {} min", old, minutes);
  for (const auto& store : kvstoreSet->GetKVStoreList()) {
    store->SetBackupInterval(backupInterval.load());
  }
}

std::vector<std::string> Larch::Impl::GetActiveEncryptionKeyIDs() const {
  // An engine that is not open answers as one without stores: the empty
  // list, which says nothing of the keys its directory's files are written
  // under. (Departure: a precondition failure would end the host.)
  if (!opened) return {};
  return encryptionMgr->GetActiveKeyIds();
}

Status Larch::Impl::SetCurrentEncryptionKey(const hd::crypto::DataEncryptionKey& key) {
  // A key the engine cannot use is refused here, before any file is
  // written under it.
  Status s = EncryptionManager::CheckHostKey(key);
  if (!s.ok()) return s;
  try {
    encryptionMgr->SetCurrentKey(key);
  } catch (const std::invalid_argument& e) {
    return Status(Status::Invalid, e.what());
  }
  if (key.getCipher() == hd::crypto::Cipher::None) {
    logger->Log(kLogInfo, "Encryption disabled");
  } else {
    logger->Log(kLogInfo, "Encryption enabled with keyID {}", key.getId());
  }
  return Status();
}

uint64_t Larch::GetNumThreads(ThreadType type) {
  return ThreadPool::GetNumThreads(ConvertThreadType(type));
}

uint64_t Larch::GetNumRunningThreads(ThreadType type) {
  return ThreadPool::GetNumRunningThreads(ConvertThreadType(type));
}

void Larch::SetNumThreads(ThreadType type, uint64_t count) {
  const ThreadPool::WorkerType worker = ConvertThreadType(type);
  // By thread type, which the conversion has checked.
  static const char* const kSettings[] = {"NumFlushers", "NumCompactors", "NumFusionUploaders",
                                          "NumFusionMigrators"};
  // Refused before the pool is touched, as Open refuses the setting: more
  // threads than the system gives exhaust it before the call fails.
  const Status s = CheckAtMost(kSettings[static_cast<int>(type)], count, kMaxThreads);
  if (!s.ok()) throw std::invalid_argument(s.Message());
  ThreadPool::SetNumThreads(worker, count);
}

void Larch::SetMaxOpenFiles(uint64_t count, bool trim) { larch::SetMaxOpenFiles(count, trim); }

void Larch::EnableBreakpad(const std::string& directory, bool suppressSignals) {
  EnableBreakpadHandler(directory, suppressSignals);
}

bool Larch::IsBreakpadEnabled() { return IsBreakpadHandlerEnabled(); }

void Larch::DisableBreakpad() { DisableBreakpadHandler(); }

}  // namespace larch
