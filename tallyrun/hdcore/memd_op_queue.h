#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "hdcore/memd_request.h"

namespace hdcore {

class MemdOpQueue;

// A request waiting in a queue, with its place in the queue's order.
struct MemdOpQueued {
  std::shared_ptr<MemdQRequest> req;
  uint64_t key;
};

// The requests held for one consumer's owner (defined with the queue).
struct MemdOpLane;

// One reader of a queue; a closed consumer's Pop returns null at once.
//
// A consumer may serve one connection (its `owner`): requests pushed for that
// owner are held for this consumer alone, so the follow-ups a connection's
// read task sends go out on that connection, and only the read task's own
// flush or a kick moves them. Once the consumer closes they go back to
// everyone. Those requests wait in a lane of the consumer's own, behind a
// lock of its own: the read tasks of a pipeline's connections push and take
// their follow-ups without waiting for each other.
class MemdOpConsumer {
 public:
  explicit MemdOpConsumer(std::shared_ptr<MemdOpQueue> parent, const void* owner = nullptr);
  // Closes it: what it held goes back to the queue.
  ~MemdOpConsumer();
  MemdOpConsumer(const MemdOpConsumer&) = delete;
  MemdOpConsumer& operator=(const MemdOpConsumer&) = delete;

  MemdOpQueue& Queue() const { return *parent_; }
  // Blocks until a request, a consumer close or a queue close.
  std::shared_ptr<MemdQRequest> Pop();
  // Blocks until the queue holds a request for everyone, Kick was called or
  // the consumer or the queue is closed; false once closed. Clears the kick.
  // Requests held for this consumer alone wait for a kick or TryPopBatch.
  bool Wait();
  // Takes up to `max` requests in queue order into `out` (cleared first),
  // both those for everyone and those held for this consumer, without
  // waiting; none once the consumer or the queue is closed. True when
  // requests this consumer could take are left behind.
  bool TryPopBatch(size_t max, std::vector<std::shared_ptr<MemdQRequest>>* out);
  // Wakes this consumer's Wait even with the queue empty.
  void Kick();
  void Close();

 private:
  friend class MemdOpQueue;
  const std::shared_ptr<MemdOpQueue> parent_;
  const void* const owner_;
  // With an owner: what is pushed for it. Shared with the pushing threads,
  // which keep the lane they last pushed to.
  const std::shared_ptr<MemdOpLane> lane_;
  bool is_closed_ = false;  // guarded by the parent's lock
  bool kicked_ = false;     // guarded by the parent's lock
};

// What a queued request refers to its queue by. A queue keeps a few of
// them and hands each thread one, so that requests queued on many threads
// at once do not all count on the queue's own shared count. Alone on its
// cache line.
struct alignas(64) MemdOpQueueRef {
  std::weak_ptr<MemdOpQueue> queue;
};

// The FIFO of one server's pipeline, with an optional length limit.
class MemdOpQueue : public std::enable_shared_from_this<MemdOpQueue> {
 public:
  static std::shared_ptr<MemdOpQueue> Create() {
    std::shared_ptr<MemdOpQueue> queue(new MemdOpQueue());
    queue->weak_self_ = queue;
    for (size_t i = 0; i < kRefShards; ++i) {
      queue->refs_[i] = std::make_shared<MemdOpQueueRef>(MemdOpQueueRef{queue});
      queue->weak_refs_[i] = queue->refs_[i];
    }
    return queue;
  }
  // What a request queued here refers to the queue by.
  const std::weak_ptr<MemdOpQueue>& WeakSelf() const { return weak_self_; }
  // The reference the calling thread's requests hold; expires with the queue.
  const std::weak_ptr<MemdOpQueueRef>& RefForThread() const;

  // A limit of 0 or less means none. Without `wake` no consumer is woken:
  // the caller makes sure one takes the request (Wake, Kick, or a
  // TryPopBatch of its own). With an `owner` that an open consumer serves,
  // the request is held for that consumer.
  base::Error Push(const std::shared_ptr<MemdQRequest>& req, int limit, bool wake = true,
                   const void* owner = nullptr);
  // Wakes one waiting consumer.
  void Wake();
  // True when this queue still held the request.
  bool Remove(MemdQRequest* req);
  // A consumer serving `owner` (null: nobody in particular).
  std::unique_ptr<MemdOpConsumer> Consumer(const void* owner = nullptr);
  // Hands every request of a closed queue to `fn`, under the queue's lock:
  // `fn` must not use this queue.
  void Drain(const std::function<void(const std::shared_ptr<MemdQRequest>&)>& fn);
  void Close();
  std::string debugString();

 private:
  friend class MemdOpConsumer;
  MemdOpQueue() = default;
  // Consumer::Wait and the pops below; REQUIRES: lock_ held.
  bool WaitLocked(MemdOpConsumer* consumer, std::unique_lock<std::mutex>& lock);
  bool PopLocked(MemdOpConsumer* consumer, size_t max,
                 std::vector<std::shared_ptr<MemdQRequest>>* out);
  void CloseConsumer(MemdOpConsumer* consumer);
  void KickConsumer(MemdOpConsumer* consumer);
  // The open consumer serving `owner`, or null. REQUIRES: lock_ held.
  MemdOpConsumer* OwnedConsumerLocked(const void* owner) const;

