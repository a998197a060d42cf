#include "lsm/flush_work.h"

#include <stdexcept>

#include "lsm/memtable/memtable.h"
#include "util/wait_group.h"

namespace larch {

FlushWork::FlushWork(FlushFn flush, CancelFn cancel, std::shared_ptr<Memtable> memtable,
                     WaitGroup* waitGroup)
    : flush(std::move(flush)),
      cancel(std::move(cancel)),
      memtable(std::move(memtable)),
      waitGroup(waitGroup) {
  registered = waitGroup != nullptr && waitGroup->Add(1);
}

FlushWork::FlushWork(FlushWork&& o) noexcept
    : flush(o.flush),
      cancel(o.cancel),
      memtable(std::move(o.memtable)),
      waitGroup(o.waitGroup),
      status(o.status),
      txn(std::move(o.txn)),
      registered(o.registered),
      ran(o.ran),
      pending(o.pending) {
  o.registered = false;
  o.ran = false;
  o.pending = false;
}

FlushWork& FlushWork::operator=(FlushWork&& o) noexcept {
  if (this != &o) {
    flush = o.flush;
    cancel = o.cancel;
    waitGroup = o.waitGroup;
    status = o.status;
    std::swap(memtable, o.memtable);
    std::swap(txn, o.txn);
    std::swap(registered, o.registered);
    std::swap(ran, o.ran);
    std::swap(pending, o.pending);
  }
  return *this;
}

FlushWork::~FlushWork() {
  // Cancelled when dropped unrun (a throw between its making and its run):
  // otherwise the tree's flush slot stayed taken and the next flush waited
  // for ever.
  if (pending && cancel) {
    pending = false;
    try {
      cancel();
    } catch (...) {
    }
  }
  // CheckpointTxn's own completion lets nothing escape.
  { CheckpointTxn finished(std::move(txn)); }
  if (registered) {
    registered = false;
    waitGroup->Add(-1);
  }
}

Status FlushWork::Run() {
  if (!flush) throw std::bad_function_call();
  // From here the flush itself ends the slot, on every way out.
  pending = false;
  auto [t, s] = flush();
  status = s;
  txn = std::move(t);
  ran = true;
  return status;
}

void FlushWork::Complete() {
  if (!ran) {
    if (!cancel) throw std::bad_function_call();
    if (pending) {
      pending = false;
      cancel();
    }
  }
  (void)txn.Complete();
}

Status FlushWork::WriteTreeState(uint64_t generation, TreeSnapshot::Type type, bool parentOne) {
  if (!status.ok()) return status;
  status = txn.WriteTreeState(generation, parentOne ? 1 : generation, type);
  return status;
}

void FlushWork::AddSnapshot() {
  if (status.ok()) (void)txn.AddSnapshot();
}

void FlushWork::QueueSnapshot() {
  if (status.ok()) txn.QueueSnapshot();
}

std::shared_ptr<Snapshot> FlushWork::NewSnapshot() const { return txn.NewSnapshot(); }

void FlushWork::CompleteTxn() { (void)txn.Complete(); }

void FlushWork::AddDocSequenceBuffer(std::unique_ptr<OperationIterator> buffer) {
  memtable->AttachIterator(std::move(buffer));
}

void FlushWork::ClearExtraIterators() { memtable->ClearAttachedIterators(); }

Status FlushWork::BulkLoadExtraIterators() { return memtable->BulkLoadAttachedIterators(); }

}  // namespace larch
