// Memtable flushes of a tree: freezing, writing tables, installing them.
#include <chrono>
#include <limits>
#include <stdexcept>

#include "lsm/kv_reader.h"
#include "lsm/lsm_tree.h"
#include "lsm/memtable/memtable.h"
#include "lsm/mvcc/iterator_with_filter.h"
#include "lsm/mvcc/mvcc_delta_merge.h"
#include "util/encryption/encryption_manager.h"
#include "util/thread_pool.h"

namespace larch {

namespace {

constexpr char kDelta = static_cast<char>(Operation::Delta);

bool IsDelta(const Slice& key) { return !key.empty() && key[key.size() - 1] == kDelta; }

int64_t WallClockNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Ends the flush slot on every way out of a flush.
class FlushSlotRelease {
 public:
  FlushSlotRelease(std::mutex& mu, std::atomic<bool>& inProgress, std::condition_variable& cond)
      : mu(mu), inProgress(inProgress), cond(cond) {}
  ~FlushSlotRelease() {
    {
      std::lock_guard<std::mutex> l(mu);
      inProgress.store(false);
    }
    cond.notify_all();
  }
  FlushSlotRelease(const FlushSlotRelease&) = delete;
  FlushSlotRelease& operator=(const FlushSlotRelease&) = delete;

 private:
  std::mutex& mu;
  std::atomic<bool>& inProgress;
  std::condition_variable& cond;
};

}  // namespace

FlushWork LSMTree::newFlush() {
  std::unique_lock<std::mutex> l(treeMutex);
  flushCond.wait(l, [this] { return !flushInProgress.load(); });
  std::shared_ptr<Memtable> m = switchMemtable(false, std::numeric_limits<int64_t>::max());
  logger->Log(kLogTrace, "Requested memtable flush");
  auto cancel = [this, m] {
    {
      std::lock_guard<std::mutex> g(treeMutex);
      logger->Log(kLogTrace, "Cancelled memtable flush");
      if (!flushInProgress.load()) return;
      m->SetState(Memtable::State::FlushFailed);
      flushInProgress.store(false);
      flushPending.store(true);
    }
    flushCond.notify_all();
  };
  // Made before the slot is taken: a throw here leaves the slot free.
  FlushWork work([this] { return doMemtableFlushWork(); }, std::move(cancel), std::move(m),
                 &flusherTaskWg);
  flushInProgress.store(true);
  return work;
}

FlushWork LSMTree::NewFlush() {
  std::unique_lock<std::mutex> l(txnMutex);
  txnCond.wait(l, [this] { return !txnActive.load(); });
  return newFlush();
}

Status LSMTree::queueMemtableFlush() {
  if (!cfg.AutoFlush) {
    throw std::runtime_error("LSMTree::queueMemtableFlush can only be used with AutoFlush=true");
  }
  auto work = std::make_shared<FlushWork>(newFlush());
  if (pool == nullptr) return work->Run();
  Task task;
  task.env = cfg.ExecEnv;
  task.run = [work] { (void)work->Run(); };
  task.cancel = [work] { work->Complete(); };
  task.waitGroup = &flusherTaskWg;
  if (pool->Submit(ThreadPool::WorkerType::Flusher, task, TaskGroupId(taskGroup))) {
    return Status();
  }
  // Not queued: the slot and the frozen memtable are released here, and the
  // next transaction flushes it.
  work->Complete();
  logger->Log(kLogWarn, "LSMTree::queueMemtableFlush the pool refused the flush task");
  return Status(Status::Cancelled, cfg.Name + " flush task refused by the thread pool");
}

Status LSMTree::FlushMemtable(bool sync) {
  if (!sync) return queueMemtableFlush();
  FlushWork work = newFlush();
  return work.Run();
}

Status LSMTree::FlushMemtableAfterTxn(bool sync) {
  std::unique_lock<std::mutex> l(txnMutex);
  txnCond.wait(l, [this] { return !txnActive.load(); });
  return FlushMemtable(sync);
}

Status LSMTree::FlushAndCheckpoint(uint64_t generation, TreeSnapshot::Type type) {
  FlushWork work = NewFlush();
  Status s = work.Run();
  if (!s.ok()) return s;
  return work.WriteTreeState(generation, type, false);
}

std::vector<std::shared_ptr<Memtable>> LSMTree::collectFlushableMemtables() {
  std::lock_guard<std::mutex> l(treeMutex);
  std::vector<std::shared_ptr<Memtable>> out;
  for (const auto& m : memtables) {
    const Memtable::State s = m->GetState();
    if (s == Memtable::State::Immutable || s == Memtable::State::FlushFailed) out.push_back(m);
  }
  return out;
}

std::pair<CheckpointTxn, Status> LSMTree::doMemtableFlushWork() {
  FlushSlotRelease release(treeMutex, flushInProgress, flushCond);
  // A throw (exhausted memory, a host file system) fails the flush like an
  // error: the slot is released and the next flush writes the memtables.
  try {
    return installFlushedMemtables();
  } catch (...) {
    return {CheckpointTxn(), CurrentExceptionStatus()};
  }
}

std::pair<CheckpointTxn, Status> LSMTree::installFlushedMemtables() {
  const bool history = cfg.AuxHook6 ? cfg.AuxHook6() : false;
  Status s;
  for (const auto& m : collectFlushableMemtables()) {
    s = writeMemtable(*m, history);
    if (!s.ok()) break;
  }
  if (!s.ok()) return {CheckpointTxn(), s};

  std::shared_ptr<TreeSnapshot> installed;
  {
    std::lock_guard<std::mutex> l(treeMutex);
    std::shared_ptr<TreeSnapshot> next = TreeSnapshot::Clone(*treeSnapshot, false);
    const MemtableList flushed = memtables;
    size_t walked = 0;
    while (walked < flushed.size() && flushed[walked]->GetState() == Memtable::State::Flushed) {
      Memtable& f = *flushed[walked];
      const std::shared_ptr<Table>& main = f.outputTables[0];
      const std::shared_ptr<Table>& delta = f.outputTables[1];
      if (main) {
        if (cfg.EnableLSD && next->historyStartKey.empty() && history) {
          next->SetHistoryStartKey(main->GetMinKey().ToString());
          next->SetHistoryStartTimestamp(static_cast<uint64_t>(main->GetHistoryLowTimestamp()));
        }
        addFlushedTable(*next, main, true);
      }
      if (delta) addFlushedTable(*next, delta, false);
      next->maxSn = static_cast<uint64_t>(f.GetSequenceMark());
      next->meta = f.meta;
      next->walOffset = f.walOffset;
      if (next->userStats && f.userStats) next->userStats->Merge(*f.userStats);
      walked++;
    }
    // Until here a throw leaves the memtables as they were; they are
    // installed only together with the snapshot that holds their tables.
    memtables.eraseFront(walked);
    for (size_t i = 0; i < walked; i++) flushed[i]->SetState(Memtable::State::Installed);
    setTreeSnapshot(next);
    installed = treeSnapshot;
  }
  stateCond.notify_all();
  queueCompactionIfNeeded();
  // The slot is held until the checkpoint transaction is open, so that the
  // checkpoints of two flushes follow their order.
  CheckpointTxn txn = checkpointManager->BeginTxn(installed);
  logger->Log(kLogTrace, "Completed memtable flush");
  return {std::move(txn), Status()};
}

Status LSMTree::writeMemtable(Memtable& m, bool history) {
  m.SetState(Memtable::State::Flushing);
  const int64_t mark = m.GetSequenceMark();
  const bool dataLevel = cfg.EnableLSD && cfg.AuxSwitch1;
  const auto stopAtNonDelta = [](const Slice& key) { return !IsDelta(key); };
  FlushTableResult main;
  FlushTableResult delta;
  Status s;
  // A throw fails the memtable as an error does, so that the next flush
  // writes it again.
  try {
    if (history) {
      if (cfg.EnableLSD) {
        IteratorWithFilter it(m.NewFlushIterator(),
                              [](const Slice& k, const Slice&) { return !IsDelta(k); });
        it.SeekToFirst();
        delta = writeFlushTable(false, it, 0, mark, false, stopAtNonDelta);
      }
      if (delta.status.ok()) {
        IteratorWithFilter it(m.NewFlushIterator(),
                              [](const Slice& k, const Slice&) { return IsDelta(k); });
        it.SeekToFirst();
        main = writeFlushTable(dataLevel, it, m.MemoryUsed(), mark, true, nullptr);
      }
    } else {
      std::unique_ptr<Iterator> it = m.NewFlushIterator();
      it->SeekToFirst();
      if (cfg.EnableLSD) delta = writeFlushTable(false, *it, 0, mark, false, stopAtNonDelta);
      if (delta.status.ok()) {
        main = writeFlushTable(dataLevel, *it, m.MemoryUsed(), mark, false, nullptr);
      }
    }
    s = delta.status.ok() ? main.status : delta.status;
  } catch (...) {
    s = CurrentExceptionStatus();
  }
  std::lock_guard<std::mutex> l(treeMutex);
  if (s.ok()) {
    m.outputTables = {main.table, delta.table};
    m.SetState(Memtable::State::Flushed);
    stats.NItemsGarbageCollected.fetch_add(main.garbageCollected + delta.garbageCollected);
  } else {
    if (s.code() != Status::Cancelled) {
      logger->Log(kLogCritical, "Error occured during memtable flush ({}).", s.String());
    }
    m.SetState(Memtable::State::FlushFailed);
    flushPending.store(true);
  }
  return s;
}

LSMTree::FlushTableResult LSMTree::writeFlushTable(bool dataLevel, Iterator& it, uint64_t sizeHint,
                                                   int64_t dropAbove, bool history,
                                                   const std::function<bool(const Slice&)>& stop) {
  const double bloomAccuracy = cfg.EnableLSD ? 0 : cfg.BloomFilterAccuracy;
  if (!dataLevel) {
    if (history) {
      // Ordinary tables carry no history: written as without it.
      logger->Log(kLogCritical, "{}: Expected history to be disabled for non data-level sstables",
                  cfg.Name);
    }
    const uint64_t number = nextTableNumber.fetch_add(1) + 1;
    SSTableWriter writer(&sstableConfig, uncompressed, number, TableState::Available, sizeHint,
                         bloomAccuracy, WallClockNow());
    FlushTableResult r = writeSSTable(writer, it, dropAbove, stop);
    if (r.status.ok() && writer.stats.NInserts > 0) {
      addWriterStats(writer.stats);
    } else {
      if (r.table) {
        r.table->SetState(TableState::Deleted);
        r.table.reset();
      }
      // The table already failed: the close's status, or its throw, adds
      // nothing.
      try {
        (void)writer.Close();
      } catch (...) {
      }
    }
    return r;
  }

  const TableState finalState = history ? TableState::History : TableState::Available;
  bool reuse = false;
  // Only a deepest level below level 0 takes a grown table in place of its
  // last one; a single-level tree adds each flushed table to level 0 as a
  // new one, so each of its flushes writes a table of its own and no level
  // holds one file twice.
  if (dataLevelWriter && cfg.NumLevels >= 2) {
    const uint64_t appended = dataLevelWriter->BytesAppended();
    const bool roomLeft = !dataLevelWriter->HasOpenFile() ||
                          (appended <= dataLevelWriterLimit && appended <= FlushTableSize());
    const std::string keyId = dataLevelWriter->EncryptionKeyID();
    EncryptionManager* em = sstableConfig.encryptionManager;
    const bool keyCurrent = keyId.empty() || (em != nullptr && keyId == em->GetCurrentKeyId());
    reuse = roomLeft && dataLevelWriter->FinalState() == finalState && keyCurrent;
  }
  if (!reuse) {
    dataLevelWriter.reset();
    const uint64_t number = nextTableNumber.fetch_add(1) + 1;
    dataLevelWriter =
        std::make_unique<SSTableWriter>(&sstableConfig, dataCompression, number, finalState,
                                        DynamicFlushTableSize(), bloomAccuracy, WallClockNow());
    dataLevelWriterLimit = FlushTableSize();
  }
  const WriterStats before = dataLevelWriter->stats;
  FlushTableResult r = writeSSTable(*dataLevelWriter, it, dropAbove, stop);
  if (!r.status.ok()) {
    dataLevelWriter.reset();
  } else if (r.table) {
    addWriterStats(dataLevelWriter->stats - before);
    if (history && cfg.AuxHook7) cfg.AuxHook7(r.table);
  }
  return r;
}

std::pair<std::unique_ptr<ItemGCFilter>, Status> LSMTree::makeItemGCFilter(
    const std::function<std::unique_ptr<GCContext>(bool)>& factory, bool bottomLevel,
    int64_t dropAboveSeqno, bool factoryFlag) {
  std::unique_ptr<GCContext> context;
  if (factory) {
    try {
      context = factory(factoryFlag);
    } catch (const std::invalid_argument& e) {
      return {nullptr,
              Status(Status::Cancelled,
                     fmt::format("Compaction canceled due to std::invalid_argument:{}", e.what()))};
    } catch (const std::exception& e) {
      return {nullptr,
              Status(Status::InternalError,
                     std::string("Unable to initialize compaction callback. Error:") + e.what())};
    }
  }
  auto filter = std::make_unique<ItemGCFilter>();
  filter->logger = logger.get();
  filter->GCBoundarySeqno =
      cfg.AuxSwitch5 ? std::numeric_limits<int64_t>::max() : snapshotSeqno.load();
  filter->DropAboveSeqno = dropAboveSeqno;
  filter->BottomLevel = bottomLevel;
  filter->TransformEnabled = context != nullptr && context->HasTransform();
  filter->context = std::move(context);
  filter->mergeOperator = cfg.DeltaMergeFn;
  filter->historyPredicate = cfg.MarkerTestFn;
  return {std::move(filter), Status()};
}

LSMTree::FlushTableResult LSMTree::writeSSTable(SSTableWriter& writer, Iterator& it,
                                                int64_t dropAbove,
                                                const std::function<bool(const Slice&)>& stop) {
  FlushTableResult r;
  // A throw from the table's writing fails the table like an error, so that
  // the caller drops the table and its writer.
  try {
    auto [filter, fs] = makeItemGCFilter(cfg.AuxHook1, false, dropAbove, true);
    if (!fs.ok()) {
      r.status = fs;
      return r;
    }
    KVReader reader(&it, keyCompare, nullptr, nullptr);
    bool readAny = false;
    Status s;
    while (s.ok() && it.Valid()) {
      if (stop && stop(it.Key())) break;
      readAny = true;
      KVReaderCursor cursor(reader);
      bool first = true;
      s = MVCCDeltaMerge(
          *filter, cursor,
          [&](MVCCItem& item, Operation) {
            const Status as = writer.AddKV(item.first, item.second, first);
            first = false;
            return as;
          },
          false);
    }
    if (s.ok()) s = it.status();
    if (s.ok() && readAny) {
      auto [table, finished] = writer.Finish();
      s = finished;
      if (s.ok() && table) {
        ReaderStats rs;
        s = table->Open(rs);
        addReaderStats(rs);
        r.table = std::move(table);
      }
    }
    if (filter->context) filter->context->status = s;
    r.garbageCollected = filter->NItemsGarbageCollected;
    r.status = s;
  } catch (...) {
    r.status = CurrentExceptionStatus();
  }
  return r;
}

void LSMTree::addFlushedTable(TreeSnapshot& snapshot, std::shared_ptr<Table> table,
                              bool appendable) {
  uint64_t bytes;
  int level;
  if (cfg.EnableLSD && snapshot.NumLevels() >= 2 && appendable) {
    bytes = snapshot.AppendTable(std::move(table));
    level = snapshot.NumLevels() - 1;
  } else {
    bytes = table->GetFileSize();
    snapshot.AddTable(std::move(table));
    level = 0;
  }
  lastL0CompactionTime = std::chrono::steady_clock::now();
  scoreEpoch.fetch_add(1);
  stats.NTablesCreated.fetch_add(1);
  levelStates[level].NWriteBytes += bytes;
}

void LSMTree::addWriterStats(const WriterStats& d) {
  std::unique_lock<std::shared_mutex> g(stats.writerLock);
  stats.Writer += d;
}

void LSMTree::addReaderStats(const ReaderStats& d, ReadPurpose purpose) {
  const bool iteration = purpose == ReadPurpose::Iteration;
  std::unique_lock<std::shared_mutex> g(iteration ? stats.iterateReaderLock : stats.readerLock);
  (iteration ? stats.IterateReader : stats.Reader) += d;
}

}  // namespace larch
