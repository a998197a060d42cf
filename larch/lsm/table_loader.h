#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "lsm/sstable/sstable.h"
#include "lsm/sstable/table.h"
#include "util/execution_env.h"
#include "util/slice.h"
#include "util/status.h"
#include "util/worker.h"

namespace larch {

class ThreadPool;

// How the tree-state decoders obtain the tables a state names.
class TableLoader {
 public:
  virtual ~TableLoader() = default;
  // A failed status (Corruption for a bad entry) comes with no table.
  virtual std::pair<std::shared_ptr<Table>, Status> LoadTableFromJSON(
      const nlohmann::json& entry) = 0;
  virtual std::pair<std::shared_ptr<Table>, Status> LoadTableFromDescriptor(Slice bytes) = 0;
  // Opens every table obtained since the last call.
  virtual Status Load() = 0;
  virtual bool HasTable(uint64_t tableId) const = 0;
  virtual uint64_t GetMaxTableNumber() const = 0;
};

// Makes each table version once, however many states name it, and opens the
// new tables of a state in parallel tasks on the pool (on the calling thread
// without one, as for a read-only tree). Used by one recovery, on one thread.
class SSTableLoader : public TableLoader {
 public:
  SSTableLoader(const SSTableConfig* config, ExecutionEnv env, ThreadPool* pool,
                TaskGroupId taskGroup);
  ~SSTableLoader() override;

  std::pair<std::shared_ptr<Table>, Status> LoadTableFromJSON(const nlohmann::json& entry) override;
  std::pair<std::shared_ptr<Table>, Status> LoadTableFromDescriptor(Slice bytes) override;
  Status Load() override;
  bool HasTable(uint64_t tableId) const override { return entries.count(tableId) != 0; }
  uint64_t GetMaxTableNumber() const override { return maxTableNumber; }
  ReaderStats GetStats() const;

  // The loader's record of every table file, by table number.
  std::unordered_map<uint64_t, SSTableLoaderEntry>& Entries() { return entries; }

 private:
  std::shared_ptr<Table> addTable(const TableMeta& meta);

  const SSTableConfig* config;
  const ExecutionEnv env;
  ThreadPool* const pool;
  const TaskGroupId taskGroup;
  uint64_t maxTableNumber = 0;
  std::vector<std::shared_ptr<Table>> pending;
  std::unordered_map<uint64_t, SSTableLoaderEntry> entries;

  // Guards stats, which open tasks add to.
  mutable std::mutex statsMutex;
  ReaderStats stats;
};

}  // namespace larch
