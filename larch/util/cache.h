#pragma once

// One shard of the engine's generic cache of shared, lazily created objects,
// and the sharded cache built from such shards.
//
// The constructor type `Ctor` describes the instance:
//   Key GetKey() const;
//   std::pair<Status, std::unique_ptr<Object>> operator()();  // the object
//   static uint64_t GroupId(const Key&);        // 0: no group
//   static uint64_t Size(const Object&);        // weight
//   static uint64_t AllocatedSize(const Object&);
//   std::function<void(unsigned long, bool)> getObjectTrackingCallback();
//   using KeyHash = ...;
//
// Lock order: a shard's mutex is a leaf; tracking callbacks run under it and
// must not call into the cache. Objects are created outside the mutex.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/atomic_counter.h"
#include "platform/precondition.h"
#include "util/status.h"

namespace larch {

using MemoryCounter = hd::AtomicNonNegativeCounter<unsigned long, hd::ClampAtZeroUnderflowPolicy>;
using TrackingCallback = std::function<void(unsigned long, bool)>;

// Charges every allocation, padded to 16 bytes, to a shared counter.
template <typename T>
class CountingAllocator {
 public:
  using value_type = T;
  explicit CountingAllocator(std::shared_ptr<MemoryCounter> counter)
      : counter_(std::move(counter)) {}
  template <typename U>
  CountingAllocator(const CountingAllocator<U>& other) : counter_(other.counter()) {}

  T* allocate(std::size_t n) {
    T* p = std::allocator<T>().allocate(n);
    counter_->add(Padded(n));
    return p;
  }
  void deallocate(T* p, std::size_t n) {
    counter_->sub(Padded(n));
    std::allocator<T>().deallocate(p, n);
  }
  const std::shared_ptr<MemoryCounter>& counter() const { return counter_; }

  template <typename U>
  bool operator==(const CountingAllocator<U>& o) const {
    return counter_ == o.counter();
  }

 private:
  static unsigned long Padded(std::size_t n) { return (n * sizeof(T) + 15) / 16 * 16; }
  std::shared_ptr<MemoryCounter> counter_;
};

template <typename Key, typename Object, typename Ctor>
class Cache {
 public:
  enum class Mode : uint32_t { Bytes = 0, Count = 1 };

  Cache(uint64_t capacity, Mode mode)
      : indexMemory_(std::make_shared<MemoryCounter>()),
        groupMemory_(std::make_shared<MemoryCounter>()),
        lru_(NodeListAlloc(indexMemory_)),
        orphans_(NodeListAlloc(groupMemory_)),
        index_(0, typename Ctor::KeyHash(), std::equal_to<Key>(), IndexAlloc(indexMemory_)),
        groups_(0, std::hash<uint64_t>(), std::equal_to<uint64_t>(), GroupAlloc(groupMemory_)),
        capacity_(capacity),
        countMode_(mode == Mode::Count) {}

  // Every object handed out must be released before the shard goes.
  ~Cache() {
    std::lock_guard<std::mutex> lock(mu_);
    EvictUntilBelow(0);
  }

  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The object of ctor's key, created through `ctor` on a miss and, with
  // `insert` and a non-zero capacity, cached.
  std::pair<Status, std::shared_ptr<Object>> AcquireObject(Ctor& ctor, bool insert) {
    const Key key = ctor.GetKey();
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (insert) insert = capacity_.load(std::memory_order_relaxed) != 0;
      auto it = index_.find(key);
      if (it != index_.end()) {
        Node* node = it->second;
        hits_.fetch_add(1, std::memory_order_relaxed);
        if (insert) {
          lru_.splice(lru_.end(), lru_, node->lruIt);
          if (node->linked) relinkOnAccess(node);
        }
        return {Status(), node->ref};
      }
      EvictUntilBelow(capacity_.load(std::memory_order_relaxed));
    }

