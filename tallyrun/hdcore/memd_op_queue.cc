#include "hdcore/memd_op_queue.h"

#include <fmt/format.h>

#include <algorithm>

#include "hdcore/errors.h"
#include "hdcore/logging.h"

namespace hdcore {
namespace {

// Pushes for everyone and pops that merge them hold the queue for a few
// pointer moves, while callers and write loops of all the pipeline's
// connections may want it at once: a short spin before sleeping keeps those
// collisions out of the kernel.
std::unique_lock<std::mutex> LockBriefly(std::mutex& mu) {
  constexpr int kSpins = 64;
  for (int i = 0; i < kSpins; ++i) {
    if (mu.try_lock()) return std::unique_lock<std::mutex>(mu, std::adopt_lock);
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  return std::unique_lock<std::mutex>(mu);
}

}  // namespace

struct MemdOpLane {
  explicit MemdOpLane(const MemdOpQueue* q, const void* o) : queue(q), owner(o) {}
  // Compared by pushers' caches only, never followed.
  const MemdOpQueue* const queue;
  const void* const owner;
  std::mutex mu;  // guards the fields below; taken after the queue's lock
  // Cleared, under the queue's lock too, when the consumer or the queue
  // closes: a pusher finding it closed goes through the queue's lock.
  bool open = true;
  std::deque<MemdOpQueued> held;  // by key
  int64_t reserve = 0;            // this lane's share of the queue's bound
};

namespace {

// How a lane's reserve grows and shrinks: two blocks of slack before it
// gives one back, so a lane that fills and empties a pipeline at a time
// seldom writes the queue's bound.
constexpr int64_t kLaneBlock = 64;

uint64_t SharedKey(uint64_t shared_pushes) { return 2 * shared_pushes + 2; }
uint64_t LaneKey(uint64_t shared_pushes_seen) { return 2 * shared_pushes_seen + 1; }

// The lane a thread last pushed to, so that a read task finds its own
// without the queue's lock. Holds the lane, not the queue: a lane outliving
// its consumer is closed, and so never taken for another queue's.
thread_local std::shared_ptr<MemdOpLane> cached_lane;

}  // namespace

MemdOpConsumer::MemdOpConsumer(std::shared_ptr<MemdOpQueue> parent, const void* owner)
    : parent_(std::move(parent)),
      owner_(owner),
      lane_(owner != nullptr ? std::make_shared<MemdOpLane>(parent_.get(), owner) : nullptr) {
  if (owner_ == nullptr) return;
  std::lock_guard<std::mutex> lock(parent_->lock_);
  lane_->open = parent_->is_open_;
  parent_->owned_.push_back(this);
}

MemdOpConsumer::~MemdOpConsumer() { Close(); }

std::shared_ptr<MemdQRequest> MemdOpConsumer::Pop() {
  std::vector<std::shared_ptr<MemdQRequest>> one;
  std::unique_lock<std::mutex> lock(parent_->lock_);
  while (parent_->WaitLocked(this, lock)) {
    parent_->PopLocked(this, 1, &one);
    if (!one.empty()) return std::move(one.front());
  }
  return nullptr;
}

bool MemdOpConsumer::Wait() {
  std::unique_lock<std::mutex> lock(parent_->lock_);
  return parent_->WaitLocked(this, lock);
}

bool MemdOpConsumer::TryPopBatch(size_t max, std::vector<std::shared_ptr<MemdQRequest>>* out) {
  MemdOpQueue& q = *parent_;
  if (lane_ && q.shared_count_.load(std::memory_order_acquire) == 0) {
    // Nothing for everyone: the lane alone, without the queue's lock. A
    // request for everyone pushed meanwhile wakes a waiting consumer.
    std::lock_guard<std::mutex> lane_lock(lane_->mu);
    out->clear();
    if (!lane_->open) return false;
    auto& held = lane_->held;
    while (out->size() < max && !held.empty()) {
      std::shared_ptr<MemdQRequest> req = std::move(held.front().req);
      held.pop_front();
      // A cancel that took the token first has the request.
      if (req->SetQueuedWith(&q, nullptr)) out->push_back(std::move(req));
    }
    q.TrimReserveLocked(*lane_);
    return !held.empty() || q.shared_count_.load(std::memory_order_acquire) > 0;
  }
  auto lock = LockBriefly(q.lock_);
  return q.PopLocked(this, max, out);
}

void MemdOpConsumer::Kick() { parent_->KickConsumer(this); }

void MemdOpConsumer::Close() { parent_->CloseConsumer(this); }

MemdOpConsumer* MemdOpQueue::OwnedConsumerLocked(const void* owner) const {
  for (MemdOpConsumer* c : owned_) {
    if (c->owner_ == owner) return c;
  }
  return nullptr;
}

base::Error MemdOpQueue::TakeToken(const std::shared_ptr<MemdQRequest>& req) {
  if (!req->SetQueuedWith(nullptr, this)) return Twin(ErrOpQueueAlreadyQueued);
  // After taking the token, so that a racing cancel is never lost: it
  // either sees the token and removes the request, or we see it here.
  if (req->isCompleted()) {
    req->SetQueuedWith(this, nullptr);
    return Twin(ErrRequestCanceled);
  }
  return base::Error();
}

base::Error MemdOpQueue::AppendLocked(MemdOpLane& lane, const std::shared_ptr<MemdQRequest>& req) {
  if (auto err = TakeToken(req)) return err;
  lane.held.push_back(MemdOpQueued{req, LaneKey(shared_pushes_.load(std::memory_order_acquire))});
  if (static_cast<int64_t>(lane.held.size()) > lane.reserve) {
    lane.reserve += kLaneBlock;
    bound_.fetch_add(kLaneBlock, std::memory_order_acq_rel);
  }
  return base::Error();
}

void MemdOpQueue::TrimReserveLocked(MemdOpLane& lane) {
  while (lane.reserve - static_cast<int64_t>(lane.held.size()) >= 2 * kLaneBlock) {
    lane.reserve -= kLaneBlock;
    bound_.fetch_sub(kLaneBlock, std::memory_order_acq_rel);
  }
}

std::optional<base::Error> MemdOpQueue::TryPushToCachedLane(
    const std::shared_ptr<MemdQRequest>& req, int limit, const void* owner) {
  MemdOpLane* lane = cached_lane.get();
  if (lane == nullptr || lane->queue != this || lane->owner != owner) return std::nullopt;
  std::lock_guard<std::mutex> lane_lock(lane->mu);
  // Open means its consumer and the queue are: both close it under this lock.
  if (!lane->open) return std::nullopt;
  if (limit > 0) {
    // The bound less this lane's own unused reserve: when even that is below
    // the limit, so is the count. Otherwise the queue's lock counts exactly.
    const int64_t unused = lane->reserve - static_cast<int64_t>(lane->held.size());
    if (bound_.load(std::memory_order_acquire) - unused >= limit) return std::nullopt;
  }
  return AppendLocked(*lane, req);
}

size_t MemdOpQueue::CountLocked() const {
  size_t n = items_.size();
  for (const MemdOpConsumer* c : owned_) {
    std::lock_guard<std::mutex> lane_lock(c->lane_->mu);
    n += c->lane_->held.size();
  }
  return n;
}

base::Error MemdOpQueue::Push(const std::shared_ptr<MemdQRequest>& req, int limit, bool wake,
                              const void* owner) {
  if (owner != nullptr) {
    // Its owner's flush takes it, or kicks the consumer.
    if (auto pushed = TryPushToCachedLane(req, limit, owner)) return std::move(*pushed);
  }
  {
    auto lock = LockBriefly(lock_);
    if (!is_open_) return Twin(ErrOpQueueClosed);
    if (limit > 0 && CountLocked() >= static_cast<size_t>(limit)) return Twin(ErrOpQueueFull);
    MemdOpConsumer* held_by = owner != nullptr ? OwnedConsumerLocked(owner) : nullptr;
    if (held_by != nullptr) {
      std::lock_guard<std::mutex> lane_lock(held_by->lane_->mu);
      if (auto err = AppendLocked(*held_by->lane_, req)) return err;
      cached_lane = held_by->lane_;
      return base::Error();
    }
    if (auto err = TakeToken(req)) return err;
    const uint64_t pushes = shared_pushes_.load(std::memory_order_relaxed);
    items_.push_back(MemdOpQueued{req, SharedKey(pushes)});
    shared_pushes_.store(pushes + 1, std::memory_order_release);
    PublishSharedCountLocked();
    bound_.fetch_add(1, std::memory_order_acq_rel);
  }
  // One consumer takes it; closes wake them all.
  if (wake) signal_.notify_one();
  return base::Error();
}

void MemdOpQueue::Wake() { signal_.notify_one(); }

bool MemdOpQueue::Remove(MemdQRequest* req) {
  std::lock_guard<std::mutex> lock(lock_);
  if (!req->SetQueuedWith(this, nullptr)) return false;
  auto match = [req](const MemdOpQueued& q) { return q.req.get() == req; };
  auto it = std::find_if(items_.begin(), items_.end(), match);
  if (it != items_.end()) {
    items_.erase(it);
    PublishSharedCountLocked();
    bound_.fetch_sub(1, std::memory_order_acq_rel);
    return true;
  }
  // A lane's push takes the token and appends under the lane's lock, so
  // the request is in its lane by now, unless a pop took it out first.
  for (MemdOpConsumer* c : owned_) {
    std::lock_guard<std::mutex> lane_lock(c->lane_->mu);
    auto& held = c->lane_->held;
    auto found = std::find_if(held.begin(), held.end(), match);
    if (found != held.end()) {
      held.erase(found);
      break;
    }
  }
  return true;
}

std::unique_ptr<MemdOpConsumer> MemdOpQueue::Consumer(const void* owner) {
  return std::make_unique<MemdOpConsumer>(shared_from_this(), owner);
}

bool MemdOpQueue::WaitLocked(MemdOpConsumer* consumer, std::unique_lock<std::mutex>& lock) {
  while (is_open_ && !consumer->is_closed_ && items_.empty() && !consumer->kicked_) {
    signal_.wait(lock);
  }
  consumer->kicked_ = false;
  return is_open_ && !consumer->is_closed_;
}

bool MemdOpQueue::PopLocked(MemdOpConsumer* consumer, size_t max,
                            std::vector<std::shared_ptr<MemdQRequest>>* out) {
  out->clear();
  if (!is_open_ || consumer->is_closed_) return false;
  MemdOpLane* lane = consumer->lane_.get();
  std::unique_lock<std::mutex> lane_lock;
  if (lane != nullptr) lane_lock = std::unique_lock<std::mutex>(lane->mu);
  const auto held_empty = [lane] { return lane == nullptr || lane->held.empty(); };
  // The two lists merged by key.
  const size_t shared_before = items_.size();
  while (out->size() < max && !(items_.empty() && held_empty())) {
    const bool from_held =
        !held_empty() && (items_.empty() || lane->held.front().key < items_.front().key);
    auto& from = from_held ? lane->held : items_;
    std::shared_ptr<MemdQRequest> req = std::move(from.front().req);
    from.pop_front();
    // A cancel that took the token first has the request.
    if (req->SetQueuedWith(this, nullptr)) out->push_back(std::move(req));
  }
  if (items_.size() != shared_before) {
    PublishSharedCountLocked();
    bound_.fetch_sub(static_cast<int64_t>(shared_before - items_.size()),
                     std::memory_order_acq_rel);
  }
  if (lane != nullptr) TrimReserveLocked(*lane);
  return !items_.empty() || !held_empty();
}

void MemdOpQueue::KickConsumer(MemdOpConsumer* consumer) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    consumer->kicked_ = true;
  }
  signal_.notify_all();
}

