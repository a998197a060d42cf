#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "glimmer/category_registry.h"
#include "glimmer/trace_buffer.h"
#include "glimmer/trace_config.h"
#include "glimmer/trace_context.h"
#include "glimmer/trace_event.h"
#include "glimmer/tracing_interfaces.h"

namespace glimmer {

struct ChunkTenant;

// The trace log: the configuration and buffer of the current (or last)
// tracing run, the category registry and the threads taking part. A run
// lasts from a start to the next stop. Registered threads write events into
// the chunk the buffer has loaned them, guarded only by their own tenant lock
// word; they never wait for the log's mutex.
//
// Locking: `mutex_` guards config_, buffer_, registeredTenants_, threadNames_
// and deregisteredThreads_ and serialises runs. Lock order: mutex_, then the
// registry's mutex; mutex_, then tenant locks (held by the log only in the
// stop body). The log is lockable; a Guard over it is the proof the guarded
// operations take. The stopped callback runs on the stopping thread with
// mutex_ held and may use only guarded operations.
//
// REQUIRES: every thread registered with a log deregisters or exits before
// the log is destroyed (the process-wide log lives until exit).
class TraceLog {
 public:
  using Guard = std::lock_guard<TraceLog>;

  // Idle, or Running with `config` when one is given. Throws what start
  // throws.
  explicit TraceLog(std::unique_ptr<TraceConfig> config);
  // From GLIMMER_TRACING_START (see TraceConfig::fromEnvironment).
  TraceLog();
  // Stops a run in progress as a shutdown stop; the stopped callback runs
  // only when the configuration asks for it at shutdown. A failing callback
  // is reported on standard error.
  ~TraceLog();
  TraceLog(const TraceLog&) = delete;
  TraceLog& operator=(const TraceLog&) = delete;

  // The process's one log, built on first use from the environment. When
  // building fails the error reaches the caller and the next call retries.
  static TraceLog& getInstance();

  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }

  // Starts a run with a copy of `config`, stopping a run in progress first
  // (with the new configuration's stopped callback). Throws
  // std::invalid_argument "Cannot specify a buffer size less than a single
  // chunk (4008 bytes)" below one chunk (the copied configuration stays),
  // and whatever the buffer factory or the stop throws.
  void start(const TraceConfig& config);
  // Does nothing when `config` is empty.
  void start(std::unique_ptr<TraceConfig> config);
  void start(const Guard& guard, const TraceConfig& config);
  // Ends a run in progress; nothing when none is. The stopped callback's
  // errors propagate.
  void stop(bool shutdown = false);
  void stop(const Guard& guard, bool shutdown = false);
  // Stops the run when the mutex is free and `generation` is still current.
  void stopIfGeneration(uint64_t generation);
  bool isEnabled() const { return enabled_.load(); }

  // The category's status byte, valid for the log's lifetime.
  const std::atomic<CategoryStatus>& getCategoryStatus(const char* category) {
    return registry_.getStatus(category);
  }

  // Records one event in the calling thread's chunk, at the current time or
  // with the given start and duration (steady-clock nanoseconds). Dropped
  // silently when no run is in progress, the thread is not registered, the
  // log holds its tenant or no chunk can be had; a thread that finds the
  // buffer exhausted stops the run (the stopped callback runs on it, and its
  // failure is reported on standard error). `site` must outlive the trace.
  void logEvent(const TraceSiteInfo& site, TraceArgument arg0, TraceArgument arg1) noexcept;
  void logEvent(const TraceSiteInfo& site, int64_t startTime, int64_t duration, TraceArgument arg0,
                TraceArgument arg1) noexcept;

  // Hands the buffer over (empty when the log holds none). Throws
  // std::logic_error while a run is in progress.
  std::unique_ptr<TraceBuffer> getBuffer();
  std::unique_ptr<TraceBuffer> getBuffer(const Guard& guard);
  // The buffer and a copy of the thread names. Throws std::logic_error while
  // a run is in progress.
  TraceContext getTraceContext();
  TraceContext getTraceContext(const Guard& guard);
  TraceConfig getTraceConfig();
  // The registry's, the buffer's and then the log's own statistics.
  void getStats(StatsSink& sink);

  // Throws std::logic_error when the calling thread is registered already
  // (with any log). An empty name records no name.
  void registerThread(const std::string& name);
  // Throws std::logic_error when the calling thread is not registered here.
  void deregisterThread();

  // The log the calling thread is registered with; null when none, or when
  // that was the process-wide log and it has been destroyed.
  static TraceLog* registeredLogOfThisThread();
  // True once the process-wide log is being destroyed at exit.
  static bool processLogDestroyed();

 private:
  // The calling thread's tenant, locked, with a chunk that has a free slot;
  // or null (the event is dropped). The caller unlocks the tenant.
  ChunkTenant* acquireThreadChunk();
  // REQUIRES: the tenant's lock held by its thread.
  bool renewThreadChunk(ChunkTenant& tenant);
  // REQUIRES: mutex_ held and enabled_ just changed from true to false.
  void stopBody(const Guard& guard, bool shutdown);
  void clearThreadChunks(const Guard& guard);
  void dropDeregisteredNames(const Guard& guard);

  TraceConfig config_;
  std::atomic<bool> enabled_{false};  // written under mutex_, read anywhere
  std::mutex mutex_;
  std::unique_ptr<TraceBuffer> buffer_;
  std::atomic<uint64_t> generation_{0};  // started runs
  std::unordered_set<ChunkTenant*> registeredTenants_;
  CategoryRegistry registry_;
  std::unordered_map<uint64_t, std::string> threadNames_;
  // Threads that deregistered during a run; their names stay for its export.
  std::set<uint64_t> deregisteredThreads_;
};

}  // namespace glimmer
