#include "util/thread_pool.h"

#include <pthread.h>

#include <stdexcept>
#include <thread>

#include "platform/thread.h"

namespace larch {

namespace {

using WorkerType = ThreadPool::WorkerType;

// Process-wide pool state; never destroyed, so that a pool an engine still
// owns at exit is left alone.
struct ProcessState {
  std::mutex mu;  // guards configured and pool
  std::array<uint64_t, ThreadPool::kNumQueues> configured{};
  std::weak_ptr<ThreadPool> pool;
  std::atomic<int64_t> live_workers{0};
};

ProcessState* processState = nullptr;  // set once, by Process

ProcessState& Process() {
  static ProcessState* const state = [] {
    processState = new ProcessState;
    // A forked child has none of its parent's workers: its first engine
    // makes a pool of its own instead of queueing work no thread takes. The
    // lock is held across fork so that the child's copy is consistent.
    pthread_atfork([] { processState->mu.lock(); }, [] { processState->mu.unlock(); },
                   [] {
                     processState->pool.reset();
                     processState->live_workers.store(0);
                     processState->mu.unlock();
                   });
    return processState;
  }();
  return *state;
}

[[noreturn]] void UnknownType(WorkerType type) {
  throw std::runtime_error("Unknown ThreadPool::WorkerType : " +
                           std::to_string(static_cast<unsigned>(type)));
}

// Index of a type that has its own queue.
size_t QueueIndex(WorkerType type) {
  const auto index = static_cast<size_t>(type);
  if (index >= ThreadPool::kNumQueues) UnknownType(type);
  return index;
}

struct NamePrefixes {
  const char* full;
  const char* brief;  // used once the full prefix and the number exceed 15 bytes
};
constexpr NamePrefixes kPrefixes[ThreadPool::kNumQueues] = {
    {"ts:flusher:", "ts:f:"},
    {"ts:compactor:", "ts:c:"},
    {"fus:uploader:", "fus:u:"},
    {"fus:migrator:", "fus:m:"},
};

}  // namespace

TaskWorker::TaskWorker(TaskQueue* queue, std::string name)
    : queue_(queue), name_(std::move(name)) {}

TaskWorker::~TaskWorker() {
  if (started_.load()) Stop();
}

void TaskWorker::Start() {
  {
    ExecutionEnvGuard guard(DefaultExecutionEnv());
    thread_ = hd::create_thread([this] { Loop(); }, name_);
  }
  // Yields while waiting: on a busy or pinned machine a bare spin holds the
  // processor the new thread needs to start.
  while (!started_.load(std::memory_order_acquire)) std::this_thread::yield();
}

void TaskWorker::Loop() {
  queue_->AddServer();
  started_.store(true, std::memory_order_release);
  while (!stopping_.load(std::memory_order_acquire)) {
    std::shared_ptr<TimedTask> entry = queue_->Pop(stopping_);
    if (entry) {
      entry->Finish(false);
      entry.reset();
    }
    executed_.fetch_add(1, std::memory_order_relaxed);
  }
  queue_->RemoveServer();
}

void TaskWorker::Stop() {
  if (!started_.load()) throw std::runtime_error("worker was never started");
  if (stopping_.exchange(true)) return;
  queue_->WakeAll();
  thread_.join();
}

std::string ThreadPool::WorkerName(WorkerType type, uint64_t number) {
  const NamePrefixes& prefixes = kPrefixes[QueueIndex(type)];
  const std::string digits = std::to_string(number);
  std::string name = prefixes.full + digits;
  if (name.size() > hd::kMaxOsThreadNameLength) name = prefixes.brief + digits;
  return name;
}

std::shared_ptr<ThreadPool> ThreadPool::GetOrCreate(uint64_t num_flushers, uint64_t num_compactors,
                                                    uint64_t /*num_fusion_uploaders*/,
                                                    uint64_t /*num_fusion_migrators*/) {
  ExecutionEnvGuard guard(DefaultExecutionEnv());
  ProcessState& process = Process();
  std::unique_lock<std::mutex> lock(process.mu);
  std::array<uint64_t, kNumQueues> requested = {num_flushers, num_compactors, 0, 0};
  for (size_t i = 0; i < kNumQueues; ++i) {
    if (process.configured[i] != 0) {
      requested[i] = process.configured[i];
    } else {
      process.configured[i] = requested[i];
    }
  }
  if (std::shared_ptr<ThreadPool> pool = process.pool.lock()) {
    lock.unlock();
    for (size_t i = 0; i < kNumQueues; ++i) pool->Resize(static_cast<WorkerType>(i), requested[i]);
    return pool;
  }
  std::shared_ptr<ThreadPool> pool(new ThreadPool(requested));
  process.pool = pool;
  return pool;
}

void ThreadPool::SetNumThreads(WorkerType type, uint64_t count) {
  const size_t index = QueueIndex(type);
  ProcessState& process = Process();
  std::unique_lock<std::mutex> lock(process.mu);
  process.configured[index] = count == 0 ? 1 : count;
  if (std::shared_ptr<ThreadPool> pool = process.pool.lock()) {
    lock.unlock();
    pool->Resize(type, count);
  }
}

uint64_t ThreadPool::GetNumThreads(WorkerType type) {
  const size_t index = QueueIndex(type);
  ProcessState& process = Process();
  std::lock_guard<std::mutex> lock(process.mu);
  return process.configured[index];
}

uint64_t ThreadPool::GetNumRunningThreads(WorkerType type) {
  ProcessState& process = Process();
  std::shared_ptr<ThreadPool> pool;
  {
    std::lock_guard<std::mutex> lock(process.mu);
    pool = process.pool.lock();
  }
  return pool ? pool->GetNumWorkers(type) : 0;
}

int64_t ThreadPool::GetNumLiveWorkers() { return Process().live_workers.load(); }

ThreadPool::ThreadPool(const std::array<uint64_t, kNumQueues>& counts) {
  for (auto& queue : queues_) queue = std::make_unique<TaskQueue>();
  std::lock_guard<std::mutex> lock(mu_);
  for (size_t type = 0; type < kNumQueues; ++type) {
    for (uint64_t n = 0; n < counts[type]; ++n) AddWorker(type);
  }
}

ThreadPool::~ThreadPool() {
  ExecutionEnvGuard guard(DefaultExecutionEnv());
  std::lock_guard<std::mutex> lock(mu_);
  int64_t stopped = 0;
  for (size_t type = 0; type < kNumQueues; ++type) {
    queues_[type]->Close();
    for (auto& worker : workers_[type]) worker->Stop();
    stopped += static_cast<int64_t>(workers_[type].size());
  }
  Process().live_workers.fetch_sub(stopped);
}

void ThreadPool::AddWorker(size_t type) {
  if (type >= kNumQueues) throw std::invalid_argument("Invalid worker type");
  const uint64_t number = worker_numbers_[type].fetch_add(1);
  auto worker = std::make_unique<TaskWorker>(queues_[type].get(),
                                             WorkerName(static_cast<WorkerType>(type), number));
  worker->Start();
  ExecutionEnvGuard guard(DefaultExecutionEnv());
  workers_[type].push_back(std::move(worker));
  num_workers_[type].store(workers_[type].size());
  Process().live_workers.fetch_add(1);
}

void ThreadPool::RemoveWorker(size_t type) {
  if (workers_[type].size() <= 1) return;
  std::unique_ptr<TaskWorker> worker = std::move(workers_[type].front());
  workers_[type].erase(workers_[type].begin());
  num_workers_[type].store(workers_[type].size());
  ExecutionEnvGuard guard(DefaultExecutionEnv());
  worker->Stop();
  Process().live_workers.fetch_sub(1);
}

void ThreadPool::Resize(WorkerType type, uint64_t count) {
  const size_t index = QueueIndex(type);
  ExecutionEnvGuard guard(DefaultExecutionEnv());
  std::lock_guard<std::mutex> lock(mu_);
  const uint64_t current = workers_[index].size();
  for (uint64_t n = current; n < count; ++n) AddWorker(index);
  for (uint64_t n = current; n > count && workers_[index].size() >= 2; --n) RemoveWorker(index);
}

size_t ThreadPool::QueueFor(WorkerType type) const {
  if (type != WorkerType::FlusherOrCompactor) return QueueIndex(type);
  // Worker counts come from the atomic mirror rather than under mu_: a task
  // may submit while a resize holds mu_ and joins that task's worker.
  const auto load = [this](size_t index) {
    return static_cast<float>(queues_[index]->GetNumQueuedTasks()) /
           static_cast<float>(num_workers_[index].load());
  };
  const size_t flusher = static_cast<size_t>(WorkerType::Flusher);
  const size_t compactor = static_cast<size_t>(WorkerType::Compactor);
  return load(flusher) < load(compactor) ? flusher : compactor;
}

bool ThreadPool::Submit(WorkerType type, const Task& task, TaskGroupId group_id) {
  return queues_[QueueFor(type)]->Submit(task, group_id);
}

std::pair<TaskHandle, bool> ThreadPool::Schedule(WorkerType type, const Task& task,
                                                 TaskGroupId group_id,
                                                 std::chrono::milliseconds interval) {
  return queues_[QueueFor(type)]->Schedule(task, group_id, interval);
}

void ThreadPool::CancelGroup(TaskGroupId group_id) {
  for (auto& queue : queues_) queue->CancelGroup(group_id);
}

TaskGroupId ThreadPool::NewGroupId() { return TaskGroupId(next_group_id_.fetch_add(1) + 1); }

uint64_t ThreadPool::GetNumQueuedTasks(WorkerType type) const {
  return queues_[QueueIndex(type)]->GetNumQueuedTasks();
}

uint64_t ThreadPool::GetNumWorkers(WorkerType type) const {
  const size_t index = QueueIndex(type);
  std::lock_guard<std::mutex> lock(mu_);
  return workers_[index].size();
}

uint64_t ThreadPool::GetNumWorkersUnlocked(WorkerType type) const {
  return num_workers_[QueueIndex(type)].load(std::memory_order_relaxed);
}

uint64_t ThreadPool::GetTotalNumWorkers() const {
  std::lock_guard<std::mutex> lock(mu_);
  uint64_t total = 0;
  for (const auto& list : workers_) total += list.size();
  return total;
}

uint64_t ThreadPool::GetNumExecuted(WorkerType type) const {
  const size_t index = QueueIndex(type);
  std::lock_guard<std::mutex> lock(mu_);
  uint64_t total = 0;
  for (const auto& worker : workers_[index]) total += worker->executed();
  return total;
}

std::vector<std::string> ThreadPool::GetWorkerNames(WorkerType type) const {
  const size_t index = QueueIndex(type);
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> names;
  for (const auto& worker : workers_[index]) names.push_back(worker->name());
  return names;
}

}  // namespace larch
