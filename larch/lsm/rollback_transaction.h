#pragma once

#include <memory>
#include <mutex>

#include "lsm/checkpoint.h"
#include "lsm/tree_snapshot.h"

namespace larch {

class LSMTree;

// A pending rollback of one tree to one of its checkpoints. Created by
// LSMTree::NewRollbackTransaction, which stops the tree's background work,
// keeps its background-work mutex and writes the rolled-back state as a new
// state file; the tree itself is unchanged until Finalize. Exactly one of
// Finalize (the tree takes the rolled-back state) or Release (the tree stays
// as it was, the written state is queued for deletion) must follow; both
// resume background work. Destruction releases the mutex. Move-only; used by
// one thread.
class RollbackTransaction {
 public:
  RollbackTransaction() = default;
  RollbackTransaction(LSMTree* tree, std::shared_ptr<TreeSnapshot> rollbackSnapshot,
                      CheckpointTxn txn, std::unique_lock<std::mutex> lock);
  RollbackTransaction(RollbackTransaction&& other) noexcept;
  RollbackTransaction& operator=(RollbackTransaction&& other) noexcept;
  RollbackTransaction(const RollbackTransaction&) = delete;
  RollbackTransaction& operator=(const RollbackTransaction&) = delete;
  ~RollbackTransaction();

  // Throws std::runtime_error "Cannot finalize an in-active
  // RollbackTransaction" on an inactive handle.
  void Finalize();
  void Release();
  bool IsActive() const { return active; }

 private:
  bool active = false;
  LSMTree* tree = nullptr;
  std::shared_ptr<TreeSnapshot> rollbackSnapshot;
  CheckpointTxn txn;
  std::unique_lock<std::mutex> lock;
};

}  // namespace larch
