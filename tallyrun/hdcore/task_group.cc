#include "hdcore/task_group.h"

#include <algorithm>
#include <utility>

namespace hdcore {
namespace {

// Task threads left to finish on their own because their group was destroyed
// from them. Never destroyed: such threads may outlive static destruction.
struct DetachedThreads {
  std::mutex mu;  // guards running
  std::condition_variable cv;
  int running = 0;
};
DetachedThreads& Detached() {
  static auto* threads = new DetachedThreads();
  return *threads;
}

// Set on a task thread once its own group has let it go.
thread_local bool detached_self = false;

}  // namespace

TaskGroup::~TaskGroup() { Join(); }

void TaskGroup::WaitForDetached() {
  DetachedThreads& d = Detached();
  std::unique_lock<std::mutex> lock(d.mu);
  // A let-go thread waiting here waits for the others only.
  const int self = detached_self ? 1 : 0;
  d.cv.wait(lock, [&] { return d.running <= self; });
}

void TaskGroup::Go(std::function<void()> fn) {
  std::map<uint64_t, Task> ended;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ended = TakeEnded();
    const uint64_t id = next_id_++;
    Task& task = tasks_[id];
    // The entry exists before the thread can look for it: the thread takes
    // mu_ only after fn, and mu_ is held here.
    task.thread = std::thread([this, id, fn = std::move(fn)]() mutable {
      fn();
      {
        // Marked under the lock and notified before it is released: once
        // this block ends the group may be gone.
        std::lock_guard<std::mutex> lock(mu_);
        if (auto it = tasks_.find(id); it != tasks_.end()) it->second.done = true;
        cv_.notify_all();
      }
      // fn's captures go now, by the thread itself, which no longer touches
      // the group; they may hold its owner, and so destroy the group.
      fn = nullptr;
      if (detached_self) {
        DetachedThreads& d = Detached();
        std::lock_guard<std::mutex> lock(d.mu);
        if (--d.running == 0) d.cv.notify_all();
      }
    });
  }
  JoinAll(ended);
}

void TaskGroup::Join() {
  const std::thread::id me = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(mu_);
  auto own = std::find_if(tasks_.begin(), tasks_.end(),
                          [&](const auto& entry) { return entry.second.thread.get_id() == me; });
  const bool in_task = own != tasks_.end();
  const uint64_t own_id = in_task ? own->first : 0;
  if (in_task) own->second.joining = true;
  cv_.wait(lock, [&] {
    return std::all_of(tasks_.begin(), tasks_.end(), [&](const auto& entry) {
      const Task& t = entry.second;
      return t.done || t.thread.get_id() == me || (in_task && t.joining);
    });
  });
  std::map<uint64_t, Task> ended = TakeEnded();
  ++reaping_;
  lock.unlock();
  JoinAll(ended);
  lock.lock();
  --reaping_;
  cv_.notify_all();
  // Another caller may still be joining threads it took: those have ended
  // their task but not yet their thread.
  cv_.wait(lock, [&] { return reaping_ == 0; });
  if (in_task) {
    if (auto it = tasks_.find(own_id); it != tasks_.end()) it->second.joining = false;
  }
}

std::map<uint64_t, TaskGroup::Task> TaskGroup::TakeEnded() {
  std::map<uint64_t, Task> ended;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->second.done) {
      ended.insert(tasks_.extract(it++));
    } else {
      ++it;
    }
  }
  return ended;
}

void TaskGroup::JoinAll(std::map<uint64_t, Task>& ended) {
  const std::thread::id me = std::this_thread::get_id();
  for (auto& [id, task] : ended) {
    if (task.thread.get_id() == me) {
      if (!detached_self) {
        detached_self = true;
        std::lock_guard<std::mutex> lock(Detached().mu);
        Detached().running++;
      }
      task.thread.detach();
    } else {
      task.thread.join();
    }
  }
}

}  // namespace hdcore
