#include "hdcore/memd_read_batch.h"

#include <algorithm>

namespace hdcore {
namespace {

thread_local MemdReadBatch* current_batch = nullptr;

// Flush rounds on the reader's connection before the rest goes to write
// tasks: callbacks run by a flush may send again.
constexpr int kMaxFlushRounds = 4;

}  // namespace

MemdReadBatch::MemdReadBatch(MemdClient* reader) : reader_(reader) { current_batch = this; }

MemdReadBatch::~MemdReadBatch() {
  FlushAll(nullptr, 0);
  current_batch = nullptr;
}

MemdClient* MemdReadBatch::Reader() {
  return current_batch != nullptr ? current_batch->reader_ : nullptr;
}

void MemdReadBatch::Defer(MemdFlushTarget& target) {
  auto& pending = current_batch->pending_;
  const bool known = std::any_of(pending.begin(), pending.end(),
                                 [&](const auto& t) { return t.get() == &target; });
  if (!known) pending.push_back(target.FlushTargetRef());
}

void MemdReadBatch::Flush() { FlushAll(reader_, kMaxFlushRounds); }

void MemdReadBatch::FlushAll(MemdClient* reader, int rounds) {
  // Without a reader a flush only wakes write tasks and runs no callback,
  // so the loop ends.
  for (int round = 0; !pending_.empty(); ++round) {
    running_.swap(pending_);
    for (const auto& target : running_) target->FlushFrom(round < rounds ? reader : nullptr);
    running_.clear();
  }
}

}  // namespace hdcore
