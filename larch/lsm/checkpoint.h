#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lsm/encoding.h"
#include "lsm/snapshot.h"
#include "lsm/tree_counters.h"
#include "lsm/tree_snapshot.h"
#include "util/execution_env.h"
#include "util/status.h"
#include "util/worker.h"
#include "wal/wal_offset.h"

namespace larch {

class CheckpointManager;
class Directory;
class EncryptionManager;
class Logger;
class ThreadPool;
struct SSTableConfig;

// What checkpoints and recovery use of their tree. The tree fills one with
// pointers to its own members; the strings and the file system must outlive
// every snapshot made through it, since snapshots refer to them.
struct CheckpointTree {
  struct Config {
    // Refused: no compressed form of checkpoints exists.
    bool UseCheckpointCompression = false;
    // Retention by count; RemoveCheckpoint is refused while it is on.
    bool useMaxSize = true;
    uint64_t MaxCheckpoints = 10;
    // What a tree without any state records for its first state.
    std::string InitMeta;
    WALOffset InitWALOffset;
    UserStatsFactory userStatsFactory;
  };

  const std::string* name = nullptr;
  const std::string* dir = nullptr;
  const std::string* lockFilePath = nullptr;
  const FileSystem* fs = nullptr;
  Directory* directory = nullptr;
  Logger* logger = nullptr;
  KeyComparator comparator;
  int numLevels = 0;
  int64_t lockWaitTime = 0;
  EncryptionManager* encryptionManager = nullptr;
  bool readOnly = false;
  Config cfg;

  // Table loading at recovery.
  const SSTableConfig* sstableConfig = nullptr;
  ExecutionEnv env;
  // None for a read-only tree: tables then open on the calling thread.
  ThreadPool* pool = nullptr;
  TaskGroupId taskGroup;
  // Source of new table numbers; recovery stores one past the largest used.
  std::atomic<uint64_t>* nextTableNumber = nullptr;
  LSMTreeCounters* stats = nullptr;

  // The tree's manager, replaced as a whole by CheckpointManager::Load.
  std::unique_ptr<CheckpointManager>* checkpointManager = nullptr;
  // Records the meta string and WAL position the tree's next state carries.
  std::function<Status(const std::string& meta, const WALOffset& offset)> setMeta;
  // Installs the tree's current snapshot.
  std::function<void(std::shared_ptr<TreeSnapshot>)> setTreeSnapshot;

  // A new empty snapshot of the tree, without a compressor.
  std::shared_ptr<TreeSnapshot> NewTreeSnapshot(bool passive) const;
};

// Fails the precondition "!cfg.UseCheckpointCompression" when it is on.
void RequireNoCheckpointCompression(const CheckpointTree::Config& cfg);

// A retained tree state. Copies share everything; the number of live copies
// keeps the state file: it is deleted only once the manager's deletion queue
// holds the last copy.
class Checkpoint {
 public:
  // An empty checkpoint: a tracker of its own, no snapshots.
  Checkpoint();
  // A read snapshot over `treeSnapshot` (bound maxSn, no memtables) is made
  // when it is not null.
  explicit Checkpoint(std::shared_ptr<TreeSnapshot> treeSnapshot);

  std::shared_ptr<TreeSnapshot> GetTreeSnapshot() const { return treeSnapshot; }
  std::shared_ptr<Snapshot> GetSnapshot() const { return snapshot; }
  // REQUIRES: a tree snapshot, for these four.
  WALOffset GetWALOffset() const;
  uint64_t GetGeneration() const;
  std::string GetMeta() const;
  // "Meta:<meta>,WALOffset:<offset>,Type:<type number>".
  std::string ToString() const;
  // Orders by WAL position. Throws std::logic_error for equal positions with
  // different meta.
  int Compare(const Checkpoint& other) const;

  // Number of live copies; 0 for a moved-from checkpoint.
  long UseCount() const { return useCountTracker.use_count(); }

 private:
  friend class CheckpointManager;

  std::shared_ptr<bool> useCountTracker;
  std::shared_ptr<TreeSnapshot> treeSnapshot;
  std::shared_ptr<Snapshot> snapshot;
};

// A read snapshot over `treeSnapshot` as a checkpoint makes one.
std::shared_ptr<Snapshot> NewCheckpointSnapshot(const std::shared_ptr<TreeSnapshot>& treeSnapshot);

class CheckpointTxn;

// One tree's retained states: the newest plus up to MaxCheckpoints earlier
// Rollback states, and a queue of superseded states whose files go once no
// copy of their checkpoint is held elsewhere. Thread-safe; the figures are
// read without the lock.
//
// Statuses of deletion passes: a state still in use (RetryLater) or a
// read-only tree is no failure; any other failure of the pass is returned by
// the operation that ran it, after the operation itself took effect.
class CheckpointManager {
 public:
  CheckpointManager(bool readOnly, Logger* logger, bool useMaxSize, uint64_t maxCheckpoints,
                    LSMTreeCounters* stats, Directory* directory);
  // Marks the tables of every retained and queued state Available again:
  // their files stay, as do queued state files not yet deleted.
  ~CheckpointManager();
  CheckpointManager(const CheckpointManager&) = delete;
  CheckpointManager& operator=(const CheckpointManager&) = delete;

