#include "lsm/sstable/sstable_config.h"

#include "util/utils.h"

namespace larch {

std::string TableStateName(TableState state) {
  switch (state) {
    case TableState::Available:
      return "Available";
    case TableState::Compacting:
      return "Compacting";
    case TableState::Deleted:
      return "Deleted";
    case TableState::Writing:
      return "Writing";
    case TableState::History:
      return "History";
  }
  return "Invalid table state.";
}

void AddSaturating(std::atomic<int64_t>& counter, int64_t delta) {
  int64_t old = counter.load(std::memory_order_relaxed);
  while (!counter.compare_exchange_weak(old, std::max<int64_t>(0, old + delta),
                                        std::memory_order_relaxed)) {
  }
}

std::string TableFileName(uint64_t tableId) {
  return "sstable." + std::to_string(tableId) + ".data";
}

std::string SSTableConfig::TablePath(uint64_t tableId) const {
  return PathJoin({dirPath, TableFileName(tableId)});
}

}  // namespace larch
