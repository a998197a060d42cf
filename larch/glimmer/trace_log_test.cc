#include "glimmer/trace_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "glimmer/chunk_lock.h"
#include "glimmer/tools/trace_json_exporter.h"
#include "glimmer/trace_test_util.h"

namespace glimmer {
namespace {

using ArgType = TraceArgument::Type;

const TraceSiteInfo kSite{"test",
                          "event",
                          TraceEvent::Type::Instant,
                          {"thread", "seq"},
                          {ArgType::is_uint, ArgType::is_uint}};

// Runs `body` from inside the stop, on the stopping thread.
class LambdaCallback : public TracingStoppedCallback {
 public:
  explicit LambdaCallback(std::function<void(TraceLog&, const TraceLog::Guard&)> body)
      : body_(std::move(body)) {}
  void operator()(TraceLog& log, const TraceLog::Guard& guard) override { body_(log, guard); }

 private:
  std::function<void(TraceLog&, const TraceLog::Guard&)> body_;
};

// The calling thread registered with `log` for the scope.
class Registration {
 public:
  Registration(TraceLog& log, const std::string& name) : log_(log) { log_.registerThread(name); }
  ~Registration() { log_.deregisterThread(); }

 private:
  TraceLog& log_;
};

TraceConfig Config(BufferMode mode, uint64_t bytes) { return TraceConfig(mode, bytes); }

size_t EventCount(const TraceBuffer& buffer) {
  size_t n = 0;
  for (auto it = buffer.begin(); it != buffer.end(); ++it) ++n;
  return n;
}

TEST(ChunkLock, ThreeStates) {
  ChunkLock lock;
  EXPECT_TRUE(lock.tryLockForThread());
  EXPECT_EQ(lock.state(), ChunkLock::kThread);
  const ChunkLock copy = lock;
  EXPECT_EQ(copy.state(), ChunkLock::kThread);
  lock.unlockForThread();
  lock.lockForLog();
  EXPECT_FALSE(lock.tryLockForThread());
  EXPECT_EQ(lock.state(), ChunkLock::kLog);  // the refused try left no mark
  ChunkLock assigned;
  assigned = lock;
  EXPECT_EQ(assigned.state(), ChunkLock::kLog);
  lock.unlockForLog();
  lock.lockForThread();
  EXPECT_EQ(lock.state(), ChunkLock::kThread);
  lock.unlockForThread();
  EXPECT_EQ(lock.state(), ChunkLock::kFree);
}

// The owning thread and the log never hold the lock at once: both sides
// bump one plain counter while they hold it, and no bump is lost.
TEST(ChunkLock, ThreadAndLogExcludeEachOther) {
  ChunkLock lock;
  uint64_t guarded = 0;
  std::atomic<uint64_t> threadHolds{0};
  std::atomic<bool> done{false};
  std::thread owner([&] {
    while (!done.load(std::memory_order_relaxed)) {
      if (!lock.tryLockForThread()) continue;
      ++guarded;
      threadHolds.fetch_add(1, std::memory_order_relaxed);
      lock.unlockForThread();
    }
  });
  constexpr uint64_t kLogHolds = 50000;
  for (uint64_t i = 0; i < kLogHolds; ++i) {
    // Now and then the log waits for the owner to get a turn.
    const uint64_t seen = threadHolds.load(std::memory_order_relaxed);
    while (i % 64 == 0 && threadHolds.load(std::memory_order_relaxed) == seen) {
      std::this_thread::yield();
    }
    lock.lockForLog();
    ++guarded;
    lock.unlockForLog();
  }
  done = true;
  owner.join();
  EXPECT_EQ(guarded, threadHolds.load() + kLogHolds);
}

TEST(TraceLog, BufferSizeBelowOneChunkIsRefused) {
  TraceLog log(nullptr);
  try {
    log.start(Config(BufferMode::fixed, 4007));
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Cannot specify a buffer size less than a single chunk (4008 bytes)");
  }
  EXPECT_FALSE(log.isEnabled());
  EXPECT_EQ(log.getTraceConfig().getBufferSize(), 4007u);  // the copy stays
  EXPECT_EQ(StatsOf(log).count("buffer_size"), 0u);
  for (const uint64_t bytes : {4008, 8015}) {
    log.start(Config(BufferMode::fixed, bytes));
    EXPECT_EQ(StatsOf(log)["buffer_size"], "1") << bytes;
  }
}

TEST(TraceLog, TheEventAfterAFullOneChunkBufferStopsTheRunOnThatThread) {
  TraceLog log(nullptr);
  std::thread::id callbackThread;
  int callbacks = 0;
  TraceConfig config(BufferMode::fixed, 4008);
  config.setStoppedCallback(std::make_shared<LambdaCallback>([&](TraceLog&, const auto&) {
    callbackThread = std::this_thread::get_id();
    ++callbacks;
  }));
  log.start(config);
  std::thread writer([&] {
    Registration registration(log, "writer");
    for (uint64_t i = 1; i <= 100; ++i) log.logEvent(kSite, currentThreadId(), i);
    EXPECT_TRUE(log.isEnabled());
    EXPECT_EQ(callbacks, 0);
    log.logEvent(kSite, currentThreadId(), uint64_t{101});
    EXPECT_FALSE(log.isEnabled());
    log.logEvent(kSite, currentThreadId(), uint64_t{102});
  });
  const std::thread::id writerId = writer.get_id();
  writer.join();
  EXPECT_EQ(callbacks, 1);
  EXPECT_EQ(callbackThread, writerId);
  const std::unique_ptr<TraceBuffer> buffer = log.getBuffer();
  ASSERT_NE(buffer, nullptr);
  std::vector<uint64_t> seqs;
  for (const TraceEvent& event : *buffer) seqs.push_back(event.getArgs()[1].bits());
  ASSERT_EQ(seqs.size(), 100u);
  EXPECT_EQ(seqs.front(), 1u);
  EXPECT_EQ(seqs.back(), 100u);
}

TEST(TraceLog, RecordsOnlyForRegisteredThreadsDuringARun) {
  TraceLog log(nullptr);
  log.logEvent(kSite, 0u, 0u);  // Idle
  log.start(Config(BufferMode::fixed, 40080));
  log.logEvent(kSite, 0u, 1u);  // not registered
  {
    Registration registration(log, "main");
    log.logEvent(kSite, 0u, 2u);
    log.logEvent(kSite, 5, 7, 0u, 3u);
    TraceLog other(nullptr);
    other.start(Config(BufferMode::fixed, 40080));
    other.logEvent(kSite, 0u, 4u);  // registered with another log
    other.stop();
    EXPECT_EQ(EventCount(*other.getBuffer()), 0u);
  }
  log.stop();
  const std::unique_ptr<TraceBuffer> buffer = log.getBuffer();
  std::vector<uint64_t> seqs;
  for (const TraceEvent& event : *buffer) seqs.push_back(event.getArgs()[1].bits());
  EXPECT_EQ(seqs, (std::vector<uint64_t>{2, 3}));
  auto it = buffer->begin();
  ++it;
  EXPECT_EQ(it->getTime(), 5);
  EXPECT_EQ(it->getDuration(), 7);
}

TEST(TraceLog, RegistrationErrors) {
  TraceLog log(nullptr);
  try {
    log.deregisterThread();
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(),
                 "glimmer::TraceLog::deregisterThread: This thread has not been previously "
                 "registered");
  }
  Registration registration(log, "");
  try {
    log.registerThread("again");
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "TraceLog::registerThread: Thread is already registered");
  }
  TraceLog other(nullptr);
  EXPECT_THROW(other.deregisterThread(), std::logic_error);
}