  // Replaces the tree's manager by one holding `checkpoints` (oldest first)
  // and installs the newest as the tree's current snapshot; a tree without
  // states gets an empty one and its configured initial meta and position.
  static Status Load(CheckpointTree& tree, const std::vector<Checkpoint>& checkpoints);

  // Waits while another transaction is open.
  CheckpointTxn BeginTxn(std::shared_ptr<TreeSnapshot> treeSnapshot);
  // Throws std::runtime_error when no transaction is open.
  void EndTxn();

  // Writes a passive clone of `treeSnapshot` stamped with the arguments as
  // "state.<generation>" and syncs the directory. The clone comes back
  // whatever the status. A state whose sync failed is queued for deletion.
  std::pair<std::shared_ptr<TreeSnapshot>, Status> writeTreeState(
      const std::shared_ptr<TreeSnapshot>& treeSnapshot, uint64_t generation, uint64_t parent,
      TreeSnapshot::Type type);
  // Enters a written state as the newest checkpoint: prunes by its parent,
  // supersedes a Sync newest, applies retention and deletes what it can.
  Status addSnapshot(const std::shared_ptr<TreeSnapshot>& treeSnapshot);
  void QueueForDeletion(const std::shared_ptr<TreeSnapshot>& treeSnapshot);
  Status Resize(uint64_t maxCheckpoints);
  Status RemoveCheckpoint(const Checkpoint& checkpoint);

  // Copies, oldest first; each keeps its state file while it lives.
  std::vector<Checkpoint> GetCheckpoints() const;
  size_t GetNumCheckpoints() const;
  size_t GetNumQueued() const;
  std::shared_ptr<TreeSnapshot> GetLatestCheckpoint() const;
  std::shared_ptr<Snapshot> GetOldestSnapshot() const;
  // The newest state's position when its generation is at least
  // `minGeneration`, else {0, 0}. Never waits for a write or deletion.
  WALOffset GetPersistedWALOffset(uint64_t minGeneration) const;

  uint64_t GetCheckpointOverhead() const { return checkpointOverhead.load(); }
  uint64_t GetLatestTableBytes() const { return latestTableBytes.load(); }
  uint64_t GetSnapshotMemUsed() const { return snapshotMemUsed.load(); }
  uint64_t GetHeldBytes() const { return heldBytes.load(); }
  uint64_t GetCheckpointPeriod() const { return checkpointPeriod.load(); }

 private:
  friend class CheckpointTxn;

  struct CheckpointRecord {
    uint64_t sizeDelta;
    Checkpoint checkpoint;
    int64_t addedAt;
  };

  // The rest run with mu held.
  Status trim();
  Status deleteQueuedStateFiles();
  void updateStats();
  void queueLocked(Checkpoint checkpoint) { deletionQueue.push_back(std::move(checkpoint)); }

  const bool readOnly;
  Logger* const logger;
  const bool useMaxSize;
  LSMTreeCounters* const stats;
  Directory* const directory;

  mutable std::mutex mu;
  // Guarded by mu.
  uint64_t maxCheckpoints;
  bool txnActive = false;
  std::condition_variable txnCond;
  std::list<CheckpointRecord> checkpoints;
  std::list<Checkpoint> deletionQueue;

  // Written under mu, read without it.
  std::atomic<uint64_t> checkpointOverhead{0};
  std::atomic<uint64_t> latestTableBytes{0};
  std::atomic<uint64_t> snapshotMemUsed{0};
  std::atomic<uint64_t> heldBytes{0};
  std::atomic<uint64_t> checkpointPeriod{0};

  // Guards persistedWALOffset and persistedGeneration, apart from mu so
  // that readers of the position never wait for file work.
  mutable std::mutex positionMu;
  WALOffset persistedWALOffset;
  uint64_t persistedGeneration = 0;
};

// The checkpoint work of one flush or rollback: write the state, then add
// it, or queue it when the surrounding work failed. One per manager at a
// time; destruction completes it.
class CheckpointTxn {
 public:
  // An empty transaction: no manager, inactive.
  CheckpointTxn() : manager(nullptr), active(false) {}
  CheckpointTxn(CheckpointManager* manager, std::shared_ptr<TreeSnapshot> treeSnapshot);
  CheckpointTxn(CheckpointTxn&& other) noexcept;
  // Completes this transaction as the destructor does, then takes over.
  CheckpointTxn& operator=(CheckpointTxn&& other) noexcept;
  CheckpointTxn(const CheckpointTxn&) = delete;
  CheckpointTxn& operator=(const CheckpointTxn&) = delete;
  // Completes an active transaction; lets no exception out.
  ~CheckpointTxn();

  // The written clone replaces the transaction's snapshot, whatever the
  // status.
  Status WriteTreeState(uint64_t generation, uint64_t parent, TreeSnapshot::Type type);
  // Nothing unless a written state waits.
  Status AddSnapshot();
  void QueueSnapshot();
  std::shared_ptr<Snapshot> NewSnapshot() const;
  // Adds a written state not yet added or queued and closes the transaction.
  // Throws std::runtime_error when the manager has no open transaction.
  Status Complete();

  std::shared_ptr<TreeSnapshot> GetTreeSnapshot() const { return treeSnapshot; }
  bool IsActive() const { return active; }

 private:
  CheckpointManager* manager;
  std::shared_ptr<TreeSnapshot> treeSnapshot;
  bool active;
  bool stateWritten = false;
};

}  // namespace larch
