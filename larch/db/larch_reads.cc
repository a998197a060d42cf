// Batch reads: the documents of a GetDocs batch, on routines of the calling
// thread when the configuration lets reads overlap.

#include <algorithm>
#include <exception>
#include <new>

#include "db/larch_impl.h"
#include "db/snapshot_impl.h"
#include "util/coroutine.h"
#include "util/execution_env.h"

namespace larch {

CoroutineRuntime* Larch::Impl::getCoroutineRuntime() const {
  // A routine's runtime is scheduling it: a batch begun there (a read or
  // write from a GetDocs callback) runs in order on the routine's stack.
  if (CoroutineRuntime::InRoutine()) return nullptr;
  // The runtime's memory is the engine's, not the host context's.
  ExecutionEnvGuard guard(DefaultExecutionEnv());
  // Departure: a runtime per stack size, so that engines of other sizes
  // never run on each other's stacks.
  try {
    return &CoroutineRuntime::ForThisThread(config.MaxCoroutineStackSize);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

Status Larch::Impl::GetDocs(const Snapshot& snapshot, const Operations<GetOperation>& ops,
                            const GetDocsCallback& callback) {
  const SnapshotImpl& snap = SnapshotImpl::From(snapshot);
  const size_t size = ops.Size();
  auto readOne = [&](size_t index, LookupBufferPair& buffers) {
    const GetOperation& op = ops.At(index);
    Slice meta, value;
    const Status s = snap.store->Get(op.key, snap.state, buffers, meta, value);
    if (s.ok()) {
      callback(s, op, meta, value);
    } else {
      callback(s, op, Slice(), Slice());
    }
  };
  const uint64_t routines = std::min<uint64_t>(config.IOQueueDepth, size);
  CoroutineRuntime* const runtime = routines > 1 ? getCoroutineRuntime() : nullptr;
  if (runtime == nullptr) {
    LookupBufferPair buffers;
    for (size_t i = 0; i < size; ++i) readOne(i, buffers);
    return Status();
  }
  return ForEachOnRoutines<LookupBufferPair>(
      *runtime, routines, size,
      [&](size_t index, LookupBufferPair& buffers) { readOne(index, buffers); },
      [] { return false; });
}

}  // namespace larch
