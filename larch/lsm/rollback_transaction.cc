#include "lsm/rollback_transaction.h"

#include <stdexcept>
#include <utility>

#include "lsm/lsm_tree.h"
#include "platform/precondition.h"

namespace larch {

RollbackTransaction::RollbackTransaction(LSMTree* tree,
                                         std::shared_ptr<TreeSnapshot> rollbackSnapshot,
                                         CheckpointTxn txn, std::unique_lock<std::mutex> lock)
    : active(true),
      tree(tree),
      rollbackSnapshot(std::move(rollbackSnapshot)),
      txn(std::move(txn)),
      lock(std::move(lock)) {}

// The flag moves with the handle: marking every moved-to handle active made a
// moved default handle (no tree) dereference null in Release.
RollbackTransaction::RollbackTransaction(RollbackTransaction&& other) noexcept
    : active(std::exchange(other.active, false)),
      tree(other.tree),
      rollbackSnapshot(std::move(other.rollbackSnapshot)),
      txn(std::move(other.txn)),
      lock(std::move(other.lock)) {}

RollbackTransaction& RollbackTransaction::operator=(RollbackTransaction&& other) noexcept {
  tree = other.tree;
  // Exchanged with what they guard, so that no inactive handle holds a
  // tree's pending state and no active one lacks it.
  std::swap(active, other.active);
  std::swap(rollbackSnapshot, other.rollbackSnapshot);
  std::swap(txn, other.txn);
  if (lock.owns_lock()) lock.unlock();
  lock = std::move(other.lock);
  return *this;
}

RollbackTransaction::~RollbackTransaction() {
  if (lock.owns_lock()) lock.unlock();
}

void RollbackTransaction::Finalize() {
  if (!active) throw std::runtime_error("Cannot finalize an in-active RollbackTransaction");
  // The written state, not rollbackSnapshot: only it carries the new
  // generation, and without it the next state would name a retired parent.
  const std::shared_ptr<TreeSnapshot> written =
      txn.GetTreeSnapshot() ? txn.GetTreeSnapshot() : rollbackSnapshot;
  (void)txn.Complete();
  tree->DropMemtables();
  {
    std::lock_guard<std::mutex> g(tree->treeMutex);
    std::shared_ptr<TreeSnapshot> next = TreeSnapshot::Clone(*written, false);
    // Tables only the replaced state held go with it (else their files
    // would outlive every state); the rolled-back ones are live.
    tree->treeSnapshot->SetTablesState(TableState::Deleted);
    next->SetTablesState(TableState::Available);
    next->SetTablesState(TableState::History);
    tree->setTreeSnapshot(std::move(next));
  }
  tree->resetState();
  std::lock_guard<std::mutex> g(tree->treeMutex);
  const std::shared_ptr<TreeSnapshot>& installed = tree->treeSnapshot;
  (void)tree->setMeta(installed->meta, installed->walOffset);
  tree->nextTableNumber.fetch_add(1);
  active = false;
  tree->resumeBackgroundWork(BackgroundWorkKind::All);
}

void RollbackTransaction::Release() {
  // A second Release, or one of a handle with no tree, would resume work it
  // never stopped (or dereference no tree).
  if (!active || tree == nullptr) return;
  txn.QueueSnapshot();
  {
    // Creation marked the newest checkpoint's tables Deleted; left so, the
    // tree, which keeps its state, would lose their files once it let them
    // go. Its own tables are live again.
    std::lock_guard<std::mutex> g(tree->treeMutex);
    TreeSnapshot& current = *tree->treeSnapshot;
    const int last = current.NumLevels() - 1;
    const std::string start = current.GetHistoryStartKey();
    for (int level = 0; level <= last; level++) {
      for (const auto& t : current.GetLevelTables(level)) {
        if (t->GetState() != TableState::Deleted) continue;
        const bool history =
            level == last && !start.empty() && tree->keyCompare(t->GetMinKey(), Slice(start)) >= 0;
        t->SetState(history ? TableState::History : TableState::Available);
      }
    }
  }
  active = false;
  tree->resumeBackgroundWork(BackgroundWorkKind::All);
}

std::pair<RollbackTransaction, Status> LSMTree::NewRollbackTransaction(const Checkpoint& checkpoint,
                                                                       const WALOffset& offset,
                                                                       uint64_t generation) {
  std::unique_lock<std::mutex> bg(backgroundWorkMutex);
  const std::shared_ptr<TreeSnapshot> target = checkpoint.GetTreeSnapshot();
  const std::shared_ptr<TreeSnapshot> latest = checkpointManager->GetLatestCheckpoint();
  if (!latest || !target) {
    return {RollbackTransaction(),
            Status(Status::CheckpointNotFound, cfg.Name + " has no checkpoint to roll back to")};
  }
  stopBackgroundWork(BackgroundWorkKind::All, false);
  std::shared_ptr<TreeSnapshot> rollback = TreeSnapshot::Clone(*target, true);
  rollback->walOffset = offset;
  latest->SetTablesState(TableState::Deleted);
  rollback->SetTablesState(TableState::Available);
  rollback->SetTablesState(TableState::History);
  CheckpointTxn txn = checkpointManager->BeginTxn(rollback);
  Status s = txn.WriteTreeState(generation, target->generation, TreeSnapshot::Type::Rollback);
  return {RollbackTransaction(this, std::move(rollback), std::move(txn), std::move(bg)), s};
}

}  // namespace larch
