#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "lsm/checkpoint.h"
#include "lsm/mvcc/operation_iterator.h"
#include "lsm/snapshot.h"
#include "lsm/tree_snapshot.h"
#include "util/status.h"

namespace larch {

class Memtable;
class WaitGroup;

// One requested memtable flush of one tree. The owner runs it (or a pool
// task does), then drives the checkpoint of the new tree snapshot: write
// the state, add or queue it, complete. One thread at a time; held by a
// shared pointer when a task and the requester both keep it. Movable, not
// copyable. Whatever step is skipped, destruction cancels a work that never
// ran, completes the checkpoint transaction and ends the work's membership
// in the tree's flush wait group.
class FlushWork {
 public:
  using FlushFn = std::function<std::pair<CheckpointTxn, Status>()>;
  using CancelFn = std::function<void()>;

  // Joins `waitGroup` unless it no longer takes members.
  FlushWork(FlushFn flush, CancelFn cancel, std::shared_ptr<Memtable> memtable,
            WaitGroup* waitGroup);
  FlushWork(FlushWork&& other) noexcept;
  FlushWork& operator=(FlushWork&& other) noexcept;
  FlushWork(const FlushWork&) = delete;
  FlushWork& operator=(const FlushWork&) = delete;
  ~FlushWork();

  // Runs the flush; throws std::bad_function_call without a flush callable.
  Status Run();
  // Cancels a work that never ran (releasing the tree's flush slot; once,
  // however often it is called), then completes the checkpoint transaction.
  void Complete();
  // Writes the new tree snapshot as "state.<generation>", with parent 1
  // when `parentOne`, else the generation. A failed flush is returned as it
  // is and nothing is written.
  Status WriteTreeState(uint64_t generation, TreeSnapshot::Type type, bool parentOne);
  // The written state becomes a checkpoint, or goes to the deletion queue.
  void AddSnapshot();
  void QueueSnapshot();
  // A read snapshot over the flush's tree snapshot.
  std::shared_ptr<Snapshot> NewSnapshot() const;
  void CompleteTxn();

  // Extra sorted sources flushed with the memtable.
  // REQUIRES: the memtable is Immutable or FlushFailed.
  void AddDocSequenceBuffer(std::unique_ptr<OperationIterator> buffer);
  void ClearExtraIterators();
  Status BulkLoadExtraIterators();

  Status GetStatus() const { return status; }
  bool IsRegistered() const { return registered; }
  bool HasRun() const { return ran; }
  const std::shared_ptr<Memtable>& GetMemtable() const { return memtable; }
  const CheckpointTxn& GetTxn() const { return txn; }

 private:
  FlushFn flush;
  CancelFn cancel;
  std::shared_ptr<Memtable> memtable;
  WaitGroup* waitGroup;
  Status status;
  CheckpointTxn txn;
  bool registered = false;
  bool ran = false;
  // Neither run nor cancelled yet: the work still has its flush to end.
  bool pending = true;
};

}  // namespace larch
