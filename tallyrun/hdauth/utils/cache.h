#pragma once

// A bounded cache that forgets its oldest insertion when full (first in,
// first out: a hit does not refresh an entry). Look-ups take no lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "hdauth/utils/map.h"

namespace hdauth::utils {

struct CacheStats {
  int64_t max_size = 0, size = 0;
  uint64_t hits = 0, misses = 0;
};

template <typename K, typename V, typename Hash = std::hash<K>>
class Cache {
 public:
  using ValuePtr = typename Map<K, V, Hash>::ValuePtr;

  // REQUIRES: size > 0.
  explicit Cache(int64_t size) : keys_(static_cast<size_t>(size)), max_size_(size) {}

  // The value, or null; counts a hit or a miss.
  ValuePtr Get(const K& key) const {
    ValuePtr v = items_.Load(key);
    (v ? hits_ : misses_).fetch_add(1, std::memory_order_relaxed);
    return v;
  }

  // False when the key is already there: its value and place stay.
  bool Add(const K& key, V value) {
    std::lock_guard<std::mutex> lock(mu_);
    if (items_.LoadOrStore(key, std::move(value)).second) return false;
    const int64_t max = max_size_.load();
    if (size_ < max) {
      ++size_;
    } else {
      items_.Delete(*keys_[next_key_]);
    }
    keys_[next_key_] = key;
    next_key_ = (next_key_ + 1) % max;
    return true;
  }

  // False, changing nothing, for n <= 0 or the current size.
  bool UpdateSize(int64_t n) {
    if (n <= 0 || n == max_size_.load()) return false;
    std::lock_guard<std::mutex> lock(mu_);
    const int64_t max = max_size_.load();
    if (n == max) return false;
    const bool full = size_ == max;
    std::vector<std::optional<K>> ring(static_cast<size_t>(n));
    int64_t out = 0;
    auto copy = [&](int64_t from, int64_t to) {
      for (int64_t i = from; i < to; ++i) ring[out++] = std::move(keys_[i]);
    };
    if (n > max) {
      if (full) {
        copy(next_key_, max);
        copy(0, next_key_);
      } else {
        copy(0, size_);
      }
    } else {
      // Forget the oldest keys until n remain.
      int64_t i = full ? next_key_ : 0;
      bool wrapped = false;
      while (size_ > n) {
        items_.Delete(*keys_[i]);
        keys_[i].reset();
        --size_;
        if (++i == max) {
          i = 0;
          wrapped = true;
        }
      }
      if (!full || wrapped) {
        copy(i, next_key_);
      } else {
        copy(i, max);
        copy(0, next_key_);
      }
    }
    keys_ = std::move(ring);
    next_key_ = size_ % n;
    max_size_.store(n);
    return true;
  }

  CacheStats GetStats() const {
    CacheStats s;
    {
      std::lock_guard<std::mutex> lock(mu_);
      s.max_size = max_size_.load();
      s.size = size_;
    }
    s.hits = hits_.load();
    s.misses = misses_.load();
    return s;
  }

  // The keys oldest first; for tests and diagnostics.
  std::vector<std::optional<K>> SlotsForTesting(int64_t* next_key) const {
    std::lock_guard<std::mutex> lock(mu_);
    *next_key = next_key_;
    return keys_;
  }

 private:
  mutable std::mutex mu_;               // guards keys_, next_key_, size_ and writes of max_size_
  std::vector<std::optional<K>> keys_;  // ring of max_size_ slots
  Map<K, V, Hash> items_;
  int64_t next_key_ = 0;  // next insertion; the oldest key while full
  int64_t size_ = 0;
  std::atomic<int64_t> max_size_;
  mutable std::atomic<uint64_t> hits_{0}, misses_{0};
};

}  // namespace hdauth::utils
