#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

namespace hdcore {

struct DQLQueryCacheEntry {
  std::string name;
  std::string encodedPlan;  // empty for plans of the enhanced form
};

// Prepared plans by statement and query context. Bounded, since a cache of
// every ad-hoc statement would grow without limit: when full, the plan
// stored longest ago gives way.
class DQLQueryCache {
 public:
  static constexpr size_t kDefaultCapacity = 5000;

  // REQUIRES: capacity > 0.
  explicit DQLQueryCache(size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  std::optional<DQLQueryCacheEntry> Get(const std::string& statement,
                                        const std::string& context) const;
  void Put(const std::string& statement, const std::string& context, DQLQueryCacheEntry entry);
  void Delete(const std::string& statement, const std::string& context);
  void Invalidate();
  size_t Size() const;

 private:
  using Key = std::pair<std::string, std::string>;
  struct Slot {
    DQLQueryCacheEntry entry;
    uint64_t seq;  // when the key was stored
  };

  const size_t capacity_;
  mutable std::shared_mutex mu_;  // guards everything below
  std::map<Key, Slot> cache_;
  std::deque<std::pair<Key, uint64_t>> order_;  // stores, oldest first; stale ones skipped
  uint64_t next_seq_ = 0;
};

}  // namespace hdcore
