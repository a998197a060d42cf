#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lsm/checkpoint.h"
#include "lsm/lsm_tree_config.h"
#include "lsm/snapshot.h"
#include "lsm/sstable/sstable_config.h"
#include "lsm/sstable/sstable_writer.h"
#include "lsm/tree_counters.h"
#include "lsm/tree_owner_lock.h"
#include "lsm/tree_recovery.h"
#include "lsm/tree_snapshot.h"
#include "lsm/user_stats.h"
#include "util/file_system.h"
#include "util/logger.h"
#include "util/status.h"
#include "util/wait_group.h"
#include "util/worker.h"
#include "wal/wal_offset.h"

namespace larch {

class Memtable;
class ThreadPool;

// One LSM tree: the key, sequence or local-document index of a KV store, or
// a tree used by itself. Construction touches no file; Open restores the
// tree from its state files and checkpoints, reads or writes its
// "config.json" and, when writable, takes its "file.lock". Not copyable.
//
// Lock order: txnMutex before treeMutex; the purge mutex inside treeMutex.
class LSMTree {
 public:
  explicit LSMTree(LSMTreeConfig config);
  // Closes an open tree; a failure of Close is logged.
  ~LSMTree();

  LSMTree(const LSMTree&) = delete;
  LSMTree& operator=(const LSMTree&) = delete;

  // Lists the state files, then opens with them.
  Status Open();
  // Invalid "<Name> is already Open" on an open tree. A failed Open leaves
  // the tree closed.
  Status Open(const std::vector<StateFileEntry>& stateFiles);
  // Invalid "<Name> is already Closed" on a closed tree.
  Status Close();
  bool IsOpen() const { return isOpen; }

  Status persistConfig();
  // The record read from "config.json" (default on a read failure) and the
  // outcome of its verification against cfg.
  std::pair<LSMTreeConfig, Status> readPersistedConfig();
  Status verifyConfig(const LSMTreeConfig& persisted);

  // Text of an MVCC key for logs: the key printer's object plus "op", "sn".
  std::string MVCCKeyToString(const Slice& mvccKey) const;

  // Accessors.
  const LSMTreeConfig& GetConfig() const { return cfg; }
  const SSTableConfig& GetSSTableConfig() const { return sstableConfig; }
  const SSTableCompression& GetDefaultCompression() const { return defaultCompression; }
  const SSTableCompression& GetUncompressed() const { return uncompressed; }
  const SSTableCompression& GetDataCompression() const { return dataCompression; }
  uint64_t GetDataBlockSize() const { return dataBlockSize.load(); }
  uint64_t GetIndexBlockSize() const { return indexBlockSize.load(); }
  uint64_t GetValueBlockSize() const { return valueBlockSize.load(); }
  void SetDataBlockSize(uint64_t size) { dataBlockSize.store(size); }
  void SetIndexBlockSize(uint64_t size) { indexBlockSize.store(size); }
  void SetValueBlockSize(uint64_t size) { valueBlockSize.store(size); }
  WALOffset GetInitWALOffset() const { return cfg.InitWALOffset; }
  std::string GetConfigPath() const { return GetTreeConfigPath(cfg.Path); }
  uint64_t GetConfigFileSize() const { return configFileSize; }
  int64_t GetTotalBytes() const { return totalBytes.load(); }
  int64_t GetTaskGroup() const { return taskGroup; }
  ThreadPool* GetPool() const { return pool; }
  std::shared_ptr<TreeSnapshot> GetTreeSnapshot() const;
  int64_t GetNextSeqno() const { return nextSeqno.load(); }
  uint64_t GetNextTableNumber() const { return nextTableNumber.load(); }
  CheckpointManager* GetCheckpointManager() const { return checkpointManager.get(); }
  uint64_t GetFixedMemory() const { return fixedMemory; }
  uint64_t GetMemTracked() const { return memTracked.load(); }
  double GetFragmentationRatio() const { return fragmentationRatio.load(); }
  void SetFragmentationRatio(double r) { fragmentationRatio.store(r); }
  LSMTreeCounters& GetCounters() { return stats; }
  Logger& GetLogger() const { return *logger; }
  const KeyComparator& GetVersionCompare() const { return versionCompare; }
  const KeyComparator& GetKeyCompare() const { return keyCompare; }
  const KeyComparator& GetPrefixCompare() const { return prefixCompare; }

