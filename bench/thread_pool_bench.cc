// Dispatch latency of the engine's worker pool: the time from Submit until the
// task runs on a worker, measured as a round trip (the caller spins until the
// task has flagged that it ran).
#include <benchmark/benchmark.h>

#include <atomic>

#include "util/thread_pool.h"
#include "util/wait_group.h"

namespace larch {
namespace {

using Type = ThreadPool::WorkerType;

std::shared_ptr<ThreadPool> Pool() {
  ExecutionEnvRegistry::InitDefault();
  return ThreadPool::GetOrCreate(2, 2, 0, 0);
}

void BM_SubmitToRunRoundTrip(benchmark::State& state) {
  auto pool = Pool();
  const TaskGroupId group = pool->NewGroupId();
  std::atomic<bool> ran{false};
  Task task;
  task.run = [&ran] { ran.store(true, std::memory_order_release); };
  for (auto _ : state) {
    ran.store(false, std::memory_order_relaxed);
    pool->Submit(Type::Flusher, task, group);
    while (!ran.load(std::memory_order_acquire)) {
    }
  }
}
BENCHMARK(BM_SubmitToRunRoundTrip)->UseRealTime();

// Many tasks in flight: submit a batch and wait for it through a wait group.
void BM_SubmitBatchThroughWaitGroup(benchmark::State& state) {
  auto pool = Pool();
  const TaskGroupId group = pool->NewGroupId();
  const int64_t batch = state.range(0);
  WaitGroup wg("benchWg");
  std::atomic<int64_t> runs{0};
  Task task;
  task.run = [&runs] { runs.fetch_add(1, std::memory_order_relaxed); };
  task.waitGroup = &wg;
  for (auto _ : state) {
    for (int64_t i = 0; i < batch; ++i) pool->Submit(Type::Compactor, task, group);
    wg.Wait();
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_SubmitBatchThroughWaitGroup)->Arg(64)->UseRealTime();

}  // namespace
}  // namespace larch
