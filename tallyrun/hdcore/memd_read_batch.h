#pragma once

#include <memory>
#include <vector>

namespace hdcore {

class MemdClient;

// Something a read task flushes once it has handled the replies it holds.
class MemdFlushTarget {
 public:
  virtual ~MemdFlushTarget() = default;
  // Runs on the read task of `reader`, under no lock of the caller's.
  // `reader` may be written without waiting for the peer; null when its
  // connection is gone and only a write task may be woken.
  virtual void FlushFrom(MemdClient* reader) = 0;
  // Keeps the target alive until its flush.
  virtual std::shared_ptr<MemdFlushTarget> FlushTargetRef() = 0;
};

// Requests sent from reply callbacks are queued without waking a write task:
// the read task that ran the callbacks flushes them itself before it waits
// for the socket again, so the follow-ups of one read go out together and
// no other thread has to be woken for them. A callback that blocks on the
// read task holds back what it sent until it returns.
//
// One per read task, on its own thread; not nested.
class MemdReadBatch {
 public:
  explicit MemdReadBatch(MemdClient* reader);
  // Flushes what is left, with the reader's connection taken as gone.
  ~MemdReadBatch();
  MemdReadBatch(const MemdReadBatch&) = delete;
  MemdReadBatch& operator=(const MemdReadBatch&) = delete;

  // The connection of the read task this thread runs, whose Defer calls
  // are flushed later; null off a read task.
  static MemdClient* Reader();
  // REQUIRES: Reader() is not null.
  static void Defer(MemdFlushTarget& target);
  // Runs the deferred flushes; flushes deferred meanwhile run too, a few
  // rounds on the reader's connection, then through write tasks.
  void Flush();

 private:
  void FlushAll(MemdClient* reader, int rounds);

  MemdClient* const reader_;
  std::vector<std::shared_ptr<MemdFlushTarget>> pending_;
  std::vector<std::shared_ptr<MemdFlushTarget>> running_;
};

}  // namespace hdcore
