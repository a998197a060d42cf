// Cost of one logEvent, for one and four threads, into fixed and ring
// buffers, against the yardstick of one steady-clock reading (which every
// event takes; its 4-thread figure shows how the machine itself scales).
// Figures: "ns_per_event", each thread's wall-clock time per event averaged
// over the threads, and "cpu_ns_per_event", the same on the threads' CPU
// clocks.
#include <benchmark/benchmark.h>

#include <chrono>

#include "glimmer/trace_log.h"
#include "per_thread_cost.h"

namespace {

using glimmer::TraceArgument;
using glimmer::TraceLog;

const glimmer::TraceSiteInfo kSite{"bench",
                                   "event",
                                   glimmer::TraceEvent::Type::Instant,
                                   {"i", "j"},
                                   {TraceArgument::Type::is_uint, TraceArgument::Type::is_uint}};

// Every thread's events fit into the fixed buffer, so no run ends early;
// the ring buffer recycles its chunks many times over.
constexpr uint64_t kEventsPerThread = 1'000'000;
constexpr uint64_t kRingBytes = 8 * 1024 * 1024;

TraceLog& Log() {
  static TraceLog log(nullptr);
  return log;
}

void LogEvents(benchmark::State& state, glimmer::BufferMode mode) {
  if (state.thread_index() == 0) {
    const uint64_t chunks = state.threads() * (kEventsPerThread / 100 + 2);
    Log().start(glimmer::TraceConfig(mode, mode == glimmer::BufferMode::fixed
                                               ? chunks * sizeof(glimmer::TraceChunk)
                                               : kRingBytes));
  }
  Log().registerThread("bench");
  uint64_t i = 0;
  // Timed from the first event, after the threads have passed the start
  // barrier (thread 0 builds the buffer before it).
  PerThreadCost cost;
  for (auto _ : state) {
    cost.Step(state);
    Log().logEvent(kSite, i, i);
    ++i;
  }
  cost.Report(state, "ns_per_event");
  Log().deregisterThread();
  if (state.thread_index() == 0) Log().stop();
}

void BM_SteadyClockNow(benchmark::State& state) {
  PerThreadCost cost;
  for (auto _ : state) {
    cost.Step(state);
    benchmark::DoNotOptimize(std::chrono::steady_clock::now());
  }
  cost.Report(state, "ns_per_event");
}
BENCHMARK(BM_SteadyClockNow)->Threads(1)->Threads(4)->UseRealTime();

void BM_LogEventFixed(benchmark::State& state) { LogEvents(state, glimmer::BufferMode::fixed); }
BENCHMARK(BM_LogEventFixed)->Threads(1)->Threads(4)->Iterations(kEventsPerThread)->UseRealTime();

void BM_LogEventRing(benchmark::State& state) { LogEvents(state, glimmer::BufferMode::ring); }
BENCHMARK(BM_LogEventRing)->Threads(1)->Threads(4)->Iterations(4 * kEventsPerThread)->UseRealTime();

}  // namespace
