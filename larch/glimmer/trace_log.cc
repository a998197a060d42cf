#include "glimmer/trace_log.h"

#include <cstdio>
#include <exception>
#include <stdexcept>

#include "glimmer/chunk_lock.h"

namespace glimmer {

// One per thread. The lock sits alone in the first cache line; the owning
// thread reads `registered` and `log` without it, the log touches only
// `lock` and `chunk`.
struct alignas(64) ChunkTenant {
  ChunkLock lock;
  alignas(64) TraceChunk* chunk = nullptr;  // loaned to the thread, or none
  bool registered = false;
  TraceLog* log = nullptr;  // the log it is registered with
};

namespace {

// Constant-initialised, so the event path reaches it without a guard.
constinit thread_local ChunkTenant threadTenant;

std::atomic<const TraceLog*> processLogAddress{nullptr};
std::atomic<bool> processLogGone{false};

void ReportStopFailure(const char* what) {
  std::fprintf(stderr, "glimmer::TraceLog: the stopped callback failed: %s\n", what);
}

// Deregisters a thread that exits while still registered, so that no log
// keeps the address of a dead thread's tenant. Armed at registration only.
struct TenantReaper {
  bool armed = false;
  ~TenantReaper() {
    TraceLog* const log = TraceLog::registeredLogOfThisThread();
    if (!armed || log == nullptr) return;
    try {
      log->deregisterThread();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "glimmer::TraceLog: deregistration at thread exit failed: %s\n",
                   e.what());
    }
  }
};
thread_local TenantReaper tenantReaper;

// The process-wide log; marks it gone before it is destroyed.
struct ProcessLog {
  ProcessLog() { processLogAddress.store(&log); }
  ~ProcessLog() { processLogGone.store(true); }
  TraceLog log;
};

}  // namespace

TraceLog::TraceLog(std::unique_ptr<TraceConfig> config) {
  Guard guard(*this);
  if (config) start(guard, *config);
}

TraceLog::TraceLog() : TraceLog(TraceConfig::fromEnvironment()) {}

TraceLog::~TraceLog() {
  try {
    stop(true);
  } catch (const std::exception& e) {
    ReportStopFailure(e.what());
  } catch (...) {
    ReportStopFailure("unknown error");
  }
}

TraceLog& TraceLog::getInstance() {
  static ProcessLog instance;
  return instance.log;
}

TraceLog* TraceLog::registeredLogOfThisThread() {
  const ChunkTenant& tenant = threadTenant;
  if (!tenant.registered) return nullptr;
  if (processLogGone.load() && tenant.log == processLogAddress.load()) return nullptr;
  return tenant.log;
}

bool TraceLog::processLogDestroyed() { return processLogGone.load(); }

void TraceLog::start(const TraceConfig& config) {
  Guard guard(*this);
  start(guard, config);
}

void TraceLog::start(std::unique_ptr<TraceConfig> config) {
  Guard guard(*this);
  if (config) start(guard, *config);
}

void TraceLog::start(const Guard& guard, const TraceConfig& config) {
  config_ = config;
  if (config_.getBufferSize() < sizeof(TraceChunk)) {
    throw std::invalid_argument("Cannot specify a buffer size less than a single chunk (" +
                                std::to_string(sizeof(TraceChunk)) + " bytes)");
  }
  // The stop body reads config_, so the new callback serves the run that
  // ends here.
  if (enabled_.exchange(false)) stopBody(guard, false);
  const BufferFactory factory = config_.getBufferFactory();
  const uint64_t generation = generation_.fetch_add(1);
  std::unique_ptr<TraceBuffer> buffer =
      factory(generation, config_.getBufferSize() / sizeof(TraceChunk));
  buffer_ = std::move(buffer);
  registry_.applyCategoryLists(config_.getEnabledCategories(), config_.getDisabledCategories());
  dropDeregisteredNames(guard);
  enabled_.exchange(true);
}

void TraceLog::stop(bool shutdown) {
  Guard guard(*this);
  stop(guard, shutdown);
}

void TraceLog::stop(const Guard& guard, bool shutdown) {
  if (enabled_.exchange(false)) stopBody(guard, shutdown);
}

void TraceLog::stopIfGeneration(uint64_t generation) {
  if (!mutex_.try_lock()) return;
  Guard guard(*this, std::adopt_lock);
  if (generation_.load() == generation && enabled_.exchange(false)) stopBody(guard, false);
}

void TraceLog::stopBody(const Guard& guard, bool shutdown) {
  registry_.resetToDisabled();
  clearThreadChunks(guard);
  // A share of our own, in case the callback replaces the configuration.
  const std::shared_ptr<TracingStoppedCallback> callback = config_.sharedStoppedCallback();
  if (callback && (!shutdown || config_.getStoppedCallbackAtShutdown())) {
    (*callback)(*this, guard);
  }
}

void TraceLog::clearThreadChunks(const Guard&) {
  // Waits for each thread to finish the event it is writing. The chunks
  // stay in the buffer with their events.
  for (ChunkTenant* tenant : registeredTenants_) tenant->lock.announceLog();
  hd::AsymmetricHeavyFence();
  for (ChunkTenant* tenant : registeredTenants_) {
    tenant->lock.awaitThread();
    tenant->chunk = nullptr;
    tenant->lock.unlockForLog();
  }
}

void TraceLog::dropDeregisteredNames(const Guard&) {
  for (const uint64_t id : deregisteredThreads_) threadNames_.erase(id);
}

