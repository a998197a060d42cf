#include "hdcore/dql_query_cache.h"

#include <mutex>

namespace hdcore {

std::optional<DQLQueryCacheEntry> DQLQueryCache::Get(const std::string& statement,
                                                     const std::string& context) const {
  std::shared_lock lock(mu_);
  auto it = cache_.find(Key(statement, context));
  if (it == cache_.end()) return std::nullopt;
  return it->second.entry;
}

void DQLQueryCache::Put(const std::string& statement, const std::string& context,
                        DQLQueryCacheEntry entry) {
  std::unique_lock lock(mu_);
  Key key(statement, context);
  if (auto it = cache_.find(key); it != cache_.end()) {
    it->second.entry = std::move(entry);
    return;
  }
  while (cache_.size() >= capacity_ && !order_.empty()) {
    auto [old, seq] = std::move(order_.front());
    order_.pop_front();
    auto it = cache_.find(old);
    if (it != cache_.end() && it->second.seq == seq) cache_.erase(it);
  }
  const uint64_t seq = next_seq_++;
  cache_.emplace(key, Slot{std::move(entry), seq});
  order_.emplace_back(std::move(key), seq);
  // Deletions leave stale places behind; drop them before they pile up.
  if (order_.size() > 2 * capacity_) {
    std::deque<std::pair<Key, uint64_t>> live;
    for (auto& [k, s] : order_) {
      auto it = cache_.find(k);
      if (it != cache_.end() && it->second.seq == s) live.emplace_back(std::move(k), s);
    }
    order_ = std::move(live);
  }
}

void DQLQueryCache::Delete(const std::string& statement, const std::string& context) {
  std::unique_lock lock(mu_);
  cache_.erase(Key(statement, context));
}

void DQLQueryCache::Invalidate() {
  std::unique_lock lock(mu_);
  cache_.clear();
  order_.clear();
}

size_t DQLQueryCache::Size() const {
  std::shared_lock lock(mu_);
  return cache_.size();
}

}  // namespace hdcore