void MemdOpQueue::CloseConsumer(MemdOpConsumer* consumer) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (consumer->is_closed_) return;
    consumer->is_closed_ = true;
    auto it = std::find(owned_.begin(), owned_.end(), consumer);
    if (it != owned_.end()) owned_.erase(it);
    if (MemdOpLane* lane = consumer->lane_.get()) {
      std::lock_guard<std::mutex> lane_lock(lane->mu);
      lane->open = false;
      // What it held goes back to everyone, in key order.
      const auto held = static_cast<int64_t>(lane->held.size());
      bound_.fetch_add(held - lane->reserve, std::memory_order_acq_rel);
      lane->reserve = 0;
      if (held > 0) {
        std::deque<MemdOpQueued> merged;
        std::merge(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()),
                   std::make_move_iterator(lane->held.begin()),
                   std::make_move_iterator(lane->held.end()), std::back_inserter(merged),
                   [](const MemdOpQueued& a, const MemdOpQueued& b) { return a.key < b.key; });
        items_.swap(merged);
        lane->held.clear();
        PublishSharedCountLocked();
      }
    }
  }
  signal_.notify_all();
}

void MemdOpQueue::Drain(const std::function<void(const std::shared_ptr<MemdQRequest>&)>& fn) {
  std::lock_guard<std::mutex> lock(lock_);
  if (is_open_) {
    LogExf(LogError, 1, "Attempted to Drain open memdOpQueue, ignoring");
    return;
  }
  // The lanes are closed with the queue: nothing is pushed to them now.
  std::vector<const MemdOpQueued*> all;
  for (const auto& q : items_) all.push_back(&q);
  for (const MemdOpConsumer* c : owned_) {
    std::lock_guard<std::mutex> lane_lock(c->lane_->mu);
    for (const auto& q : c->lane_->held) all.push_back(&q);
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const MemdOpQueued* a, const MemdOpQueued* b) { return a->key < b->key; });
  for (const MemdOpQueued* q : all) {
    q->req->SetQueuedWith(this, nullptr);
    fn(q->req);
  }
}

