#pragma once

// Per-thread cost of one operation in a multi-threaded Google Benchmark:
// each thread's own wall-clock and CPU time per iteration, averaged over the
// threads. Google Benchmark's own columns divide by the iterations of all
// threads together, which hides how the cost of one call grows with threads.

#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <string>

class PerThreadCost {
 public:
  // Call in every iteration: the clocks start at the first, after the
  // threads have passed the start barrier.
  void StartOnce() {
    if (started_) return;
    started_ = true;
    wallBegin_ = std::chrono::steady_clock::now();
    cpuBegin_ = ThreadCpuNanoseconds();
  }

  // Sets "<unit>" (wall-clock ns per iteration) and "cpu_<unit>" (the
  // thread's CPU ns per iteration, which a busy machine's descheduling does
  // not inflate) as averages over the threads. Call after the loop.
  void Report(benchmark::State& state, const std::string& unit) const {
    const double wall =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - wallBegin_)
            .count();
    const double cpu = ThreadCpuNanoseconds() - cpuBegin_;
    const double n = static_cast<double>(state.iterations());
    state.counters[unit] = benchmark::Counter(wall / n, benchmark::Counter::kAvgThreads);
    state.counters["cpu_" + unit] = benchmark::Counter(cpu / n, benchmark::Counter::kAvgThreads);
  }

 private:
  static double ThreadCpuNanoseconds() {
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
  }

  bool started_ = false;
  std::chrono::steady_clock::time_point wallBegin_;
  double cpuBegin_ = 0;
};
