#pragma once

// Files whose reads, writes and syncs are timed and sized into one of the
// engine's file-statistics shards, chosen per calling thread; reads made
// inside a coroutine routine are timed as asynchronous reads. Everything
// else passes through unchanged.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "statistics/file_stats.h"
#include "util/coroutine.h"
#include "util/file_system.h"
#include "util/forwarding_file.h"

namespace larch {

// Bytes of the 4096-byte pages that [offset, offset + length) touches.
inline uint64_t PhysicalBytes(int64_t offset, uint64_t length) {
  constexpr uint64_t kPage = 4096;
  const uint64_t start = static_cast<uint64_t>(offset);
  return kPage * ((start + length + kPage - 1) / kPage - start / kPage);
}

// The shard index of the calling thread: its id's hash, computed once.
inline uint64_t ThreadShardHash() {
  thread_local const uint64_t hash = std::hash<std::thread::id>()(std::this_thread::get_id());
  return hash;
}

// Adds the elapsed microseconds to a histogram once, also when the timed
// call throws.
class HistogramTimer {
 public:
  explicit HistogramTimer(hd::HdrHistogram& hist)
      : hist_(hist), start_(std::chrono::steady_clock::now()) {}
  ~HistogramTimer() {
    auto elapsed = std::chrono::steady_clock::now() - start_;
    hist_.addValueAndCount(
        std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1000, 1);
  }
  HistogramTimer(const HistogramTimer&) = delete;
  HistogramTimer& operator=(const HistogramTimer&) = delete;

 private:
  hd::HdrHistogram& hist_;
  std::chrono::steady_clock::time_point start_;
};

class FileWithStats : public ForwardingFile {
 public:
  using Shards = std::vector<std::unique_ptr<LarchFileStats>>;

  // `shards` must outlive the file.
  FileWithStats(const Shards* shards, std::unique_ptr<File> inner)
      : ForwardingFile(std::move(inner)), shards_(shards) {}

  Status Read(int64_t offset, uint64_t length, char* buffer, uint64_t* bytesRead) override {
    LarchFileStats& s = pickShard();
    s.ReadSize.addValueAndCount(length, 1);
    s.ReadBytes.fetch_add(length, std::memory_order_relaxed);
    s.PhysicalReadBytes.fetch_add(PhysicalBytes(offset, length), std::memory_order_relaxed);
    // Inside a routine the read is an asynchronous request (the routine
    // parks until the kernel completes it); its time is kept apart.
    HistogramTimer timer(CoroutineRuntime::InRoutine() ? s.ReadAsyncTime : s.ReadTime);
    return inner().Read(offset, length, buffer, bytesRead);
  }
  Status Write(int64_t offset, const char* data, uint64_t length) override {
    LarchFileStats& s = pickShard();
    s.WriteSize.addValueAndCount(length, 1);
    s.WriteBytes.fetch_add(length, std::memory_order_relaxed);
    s.PhysicalWriteBytes.fetch_add(PhysicalBytes(offset, length), std::memory_order_relaxed);
    HistogramTimer timer(s.WriteTime);
    return inner().Write(offset, data, length);
  }
  Status Sync() override {
    HistogramTimer timer(pickShard().SyncTime);
    return inner().Sync();
  }

 private:
  LarchFileStats& pickShard() const { return *(*shards_)[ThreadShardHash() % shards_->size()]; }

  const Shards* shards_;
};

// `inner` with every file wrapped in FileWithStats over `shards`; the other
// operations are copies of the inner ones.
inline FileSystem FileSystemWithHistogram(const FileSystem& inner,
                                          const FileWithStats::Shards* shards) {
  FileSystem fs = inner;
  fs.fileConstructor = [ctor = inner.fileConstructor, shards](const std::string& path) {
    return std::unique_ptr<File>(std::make_unique<FileWithStats>(shards, ctor(path)));
  };
  return fs;
}

}  // namespace larch
