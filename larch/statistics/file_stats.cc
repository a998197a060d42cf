#include "statistics/file_stats.h"

namespace larch {
namespace {

constexpr int64_t kMaxMicros = 60'000'000;
constexpr int64_t kMaxBytes = 2'147'483'647;

}  // namespace

LarchFileStats::LarchFileStats()
    : ReadTime(1, kMaxMicros, 1),
      WriteTime(1, kMaxMicros, 1),
      SyncTime(1, kMaxMicros, 1),
      ReadAsyncTime(1, kMaxMicros, 1),
      WriteSize(1, kMaxBytes, 1),
      ReadSize(1, kMaxBytes, 1) {}

Status LarchFileStats::operator+=(const LarchFileStats& o) {
  ReadTime += o.ReadTime;
  WriteTime += o.WriteTime;
  SyncTime += o.SyncTime;
  ReadAsyncTime += o.ReadAsyncTime;
  WriteSize += o.WriteSize;
  ReadSize += o.ReadSize;
  ReadBytes.fetch_add(o.ReadBytes.load(std::memory_order_relaxed), std::memory_order_relaxed);
  WriteBytes.fetch_add(o.WriteBytes.load(std::memory_order_relaxed), std::memory_order_relaxed);
  PhysicalReadBytes.fetch_add(o.PhysicalReadBytes.load(std::memory_order_relaxed),
                              std::memory_order_relaxed);
  PhysicalWriteBytes.fetch_add(o.PhysicalWriteBytes.load(std::memory_order_relaxed),
                               std::memory_order_relaxed);
  return Status();
}

uint64_t LarchFileStats::GetMemoryUsage() const {
  return ReadTime.getMemFootprint() + WriteTime.getMemFootprint() + SyncTime.getMemFootprint() +
         ReadAsyncTime.getMemFootprint() + WriteSize.getMemFootprint() + ReadSize.getMemFootprint();
}

}  // namespace larch
