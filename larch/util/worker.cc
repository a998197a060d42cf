#include "util/worker.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "platform/precondition.h"
#include "util/logger.h"
#include "util/wait_group.h"

namespace larch {

TimedTask::TimedTask(std::shared_ptr<Task> task, TaskGroupId group_id, Clock::time_point due)
    : task_(std::move(task)), group_id_(group_id), due_(due) {}

TimedTask::~TimedTask() { Finish(true); }

void TimedTask::Finish(bool cancelled) {
  std::shared_ptr<Task> task;
  {
    std::lock_guard<std::mutex> lock(mu_);
    task = std::move(task_);
  }
  if (!task) return;
  WaitGroup* const wait_group = task->waitGroup;
  ExecutionEnvGuard guard(task->env);
  {
    // The task's log lines are written once it has left every engine lock,
    // before its owner's wait group hears that it ended.
    const LogDeferral deferral;
    // A failing task must not take the worker, and with it the process,
    // down; it counts as finished so that its owner's wait group still
    // drains.
    try {
      if (cancelled) {
        if (task->cancel) task->cancel();
      } else {
        if (task->run) task->run();
      }
    } catch (const std::exception& e) {
      ProcessLogger().Log(kLogError, "Background task {} failed with an exception: {}",
                          cancelled ? "cancellation" : "run", e.what());
    } catch (...) {
      ProcessLogger().Log(kLogError, "Background task {} failed with an unknown exception",
                          cancelled ? "cancellation" : "run");
    }
    task.reset();
  }
  if (wait_group != nullptr) wait_group->Add(-1);
}

TaskHandle::TaskHandle(std::weak_ptr<TimedTask> task) : task_(std::move(task)) {}

TaskHandle::TaskHandle(const TaskHandle& other) {
  ExecutionEnvGuard guard(DefaultExecutionEnv());
  std::lock_guard<std::mutex> lock(other.mu_);
  task_ = other.task_;
}

TaskHandle::TaskHandle(TaskHandle&& other) noexcept {
  ExecutionEnvGuard guard(DefaultExecutionEnv());
  std::lock_guard<std::mutex> lock(other.mu_);
  task_ = std::move(other.task_);
}

TaskHandle& TaskHandle::operator=(const TaskHandle& other) {
  if (this == &other) return *this;
  ExecutionEnvGuard guard(DefaultExecutionEnv());
  std::scoped_lock lock(mu_, other.mu_);
  task_ = other.task_;
  return *this;
}

TaskHandle& TaskHandle::operator=(TaskHandle&& other) noexcept {
  if (this == &other) return *this;
  ExecutionEnvGuard guard(DefaultExecutionEnv());
  std::scoped_lock lock(mu_, other.mu_);
  task_ = std::move(other.task_);
  return *this;
}

TaskHandle::~TaskHandle() {
  ExecutionEnvGuard guard(DefaultExecutionEnv());
  task_.reset();
}

void TaskHandle::Cancel() {
  ExecutionEnvGuard guard(DefaultExecutionEnv());
  std::shared_ptr<TimedTask> task;
  {
    std::lock_guard<std::mutex> lock(mu_);
    task = task_.lock();
  }
  if (task) task->Finish(true);
}

TaskQueue::TaskQueue() = default;

TaskQueue::~TaskQueue() { Close(); }

bool TaskQueue::DueLater(const std::shared_ptr<TimedTask>& a, const std::shared_ptr<TimedTask>& b) {
  return a->due() > b->due();
}

std::pair<TaskHandle, bool> TaskQueue::Schedule(const Task& task, TaskGroupId groupId,
                                                std::chrono::milliseconds interval) {
  HD_EXPECTS(groupId.IsInitialized());
  auto shared = std::make_shared<Task>(task);
  ExecutionEnvGuard guard(DefaultExecutionEnv());
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) throw std::runtime_error("Queue already closed");
  TimedTask::Clock::time_point now = TimedTask::Clock::now();
  if (task.priority == Task::High) {
    HD_EXPECTS(interval == std::chrono::milliseconds{0});
    now = TimedTask::Clock::time_point::min();
  }
  // Every allocation comes before the wait group counts the task, so a task
  // it counted is always queued: a throw here leaves nothing to wait for.
  if (heap_.size() == heap_.capacity()) heap_.reserve(std::max<size_t>(1, 2 * heap_.capacity()));
  auto entry = std::make_shared<TimedTask>(nullptr, groupId, now + interval);
  if (task.waitGroup != nullptr && !task.waitGroup->Add(1)) return {TaskHandle(), false};
  entry->task_ = std::move(shared);
  TaskHandle handle{std::weak_ptr<TimedTask>(entry)};
  heap_.push_back(std::move(entry));
  std::push_heap(heap_.begin(), heap_.end(), DueLater);
  wake_.notify_one();
  return {std::move(handle), true};
}

bool TaskQueue::Submit(const Task& task, TaskGroupId group_id) {
  return Schedule(task, group_id, std::chrono::milliseconds{0}).second;
}

void TaskQueue::CancelGroup(TaskGroupId groupId) {
  HD_EXPECTS(groupId.IsInitialized());
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& entry : heap_) {
    if (entry->group_id() == groupId) entry->Finish(true);
  }
}

std::shared_ptr<TimedTask> TaskQueue::PopTopLocked() {
  std::pop_heap(heap_.begin(), heap_.end(), DueLater);
  std::shared_ptr<TimedTask> entry = std::move(heap_.back());
  heap_.pop_back();
  wake_.notify_all();
  return entry;
}

std::shared_ptr<TimedTask> TaskQueue::Pop(const std::atomic<bool>& stop) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (stop.load(std::memory_order_acquire)) return nullptr;
    if (heap_.empty()) {
      wake_.wait(lock);
      continue;
    }
    const TimedTask::Clock::time_point due = heap_.front()->due();
    if (closed_ || due <= TimedTask::Clock::now()) return PopTopLocked();
    wake_.wait_until(lock, due);
  }
}

void TaskQueue::Close() {
  std::unique_lock<std::mutex> lock(mu_);
  closed_ = true;
  wake_.notify_all();
  while (!heap_.empty()) {
    if (servers_ > 0) {
      wake_.wait(lock);
      continue;
    }
    std::shared_ptr<TimedTask> entry = PopTopLocked();
    lock.unlock();
    entry->Finish(false);
    entry.reset();
    lock.lock();
  }
}

uint64_t TaskQueue::GetNumQueuedTasks() const {
  std::lock_guard<std::mutex> lock(mu_);
  return heap_.size();
}

bool TaskQueue::HasDueTask() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (heap_.empty()) return false;
  return closed_ || heap_.front()->due() <= TimedTask::Clock::now();
}

void TaskQueue::WakeAll() {
  std::lock_guard<std::mutex> lock(mu_);
  wake_.notify_all();
}

void TaskQueue::AddServer() {
  std::lock_guard<std::mutex> lock(mu_);
  ++servers_;
}

void TaskQueue::RemoveServer() {
  std::lock_guard<std::mutex> lock(mu_);
  --servers_;
  wake_.notify_all();
}

}  // namespace larch
