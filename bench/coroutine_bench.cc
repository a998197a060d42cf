// Cost of switching between routines of the coroutine runtime. Two routines
// yield to each other; one iteration is one round trip, that is two yields,
// each a switch into the scheduler and one out of it (four context switches).
#include <benchmark/benchmark.h>

#include "util/coroutine.h"

namespace larch {
namespace {

void BM_YieldRoundTrip(benchmark::State& state) {
  CoroutineRuntime runtime(64 * 1024);
  bool done = false;
  runtime.AddRoutine([&] {
    for (auto _ : state) CoroutineRuntime::Yield();
    done = true;
  });
  runtime.AddRoutine([&] {
    while (!done) CoroutineRuntime::Yield();
  });
  runtime.Run();
}
BENCHMARK(BM_YieldRoundTrip);

// A batch of routines that each park once on a predicate that already holds,
// as a multi-document read does when its reads complete at once.
void BM_BatchOfParkedRoutines(benchmark::State& state) {
  CoroutineRuntime runtime(64 * 1024);
  const int64_t n = state.range(0);
  for (auto _ : state) {
    for (int64_t i = 0; i < n; ++i) {
      runtime.AddRoutine([] { CoroutineRuntime::WaitUntil([](bool) { return true; }); });
    }
    runtime.Run();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_BatchOfParkedRoutines)->Arg(32);

}  // namespace
}  // namespace larch
