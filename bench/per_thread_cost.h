#pragma once

// Per-thread cost of one operation in a multi-threaded Google Benchmark:
// each thread's own wall-clock and CPU time per iteration, averaged over the
// threads. Google Benchmark's own columns divide by the iterations of all
// threads together, which hides how the cost of one call grows with threads.
// The clocks stop at the thread's last iteration, before the barrier at the
// loop's end, so a thread's figure leaves out its wait for slower threads.

#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <string>

class PerThreadCost {
 public:
  // Call at the top of every iteration: the clocks start at the first,
  // after the threads have passed the start barrier, and stop at the last,
  // so they span all iterations but the last.
  void Step(const benchmark::State& state) {
    ++steps_;
    if (steps_ == 1) {
      wallBegin_ = std::chrono::steady_clock::now();
      cpuBegin_ = ThreadCpuNanoseconds();
    } else if (steps_ == state.max_iterations) {
      Stop();
    }
  }

  // Sets "<unit>" (wall-clock ns per iteration) and "cpu_<unit>" (the
  // thread's CPU ns per iteration, which a busy machine's descheduling does
  // not inflate) as averages over the threads. Call after the loop.
  void Report(benchmark::State& state, const std::string& unit) {
    // A single iteration is timed whole, barrier included.
    const bool stopped = steps_ > 1 && steps_ == state.max_iterations;
    if (!stopped) Stop();
    const double n = static_cast<double>(stopped ? steps_ - 1 : steps_);
    const double wall = std::chrono::duration<double, std::nano>(wallEnd_ - wallBegin_).count();
    const double cpu = cpuEnd_ - cpuBegin_;
    state.counters[unit] = benchmark::Counter(wall / n, benchmark::Counter::kAvgThreads);
    state.counters["cpu_" + unit] = benchmark::Counter(cpu / n, benchmark::Counter::kAvgThreads);
  }

 private:
  static double ThreadCpuNanoseconds() {
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
  }

  void Stop() {
    wallEnd_ = std::chrono::steady_clock::now();
    cpuEnd_ = ThreadCpuNanoseconds();
  }

  benchmark::IterationCount steps_ = 0;
  std::chrono::steady_clock::time_point wallBegin_;
  std::chrono::steady_clock::time_point wallEnd_;
  double cpuBegin_ = 0;
  double cpuEnd_ = 0;
};
