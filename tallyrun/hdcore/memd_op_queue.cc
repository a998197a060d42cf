#include "hdcore/memd_op_queue.h"

#include <fmt/format.h>

#include <algorithm>

#include "hdcore/errors.h"
#include "hdcore/logging.h"

namespace hdcore {
namespace {

// Pushes and batch pops hold the queue for a few pointer moves, while the
// read tasks of all the pipeline's connections push at once: a short spin
// before sleeping keeps those collisions out of the kernel.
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

MemdOpConsumer::MemdOpConsumer(std::shared_ptr<MemdOpQueue> parent, const void* owner)
    : parent_(std::move(parent)), owner_(owner) {
  if (owner_ == nullptr) return;
  std::lock_guard<std::mutex> lock(parent_->lock_);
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
  auto lock = LockBriefly(parent_->lock_);
  return parent_->PopLocked(this, max, out);
}

void MemdOpConsumer::Kick() { parent_->KickConsumer(this); }

void MemdOpConsumer::Close() { parent_->CloseConsumer(this); }

MemdOpConsumer* MemdOpQueue::OwnedConsumerLocked(const void* owner) const {
  for (MemdOpConsumer* c : owned_) {
    if (c->owner_ == owner) return c;
  }
  return nullptr;
}

base::Error MemdOpQueue::Push(const std::shared_ptr<MemdQRequest>& req, int limit, bool wake,
                              const void* owner) {
  {
    auto lock = LockBriefly(lock_);
    if (!is_open_) return Twin(ErrOpQueueClosed);
    if (limit > 0 && items_.size() + held_count_ >= static_cast<size_t>(limit)) {
      return Twin(ErrOpQueueFull);
    }
    if (!req->SetQueuedWith(nullptr, this)) return Twin(ErrOpQueueAlreadyQueued);
    // After taking the token, so that a racing cancel is never lost: it
    // either sees the token and removes the request, or we see it here.
    if (req->isCompleted()) {
      req->SetQueuedWith(this, nullptr);
      return Twin(ErrRequestCanceled);
    }
    MemdOpConsumer* held_by = owner != nullptr ? OwnedConsumerLocked(owner) : nullptr;
    if (held_by != nullptr) {
      held_by->held_.push_back(Held{req, next_seq_++});
      ++held_count_;
      // Its owner's flush takes it, or kicks the consumer.
      return base::Error();
    }
    items_.push_back(Held{req, next_seq_++});
  }
  // One consumer takes it; closes wake them all.
  if (wake) signal_.notify_one();
  return base::Error();
}

void MemdOpQueue::Wake() { signal_.notify_one(); }

bool MemdOpQueue::Remove(MemdQRequest* req) {
  std::lock_guard<std::mutex> lock(lock_);
  if (!req->SetQueuedWith(this, nullptr)) return false;
  auto match = [req](const Held& h) { return h.req.get() == req; };
  auto it = std::find_if(items_.begin(), items_.end(), match);
  if (it != items_.end()) {
    items_.erase(it);
    return true;
  }
  for (MemdOpConsumer* c : owned_) {
    auto held = std::find_if(c->held_.begin(), c->held_.end(), match);
    if (held != c->held_.end()) {
      c->held_.erase(held);
      --held_count_;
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
  auto& held = consumer->held_;
  // The two lists merged in push order.
  while (out->size() < max && !(items_.empty() && held.empty())) {
    const bool from_held =
        items_.empty() || (!held.empty() && held.front().seq < items_.front().seq);
    auto& from = from_held ? held : items_;
    std::shared_ptr<MemdQRequest> req = std::move(from.front().req);
    from.pop_front();
    if (from_held) --held_count_;
    req->SetQueuedWith(this, nullptr);
    out->push_back(std::move(req));
  }
  return !items_.empty() || !held.empty();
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
    // What it held goes back to everyone, in push order.
    if (!consumer->held_.empty()) {
      held_count_ -= consumer->held_.size();
      std::deque<Held> merged;
      std::merge(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()),
                 std::make_move_iterator(consumer->held_.begin()),
                 std::make_move_iterator(consumer->held_.end()), std::back_inserter(merged),
                 [](const Held& a, const Held& b) { return a.seq < b.seq; });
      items_.swap(merged);
      consumer->held_.clear();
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
  std::vector<const Held*> all;
  for (const auto& h : items_) all.push_back(&h);
  for (const MemdOpConsumer* c : owned_) {
    for (const auto& h : c->held_) all.push_back(&h);
  }
  std::sort(all.begin(), all.end(), [](const Held* a, const Held* b) { return a->seq < b->seq; });
  for (const Held* h : all) {
    h->req->SetQueuedWith(this, nullptr);
    fn(h->req);
  }
}

void MemdOpQueue::Close() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    is_open_ = false;
  }
  signal_.notify_all();
}

std::string MemdOpQueue::debugString() {
  std::lock_guard<std::mutex> lock(lock_);
  return fmt::format("Num Items: {}\nIs Open: {}", items_.size() + held_count_, is_open_);
}

void MemdOpMap::Add(const std::shared_ptr<MemdQRequest>& req) {
  ++opaque_;  // wraps
  req->SetOpaque(opaque_);
  requests_[opaque_] = req;
}

bool MemdOpMap::Remove(const MemdQRequest* req) {
  auto it = requests_.find(req->Opaque());
  if (it == requests_.end() || it->second.get() != req) return false;
  requests_.erase(it);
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
  if (force || !req->Persistent) requests_.erase(it);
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
