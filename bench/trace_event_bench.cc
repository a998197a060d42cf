// Cost of one logEvent, for one and four threads, into fixed and ring
// buffers, against two yardsticks measured in the same run: one steady-clock
// reading (which every event takes; its 4-thread figure shows how the
// machine itself scales a clock read), and the same events logged into a log
// of each thread's own (nothing shared between the threads, so its 4-thread
// figure is what the machine allows for the whole event path).
// Figures: "ns_per_event", each thread's wall-clock time per event averaged
// over the threads, and "cpu_ns_per_event", the same on the threads' CPU
// clocks.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "glimmer/trace_log.h"
#include "per_thread_cost.h"

namespace {

using glimmer::BufferMode;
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

// The buffer for `threads` threads: fixed, room for all their events; ring,
// kRingBytes.
glimmer::TraceConfig Config(BufferMode mode, uint64_t threads) {
  if (mode == BufferMode::ring) return glimmer::TraceConfig(mode, kRingBytes);
  const uint64_t chunks = threads * (kEventsPerThread / glimmer::TraceChunk::kEventCount + 2);
  return glimmer::TraceConfig(mode, chunks * sizeof(glimmer::TraceChunk));
}

// Registers the calling thread with `log` and times its events.
void RecordEvents(benchmark::State& state, TraceLog& log) {
  log.registerThread("bench");
  uint64_t i = 0;
  // Timed from the first event, after the threads have passed the start
  // barrier (the buffer is built before it).
  PerThreadCost cost;
  for (auto _ : state) {
    cost.Step(state);
    log.logEvent(kSite, i, i);
    ++i;
  }
  cost.Report(state, "ns_per_event");
  log.deregisterThread();
}

TraceLog& SharedLog() {
  static TraceLog log(nullptr);
  return log;
}

// All threads into one log; thread 0 starts and stops its runs.
void LogEvents(benchmark::State& state, BufferMode mode) {
  if (state.thread_index() == 0) SharedLog().start(Config(mode, state.threads()));
  RecordEvents(state, SharedLog());
  if (state.thread_index() == 0) SharedLog().stop();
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

void BM_LogEventFixed(benchmark::State& state) { LogEvents(state, BufferMode::fixed); }
BENCHMARK(BM_LogEventFixed)->Threads(1)->Threads(4)->Iterations(kEventsPerThread)->UseRealTime();

void BM_LogEventRing(benchmark::State& state) { LogEvents(state, BufferMode::ring); }
BENCHMARK(BM_LogEventRing)->Threads(1)->Threads(4)->Iterations(4 * kEventsPerThread)->UseRealTime();

// Each thread into a log of its own, with the buffer it would have of the
// shared one as a thread of one (argument: the buffer mode).
void BM_LogEventOwnLog(benchmark::State& state) {
  const auto mode = static_cast<BufferMode>(state.range(0));
  const auto log = std::make_unique<TraceLog>(nullptr);
  log->start(Config(mode, 1));
  RecordEvents(state, *log);
  log->stop();
}
BENCHMARK(BM_LogEventOwnLog)
    ->Arg(static_cast<int>(BufferMode::fixed))
    ->Threads(1)
    ->Threads(4)
    ->Iterations(kEventsPerThread)
    ->UseRealTime();
BENCHMARK(BM_LogEventOwnLog)
    ->Arg(static_cast<int>(BufferMode::ring))
    ->Threads(1)
    ->Threads(4)
    ->Iterations(4 * kEventsPerThread)
    ->UseRealTime();

}  // namespace
