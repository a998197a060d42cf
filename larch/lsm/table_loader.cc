#include "lsm/table_loader.h"

#include <exception>

#include <nlohmann/json.hpp>

#include "util/thread_pool.h"
#include "util/wait_group.h"

namespace larch {

SSTableLoader::SSTableLoader(const SSTableConfig* config, ExecutionEnv env, ThreadPool* pool,
                             TaskGroupId taskGroup)
    : config(config), env(env), pool(pool), taskGroup(taskGroup) {}

SSTableLoader::~SSTableLoader() = default;

std::pair<std::shared_ptr<Table>, Status> SSTableLoader::LoadTableFromJSON(
    const nlohmann::json& entry) {
  TableMeta meta;
  try {
    meta = DecodeTableJSON(entry);
  } catch (const std::exception& e) {
    return {nullptr, Status(Status::Corruption,
                            std::string("Invalid table entry in tree state: ") + e.what())};
  }
  return {addTable(meta), Status()};
}

std::pair<std::shared_ptr<Table>, Status> SSTableLoader::LoadTableFromDescriptor(Slice bytes) {
  TableMeta meta;
  Status s = DecodeTableDescriptor(bytes, meta);
  if (!s.ok()) return {nullptr, s};
  // Without full descriptors the table reads its footer and meta block.
  if (!config->fullDescriptors) meta.HasMeta = false;
  return {addTable(meta), Status()};
}

std::shared_ptr<Table> SSTableLoader::addTable(const TableMeta& meta) {
  SSTableLoaderEntry& entry = entries[meta.TableID];
  auto [created, table] = NewSSTable(entry, config, meta);
  if (created) pending.push_back(table);
  maxTableNumber = std::max(maxTableNumber, meta.TableID);
  return table;
}

Status SSTableLoader::Load() {
  WaitGroup wg("tableLoaderWg");
  std::mutex mu;  // guards result
  Status result;
  // The failure stored last is the answer.
  auto fail = [&mu, &result](Status st) noexcept {
    std::lock_guard<std::mutex> g(mu);
    result = std::move(st);
  };
  // A throw from below (exhausted memory, a host's file system) is a failure
  // of the load, not only a line of the pool's log beside an OK load.
  auto open = [this, &fail](const std::shared_ptr<Table>& table) noexcept {
    ReaderStats s;
    Status st;
    try {
      st = table->Open(s);
    } catch (...) {
      st = CurrentExceptionStatus();
    }
    {
      std::lock_guard<std::mutex> g(statsMutex);
      stats += s;
    }
    if (!st.ok()) fail(std::move(st));
  };
  // Submitted tasks refer to this frame: whatever happens, it waits for
  // every one of them before it returns.
  try {
    for (const auto& table : pending) {
      if (pool != nullptr) {
        Task task;
        task.env = env;
        task.run = [open, table] { open(table); };
        task.cancel = [&fail] {
          Status cancelled = Status::WithoutMessage(Status::Cancelled);
          try {
            cancelled = Status(Status::Cancelled, "Table loader cancelled");
          } catch (...) {
            // The code alone still ends the load.
          }
          fail(std::move(cancelled));
        };
        task.waitGroup = &wg;
        if (pool->Submit(ThreadPool::WorkerType::FlusherOrCompactor, task, taskGroup)) continue;
      }
      open(table);
    }
  } catch (...) {
    fail(CurrentExceptionStatus());
  }
  wg.Wait();
  pending.clear();
  return result;
}

ReaderStats SSTableLoader::GetStats() const {
  std::lock_guard<std::mutex> g(statsMutex);
  return stats;
}

}  // namespace larch
