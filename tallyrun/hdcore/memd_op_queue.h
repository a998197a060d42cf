#pragma once

#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "hdcore/memd_request.h"

namespace hdcore {

class MemdOpQueue;

// One reader of a queue; a closed consumer's Pop returns null at once.
//
// A consumer may serve one connection (its `owner`): requests pushed for that
// owner are held for this consumer alone, so the follow-ups a connection's
// read task sends go out on that connection, and only the read task's own
// flush or a kick moves them. Once the consumer closes they go back to
// everyone.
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
  struct Held {
    std::shared_ptr<MemdQRequest> req;
    uint64_t seq;  // the queue's push order
  };
  const std::shared_ptr<MemdOpQueue> parent_;
  const void* const owner_;
  bool is_closed_ = false;  // guarded by the parent's lock
  bool kicked_ = false;     // guarded by the parent's lock
  std::deque<Held> held_;   // guarded by the parent's lock; pushed for owner_
};

// The FIFO of one server's pipeline, with an optional length limit.
class MemdOpQueue : public std::enable_shared_from_this<MemdOpQueue> {
 public:
  static std::shared_ptr<MemdOpQueue> Create() {
    std::shared_ptr<MemdOpQueue> queue(new MemdOpQueue());
    queue->weak_self_ = queue;
    return queue;
  }
  // What a request queued here refers to the queue by.
  const std::weak_ptr<MemdOpQueue>& WeakSelf() const { return weak_self_; }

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

  using Held = MemdOpConsumer::Held;
  std::weak_ptr<MemdOpQueue> weak_self_;  // set once by Create
  // Guards items_, owned_, held_count_, next_seq_, is_open_ and every
  // consumer's is_closed_, kicked_ and held_.
  std::mutex lock_;
  std::condition_variable signal_;
  std::deque<Held> items_;              // for any consumer
  std::vector<MemdOpConsumer*> owned_;  // open consumers with an owner
  size_t held_count_ = 0;               // requests in the consumers' held_
  uint64_t next_seq_ = 0;
  bool is_open_ = true;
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
  uint32_t opaque_ = 0;
  std::unordered_map<uint32_t, std::shared_ptr<MemdQRequest>> requests_;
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
