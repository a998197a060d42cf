#pragma once

// One shard of the engine's generic cache of shared, lazily created objects,
// and the sharded cache built from such shards.
//
// The constructor type `Ctor` describes the instance:
//   Key GetKey() const;
//   // Optional: two addresses a holder of the object reads first.
//   static std::pair<const void*, const void*> Hints(const Object&);
//   std::pair<Status, std::unique_ptr<Object>> operator()();  // the object
//   static uint64_t GroupId(const Key&);        // 0: no group
//   static uint64_t Size(const Object&);        // weight
//   static uint64_t AllocatedSize(const Object&);
//   std::function<void(unsigned long, bool)> getObjectTrackingCallback();
//   using KeyHash = ...;
//
// Lock order: a shard's mutex is a leaf; tracking callbacks run under it and
// must not call into the cache. Objects are created outside the mutex.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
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
        buckets_(BucketAlloc(indexMemory_)),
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
    const uint64_t hash = hashOf(key);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (insert) insert = capacity_.load(std::memory_order_relaxed) != 0;
      if (Node* node = find(key, hash)) {
        node->PrefetchObject();
        hits_.fetch_add(1, std::memory_order_relaxed);
        if (insert) {
          lru_.MoveToBack(node);
          if (node->linked) relinkOnAccess(node);
        }
        return {Status(), node->ref};
      }
      EvictUntilBelow(capacity_.load(std::memory_order_relaxed));
    }

    auto [status, created] = ctor();
    if (status.code() > Status::OkDocNotFound) return {status, nullptr};
    const uint64_t size = Ctor::Size(*created);
    std::shared_ptr<Object> object = track(std::move(created));
    if (!insert) {
      misses_.fetch_add(1, std::memory_order_relaxed);
      return {Status(), std::move(object)};
    }

    // Made before the lock: the allocation need not hold up the shard.
    auto fresh = std::make_unique<Node>(key, hash, object);
    std::lock_guard<std::mutex> lock(mu_);
    misses_.fetch_add(1, std::memory_order_relaxed);
    if (find(key, hash) != nullptr) return {Status(), std::move(object)};
    insertNode(fresh.release(), key, ctor, size);
    return {Status(), std::move(object)};
  }

  // Caches the object `ctor` makes unless its key is cached already. Counts
  // neither a hit nor a miss: nobody asked for it. False when not cached.
  // With `intoRoom` (the object's size) it displaces no live entry: it goes
  // in only where it fits beside them once orphans are gone.
  bool Admit(Ctor& ctor, uint64_t intoRoom = 0) {
    const Key key = ctor.GetKey();
    const uint64_t hash = hashOf(key);
    {
      std::lock_guard<std::mutex> lock(mu_);
      const uint64_t capacity = capacity_.load(std::memory_order_relaxed);
      if (capacity == 0 || find(key, hash) != nullptr) return false;
      if (intoRoom == 0) {
        EvictUntilBelow(capacity);
      } else {
        while (Usage() + intoRoom > capacity && !orphans_.empty()) evict(orphans_.front());
        if (Usage() + intoRoom > capacity) return false;
      }
    }
    auto [status, created] = ctor();
    if (status.code() > Status::OkDocNotFound) return false;
    const uint64_t size = Ctor::Size(*created);
    std::shared_ptr<Object> object = track(std::move(created));
    auto fresh = std::make_unique<Node>(key, hash, object);
    std::lock_guard<std::mutex> lock(mu_);
    if (find(key, hash) != nullptr) return false;
    insertNode(fresh.release(), key, ctor, size);
    return true;
  }

  // REQUIRES: mutex() held.
  void Evict(const Key& key) {
    if (Node* node = find(key, hashOf(key))) evict(node);
  }

  // Evicts orphans first (at least one when there are any), then the least
  // recently used entries, until the usage is below `target`.
  // REQUIRES: mutex() held.
  void EvictUntilBelow(uint64_t target) {
    if (!orphans_.empty()) evict(orphans_.front());
    while (Usage() >= target && !orphans_.empty()) evict(orphans_.front());
    while (Usage() >= target && !lru_.empty()) evict(lru_.front());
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
    for (uint64_t i = 0; i < extraOrphans && !orphans_.empty(); ++i) evict(orphans_.front());
  }

  // Demotes every cached entry of the group: they are evicted before all
  // others and return to the group when hit with insert.
  void OrphanGroup(uint64_t gid) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = groups_.find(gid);
    if (it == groups_.end()) return;
    GroupRecord& record = it->second;
    if (!record.list.empty()) {
      orphanCount_ += record.list.size();
      orphans_.SpliceBack(record.list);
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
  // Whether `bytes` more fit beside the live entries, orphans evicted;
  // read without the mutex, so only a hint.
  bool HasRoomFor(uint64_t bytes) const {
    return Usage() + bytes <= Capacity() || publishedOrphans_.load(std::memory_order_relaxed) != 0;
  }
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
    for (Node* n = lru_.front(); n != nullptr; n = n->lru.next) keys.push_back(n->key);
    return keys;
  }

 private:
  // What an entry costs beyond its object: links, key and reference.
  static constexpr uint64_t kEntryOverhead = 80;

  struct Node;
  struct GroupRecord;

  struct Links {
    Node* prev = nullptr;
    Node* next = nullptr;
  };

  // A doubly linked list threaded through the nodes themselves: moving,
  // unlinking and splicing allocate nothing and touch only the neighbours.
  template <Links Node::*L>
  class List {
   public:
    bool empty() const { return head_ == nullptr; }
    uint64_t size() const { return size_; }
    Node* front() const { return head_; }
    void PushBack(Node* n) {
      Links& l = n->*L;
      l.prev = tail_;
      l.next = nullptr;
      if (tail_ != nullptr) {
        (tail_->*L).next = n;
      } else {
        head_ = n;
      }
      tail_ = n;
      ++size_;
    }
    void Erase(Node* n) {
      Links& l = n->*L;
      if (l.prev != nullptr) {
        (l.prev->*L).next = l.next;
      } else {
        head_ = l.next;
      }
      if (l.next != nullptr) {
        (l.next->*L).prev = l.prev;
      } else {
        tail_ = l.prev;
      }
      l.prev = l.next = nullptr;
      --size_;
    }
    void MoveToBack(Node* n) {
      if (tail_ == n) return;
      Erase(n);
      PushBack(n);
    }
    // Appends every node of `other`, in order, leaving it empty.
    void SpliceBack(List& other) {
      if (other.empty()) return;
      if (tail_ != nullptr) {
        (tail_->*L).next = other.head_;
        (other.head_->*L).prev = tail_;
      } else {
        head_ = other.head_;
      }
      tail_ = other.tail_;
      size_ += other.size_;
      other.head_ = other.tail_ = nullptr;
      other.size_ = 0;
    }

   private:
    Node* head_ = nullptr;
    Node* tail_ = nullptr;
    uint64_t size_ = 0;
  };

  struct Node {
    Node(const Key& k, uint64_t h, std::shared_ptr<Object> r) : key(k), hash(h), ref(std::move(r)) {
      if constexpr (requires(const Object& o) { Ctor::Hints(o); }) hints = Ctor::Hints(*ref);
    }
    // An object long in the cache is rarely in the processor's: a hit starts
    // loading it, and the lines its holder reads first, while the entry is
    // moved and the reference taken, instead of one after the other.
    void PrefetchObject() const {
      __builtin_prefetch(ref.get());
      __builtin_prefetch(hints.first);
      __builtin_prefetch(hints.second);
    }
    Links lru;
    Links groupLinks;  // in its group's list or the orphans
    Node* hashNext = nullptr;
    // Its group's record while linked: a record outlives the entries it
    // counts, and a hit then needs no second hash look-up.
    GroupRecord* group = nullptr;
    Key key;
    uint64_t hash;
    std::shared_ptr<Object> ref;
    uint64_t generation = 0;
    bool linked = false;
    // Two addresses inside the object (Ctor::Hints), null without them.
    std::pair<const void*, const void*> hints{nullptr, nullptr};
  };

  using NodeList = List<&Node::lru>;
  using GroupList = List<&Node::groupLinks>;

  struct GroupRecord {
    GroupRecord(uint64_t g, uint64_t gen, TrackingCallback cb)
        : gid(g), generation(gen), callback(std::move(cb)) {}
    uint64_t gid;
    uint64_t generation;
    uint64_t reportedCount = 0;
    TrackingCallback callback;
    GroupList list;
  };

  using BucketAlloc = CountingAllocator<Node*>;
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

  // The key's hash, mixed: bucket numbers take its low bits, which a plain
  // hash of aligned offsets leaves alike.
  static uint64_t hashOf(const Key& key) {
    uint64_t h = static_cast<uint64_t>(typename Ctor::KeyHash()(key));
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return h;
  }

  Node* find(const Key& key, uint64_t hash) const {
    if (buckets_.empty()) return nullptr;
    for (Node* n = buckets_[hash & (buckets_.size() - 1)]; n != nullptr; n = n->hashNext) {
      if (n->hash == hash && n->key == key) return n;
    }
    return nullptr;
  }

  // Shares a created object, counted until its last holder drops it.
  std::shared_ptr<Object> track(std::unique_ptr<Object> created) {
    const uint64_t size = Ctor::Size(*created);
    const uint64_t allocatedSize = Ctor::AllocatedSize(*created);
    std::shared_ptr<Object> object(created.release(), Release{this, size, allocatedSize});
    weight_.fetch_add(size, std::memory_order_relaxed);
    allocated_.fetch_add(allocatedSize, std::memory_order_relaxed);
    live_.fetch_add(1, std::memory_order_relaxed);
    return object;
  }

  // REQUIRES: mu_ held; the key is not cached.
  void insertNode(Node* node, const Key& key, Ctor& ctor, uint64_t size) {
    lru_.PushBack(node);
    publishedCached_.store(lru_.size(), std::memory_order_relaxed);
    allocated_.fetch_add(kEntryOverhead, std::memory_order_relaxed);
    addToIndex(node);
    inserted_.fetch_add(1, std::memory_order_relaxed);
    if (const uint64_t gid = Ctor::GroupId(key); gid != 0) linkOnInsert(node, gid, ctor, size);
  }

  // One bucket per entry at most: chains stay short.
  void addToIndex(Node* node) {
    if (indexed_ + 1 > buckets_.size()) {
      std::vector<Node*, BucketAlloc> grown(std::max<size_t>(16, buckets_.size() * 2), nullptr,
                                            BucketAlloc(indexMemory_));
      for (Node* head : buckets_) {
        while (head != nullptr) {
          Node* next = head->hashNext;
          Node*& slot = grown[head->hash & (grown.size() - 1)];
          head->hashNext = slot;
          slot = head;
          head = next;
        }
      }
      buckets_.swap(grown);
    }
    Node*& slot = buckets_[node->hash & (buckets_.size() - 1)];
    node->hashNext = slot;
    slot = node;
    ++indexed_;
  }

  void removeFromIndex(Node* node) {
    Node** link = &buckets_[node->hash & (buckets_.size() - 1)];
    while (*link != node) link = &(*link)->hashNext;
    *link = node->hashNext;
    --indexed_;
  }

  void evict(Node* node) {
    evicted_.fetch_add(1, std::memory_order_relaxed);
    if (const uint64_t gid = Ctor::GroupId(node->key); gid != 0 && node->linked) {
      HD_EXPECTS(node->group != nullptr);
      GroupRecord& record = *node->group;
      record.callback(Ctor::Size(*node->ref), true);
      --record.reportedCount;
      if (node->generation == record.generation) {
        record.list.Erase(node);
      } else {
        orphans_.Erase(node);
        --orphanCount_;
      }
      if (record.reportedCount == 0) groups_.erase(gid);
      publishedOrphans_.store(orphanCount_, std::memory_order_relaxed);
    }
    lru_.Erase(node);
    publishedCached_.store(lru_.size(), std::memory_order_relaxed);
    removeFromIndex(node);
    delete node;  // drops the cache's reference; may destroy the object
    allocated_.fetch_sub(kEntryOverhead, std::memory_order_relaxed);
  }

  void linkOnInsert(Node* node, uint64_t gid, Ctor& ctor, uint64_t size) {
    auto it = groups_.find(gid);
    if (it == groups_.end()) {
      generation_ += 1;
      it = groups_.try_emplace(gid, gid, generation_, ctor.getObjectTrackingCallback()).first;
    }
    GroupRecord& record = it->second;
    node->generation = record.generation;
    node->group = &record;
    record.callback(size, false);
    ++record.reportedCount;
    record.list.PushBack(node);
    node->linked = true;
  }

  void relinkOnAccess(Node* node) {
    HD_EXPECTS(node->group != nullptr);
    GroupRecord& record = *node->group;
    if (node->generation == record.generation) return;
    orphans_.Erase(node);
    --orphanCount_;
    publishedOrphans_.store(orphanCount_, std::memory_order_relaxed);
    node->generation = record.generation;
    record.list.PushBack(node);
  }

  std::shared_ptr<MemoryCounter> indexMemory_;
  std::shared_ptr<MemoryCounter> groupMemory_;
  std::mutex mu_;  // guards the lists, indexes, counts and generation below
  NodeList lru_;   // head: least recently used
  uint64_t orphanCount_ = 0;
  GroupList orphans_;  // oldest orphaning first
  // The entry index: chains through the nodes, a power-of-two bucket count.
  std::vector<Node*, BucketAlloc> buckets_;
  uint64_t indexed_ = 0;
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

  // Per shard: total / shard count, trimming first when asked. The write
  // throttle sets the capacity after every batch, mostly to what it was:
  // that leaves the shards' lines alone.
  void SetCapacity(uint64_t total, bool trim) {
    std::lock_guard<std::mutex> lock(setMutex_);
    if (!trim && total == total_.load(std::memory_order_relaxed)) return;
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
  // Serialises capacity changes, so that the skip above never misses one.
  std::mutex setMutex_;
  std::atomic<uint64_t> total_;
};

}  // namespace larch
