#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "util/worker.h"

namespace larch {

// One worker thread serving one task queue.
class TaskWorker {
 public:
  TaskWorker(TaskQueue* queue, std::string name);
  // Stops the worker if it was started.
  ~TaskWorker();

  TaskWorker(const TaskWorker&) = delete;
  TaskWorker& operator=(const TaskWorker&) = delete;

  // Returns once the thread is inside its loop.
  void Start();
  // Lets the running task finish and joins the thread. Throws
  // std::runtime_error "worker was never started" before Start().
  void Stop();

  const std::string& name() const { return name_; }
  // Passes of the loop: one per popped entry, plus the final one that ends on
  // the stop flag.
  uint64_t executed() const { return executed_.load(std::memory_order_relaxed); }

 private:
  void Loop();

  TaskQueue* const queue_;  // not owned
  std::atomic<bool> started_{false};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::atomic<uint64_t> executed_{0};
  const std::string name_;
};

// The process-wide pool of named workers, one task queue per worker type. It
// is owned by the engines that obtained it and closed, running every task
// still queued, when the last one releases it.
class ThreadPool {
 public:
  enum class WorkerType : uint8_t {
    Flusher = 0,
    Compactor = 1,
    FusionUploader = 2,
    FusionMigrator = 3,
    // Whichever of the flusher and compactor queues is less loaded; accepted
    // only by Submit and Schedule.
    FlusherOrCompactor = 5,
  };
  static constexpr size_t kNumQueues = 4;

  // The live pool, resized to the requested counts, or a new one. Counts
  // configured with SetNumThreads win over the arguments; the fusion counts
  // are ignored (fusion workers come only from SetNumThreads).
  static std::shared_ptr<ThreadPool> GetOrCreate(uint64_t num_flushers, uint64_t num_compactors,
                                                 uint64_t num_fusion_uploaders,
                                                 uint64_t num_fusion_migrators);
  // Configures the count of `type` (0 is stored as 1) and resizes a live pool.
  static void SetNumThreads(WorkerType type, uint64_t count);
  static uint64_t GetNumThreads(WorkerType type);
  // Workers of `type` in the live pool; 0 without one.
  static uint64_t GetNumRunningThreads(WorkerType type);
  // Workers started and not yet stopped, over all pools.
  static int64_t GetNumLiveWorkers();

  ~ThreadPool();

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // False when the task's wait group refused it.
  bool Submit(WorkerType type, const Task& task, TaskGroupId group_id);
  std::pair<TaskHandle, bool> Schedule(WorkerType type, const Task& task, TaskGroupId group_id,
                                       std::chrono::milliseconds interval);
  void CancelGroup(TaskGroupId group_id);
  // 1 for the first id of a pool.
  TaskGroupId NewGroupId();
  uint64_t GetNumQueuedTasks(WorkerType type) const;

  // Adds or removes workers of `type` until it has `count`; never shrinks a
  // type below one worker, but grows it from none.
  void Resize(WorkerType type, uint64_t count);

  uint64_t GetNumWorkers(WorkerType type) const;
  // May observe a count that is being changed.
  uint64_t GetNumWorkersUnlocked(WorkerType type) const;
  uint64_t GetTotalNumWorkers() const;
  uint64_t GetNumExecuted(WorkerType type) const;
  // Names of the workers of `type`, oldest first.
  std::vector<std::string> GetWorkerNames(WorkerType type) const;

  // The thread name of worker `number` of `type`: the type's prefix and the
  // number, or, when that would not fit the 15 bytes the system keeps, a
  // shorter prefix, so that no two workers share a name.
  static std::string WorkerName(WorkerType type, uint64_t number);

 private:
  explicit ThreadPool(const std::array<uint64_t, kNumQueues>& counts);

  // REQUIRES: mu_ held.
  void AddWorker(size_t type);
  void RemoveWorker(size_t type);
  size_t QueueFor(WorkerType type) const;

  std::array<std::unique_ptr<TaskQueue>, kNumQueues> queues_;
  // Lock order: the process mutex, mu_, a queue's mutex, an entry's mutex.
  mutable std::mutex mu_;  // guards workers_
  std::array<std::vector<std::unique_ptr<TaskWorker>>, kNumQueues> workers_;
  std::array<std::atomic<uint64_t>, kNumQueues> num_workers_{};  // mirrors workers_ sizes
  std::array<std::atomic<uint64_t>, kNumQueues> worker_numbers_{};
  std::atomic<int64_t> next_group_id_{0};
};

}  // namespace larch
