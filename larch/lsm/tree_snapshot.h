#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lsm/sstable/block.h"
#include "lsm/sstable/table.h"
#include "lsm/user_stats.h"
#include "util/compression.h"
#include "util/encryption/derived_encryption_key.h"
#include "util/file_system.h"
#include "wal/wal_offset.h"

namespace larch {

class EncryptionManager;
class Logger;

// The versioned set of live tables of one tree together with the tree state
// persisted with it. The tree never edits a snapshot others may read: it
// clones, edits the clone and installs it. An active snapshot (the tree's
// current one) holds its tables wrapped in ActiveTable; a passive one
// (checkpoints, states being loaded) holds plain tables and refuses edits.
// No lock of its own: only the aggregate counters may be read while another
// thread holds the snapshot.
class TreeSnapshot {
 public:
  enum class Type : uint8_t { Sync = 0, Rollback = 1 };

  // A table as an active snapshot holds it: forwards everything, and evicts
  // the table's in-memory resources once no active snapshot holds it.
  class ActiveTable;

  struct Level {
    int64_t size = 0;
    int64_t logicalSize = 0;
    int64_t recordedLogicalSize = 0;
    int64_t extraFileBytes = 0;
    int64_t tableCount = 0;
    int64_t dataBlocksSize = 0;
    int64_t dataBlocksCompressedSize = 0;
    int64_t itemCount = 0;
    std::vector<std::shared_ptr<Table>> tables;
  };

  using TableList = std::vector<std::shared_ptr<Table>>;
  using Position = TableList::iterator;

  // The references must outlive the snapshot; `compressor` is taken over.
  TreeSnapshot(const std::string& treeName, const std::string& treeDir,
               const std::string& lockFilePath, const FileSystem& fs, KeyComparator comparator,
               int numLevels, bool passive, std::shared_ptr<Compressor>& compressor, Logger* logger,
               int64_t lockWaitTime, EncryptionManager* encryptionManager);
  ~TreeSnapshot();
  TreeSnapshot(const TreeSnapshot&) = delete;
  TreeSnapshot& operator=(const TreeSnapshot&) = delete;

  static std::shared_ptr<TreeSnapshot> Clone(const TreeSnapshot& source, bool passive);

  // Table edits; each throws std::runtime_error on a passive snapshot.
  void AddTable(std::shared_ptr<Table> table);
  // Appends to the last level, replacing the last table when it is the same
  // table grown. Returns the bytes by which the level grew.
  uint64_t AppendTable(std::shared_ptr<Table> table);
  // `inputs` must be a non-empty run of consecutive tables of `level`.
  void ReplaceTables(int level, const TableList& inputs, const TableList& outputs);
  void RemoveTables(int level, const TableList& tables);
  void InsertTables(int level, const TableList& tables);

  // Primitives; usable on passive snapshots by the state decoders.
  void insertTable(std::shared_ptr<Table> table, int level, Position& pos);
  void removeTable(int level, Position& pos, bool cancelsAddition);
  Position LevelBegin(int level) { return levels[level]->tables.begin(); }
  Position LevelEnd(int level) { return levels[level]->tables.end(); }
  // Index of the first table of `level` whose largest key is not below
  // `key`; the table count when there is none.
  int32_t FindTableIndex(int level, const Slice& key, const KeyComparator& comparator) const;
  int32_t FindTableIndex(int level, Table& table) const;

  int32_t NumLevels() const { return static_cast<int32_t>(levels.size()); }
  TableList GetLevelTables(int level) const { return levels[level]->tables; }
  const Level& GetLevel(int level) const { return *levels[level]; }
  int32_t GetMaxLevel() const;
  uint64_t GetMemoryUsage() const;
  uint64_t GetHeldBytes() const { return stateFileSize; }
  bool IsPassive() const { return passive; }
  const std::string& GetTreeName() const { return treeName; }