    auto [status, created] = ctor();
    if (status.code() > Status::OkDocNotFound) return {status, nullptr};
    const uint64_t size = Ctor::Size(*created);
    const uint64_t allocatedSize = Ctor::AllocatedSize(*created);
    std::shared_ptr<Object> object(created.release(), Release{this, size, allocatedSize});
    weight_.fetch_add(size, std::memory_order_relaxed);
    allocated_.fetch_add(allocatedSize, std::memory_order_relaxed);
    live_.fetch_add(1, std::memory_order_relaxed);
    if (!insert) {
      misses_.fetch_add(1, std::memory_order_relaxed);
      return {Status(), std::move(object)};
    }

    std::lock_guard<std::mutex> lock(mu_);
    misses_.fetch_add(1, std::memory_order_relaxed);
    if (index_.count(key) != 0) return {Status(), std::move(object)};
    Node* node = new Node(key, object);
    node->lruIt = lru_.insert(lru_.end(), node);
    publishedCached_.store(lru_.size(), std::memory_order_relaxed);
    allocated_.fetch_add(kEntryOverhead, std::memory_order_relaxed);
    index_.emplace(key, node);
    inserted_.fetch_add(1, std::memory_order_relaxed);
    if (const uint64_t gid = Ctor::GroupId(key); gid != 0) linkOnInsert(node, gid, ctor, size);
    return {Status(), std::move(object)};
  }

  // REQUIRES: mutex() held.
  void Evict(const Key& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return;
    evicted_.fetch_add(1, std::memory_order_relaxed);
    Node* node = it->second;
    if (const uint64_t gid = Ctor::GroupId(key); gid != 0 && node->linked) {
      auto git = groups_.find(gid);
      if (git == groups_.end()) HD_EXPECTS(gid == 0);
      GroupRecord& record = git->second;
      record.callback(Ctor::Size(*node->ref), true);
      --record.reportedCount;
      if (node->generation == record.generation) {
        record.list.erase(node->groupIt);
        --record.listCount;
      } else {
        orphans_.erase(node->groupIt);
        --orphanCount_;
      }
      if (record.reportedCount == 0) groups_.erase(git);
      publishedOrphans_.store(orphanCount_, std::memory_order_relaxed);
    }
    lru_.erase(node->lruIt);
    publishedCached_.store(lru_.size(), std::memory_order_relaxed);
    index_.erase(it);
    delete node;  // drops the cache's reference; may destroy the object
    allocated_.fetch_sub(kEntryOverhead, std::memory_order_relaxed);
  }

  // Evicts orphans first (at least one when there are any), then the least
  // recently used entries, until the usage is below `target`.
  // REQUIRES: mutex() held.
  void EvictUntilBelow(uint64_t target) {
    if (!orphans_.empty()) Evict(orphans_.front()->key);
    while (Usage() >= target && !orphans_.empty()) Evict(orphans_.front()->key);
    while (Usage() >= target && !lru_.empty()) Evict(lru_.front()->key);
  }

  // Evicts until the usage is below `target`, as a miss does.
  void Trim(uint64_t target) {
    std::lock_guard<std::mutex> lock(mu_);
    EvictUntilBelow(target);
  }

  // The periodic trim: back under the capacity, then up to `extraOrphans`
  // more orphans whatever the usage, so that blocks of closed files do not
  // linger in a cache that is not full.
  void TrimOrphans(uint64_t extraOrphans) {
    std::lock_guard<std::mutex> lock(mu_);
    EvictUntilBelow(capacity_.load(std::memory_order_relaxed));
    for (uint64_t i = 0; i < extraOrphans && !orphans_.empty(); ++i) Evict(orphans_.front()->key);
  }

