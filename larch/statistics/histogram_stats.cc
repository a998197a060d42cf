#include "statistics/histogram_stats.h"

namespace larch {
namespace {

constexpr int64_t kMaxMicros = 60'000'000;

}  // namespace

LarchHistogramStats::LarchHistogramStats()
    : FlushWaitTime(1, kMaxMicros, 1),
      FlushQueueTime(1, kMaxMicros, 1),
      GetStatsTime(1, kMaxMicros, 1),
      BackupTime(1, kMaxMicros, 1),
      KeyIndexWriteBlockingCompactTime(1, kMaxMicros, 1),
      Spare6(1, kMaxMicros, 1),
      SeqIndexWriteBlockingCompactTime(1, kMaxMicros, 1),
      Spare8(1, kMaxMicros, 1) {}

Status LarchHistogramStats::operator+=(const LarchHistogramStats& o) {
  FlushWaitTime += o.FlushWaitTime;
  FlushQueueTime += o.FlushQueueTime;
  GetStatsTime += o.GetStatsTime;
  BackupTime += o.BackupTime;
  KeyIndexWriteBlockingCompactTime += o.KeyIndexWriteBlockingCompactTime;
  Spare6 += o.Spare6;
  SeqIndexWriteBlockingCompactTime += o.SeqIndexWriteBlockingCompactTime;
  Spare8 += o.Spare8;
  return Status();
}

uint64_t LarchHistogramStats::GetMemoryUsage() const {
  return FlushWaitTime.getMemFootprint() + FlushQueueTime.getMemFootprint() +
         GetStatsTime.getMemFootprint() + BackupTime.getMemFootprint() +
         KeyIndexWriteBlockingCompactTime.getMemFootprint() + Spare6.getMemFootprint() +
         SeqIndexWriteBlockingCompactTime.getMemFootprint() + Spare8.getMemFootprint();
}

}  // namespace larch