TEST(TraceLog, ThreadNamesThroughRegistrationAndRuns) {
  TraceLog log(nullptr);
  const uint64_t me = currentThreadId();
  log.registerThread("");
  EXPECT_EQ(StatsOf(log)["log_thread_names"], "0");
  log.deregisterThread();

  // Deregistered while not running: the name goes at once.
  log.registerThread("first");
  log.deregisterThread();
  EXPECT_EQ(StatsOf(log)["log_thread_names"], "0");

  // Deregistered while running: the name stays for the run's export.
  log.start(Config(BufferMode::fixed, 40080));
  log.registerThread("first");
  log.deregisterThread();
  EXPECT_EQ(StatsOf(log)["log_deregistered_threads"], "1");
  log.stop();
  {
    const TraceContext context = log.getTraceContext();
    EXPECT_EQ(context.getThreadNames().at(me), "first");
  }
  // ... and is erased at the next start.
  log.start(Config(BufferMode::fixed, 40080));
  EXPECT_EQ(StatsOf(log)["log_thread_names"], "0");

  // Registering again replaces the name and forgets the deregistration.
  log.registerThread("second");
  EXPECT_EQ(StatsOf(log)["log_deregistered_threads"], "0");
  log.stop();
  EXPECT_EQ(log.getTraceContext().getThreadNames().at(me), "second");
  log.deregisterThread();
}

TEST(TraceLog, HandingTheBufferOver) {
  TraceLog log(nullptr);
  EXPECT_EQ(log.getBuffer(), nullptr);  // Idle
  log.start(Config(BufferMode::ring, 40080));
  try {
    log.getBuffer();
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(),
                 "glimmer::TraceLog::getBuffer: Cannot get the current TraceBuffer while logging "
                 "is enabled");
  }
  try {
    log.getTraceContext();
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(),
                 "glimmer::TraceLog::getTraceContext: Cannot get the TraceContext while logging "
                 "is enabled");
  }
  Registration registration(log, "main");
  log.stop();
  log.stop();  // nothing more
  EXPECT_NE(log.getBuffer(), nullptr);
  EXPECT_EQ(log.getBuffer(), nullptr);
  const TraceContext context = log.getTraceContext();
  EXPECT_EQ(context.getBuffer(), nullptr);
  EXPECT_EQ(context.getThreadNames().size(), 1u);
}