void MemdOpQueue::Close() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    is_open_ = false;
    for (MemdOpConsumer* c : owned_) {
      std::lock_guard<std::mutex> lane_lock(c->lane_->mu);
      c->lane_->open = false;
    }
  }
  signal_.notify_all();
}

std::string MemdOpQueue::debugString() {
  std::lock_guard<std::mutex> lock(lock_);
  return fmt::format("Num Items: {}\nIs Open: {}", CountLocked(), is_open_);
}

namespace {
// Spare nodes an op map keeps: enough for a deep pipeline.
constexpr size_t kMaxSpareOpNodes = 256;
}  // namespace

const std::weak_ptr<MemdOpQueueRef>& MemdOpQueue::RefForThread() const {
  // Threads take the shards in turn, so a few busy ones rarely share one.
  static std::atomic<size_t> next_shard{0};
  thread_local const size_t shard = next_shard.fetch_add(1, std::memory_order_relaxed);
  return weak_refs_[shard % kRefShards];
}

void MemdOpMap::Add(const std::shared_ptr<MemdQRequest>& req) {
  ++opaque_;  // wraps
  req->SetOpaque(opaque_);
  if (spare_nodes_.empty()) {
    requests_[opaque_] = req;
    return;
  }
  Requests::node_type node = std::move(spare_nodes_.back());
  spare_nodes_.pop_back();
  node.key() = opaque_;
  node.mapped() = req;
  auto placed = requests_.insert(std::move(node));
  if (!placed.inserted) {
    // A wrapped opaque still in use: the new request takes its place.
    placed.position->second = req;
    placed.node.mapped().reset();
    spare_nodes_.push_back(std::move(placed.node));
  }
}

