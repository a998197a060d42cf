#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "statistics/wal_stats.h"
#include "util/file_system.h"

namespace spdlog {
class logger;
}  // namespace spdlog

namespace larch {

class EncryptionManager;

// Settings of the write-ahead log, copied into the WAL. Sizes are raised to
// multiples of 4096 by WAL::Open.
struct WALConfig {
  bool ReadOnly = false;
  // Extra write attempts before a write failure makes the log fatal.
  uint32_t WALNumIORetries = 16;
  bool EnableDirectIOWrite = true;
  std::string Path;
  uint64_t WALSegmentSize = 1ull << 30;
  // Limit of the append position at a transaction start and of any
  // TruncOffset written into a record (2^32 - 1 - 2^20).
  uint64_t MaxSegmentSize = 4293918719ull;
  bool EnableAdaptiveBufferSize = false;
  uint64_t BufferSizeSamplePeriod = 100;
  uint64_t BufferSizeResetPeriod = 1000;
  uint64_t BufferSizeIdleResetSeconds = 30;
  uint64_t BufferSizeGranularity = 65536;
  uint64_t MaxBufferSize = 4194304;
  uint64_t WALBufferSize = 2097152;
  double BufferSizePercentileEstimate = 0.95;
  double LowMemoryBufferSizePercentileEstimate = 0.05;
  bool EnableWALPreallocation = false;
  // Carried for the engine configuration; every commit syncs by itself.
  bool EnableGroupCommit = false;
  int64_t GroupCommitMaxSyncWaitDuration = 0;
  uint64_t GroupCommitMaxTransactionCount = 0;
  std::shared_ptr<spdlog::logger> Logger;
  std::string LoggerName;
  larch::FileSystem FileSystem;
  std::string LogLevel = "debug";
  // Set when nothing can have been logged yet (the engine holds no store):
  // a directory that records segment 1 and holds no segment is then a log
  // whose first segment never became durable, and it starts. Otherwise that
  // segment is missing, and Open answers Corruption.
  bool StartUnmadeFirstSegment = false;
  // Not owned; must be set.
  EncryptionManager* EncryptionMgr = nullptr;
};

}  // namespace larch