TEST(TraceLog, StartOverARunStopsItWithTheNewCallback) {
  TraceLog log(nullptr);
  log.start(Config(BufferMode::fixed, 40080));
  EXPECT_EQ(StatsOf(log)["buffer_generation"], "0");
  int oldRuns = 0;
  TraceConfig next(BufferMode::ring, 40080);
  next.setStoppedCallback(std::make_shared<LambdaCallback>([&](TraceLog& l, const auto& guard) {
    EXPECT_FALSE(l.isEnabled());
    EXPECT_EQ(l.getBuffer(guard)->getGeneration(), 0u);
    ++oldRuns;
  }));
  log.start(next);
  EXPECT_EQ(oldRuns, 1);
  EXPECT_TRUE(log.isEnabled());
  auto stats = StatsOf(log);
  EXPECT_EQ(stats["buffer_generation"], "1");
  EXPECT_EQ(stats["buffer_name"], "RingTraceBuffer");
  log.start(std::unique_ptr<TraceConfig>());  // nothing happens
  EXPECT_EQ(StatsOf(log)["buffer_generation"], "1");
}

TEST(TraceLog, StopIfGenerationNeedsTheCurrentGeneration) {
  TraceLog log(nullptr);
  log.start(Config(BufferMode::fixed, 40080));  // generation becomes 1
  log.stopIfGeneration(0);
  EXPECT_TRUE(log.isEnabled());
  {
    TraceLog::Guard guard(log);
    std::thread([&] { log.stopIfGeneration(1); }).join();  // mutex busy
  }
  EXPECT_TRUE(log.isEnabled());
  log.stopIfGeneration(1);
  EXPECT_FALSE(log.isEnabled());
}

TEST(TraceLog, AFailingBufferFactoryLeavesTheLogStopped) {
  TraceLog log(nullptr);
  log.start(Config(BufferMode::fixed, 40080));
  const TraceConfig failing(
      [](uint64_t, uint64_t) -> std::unique_ptr<TraceBuffer> { throw std::runtime_error("no"); },
      40080);
  EXPECT_THROW(log.start(failing), std::runtime_error);
  EXPECT_FALSE(log.isEnabled());
  auto stats = StatsOf(log);
  EXPECT_EQ(stats["buffer_generation"], "0");  // the previous buffer
  EXPECT_EQ(stats["log_has_buffer"], "true");
  EXPECT_THROW(log.start(TraceConfig(BufferFactory(), 40080)), std::bad_function_call);
}

TEST(TraceLog, StatisticsKeysInOrder) {
  TraceLog log(nullptr);
  RecordingStatsSink idle;
  log.getStats(idle);
  EXPECT_EQ(idle.entries, (decltype(idle.entries){{"registry_group_count", "3"},
                                                  {"log_is_enabled", "false"},
                                                  {"log_has_buffer", "false"},
                                                  {"log_thread_names", "0"},
                                                  {"log_deregistered_threads", "0"},
                                                  {"log_registered_tenants", "0"}}));
  log.start(Config(BufferMode::fixed, 3 * 4008));
  log.getCategoryStatus("new category");
  Registration registration(log, "main");
  for (int i = 0; i < 150; ++i) log.logEvent(kSite, 0u, 0u);
  RecordingStatsSink running;
  log.getStats(running);
  EXPECT_EQ(running.entries, (decltype(running.entries){{"registry_group_count", "4"},
                                                        {"buffer_name", "FixedTraceBuffer"},
                                                        {"buffer_is_full", "false"},
                                                        {"buffer_chunk_count", "2"},
                                                        {"buffer_total_loaned", "2"},
                                                        {"buffer_loaned_chunks", "1"},
                                                        {"buffer_size", "3"},
                                                        {"buffer_generation", "0"},
                                                        {"log_is_enabled", "true"},
                                                        {"log_has_buffer", "true"},
                                                        {"log_thread_names", "1"},
                                                        {"log_deregistered_threads", "0"},
                                                        {"log_registered_tenants", "1"}}));
}

