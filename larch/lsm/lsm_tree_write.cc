// Write transactions and memtable switches of a tree.
#include <limits>
#include <stdexcept>
#include <string>

#include "lsm/lsm_tree.h"
#include "lsm/memtable/memtable.h"
#include "platform/precondition.h"

namespace larch {

std::shared_ptr<Memtable> LSMTree::newMemtable() const {
  return std::make_shared<Memtable>(KeyVersionCompare(comparator), cfg.AuxHook4, cfg.MemtableSizeFn,
                                    cfg.MemtableBlockPool,
                                    IsBytewise(comparator) && !cfg.EnableKeyPrefixMode);
}

Status LSMTree::BeginTxn() {
  if (txnSeqno.load() >= 1) {
    return Status(Status::InternalError, cfg.Name + " Transaction already in progress");
  }
  Status s = flushPendingInWriter();
  if (!s.ok()) return s;
  s = compactInWriter();
  if (!s.ok()) return s;
  std::unique_lock<std::mutex> l(txnMutex);
  txnCond.wait(l, [this] { return !txnActive.load(); });
  {
    std::lock_guard<std::mutex> g(treeMutex);
    // Room for a few memtables frozen by flushes while the transaction runs.
    constexpr size_t kSwitchesDuringTxn = 4;
    const size_t room = memtables.size() + kSwitchesDuringTxn;
    if (!abortSpare.next || abortSpare.list->capacity() < room) abortSpare = makeSwitch(room);
    if (abortSpare.meta != meta) abortSpare.meta = meta;
  }
  txnActive.store(true);
  const int64_t sn = nextSeqno.fetch_add(1) + 1;
  txnSeqno.store(sn);
  openTxnSeqno.store(sn);
  txnMeta = meta;
  txnUserStats.reset();
  return Status();
}

Status LSMTree::Add(Operation op, const Slice& key, std::span<const Slice> valuePieces,
                    bool countOnly) {
  if (cfg.EnableKeyPrefixMode) HD_EXPECTS(key.size() > cfg.KeyPrefixSize);
  uint64_t valueSize = 0;
  for (const Slice& piece : valuePieces) valueSize += piece.size();
  const auto code = static_cast<uint8_t>(op);
  if (code > static_cast<uint8_t>(Operation::Delta)) {
    stats.BytesIncoming.fetch_add(key.size() + valueSize);
    throw std::logic_error(cfg.Name + " Invalid operation: " + std::to_string(code));
  }
  if (!countOnly) {
    const int64_t sn = nextSeqno.fetch_add(1) + 1;
    Status s = activeMemtable->Add(op, sn, key, valuePieces);
    if (!s.ok()) return s;
  }
  stats.BytesIncoming.fetch_add(key.size() + valueSize);
  if (op == Operation::Delete) {
    stats.NItemsDel.fetch_add(1);
  } else {
    if (op == Operation::Delta) stats.DeltaBytesIncoming.fetch_add(key.size() + valueSize);
    stats.NItemsPut.fetch_add(1);
  }
  // Inside a transaction the memtable is frozen at its end instead: a
  // switch now would flush records an abort must still be able to hide.
  if (!countOnly && !txnActive.load()) autoFlush();
  return Status();
}

void LSMTree::autoFlush() {
  if (cfg.ReadOnly || !cfg.AutoFlush) return;
  if (activeMemtable->MemoryUsed() <= cfg.MaxMemtableSize) return;
  if (!waitForFlushRoom()) return;
  (void)queueMemtableFlush();
  (void)compactInWriter();
}

bool LSMTree::waitForFlushRoom() {
  const size_t limit = std::max<uint64_t>(cfg.NumMemtables, 1);
  std::unique_lock<std::mutex> l(treeMutex);
  flushCond.wait(l, [&] { return frozenMemtables() < limit || !flushInProgress.load(); });
  if (frozenMemtables() < limit) return true;
  // The frozen memtables are left from failed or cancelled flushes: write
  // them here rather than let more pile up behind them.
  flushInProgress.store(true);
  flushPending.store(false);
  l.unlock();
  return doMemtableFlushWork().second.ok();
}

Status LSMTree::setMeta(const std::string& m, const WALOffset& offset) {
  walOffset = offset;
  if (txnActive.load()) {
    txnMeta = m;
  } else {
    meta = m;
  }
  return Status();
}

void LSMTree::EndTxn() {
  if (txnSeqno.load() == 0) throw std::logic_error(cfg.Name + " Transaction not started");
  {
    std::lock_guard<std::mutex> l(txnMutex);
    if (!txnActive.load()) {
      throw std::logic_error("Attempting EndTxn while transaction not active");
    }
    txnActive.store(false);
    txnSeqno.store(0);
    openTxnSeqno.store(std::numeric_limits<int64_t>::max());
    meta = txnMeta;
    if (txnUserStats) {
      std::lock_guard<std::mutex> g(treeMutex);
      if (!userStats && cfg.AuxHook5) userStats = cfg.AuxHook5();
      if (userStats) userStats->Merge(*txnUserStats);
    }
  }
  txnCond.notify_all();
  autoFlush();
}

void LSMTree::AbortTxn() {
  std::unique_lock<std::mutex> tl(txnMutex);
  if (!txnActive.load()) throw std::logic_error("Attempting AbortTxn while transaction not active");
  {
    std::unique_lock<std::mutex> l(treeMutex);
    flushCond.wait(l, [this] { return !flushInProgress.load(); });
    (void)switchMemtable(true, txnSeqno.load(), true);
  }
  txnSeqno.store(0);
  openTxnSeqno.store(std::numeric_limits<int64_t>::max());
  txnActive.store(false);
  tl.unlock();
  txnCond.notify_all();
}

void LSMTree::UpdateUserStats(const UserStats& update) {
  std::lock_guard<std::mutex> l(treeMutex);
  if (txnActive.load()) {
    if (!txnUserStats) {
      if (!cfg.AuxHook5) throw std::bad_function_call();
      txnUserStats = cfg.AuxHook5();
    }
    txnUserStats->Merge(update);
  } else {
    if (!userStats && cfg.AuxHook5) userStats = cfg.AuxHook5();
    if (userStats) userStats->Merge(update);
  }
}

LSMTree::MemtableSwitch LSMTree::makeSwitch(size_t room) const {
  MemtableSwitch made;
  made.next = newMemtable();
  if (cfg.AuxHook5) made.userStats = cfg.AuxHook5();
  made.list = std::make_shared<MemtableList::Vector>();
  made.list->reserve(room);
  made.meta = meta;
  return made;
}

std::shared_ptr<Memtable> LSMTree::switchMemtable(bool checkLimit, int64_t bound, bool aborting) {
  if (activeMemtable->IsEmpty() && memtables.size() >= 2) {
    const std::shared_ptr<Memtable>& previous = memtables[memtables.size() - 2];
    if (previous->walOffset == walOffset && previous->meta == meta) return previous;
  }
  // Everything that allocates comes first: a switch that runs out of memory
  // leaves the tree as it was. An abort takes its transaction's spare, so
  // the abort guard of a failed write allocates nothing here.
  MemtableSwitch made;
  const bool spareFits = aborting && abortSpare.next && (!cfg.AuxHook5 || abortSpare.userStats) &&
                         abortSpare.list->capacity() >= memtables.size() + 1;
  if (spareFits) {
    made = std::move(abortSpare);
    abortSpare = MemtableSwitch{};
    if (made.meta != meta) made.meta = meta;
  } else {
    made = makeSwitch(memtables.size() + 1);
  }
  std::shared_ptr<Memtable> m = activeMemtable;
  m->SetState(Memtable::State::Immutable);
  m->walOffset = walOffset;
  m->meta = std::move(made.meta);
  m->userStats = std::move(userStats);
  const int64_t n = nextSeqno.fetch_add(1) + 1;
  if (m->GetSequenceMark() == 0) m->SetSequenceMark(std::min(n, bound));
  userStats = std::move(made.userStats);
  activeMemtable = std::move(made.next);
  made.list->assign(memtables.begin(), memtables.end());
  made.list->push_back(activeMemtable);
  memtables = MemtableList(std::shared_ptr<const MemtableList::Vector>(std::move(made.list)));
  if (checkLimit && cfg.NumMemtables < memtables.size()) flushPending.store(true);
  return m;
}

Status LSMTree::flushPendingInWriter() {
  if (!flushPending.load()) return Status();
  {
    std::unique_lock<std::mutex> l(treeMutex);
    flushCond.wait(l, [this] { return !flushInProgress.load(); });
    flushInProgress.store(true);
    flushPending.store(false);
  }
  return doMemtableFlushWork().second;
}

}  // namespace larch
