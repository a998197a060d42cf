#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "util/execution_env.h"

namespace larch {

class WaitGroup;

// The group queued work belongs to, for cancelling it at once. Negative ids
// were never assigned.
struct TaskGroupId {
  int64_t value = -1;

  constexpr TaskGroupId() = default;
  constexpr explicit TaskGroupId(int64_t v) : value(v) {}
  bool IsInitialized() const { return value >= 0; }
  friend bool operator==(const TaskGroupId&, const TaskGroupId&) = default;
};

// One unit of background work.
struct Task {
  enum Priority : int32_t { Normal = 0, High = 1 };

  // The environment the callbacks run in and the task is released in.
  ExecutionEnv env;
  std::function<void()> run;
  // Called instead of `run` when the task is cancelled.
  std::function<void()> cancel;
  // Counts the task while it is queued or running; not owned.
  WaitGroup* waitGroup = nullptr;
  // High tasks go ahead of every Normal task of their queue.
  Priority priority = Normal;
};

// One queue entry: a task, its group and when it becomes due.
class TimedTask {
 public:
  using Clock = std::chrono::steady_clock;

  TimedTask(std::shared_ptr<Task> task, TaskGroupId group_id, Clock::time_point due);
  // An entry dropped without having run is cancelled.
  ~TimedTask();

  TimedTask(const TimedTask&) = delete;
  TimedTask& operator=(const TimedTask&) = delete;

  // Runs (or, when `cancelled`, cancels) the task, at most once over all
  // callers. An exception thrown by a callback is logged and ends only that
  // task.
  void Finish(bool cancelled);

  TaskGroupId group_id() const { return group_id_; }
  Clock::time_point due() const { return due_; }

 private:
  friend class TaskQueue;  // arms an entry once its wait group counted it

  std::mutex mu_;  // guards task_
  std::shared_ptr<Task> task_;
  const TaskGroupId group_id_;
  const Clock::time_point due_;
};

// Cancels one scheduled task. A default handle refers to nothing.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::weak_ptr<TimedTask> task);
  TaskHandle(const TaskHandle& other);
  TaskHandle(TaskHandle&& other) noexcept;
  TaskHandle& operator=(const TaskHandle& other);
  TaskHandle& operator=(TaskHandle&& other) noexcept;
  ~TaskHandle();

  // Cancels the task unless it has already run or been cancelled.
  void Cancel();

 private:
  mutable std::mutex mu_;  // guards task_
  std::weak_ptr<TimedTask> task_;
};

// Timed tasks in a heap ordered by due time, handed to the workers that
// serve the queue.
class TaskQueue {
 public:
  TaskQueue();
  // Close(), so every remaining entry has run when it returns.
  ~TaskQueue();

  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // Queues a copy of `task`, due `interval` from now. The flag is false, and
  // nothing is queued, when the task's wait group refused it. The wait group
  // counts only a queued task: a throw (exhausted memory) leaves it as it was.
  // REQUIRES: group_id.IsInitialized(); a High task has interval 0.
  // Throws std::runtime_error "Queue already closed" after Close().
  std::pair<TaskHandle, bool> Schedule(const Task& task, TaskGroupId group_id,
                                       std::chrono::milliseconds interval);
  bool Submit(const Task& task, TaskGroupId group_id);

  // Cancels every queued entry of the group, on the calling thread and under
  // the queue lock: cancel callbacks must not use this queue. The entries
  // stay counted until popped.
  // REQUIRES: group_id.IsInitialized().
  void CancelGroup(TaskGroupId group_id);

  // Blocks until an entry is due (every entry is once the queue is closed)
  // or `stop` is set; empty when stopped. Used by the queue's workers.
  std::shared_ptr<TimedTask> Pop(const std::atomic<bool>& stop);

  // Refuses new entries and waits until the workers have run every remaining
  // one, delayed ones included. With no worker serving the queue the calling
  // thread runs them.
  void Close();

  uint64_t GetNumQueuedTasks() const;
  bool HasDueTask() const;
  // Wakes every thread waiting in Pop (after its worker's stop flag is set).
  void WakeAll();

  // Workers announce themselves while they serve the queue, so that Close
  // knows whether anyone will empty it.
  void AddServer();
  void RemoveServer();

 private:
  static bool DueLater(const std::shared_ptr<TimedTask>& a, const std::shared_ptr<TimedTask>& b);
  std::shared_ptr<TimedTask> PopTopLocked();

  mutable std::mutex mu_;  // guards heap_, closed_ and servers_
  std::condition_variable wake_;
  std::vector<std::shared_ptr<TimedTask>> heap_;  // earliest due on top
  bool closed_ = false;
  int64_t servers_ = 0;
};

}  // namespace larch