 private:
  void initSSTableConfig();
  CheckpointTree checkpointTree();
  void resetState();
  // Lists the state files when `stateFiles` is null.
  Status openWith(const std::vector<StateFileEntry>* stateFiles);
  // Open after the pool and the owner lock are settled.
  Status openLocked(const std::vector<StateFileEntry>& stateFiles);
  Status createLockFile();
  Status measureConfigFile(uint64_t& size);

  // Counted by the byte-count callbacks handed to the tables.
  std::function<void(int64_t)> writerBytesCallback;
  std::function<void(int64_t)> readerBytesCallback;
  std::chrono::steady_clock::time_point lastL0CompactionTime;
  bool isOpen = false;
  std::unique_ptr<Directory> dir;
  bool dirOpened = false;
  std::atomic<uint64_t> nextTableNumber{0};

  // The write-transaction slot.
  std::mutex txnMutex;
  std::atomic<bool> txnActive{false};
  std::condition_variable txnCond;

  std::shared_ptr<Memtable> activeMemtable;
  std::atomic<bool> flushInProgress{false};
  std::atomic<bool> flushPending{false};
  std::atomic<bool> cancelTableWrites{false};
  std::atomic<int32_t> flushStoppedCount{0};
  std::atomic<int32_t> compactionStoppedCount{0};

  // Guards memtables, treeSnapshot and the flush and compaction bookkeeping.
  mutable std::mutex treeMutex;
  std::vector<std::shared_ptr<Memtable>> memtables;  // oldest first

  std::atomic<uint64_t> memTracked{0};
  std::atomic<uint64_t> writerBytes{0};
  std::atomic<uint64_t> readerBytes{0};

  std::unique_ptr<SSTableWriter> dataLevelWriter;
  uint64_t dataLevelWriterLimit = 0;
  std::shared_ptr<TreeSnapshot> treeSnapshot;

  int32_t purgeLevel = 0;
  uint64_t purgeResumeTable = 0;
  uint64_t purgeMaxTable = 0;
  WALOffset walOffset;
  std::string meta;
  std::unique_ptr<UserStats> userStats;
  std::string txnMeta;
  std::unique_ptr<UserStats> txnUserStats;
  std::shared_ptr<Snapshot> pendingSnapshot;
  std::atomic<int64_t> nextSeqno{0};
  std::atomic<int64_t> snapshotSeqno{0};
  int64_t txnSeqno = 0;

  KeyComparator comparator;
  KeyComparator versionCompare;
  KeyComparator keyCompare;
  KeyComparator prefixCompare;  // key-prefix mode only

  std::condition_variable stateCond;
  std::condition_variable flushCond;
  WaitGroup flusherTaskWg{"lsmFlusherWg"};
  WaitGroup compactionTaskWg{"lsmCompactorWg"};

  LSMTreeConfig cfg;
  SSTableConfig sstableConfig;
  SSTableCompression defaultCompression{true, 1, 1};
  SSTableCompression uncompressed{true, 1, 1};
  SSTableCompression dataCompression{true, 1, 1};
  TableCounters tableCounters;
  LSMTreeCounters stats;
  // The size of "config.json" while open; never below 0.
  std::atomic<int64_t> totalBytes{0};

  std::unique_ptr<Logger> logger;
  ThreadPool* pool = nullptr;
  std::shared_ptr<ThreadPool> poolRef;  // only when the tree asked for threads
  std::atomic<uint64_t> dataBlockSize{0};
  std::atomic<uint64_t> indexBlockSize{0};
  std::atomic<uint64_t> valueBlockSize{0};
  std::unique_ptr<CheckpointManager> checkpointManager;

  // One purge at a time.
  std::mutex purgerMutex;
  std::condition_variable purgerCond;
  std::atomic<bool> purgerRunning{false};
  std::function<void()> purgerDone;
  bool purgeSync = false;
  std::set<std::string> keysToDrop;

  std::atomic<double> fragmentationRatio{0};
  int64_t taskGroup = -1;
  uint64_t fixedMemory = 0;
  uint64_t configFileSize = 0;
  // Held while a writable tree with its own "file.lock" is open.
  TreeOwnerLock ownerLock;
  bool ownsLockFile = false;  // LockFilePath was set by Open, not the store
};

}  // namespace larch