  // Demotes every cached entry of the group: they are evicted before all
  // others and return to the group when hit with insert.
  void OrphanGroup(uint64_t gid) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = groups_.find(gid);
    if (it == groups_.end()) return;
    GroupRecord& record = it->second;
    if (!record.list.empty()) {
      orphans_.splice(orphans_.end(), record.list);
      orphanCount_ += record.listCount;
      record.listCount = 0;
    }
    record.generation = ++generation_;
    publishedOrphans_.store(orphanCount_, std::memory_order_relaxed);
  }

  // Stores a new capacity, trimming to it first when asked.
  void SetCapacity(uint64_t capacity, bool trim) {
    if (trim) {
      std::lock_guard<std::mutex> lock(mu_);
      EvictUntilBelow(capacity);
    }
    capacity_.store(capacity, std::memory_order_relaxed);
  }

  std::mutex& mutex() { return mu_; }
  uint64_t Usage() const {
    return countMode_ ? live_.load(std::memory_order_relaxed)
                      : allocated_.load(std::memory_order_relaxed) + indexMemory_->load() +
                            groupMemory_->load();
  }
  uint64_t Capacity() const { return capacity_.load(std::memory_order_relaxed); }
  uint64_t Weight() const { return weight_.load(std::memory_order_relaxed); }
  uint64_t Allocated() const { return allocated_.load(std::memory_order_relaxed); }
  uint64_t Live() const { return live_.load(std::memory_order_relaxed); }
  uint64_t Hits() const { return hits_.load(std::memory_order_relaxed); }
  uint64_t Misses() const { return misses_.load(std::memory_order_relaxed); }
  // Entries ever added to and dropped from the index.
  uint64_t Inserted() const { return inserted_.load(std::memory_order_relaxed); }
  uint64_t Evicted() const { return evicted_.load(std::memory_order_relaxed); }
  uint64_t OrphanCount() const { return publishedOrphans_.load(std::memory_order_relaxed); }
  // Entries cached now, orphans included; readable without the mutex.
  uint64_t PublishedCachedCount() const { return publishedCached_.load(std::memory_order_relaxed); }
  uint64_t CachedCount() {
    std::lock_guard<std::mutex> lock(mu_);
    return lru_.size();
  }
  // Keys from least to most recently used, for tests and diagnostics.
  std::vector<Key> LruKeys() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Key> keys;
    for (Node* n : lru_) keys.push_back(n->key);
    return keys;
  }

 private:
  // What an entry costs beyond its object: links, key and reference.
  static constexpr uint64_t kEntryOverhead = 80;

  struct Node;
  struct GroupRecord;
  using NodeListAlloc = CountingAllocator<Node*>;
  using NodeList = std::list<Node*, NodeListAlloc>;

  struct Node {
    Node(const Key& k, std::shared_ptr<Object> r) : key(k), ref(std::move(r)) {}
    typename NodeList::iterator lruIt;
    typename NodeList::iterator groupIt;  // in its group's list or the orphans
    // Its group's record while linked: a record outlives the entries it
    // counts, and a hit then needs no second hash look-up.
    GroupRecord* group = nullptr;
    Key key;
    std::shared_ptr<Object> ref;
    uint64_t generation = 0;
    bool linked = false;
  };

  struct GroupRecord {
    GroupRecord(uint64_t g, uint64_t gen, TrackingCallback cb, NodeListAlloc alloc)
        : gid(g), generation(gen), callback(std::move(cb)), list(alloc) {}
    uint64_t gid;
    uint64_t generation;
    uint64_t reportedCount = 0;
    TrackingCallback callback;
    uint64_t listCount = 0;
    NodeList list;
  };

  using IndexAlloc = CountingAllocator<std::pair<const Key, Node*>>;
  using GroupAlloc = CountingAllocator<std::pair<const uint64_t, GroupRecord>>;

  // The deleter of handed-out objects: gives the charge back to the shard.
  struct Release {
    Cache* shard;
    uint64_t size;
    uint64_t allocatedSize;
    void operator()(Object* object) const {
      shard->live_.fetch_sub(1, std::memory_order_relaxed);
      shard->weight_.fetch_sub(size, std::memory_order_relaxed);
      shard->allocated_.fetch_sub(allocatedSize, std::memory_order_relaxed);
      delete object;
    }
  };

  void linkOnInsert(Node* node, uint64_t gid, Ctor& ctor, uint64_t size) {
    auto it = groups_.find(gid);
    if (it == groups_.end()) {
      generation_ += 1;
      it = groups_
               .try_emplace(gid, gid, generation_, ctor.getObjectTrackingCallback(),
                            NodeListAlloc(groupMemory_))
               .first;
    }
    GroupRecord& record = it->second;
    node->generation = record.generation;
    node->group = &record;
    record.callback(size, false);
    ++record.reportedCount;
    node->groupIt = record.list.insert(record.list.end(), node);
    node->linked = true;
    ++record.listCount;
  }

  void relinkOnAccess(Node* node) {
    HD_EXPECTS(node->group != nullptr);
    GroupRecord& record = *node->group;
    if (node->generation == record.generation) return;
    record.list.splice(record.list.end(), orphans_, node->groupIt);
    --orphanCount_;
    publishedOrphans_.store(orphanCount_, std::memory_order_relaxed);
    node->generation = record.generation;
    ++record.listCount;
  }

  std::shared_ptr<MemoryCounter> indexMemory_;
  std::shared_ptr<MemoryCounter> groupMemory_;
  std::mutex mu_;  // guards the lists, indexes, counts and generation below
  NodeList lru_;   // head: least recently used
  uint64_t orphanCount_ = 0;
  NodeList orphans_;  // oldest orphaning first
  std::unordered_map<Key, Node*, typename Ctor::KeyHash, std::equal_to<Key>, IndexAlloc> index_;
  std::unordered_map<uint64_t, GroupRecord, std::hash<uint64_t>, std::equal_to<uint64_t>,
                     GroupAlloc>
      groups_;
  uint64_t generation_ = 1;
  std::atomic<uint64_t> publishedOrphans_{0};
  std::atomic<uint64_t> publishedCached_{0};
  std::atomic<uint64_t> capacity_;
  std::atomic<uint64_t> weight_{0};
  std::atomic<uint64_t> allocated_{0};
  std::atomic<uint64_t> live_{0};
  std::atomic<uint64_t> hits_{0};
  std::atomic<uint64_t> misses_{0};
  std::atomic<uint64_t> inserted_{0};
  std::atomic<uint64_t> evicted_{0};
  const bool countMode_;
};

