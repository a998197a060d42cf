#pragma once

#include <cstdint>

#include "platform/export.h"
#include "platform/hdr_histogram.h"
#include "util/status.h"

namespace larch {

// The engine's operation-latency histograms, microseconds, 1 .. 60 s. The
// engine makes one at open and hands it to every KV store; recorders write
// concurrently (each histogram locks itself).
struct LARCH_EXPORT LarchHistogramStats {
  LarchHistogramStats();
  LarchHistogramStats(const LarchHistogramStats&) = delete;
  LarchHistogramStats& operator=(const LarchHistogramStats&) = delete;

  // Write-cache throttling of document writes.
  hd::HdrHistogram FlushWaitTime;
  // Time flushes wait in the queue.
  hd::HdrHistogram FlushQueueTime;
  // Each statistics gathering.
  hd::HdrHistogram GetStatsTime;
  hd::HdrHistogram BackupTime;
  // Compactions a writing thread runs on a key-index tree.
  hd::HdrHistogram KeyIndexWriteBlockingCompactTime;
  // Spare: created, merged and measured, recorded by nothing yet.
  hd::HdrHistogram Spare6;
  hd::HdrHistogram SeqIndexWriteBlockingCompactTime;
  // Spare, as Spare6.
  hd::HdrHistogram Spare8;

  // Merges every histogram of the other. Always OK. REQUIRES: &o != this.
  Status operator+=(const LarchHistogramStats& o);
  uint64_t GetMemoryUsage() const;
};

}  // namespace larch
