#include "lsm/checkpoint.h"

#include <chrono>
#include <exception>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/precondition.h"
#include "util/file_system.h"
#include "util/logger.h"
#include "util/utils.h"

namespace larch {

namespace {

// A state still in use and a read-only tree are the normal outcomes of a
// pass that deleted nothing.
Status DeletionFailure(const Status& s) {
  if (s.code() == Status::RetryLater || s.code() == Status::ReadOnly) return Status();
  return s;
}

}  // namespace

void RequireNoCheckpointCompression(const CheckpointTree::Config& cfg) {
  HD_EXPECTS(!cfg.UseCheckpointCompression);
}

std::shared_ptr<TreeSnapshot> CheckpointTree::NewTreeSnapshot(bool passive) const {
  std::shared_ptr<Compressor> none;
  return std::make_shared<TreeSnapshot>(*name, *dir, *lockFilePath, *fs, comparator, numLevels,
                                        passive, none, logger, lockWaitTime, encryptionManager);
}

std::shared_ptr<Snapshot> NewCheckpointSnapshot(const std::shared_ptr<TreeSnapshot>& ts) {
  if (!ts) return nullptr;
  return std::make_shared<Snapshot>(static_cast<int64_t>(ts->maxSn),
                                    std::vector<std::shared_ptr<Memtable>>(), ts);
}

Checkpoint::Checkpoint() : useCountTracker(std::make_shared<bool>(true)) {}

Checkpoint::Checkpoint(std::shared_ptr<TreeSnapshot> ts)
    : useCountTracker(std::make_shared<bool>(true)),
      treeSnapshot(std::move(ts)),
      snapshot(NewCheckpointSnapshot(treeSnapshot)) {}

WALOffset Checkpoint::GetWALOffset() const {
  HD_EXPECTS(treeSnapshot != nullptr);
  return treeSnapshot->walOffset;
}

uint64_t Checkpoint::GetGeneration() const {
  HD_EXPECTS(treeSnapshot != nullptr);
  return treeSnapshot->generation;
}

std::string Checkpoint::GetMeta() const {
  HD_EXPECTS(treeSnapshot != nullptr);
  return treeSnapshot->meta;
}

std::string Checkpoint::ToString() const {
  HD_EXPECTS(treeSnapshot != nullptr);
  return "Meta:" + treeSnapshot->meta + ",WALOffset:" + treeSnapshot->walOffset.String() +
         ",Type:" + std::to_string(static_cast<int>(treeSnapshot->type));
}

int Checkpoint::Compare(const Checkpoint& other) const {
  const WALOffset a = GetWALOffset();
  const WALOffset b = other.GetWALOffset();
  if (a < b) return -1;
  if (a > b) return 1;
  if (GetMeta() == other.GetMeta()) return 0;
  throw std::logic_error("Invalid Compare: Same WALOffset different Metadata");
}

CheckpointManager::CheckpointManager(bool readOnly, Logger* logger, bool useMaxSize,
                                     uint64_t maxCheckpoints, LSMTreeCounters* stats,
                                     Directory* directory)
    : readOnly(readOnly),
      logger(logger),
      useMaxSize(useMaxSize),
      stats(stats),
      directory(directory),
      maxCheckpoints(maxCheckpoints) {}

CheckpointManager::~CheckpointManager() {
  std::lock_guard<std::mutex> g(mu);
  for (auto& r : checkpoints) r.checkpoint.GetTreeSnapshot()->SetTablesState(TableState::Available);
  for (auto& c : deletionQueue) c.GetTreeSnapshot()->SetTablesState(TableState::Available);
}

CheckpointTxn CheckpointManager::BeginTxn(std::shared_ptr<TreeSnapshot> ts) {
  std::unique_lock<std::mutex> l(mu);
  txnCond.wait(l, [this] { return !txnActive; });
  txnActive = true;
  return CheckpointTxn(this, std::move(ts));
}

void CheckpointManager::EndTxn() {
  {
    std::lock_guard<std::mutex> g(mu);
    if (!txnActive) throw std::runtime_error("Failed to complete txn. Txn already inactive");
    txnActive = false;
  }
  txnCond.notify_one();
}

std::pair<std::shared_ptr<TreeSnapshot>, Status> CheckpointManager::writeTreeState(
    const std::shared_ptr<TreeSnapshot>& ts, uint64_t generation, uint64_t parent,
    TreeSnapshot::Type type) {
  HD_EXPECTS(ts != nullptr);
  std::shared_ptr<TreeSnapshot> clone = TreeSnapshot::Clone(*ts, true);
  clone->type = type;
  clone->generation = generation;
  clone->parent = parent;

  std::lock_guard<std::mutex> g(mu);
  if (!checkpoints.empty() && clone->type == TreeSnapshot::Type::Sync) {
    const TreeSnapshot& newest = *checkpoints.back().checkpoint.GetTreeSnapshot();
    if (newest.walOffset == clone->walOffset && newest.meta == clone->meta &&
        newest.maxSn == clone->maxSn) {
      clone->type = newest.type;
    }
  }
  if (readOnly) return {clone, Status()};

  // The file of that generation belongs to another state: refuse without
  // touching it.
  const std::string path = clone->GetStateFilePath();
  if (PathExists(clone->fs, path).ok()) {
    return {clone, Status(Status::Invalid, path + " : State file exists")};
  }
  uint64_t written = 0;
  Status s;
  try {
    std::tie(written, s) = WriteStateFile(*clone);
  } catch (...) {
    // Exhausted memory answers RetryLater as every other flush step does.
    const Status thrown = CurrentExceptionStatus();
    s = Status(thrown.code(), "Writing " + path + ": " + thrown.Message());
  }
  if (!s.ok()) {
    if (logger != nullptr) logger->Log(kLogCritical, "Failed to write tree state {}", s.Message());
    (void)clone->RemoveFile(*directory);
    return {clone, s};
  }

  Status synced;
  try {
    synced = directory->Sync();
  } catch (...) {
    const Status thrown = CurrentExceptionStatus();
    synced = Status(thrown.code() == Status::RetryLater ? Status::RetryLater : Status::IOError,
                    "Directory sync: " + thrown.Message());
  }
  stats->stateFileBytesWritten += written;
  {
    std::unique_lock<std::shared_mutex> w(stats->writerLock);
    stats->Writer.NWriteBytes += written;
    stats->Writer.NWriteIOs += 1;
    stats->Writer.NSyncs += 1;
  }
  if (!synced.ok()) {
    // Neither added nor kept: a state file nobody tracks could outlive the
    // tables it names and fail a later recovery.
    queueLocked(Checkpoint(clone));
    updateStats();
  }
  return {clone, synced};
}

Status CheckpointManager::addSnapshot(const std::shared_ptr<TreeSnapshot>& s) {
  HD_EXPECTS(s != nullptr);
  std::lock_guard<std::mutex> g(mu);
  if (s->parent != 0 && s->parent < s->generation) {
    for (auto it = checkpoints.begin(); it != checkpoints.end();) {
      if (it->checkpoint.GetGeneration() >= s->parent) {
        queueLocked(std::move(it->checkpoint));
        it = checkpoints.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (!checkpoints.empty() &&
      checkpoints.back().checkpoint.GetTreeSnapshot()->type == TreeSnapshot::Type::Sync) {
    queueLocked(std::move(checkpoints.back().checkpoint));
    checkpoints.pop_back();
  }
  const uint64_t sizeDelta =
      checkpoints.empty() ? 0
                          : s->GetSizeDifference(*checkpoints.back().checkpoint.GetTreeSnapshot());
  checkpoints.push_back(CheckpointRecord{sizeDelta, Checkpoint(s), SteadyNowNanos()});
  Status result = trim();
  updateStats();
  return result;
}

void CheckpointManager::QueueForDeletion(const std::shared_ptr<TreeSnapshot>& ts) {
  std::lock_guard<std::mutex> g(mu);
  queueLocked(Checkpoint(ts));
  updateStats();
}

Status CheckpointManager::Resize(uint64_t n) {
  std::lock_guard<std::mutex> g(mu);
  maxCheckpoints = n;
  Status s = trim();
  updateStats();
  return s;
}

Status CheckpointManager::RemoveCheckpoint(const Checkpoint& c) {
  if (useMaxSize) {
    return Status(Status::Invalid, "Cannot delete checkpoints if useMaxSize is enabled");
  }
  std::lock_guard<std::mutex> g(mu);
  const std::shared_ptr<TreeSnapshot> target = c.GetTreeSnapshot();
  bool removed = false;
  for (auto it = checkpoints.begin(); it != checkpoints.end();) {
    if (it->checkpoint.GetTreeSnapshot() == target) {
      queueLocked(std::move(it->checkpoint));
      it = checkpoints.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  Status result;
  if (removed) {
    result = DeletionFailure(deleteQueuedStateFiles());
  } else {
    result = Status(Status::Invalid, fmt::format("RemoveCheckpoint Expected snapshot number {} to "
                                                 "be in the queue",
                                                 c.GetGeneration()));
  }
  updateStats();
  return result;
}

Status CheckpointManager::trim() {
  if (useMaxSize) {
    while (checkpoints.size() > maxCheckpoints + 1) {
      queueLocked(std::move(checkpoints.front().checkpoint));
      checkpoints.pop_front();
    }
  }
  return DeletionFailure(deleteQueuedStateFiles());
}

Status CheckpointManager::deleteQueuedStateFiles() {
  if (readOnly) return Status(Status::ReadOnly, "Cannot delete state files in read only mode");
  Status s;
  for (auto it = deletionQueue.begin(); it != deletionQueue.end();) {
    const std::shared_ptr<bool>& useCountTracker = it->useCountTracker;
    HD_EXPECTS(useCountTracker.use_count() != 0);
    bool withoutLock = false;
    if (useCountTracker.use_count() == 1) {
      std::tie(withoutLock, s) = it->GetTreeSnapshot()->RemoveFile(*directory);
    } else {
      s = Status(Status::RetryLater,
                 "Unable delete checkpoint file as checkpoint instances are still active");
    }
    if (s.code() == Status::RetryLater) {
      ++it;
      continue;
    }
    if (!s.ok()) {
      if (deletionQueue.size() > maxCheckpoints && logger != nullptr) {
        logger->Log(kLogWarn, "Failed to delete state file {} reason:{}", it->GetGeneration(),
                    s.String());
      }
      break;
    }
    if (withoutLock) stats->PendingDeleteLockOverrides += 1;
    it = deletionQueue.erase(it);
  }
  return s;
}

void CheckpointManager::updateStats() {
  uint64_t mem = 0;
  uint64_t held = 0;
  uint64_t overhead = 0;
  bool first = true;
  for (const auto& r : checkpoints) {
    const auto& ts = r.checkpoint.GetTreeSnapshot();
    mem += ts->GetMemoryUsage();
    held += ts->GetHeldBytes();
    if (!first) overhead += r.sizeDelta;
    first = false;
  }
  for (const auto& c : deletionQueue) held += c.GetTreeSnapshot()->GetHeldBytes();
  snapshotMemUsed.store(mem);
  heldBytes.store(held);
  checkpointOverhead.store(overhead);
  if (checkpoints.empty()) return;
  const CheckpointRecord& newest = checkpoints.back();
  const auto& ts = newest.checkpoint.GetTreeSnapshot();
  checkpointPeriod.store(
      static_cast<uint64_t>((newest.addedAt - checkpoints.front().addedAt) / 1000000000));
  latestTableBytes.store(static_cast<uint64_t>(ts->tableBytesAdded + ts->tableBytesRemoved));
  std::lock_guard<std::mutex> g(positionMu);
  persistedGeneration = ts->generation;
  persistedWALOffset = ts->walOffset;
}

std::vector<Checkpoint> CheckpointManager::GetCheckpoints() const {
  std::lock_guard<std::mutex> g(mu);
  std::vector<Checkpoint> out;
  out.reserve(checkpoints.size());
  for (const auto& r : checkpoints) out.push_back(r.checkpoint);
  return out;
}

size_t CheckpointManager::GetNumCheckpoints() const {
  std::lock_guard<std::mutex> g(mu);
  return checkpoints.size();
}

size_t CheckpointManager::GetNumQueued() const {
  std::lock_guard<std::mutex> g(mu);
  return deletionQueue.size();
}

std::shared_ptr<TreeSnapshot> CheckpointManager::GetLatestCheckpoint() const {
  std::lock_guard<std::mutex> g(mu);
  if (checkpoints.empty()) return nullptr;
  return checkpoints.back().checkpoint.GetTreeSnapshot();
}

std::shared_ptr<Snapshot> CheckpointManager::GetOldestSnapshot() const {
  std::lock_guard<std::mutex> g(mu);
  if (checkpoints.empty()) return nullptr;
  return checkpoints.front().checkpoint.GetSnapshot();
}

WALOffset CheckpointManager::GetPersistedWALOffset(uint64_t minGeneration) const {
  std::lock_guard<std::mutex> g(positionMu);
  if (persistedGeneration >= minGeneration) return persistedWALOffset;
  return WALOffset{0, 0};
}

Status CheckpointManager::Load(CheckpointTree& tree, const std::vector<Checkpoint>& list) {
  HD_EXPECTS(tree.checkpointManager != nullptr && tree.setMeta && tree.setTreeSnapshot);
  const CheckpointTree::Config& cfg = tree.cfg;
  auto manager = std::make_unique<CheckpointManager>(
      tree.readOnly, tree.logger, cfg.useMaxSize, cfg.MaxCheckpoints, tree.stats, tree.directory);
  Status deletion;
  for (const auto& c : list) {
    const std::shared_ptr<TreeSnapshot> ts = c.GetTreeSnapshot();
    ts->SetTablesState(TableState::Deleted);
    Status s = manager->addSnapshot(ts);
    if (deletion.ok()) deletion = s;
  }
  tree.checkpointManager->reset();
  *tree.checkpointManager = std::move(manager);

  std::shared_ptr<TreeSnapshot> current;
  Status meta;
  const std::shared_ptr<TreeSnapshot> newest = (*tree.checkpointManager)->GetLatestCheckpoint();
  if (!newest) {
    RequireNoCheckpointCompression(cfg);
    current = tree.NewTreeSnapshot(false);
    if (cfg.userStatsFactory) current->userStats = cfg.userStatsFactory();
    meta = tree.setMeta(cfg.InitMeta, cfg.InitWALOffset);
  } else {
    current = TreeSnapshot::Clone(*newest, false);
    meta = tree.setMeta(current->meta, current->walOffset);
    current->SetTablesState(TableState::Available);
    current->SetTablesState(TableState::History);
  }
  tree.setTreeSnapshot(std::move(current));
  return meta.ok() ? deletion : meta;
}

CheckpointTxn::CheckpointTxn(CheckpointManager* manager, std::shared_ptr<TreeSnapshot> ts)
    : manager(manager), treeSnapshot(std::move(ts)), active(true) {}

CheckpointTxn::CheckpointTxn(CheckpointTxn&& o) noexcept
    : manager(o.manager),
      treeSnapshot(std::move(o.treeSnapshot)),
      active(o.active),
      stateWritten(o.stateWritten) {
  o.active = false;
  o.stateWritten = false;
}

CheckpointTxn& CheckpointTxn::operator=(CheckpointTxn&& o) noexcept {
  if (this != &o) {
    { CheckpointTxn finished(std::move(*this)); }
    manager = o.manager;
    treeSnapshot = std::move(o.treeSnapshot);
    active = o.active;
    stateWritten = o.stateWritten;
    o.active = false;
    o.stateWritten = false;
  }
  return *this;
}

CheckpointTxn::~CheckpointTxn() {
  if (!active) return;
  // The slot is released whatever the addition does, or the next
  // transaction of the tree would wait forever.
  auto logFailure = [this](const char* what, const std::exception& e) {
    if (manager->logger != nullptr) {
      manager->logger->Log(kLogError, "Checkpoint transaction: {}: {}", what, e.what());
    }
  };
  if (stateWritten) {
    stateWritten = false;
    try {
      (void)manager->addSnapshot(treeSnapshot);
    } catch (const std::exception& e) {
      logFailure("adding the written state failed", e);
    }
  }
  treeSnapshot.reset();
  try {
    manager->EndTxn();
  } catch (const std::exception& e) {
    logFailure("closing failed", e);
  }
  active = false;
}

Status CheckpointTxn::WriteTreeState(uint64_t generation, uint64_t parent,
                                     TreeSnapshot::Type type) {
  auto [written, s] = manager->writeTreeState(treeSnapshot, generation, parent, type);
  treeSnapshot = std::move(written);
  if (s.ok()) stateWritten = true;
  return s;
}

Status CheckpointTxn::AddSnapshot() {
  if (!stateWritten) return Status();
  stateWritten = false;
  return manager->addSnapshot(treeSnapshot);
}

void CheckpointTxn::QueueSnapshot() {
  if (!stateWritten) return;
  stateWritten = false;
  manager->QueueForDeletion(treeSnapshot);
}

std::shared_ptr<Snapshot> CheckpointTxn::NewSnapshot() const {
  return NewCheckpointSnapshot(treeSnapshot);
}

Status CheckpointTxn::Complete() {
  if (!active) return Status();
  Status s;
  if (stateWritten) {
    stateWritten = false;
    s = manager->addSnapshot(treeSnapshot);
  }
  treeSnapshot.reset();
  manager->EndTxn();
  active = false;
  return s;
}

}  // namespace larch