// A fixed number of shards; the user picks the shard from the key.
template <typename Shard>
class ShardedCache {
 public:
  ShardedCache(uint64_t shardCount, uint64_t totalCapacity, typename Shard::Mode mode)
      : total_(totalCapacity) {
    HD_EXPECTS(shardCount >= 1);
    for (uint64_t i = 0; i < shardCount; ++i) {
      shards_.push_back(std::make_unique<Shard>(totalCapacity / shardCount, mode));
    }
  }

  Shard& ShardAt(uint64_t h) { return *shards_[h % shards_.size()]; }
  uint64_t ShardCount() const { return shards_.size(); }

  // Per shard: total / shard count, trimming first when asked.
  void SetCapacity(uint64_t total, bool trim) {
    for (auto& shard : shards_) shard->SetCapacity(total / shards_.size(), trim);
    total_.store(total, std::memory_order_relaxed);
  }
  uint64_t TotalCapacity() const { return total_.load(std::memory_order_relaxed); }

  template <typename F>
  uint64_t Sum(F f) const {
    uint64_t sum = 0;
    for (const auto& shard : shards_) sum += f(*shard);
    return sum;
  }
  template <typename F>
  void ForEach(F f) {
    for (auto& shard : shards_) f(*shard);
  }

 private:
  std::vector<std::unique_ptr<Shard>> shards_;
  std::atomic<uint64_t> total_;
};

}  // namespace larch