  // Takes the request's queue token, unless it is queued or completed.
  base::Error TakeToken(const std::shared_ptr<MemdQRequest>& req);
  // REQUIRES: lane.mu held and the lane open.
  base::Error AppendLocked(MemdOpLane& lane, const std::shared_ptr<MemdQRequest>& req);
  // Pushes to the lane this thread last pushed to for `owner`, when it is
  // still open and the queue is surely below `limit`. Null when it did not.
  std::optional<base::Error> TryPushToCachedLane(const std::shared_ptr<MemdQRequest>& req,
                                                 int limit, const void* owner);
  // Everything queued, held requests too. REQUIRES: lock_ held.
  size_t CountLocked() const;
  // Lowers the lane's reserve once enough of it is unused. REQUIRES: lane.mu.
  void TrimReserveLocked(MemdOpLane& lane);
  void PublishSharedCountLocked() { shared_count_.store(items_.size(), std::memory_order_release); }

  static constexpr size_t kRefShards = 16;

  std::weak_ptr<MemdOpQueue> weak_self_;  // set once by Create
  // Set once by Create: the references and their weak views.
  std::array<std::shared_ptr<MemdOpQueueRef>, kRefShards> refs_;
  std::array<std::weak_ptr<MemdOpQueueRef>, kRefShards> weak_refs_;
  // Guards items_, owned_, is_open_ and every consumer's is_closed_ and
  // kicked_; taken before a lane's lock.
  std::mutex lock_;
  std::condition_variable signal_;
  std::deque<MemdOpQueued> items_;      // for any consumer, by key
  std::vector<MemdOpConsumer*> owned_;  // open consumers with an owner
  bool is_open_ = true;
  // Read without lock_ by the lanes; written under it, but for bound_.
  //
  // Order: a request pushed for everyone gets key 2p + 2, p the pushes for
  // everyone before it; one pushed to a lane gets 2p + 1, p the pushes for
  // everyone it has seen. A lane request thus goes after every shared one
  // pushed before it and before every later one, with no counter that all
  // the lanes write.
  alignas(64) std::atomic<uint64_t> shared_pushes_{0};
  std::atomic<size_t> shared_count_{0};  // items_.size()
  // At least the queued count: items_.size() plus every lane's reserve. A
  // lane grows or trims its reserve a block at a time, so pushes well below
  // the limit check it without the lock and the lanes rarely write it.
  alignas(64) std::atomic<int64_t> bound_{0};
};

// The in-flight requests of one connection by opaque. Unlocked: the owning
// connection holds its lock around every call.
class MemdOpMap {
 public:
  void Add(const std::shared_ptr<MemdQRequest>& req);
  bool Remove(const MemdQRequest* req);
  std::shared_ptr<MemdQRequest> Find(uint32_t opaque) const;
  // Removes the entry when `force` or the request is not persistent.
  std::shared_ptr<MemdQRequest> FindAndMaybeRemove(uint32_t opaque, bool force);
  std::shared_ptr<MemdQRequest> FindOpenStream(uint16_t vbucket) const;
  std::vector<std::shared_ptr<MemdQRequest>> FindAndRemoveAllPersistent();
  size_t Size() const { return requests_.size(); }
  // Takes every entry out; opaques keep counting.
  std::vector<std::shared_ptr<MemdQRequest>> Drain();
  // Overrides the opaque counter (the next request gets value + 1).
  void SetLastOpaque(uint32_t value) { opaque_ = value; }

 private:
  using Requests = std::unordered_map<uint32_t, std::shared_ptr<MemdQRequest>>;
  // Takes the entry out, keeping its node for a later Add.
  void EraseEntry(Requests::iterator it);

  uint32_t opaque_ = 0;
  Requests requests_;
  // Nodes of answered requests: an Add reuses one rather than allocating.
  std::vector<Requests::node_type> spare_nodes_;
};

// What a connection remembers of a request it cancelled while in flight.
struct MemdOpTombstone {
  std::chrono::nanoseconds totalServerDuration{0};
  std::chrono::system_clock::time_point dispatchTime{};
  std::chrono::steady_clock::time_point lastAttemptTime{};
  bool isDurable = false;
  memd::CmdCode command = 0;
};

// Bounded; the oldest tombstone goes first. Unlocked like MemdOpMap.
class MemdOpTombstoneStore {
 public:
  explicit MemdOpTombstoneStore(size_t capacity) : capacity_(capacity) {}
  // True when an older entry was evicted to make room.
  bool Add(uint32_t opaque, std::shared_ptr<MemdOpTombstone> tombstone);
  std::shared_ptr<MemdOpTombstone> FindAndMaybeRemove(uint32_t opaque);
  size_t Size() const { return tombstones_.size(); }

 private:
  struct Item {
    std::shared_ptr<MemdOpTombstone> meta;
    std::list<uint32_t>::iterator elem;
  };
  const size_t capacity_;
  std::unordered_map<uint32_t, Item> tombstones_;
  std::list<uint32_t> opaque_list_;
};

}  // namespace hdcore
