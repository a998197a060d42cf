// Cost of one logEvent, for one and four threads, into fixed and ring
// buffers, against the yardstick of one steady-clock reading (which every
// event takes). Figures: "ns_per_event", each thread's wall-clock time per
// event averaged over the threads, and "cpu_ns_per_event", the same on the
// threads' CPU clocks.
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <memory>

#include "glimmer/trace_log.h"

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

double ThreadCpuNanoseconds() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec * 1e9 + now.tv_nsec;
}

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
  std::chrono::steady_clock::time_point begin;
  double cpuBegin = 0;
  for (auto _ : state) {
    if (i == 0) {
      begin = std::chrono::steady_clock::now();
      cpuBegin = ThreadCpuNanoseconds();
    }
    Log().logEvent(kSite, i, i);
    ++i;
  }
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  const double cpu = ThreadCpuNanoseconds() - cpuBegin;
  Log().deregisterThread();
  state.counters["ns_per_event"] = benchmark::Counter(
      std::chrono::duration<double, std::nano>(elapsed).count() / state.iterations(),
      benchmark::Counter::kAvgThreads);
  // The same on the thread's own CPU clock, which a busy machine's
  // descheduling does not inflate.
  state.counters["cpu_ns_per_event"] =
      benchmark::Counter(cpu / state.iterations(), benchmark::Counter::kAvgThreads);
  if (state.thread_index() == 0) Log().stop();
}

void BM_SteadyClockNow(benchmark::State& state) {
  const auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(std::chrono::steady_clock::now());
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  state.counters["ns_per_event"] = benchmark::Counter(
      std::chrono::duration<double, std::nano>(elapsed).count() / state.iterations(),
      benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_SteadyClockNow)->Threads(1)->UseRealTime();

void BM_LogEventFixed(benchmark::State& state) { LogEvents(state, glimmer::BufferMode::fixed); }
BENCHMARK(BM_LogEventFixed)->Threads(1)->Threads(4)->Iterations(kEventsPerThread)->UseRealTime();

void BM_LogEventRing(benchmark::State& state) { LogEvents(state, glimmer::BufferMode::ring); }
BENCHMARK(BM_LogEventRing)->Threads(1)->Threads(4)->Iterations(4 * kEventsPerThread)->UseRealTime();

}  // namespace