void MemdOpMap::EraseEntry(Requests::iterator it) {
  if (spare_nodes_.size() >= kMaxSpareOpNodes) {
    requests_.erase(it);
    return;
  }
  Requests::node_type node = requests_.extract(it);
  node.mapped().reset();
  spare_nodes_.push_back(std::move(node));
}

bool MemdOpMap::Remove(const MemdQRequest* req) {
  auto it = requests_.find(req->Opaque());
  if (it == requests_.end() || it->second.get() != req) return false;
  EraseEntry(it);
  return true;
}

std::shared_ptr<MemdQRequest> MemdOpMap::Find(uint32_t opaque) const {
  auto it = requests_.find(opaque);
  return it == requests_.end() ? nullptr : it->second;
}

std::shared_ptr<MemdQRequest> MemdOpMap::FindAndMaybeRemove(uint32_t opaque, bool force) {
  auto it = requests_.find(opaque);
  if (it == requests_.end()) return nullptr;
  std::shared_ptr<MemdQRequest> req = it->second;
  if (force || !req->Persistent) EraseEntry(it);
  return req;
}

std::shared_ptr<MemdQRequest> MemdOpMap::FindOpenStream(uint16_t vbucket) const {
  for (const auto& [opaque, req] : requests_) {
    if (req->Packet.Magic == memd::CmdMagicReq && req->Packet.Command == memd::CmdDcpStreamReq &&
        req->Packet.Vbucket == vbucket) {
      return req;
    }
  }
  return nullptr;
}

std::vector<std::shared_ptr<MemdQRequest>> MemdOpMap::FindAndRemoveAllPersistent() {
  std::vector<std::shared_ptr<MemdQRequest>> out;
  for (auto it = requests_.begin(); it != requests_.end();) {
    if (it->second->Persistent) {
      out.push_back(std::move(it->second));
      it = requests_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

std::vector<std::shared_ptr<MemdQRequest>> MemdOpMap::Drain() {
  std::vector<std::shared_ptr<MemdQRequest>> out;
  out.reserve(requests_.size());
  for (auto& [opaque, req] : requests_) out.push_back(std::move(req));
  requests_.clear();
  return out;
}

bool MemdOpTombstoneStore::Add(uint32_t opaque, std::shared_ptr<MemdOpTombstone> tombstone) {
  bool evicted = false;
  if (opaque_list_.size() >= capacity_ && !opaque_list_.empty()) {
    tombstones_.erase(opaque_list_.front());
    opaque_list_.pop_front();
    evicted = true;
  }
  // A reused opaque replaces its old entry rather than leaving a stale link.
  auto old = tombstones_.find(opaque);
  if (old != tombstones_.end()) {
    opaque_list_.erase(old->second.elem);
    tombstones_.erase(old);
  }
  opaque_list_.push_back(opaque);
  tombstones_[opaque] = Item{std::move(tombstone), std::prev(opaque_list_.end())};
  return evicted;
}

std::shared_ptr<MemdOpTombstone> MemdOpTombstoneStore::FindAndMaybeRemove(uint32_t opaque) {
  auto it = tombstones_.find(opaque);
  if (it == tombstones_.end()) return nullptr;
  std::shared_ptr<MemdOpTombstone> meta = std::move(it->second.meta);
  opaque_list_.erase(it->second.elem);
  tombstones_.erase(it);
  return meta;
}

}  // namespace hdcore