ChunkTenant* TraceLog::acquireThreadChunk() {
  ChunkTenant& tenant = threadTenant;
  if (!tenant.lock.tryLockForThread()) return nullptr;
  if (!tenant.registered || tenant.log != this) {
    tenant.lock.unlockForThread();
    return nullptr;
  }
  if (tenant.chunk != nullptr && !tenant.chunk->isFull()) return &tenant;
  // Seen under the tenant lock: once the stop body has passed this tenant,
  // a run that has ended reads as ended here.
  if (!enabled_.load(std::memory_order_acquire)) {
    tenant.lock.unlockForThread();
    return nullptr;
  }
  if (renewThreadChunk(tenant)) return &tenant;
  const uint64_t generation = generation_.load();
  tenant.lock.unlockForThread();
  try {
    stopIfGeneration(generation);
  } catch (const std::exception& e) {
    ReportStopFailure(e.what());
  } catch (...) {
    ReportStopFailure("unknown error");
  }
  return nullptr;
}

bool TraceLog::renewThreadChunk(ChunkTenant& tenant) {
  if (tenant.chunk != nullptr) {
    if (buffer_ != nullptr) buffer_->returnChunk(*tenant.chunk);
    tenant.chunk = nullptr;
  }
  if (!enabled_.load(std::memory_order_acquire) || buffer_ == nullptr) return false;
  tenant.chunk = buffer_->getChunk();
  return tenant.chunk != nullptr;
}

void TraceLog::logEvent(const TraceSiteInfo& site, TraceArgument arg0,
                        TraceArgument arg1) noexcept {
  if (!enabled_.load(std::memory_order_relaxed)) return;
  ChunkTenant* const tenant = acquireThreadChunk();
  if (tenant == nullptr) return;
  // The time is read once the chunk is secured.
  tenant->chunk->addEvent() = TraceEvent(&site, arg0, arg1);
  tenant->lock.unlockForThread();
}

void TraceLog::logEvent(const TraceSiteInfo& site, int64_t startTime, int64_t duration,
                        TraceArgument arg0, TraceArgument arg1) noexcept {
  if (!enabled_.load(std::memory_order_relaxed)) return;
  ChunkTenant* const tenant = acquireThreadChunk();
  if (tenant == nullptr) return;
  tenant->chunk->addEvent() = TraceEvent(&site, startTime, duration, arg0, arg1);
  tenant->lock.unlockForThread();
}

std::unique_ptr<TraceBuffer> TraceLog::getBuffer() {
  Guard guard(*this);
  return getBuffer(guard);
}

std::unique_ptr<TraceBuffer> TraceLog::getBuffer(const Guard&) {
  if (enabled_.load()) {
    throw std::logic_error(
        "glimmer::TraceLog::getBuffer: Cannot get the current TraceBuffer while logging is "
        "enabled");
  }
  return std::move(buffer_);
}

TraceContext TraceLog::getTraceContext() {
  Guard guard(*this);
  return getTraceContext(guard);
}

TraceContext TraceLog::getTraceContext(const Guard&) {
  if (enabled_.load()) {
    throw std::logic_error(
        "glimmer::TraceLog::getTraceContext: Cannot get the TraceContext while logging is "
        "enabled");
  }
  return TraceContext(std::move(buffer_), threadNames_);
}

TraceConfig TraceLog::getTraceConfig() {
  Guard guard(*this);
  return config_;
}

void TraceLog::getStats(StatsSink& sink) {
  Guard guard(*this);
  registry_.getStats(sink);
  if (buffer_ != nullptr) buffer_->getStats(sink);
  sink.addFlag("log_is_enabled", enabled_.load());
  sink.addFlag("log_has_buffer", buffer_ != nullptr);
  sink.addCount("log_thread_names", threadNames_.size());
  sink.addCount("log_deregistered_threads", deregisteredThreads_.size());
  sink.addCount("log_registered_tenants", registeredTenants_.size());
}

void TraceLog::registerThread(const std::string& name) {
  Guard guard(*this);
  ChunkTenant& tenant = threadTenant;
  if (tenant.registered) {
    throw std::logic_error("TraceLog::registerThread: Thread is already registered");
  }
  if (!name.empty()) {
    const uint64_t id = currentThreadId();
    threadNames_[id] = name;
    deregisteredThreads_.erase(id);
  }
  // Last, so that a failed insertion leaves no tenant behind.
  registeredTenants_.insert(&tenant);
  tenant.registered = true;
  tenant.log = this;
  tenantReaper.armed = true;
}

void TraceLog::deregisterThread() {
  Guard guard(*this);
  ChunkTenant& tenant = threadTenant;
  if (!tenant.registered || tenant.log != this) {
    throw std::logic_error(
        "glimmer::TraceLog::deregisterThread: This thread has not been previously registered");
  }
  // No tenant lock: this thread owns the tenant and the stop body needs
  // the mutex we hold.
  if (tenant.chunk != nullptr) {
    if (buffer_ != nullptr) buffer_->returnChunk(*tenant.chunk);
    tenant.chunk = nullptr;
  }
  const uint64_t id = currentThreadId();
  if (enabled_.load()) {
    deregisteredThreads_.insert(id);
  } else {
    threadNames_.erase(id);
  }
  registeredTenants_.erase(&tenant);
  tenant.registered = false;
  tenant.log = nullptr;
}

}  // namespace glimmer
