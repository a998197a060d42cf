#pragma once

#include <atomic>
#include <cstdint>

#include "platform/export.h"
#include "platform/hdr_histogram.h"
#include "util/status.h"

namespace larch {

// One shard of file I/O statistics, fed by the file layer's timing
// decorator from many threads at once: the histograms lock themselves and
// the counters are atomic. Not copyable; merged with operator+=.
struct LARCH_EXPORT LarchFileStats {
  LarchFileStats();
  LarchFileStats(const LarchFileStats&) = delete;
  LarchFileStats& operator=(const LarchFileStats&) = delete;

  // Durations in microseconds.
  hd::HdrHistogram ReadTime;
  hd::HdrHistogram WriteTime;
  hd::HdrHistogram SyncTime;
  hd::HdrHistogram ReadAsyncTime;
  // Lengths in bytes.
  hd::HdrHistogram WriteSize;
  hd::HdrHistogram ReadSize;
  std::atomic<uint64_t> ReadBytes{0};
  std::atomic<uint64_t> WriteBytes{0};
  // Bytes in whole file-system blocks (4096).
  std::atomic<uint64_t> PhysicalReadBytes{0};
  std::atomic<uint64_t> PhysicalWriteBytes{0};

  // Merges the other's histograms (widening as needed) and adds its
  // counters. Always OK. REQUIRES: &o != this.
  Status operator+=(const LarchFileStats& o);
  // Bytes held by the histograms.
  uint64_t GetMemoryUsage() const;
};

}  // namespace larch