TEST(TraceLog, CategoriesFollowTheRuns) {
  TraceLog log(nullptr);
  const auto& status = log.getCategoryStatus("io");
  EXPECT_EQ(status.load(), CategoryStatus::Disabled);
  TraceConfig config(BufferMode::fixed, 40080);
  config.setCategories({"i*"}, {});
  log.start(config);
  EXPECT_EQ(status.load(), CategoryStatus::Enabled);
  EXPECT_EQ(log.getCategoryStatus("x").load(), CategoryStatus::Disabled);
  log.stop();
  EXPECT_EQ(status.load(), CategoryStatus::Disabled);
}

TEST(TraceLog, AThrowingCallbackDoesNotEscapeLogEventAndIsReportedOnce) {
  TraceLog log(nullptr);
  TraceConfig config(BufferMode::fixed, 4008);
  config.setStoppedCallback(std::make_shared<LambdaCallback>(
      [](TraceLog&, const auto&) { throw std::runtime_error("disk on fire"); }));
  log.start(config);
  Registration registration(log, "main");
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 300; ++i) log.logEvent(kSite, 0u, 0u);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(log.isEnabled());
  EXPECT_EQ(err, "glimmer::TraceLog: the stopped callback failed: disk on fire\n");
  // An explicit stop lets the error through; the run still ends.
  log.start(config);
  EXPECT_THROW(log.stop(), std::runtime_error);
  EXPECT_FALSE(log.isEnabled());
}

TEST(TraceLog, ExitTimeStopRunsTheCallbackOnlyWhenAskedAndSwallowsItsError) {
  for (const bool atShutdown : {false, true}) {
    int calls = 0;
    ::testing::internal::CaptureStderr();
    {
      TraceLog log(nullptr);
      TraceConfig config(BufferMode::fixed, 40080);
      config.setStoppedCallback(std::make_shared<LambdaCallback>([&](TraceLog&, const auto&) {
        ++calls;
        throw std::runtime_error("cannot save");
      }));
      config.setStoppedCallbackAtShutdown(atShutdown);
      log.start(config);
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(calls, atShutdown ? 1 : 0);
    EXPECT_EQ(err.empty(), !atShutdown) << err;
  }
}

TEST(TraceLog, AThreadExitingRegisteredDeregistersItself) {
  TraceLog log(nullptr);
  log.start(Config(BufferMode::fixed, 40080));
  std::thread([&] {
    log.registerThread("leaver");
    log.logEvent(kSite, 0u, 0u);
  }).join();
  auto stats = StatsOf(log);
  EXPECT_EQ(stats["log_registered_tenants"], "0");
  EXPECT_EQ(stats["buffer_loaned_chunks"], "0");
  EXPECT_EQ(stats["log_deregistered_threads"], "1");
  log.stop();  // passes no dangling tenant
  EXPECT_EQ(EventCount(*log.getBuffer()), 1u);
}

// Eight threads record into a ring buffer while another stops, exports and
// restarts runs: every exported event must be whole and from the thread of
// its chunk, each thread's events in order.
TEST(TraceLog, ConcurrentWritersAgainstStopsAndRestarts) {
  TraceLog log(nullptr);
  const TraceConfig config(BufferMode::ring, 20 * 4008);
  log.start(config);
  constexpr int kWriters = 8;
  std::atomic<bool> done{false};
  std::atomic<int> registered{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      Registration registration(log, "writer-" + std::to_string(w));
      registered.fetch_add(1);
      const uint64_t me = currentThreadId();
      for (uint64_t seq = 1; !done.load(std::memory_order_relaxed); ++seq) {
        log.logEvent(kSite, me, seq);
        // Leave the stopping thread a core between runs.
        if (!log.isEnabled()) std::this_thread::yield();
      }
    });
  }
  while (registered.load() < kWriters) std::this_thread::yield();
  size_t exported = 0;
  for (int round = 0; round < 40; ++round) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    log.stop();
    const TraceContext context = log.getTraceContext();
    ASSERT_NE(context.getBuffer(), nullptr);
    EXPECT_EQ(context.getThreadNames().size(), static_cast<size_t>(kWriters));
    std::map<uint64_t, uint64_t> lastSeq;
    for (auto it = context.getBuffer()->chunkBegin(); it != context.getBuffer()->chunkEnd(); ++it) {
      uint64_t previous = 0;
      for (const TraceEvent& event : *it) {
        ASSERT_EQ(event.getName(), kSite.name);
        ASSERT_EQ(event.getArgs()[0].bits(), it->threadId());
        ASSERT_GT(event.getArgs()[1].bits(), previous);
        previous = event.getArgs()[1].bits();
        ++exported;
      }
    }
    tools::TraceJsonExporter exporter(context);
    EXPECT_FALSE(exporter.readAll().empty());
    log.start(config);
  }
  done = true;
  for (auto& writer : writers) writer.join();
  log.stop();
  EXPECT_GT(exported, 0u);
  EXPECT_EQ(StatsOf(log)["log_registered_tenants"], "0");
}

}  // namespace
}  // namespace glimmer