  void SetHistoryStartKey(std::string key) { historyStartKey = std::move(key); }
  std::string GetHistoryStartKey() const { return historyStartKey; }
  void SetHistoryStartTimestamp(uint64_t ts) { historyStartTimestamp = ts; }
  uint64_t GetHistoryStartTimestamp() const { return historyStartTimestamp; }

  bool IsEncrypted() const;
  std::string_view GetEncryptionKeyID() const;
  std::string GetStateFileName() const;
  std::string GetStateFilePath() const;

  // History marks the last level's tables from the history start key on;
  // any other state goes to every table.
  void SetTablesState(TableState state);

  std::string ToString() const;
  std::string LevelToString(int level) const;

  // Removes the state file under the store's lock file. Returns whether it
  // was removed without the lock (never: a held lock means a live holder)
  // and the status; RetryLater while the lock is held.
  std::pair<bool, Status> RemoveFile(Directory& treeDirectory);

  // Read-side queries.
  // Visits the candidate tables of `key`, newest data first, until the
  // visitor returns true. `keyCompare`, when given, decides which tables
  // hold the key instead of the snapshot's comparator: a lookup key that
  // carries a newer version than a table's smallest key still belongs to it.
  void GetTablesForKey(const Slice& key, const std::function<bool(Table&)>& visitor,
                       bool lastLevelOnly, const KeyComparator* keyCompare = nullptr) const;
  // A negative limit means none. An empty `comparator` is set to the
  // snapshot's.
  TableList GetTables(int level, const Slice& start, const Slice& end, int32_t limit,
                      KeyComparator& comparator) const;
  bool AllOverlappingTablesAvailable(int level, const Slice& start, const Slice& end) const;
  TableList GetOverlappingTables(int level, const Slice& start, const Slice& end,
                                 bool historyAllowed) const;
  TableList GetHistoryTables(int level) const;
  TableList GetLastLevelHistoryTables() const;
  // Sums of GetLogicalSize and of GetRecordedLogicalSize over the level's
  // tables that are not Compacting.
  uint64_t GetLevelLogicalSize(int level) const;
  uint64_t GetLevelDataSize(int level) const;
  uint64_t GetLevelHistoryLogicalSize(int level) const;
  uint64_t GetLevelHistoryDataSize(int level) const;
  TableList GetLevelTablesForCompaction(int level, bool ignoreHistory) const;
  // File bytes `other` holds in tables this snapshot does not hold.
  uint64_t GetSizeDifference(const TreeSnapshot& other) const;

  // Persisted state, assigned directly by the tree and the checkpoint code.
  uint64_t historyStartTimestamp = 0;
  std::string historyStartKey;
  Type type = Type::Sync;
  uint64_t generation = 0;
  uint64_t parent = 0;
  WALOffset walOffset;
  std::string meta;
  std::unique_ptr<UserStats> userStats;
  uint64_t maxSn = 0;

  const std::string& treeName;
  const std::string& treeDir;
  const std::string& lockFilePath;
  const FileSystem& fs;
  KeyComparator comparator;

  std::atomic<int64_t> indexBlocksSize{0};
  std::atomic<int64_t> indexBlocksUncompressedSize{0};
  std::atomic<int64_t> dataBlocksCompressedSize{0};
  std::atomic<int64_t> dataBlocksSize{0};
  std::atomic<int64_t> bloomFilterSize{0};
  std::atomic<int64_t> totalSize{0};
  std::atomic<int64_t> itemCount{0};
  int64_t tableBytesAdded = 0;
  int64_t tableBytesRemoved = 0;
  uint64_t stateFileSize = 0;

  std::shared_ptr<Compressor> compressor;
  Logger* logger;
  int64_t lockWaitTime;
  EncryptionManager* encryptionManager;
  std::unique_ptr<DerivedEncryptionKey> derivedKey;

 private:
  void refusePassive(const char* what) const;
  bool covers(Table& table, const Slice& key, const KeyComparator& cmp) const;

  const int numLevels;
  const bool passive;
  std::vector<std::unique_ptr<Level>> levels;
};

class TreeSnapshot::ActiveTable : public Table {
 public:
  // Throws std::runtime_error when `table` is itself an ActiveTable.
  explicit ActiveTable(std::shared_ptr<Table> table);
  ~ActiveTable() override;

  const std::shared_ptr<Table>& GetTable() const { return table; }

  uint64_t GetFileSize() override { return table->GetFileSize(); }
  uint64_t GetDataFileSize() override { return table->GetDataFileSize(); }
  uint64_t GetItemCount() override { return table->GetItemCount(); }
  uint64_t GetLogicalSize() override { return table->GetLogicalSize(); }
  uint64_t GetRecordedLogicalSize() override { return table->GetRecordedLogicalSize(); }
  uint64_t GetExtraFileBytes() override { return table->GetExtraFileBytes(); }
  uint64_t GetDataBlocksSize() override { return table->GetDataBlocksSize(); }
  uint64_t GetDataBlocksCompressedSize() override { return table->GetDataBlocksCompressedSize(); }
  uint64_t GetBloomFilterSize() override { return table->GetBloomFilterSize(); }
  uint64_t GetBloomFilterMemUsed() override { return table->GetBloomFilterMemUsed(); }
  void DropBloomFilter() override { table->DropBloomFilter(); }
  bool HasBloomFilter() override { return table->HasBloomFilter(); }
  std::string EncodeDescriptor() override { return table->EncodeDescriptor(); }
  uint64_t GetIndexBlocksSize() override { return table->GetIndexBlocksSize(); }
  uint64_t GetIndexBlocksUncompressedSize() override {
    return table->GetIndexBlocksUncompressedSize();
  }
  Slice GetMinKey() override { return table->GetMinKey(); }
  Slice GetMaxKey() override { return table->GetMaxKey(); }
  uint64_t GetID() override { return table->GetID(); }
  Slice GetEncryptionKeyID() override { return table->GetEncryptionKeyID(); }
  void Evict() override { table->Evict(); }
  TableState GetState() override { return table->GetState(); }
  void SetState(TableState state) override { table->SetState(state); }
  std::unique_ptr<Iterator> NewIterator() override { return table->NewIterator(); }
  std::string ToString() override { return table->ToString(); }
  std::pair<Slice, Status> GetUserStats(ReaderStats& stats) override {
    return table->GetUserStats(stats);
  }
  Status GetCachedSize(uint64_t& cached, uint64_t& fileSize) override {
    return table->GetCachedSize(cached, fileSize);
  }
  int64_t GetHistoryLowTimestamp() override { return table->GetHistoryLowTimestamp(); }
  int64_t GetHistoryHighTimestamp() override { return table->GetHistoryHighTimestamp(); }
  std::string GetFileName() override { return table->GetFileName(); }
  std::string GetAttr() override { return table->GetAttr(); }
  Status Open(ReaderStats& stats) override { return table->Open(stats); }
  std::shared_ptr<FileGuard> GetFileGuard() override { return table->GetFileGuard(); }
  Status KeyMayExist(uint32_t hash, bool& mayExist, ReaderStats* stats, bool loadFilter) override {
    return table->KeyMayExist(hash, mayExist, stats, loadFilter);
  }
  void PrefetchFilter(uint32_t hash) override { table->PrefetchFilter(hash); }
  void ReadAheadFor(const Slice& key) override { table->ReadAheadFor(key); }
  Status PointRead(const Slice& key, Iterator::CachingMode mode, const PointReadFn& use) override {
    return table->PointRead(key, mode, use);
  }

 private:
  std::shared_ptr<Table> table;
};

// " | " + Table::ToString() + " | " for each table; empty for none.
std::string TablesToString(const TreeSnapshot::TableList& tables);

}  // namespace larch
