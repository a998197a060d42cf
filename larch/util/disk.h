#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "util/status.h"

namespace larch {

// {files counted, total bytes} of the regular files below `directory`
// (symbolic links followed, link cycles cut), restricted to paths that
// contain `filter` when it is not empty. Unreadable entries are left out.
std::pair<uint64_t, uint64_t> GetLogicalDiskUsed(const std::string& directory,
                                                 const std::string& filter);
// The same walk adding allocated sizes (GetPhysicalFileSize).
std::pair<uint64_t, uint64_t> GetPhysicalDiskUsed(const std::string& directory,
                                                  const std::string& filter);
// Allocated 512-byte blocks times 512.
std::pair<uint64_t, Status> GetPhysicalFileSize(const std::string& path);
// The preferred I/O block size; 4096 with IOError when stat fails.
std::pair<uint64_t, Status> GetBlockSize(const std::string& path);

// I/O counters of a block device, of this process and of XFS on the device.
struct DiskStats {
  uint64_t readsCompleted = 0;
  uint64_t bytesRead = 0;
  uint64_t readTimeMs = 0;
  uint64_t writesCompleted = 0;
  uint64_t bytesWritten = 0;
  uint64_t writeTimeMs = 0;
  uint64_t ioTimeMs = 0;
  uint64_t processCharsRead = 0;
  uint64_t processReadCalls = 0;
  uint64_t processBytesRead = 0;
  uint64_t processCharsWritten = 0;
  uint64_t processWriteCalls = 0;
  uint64_t processBytesWritten = 0;
  uint64_t xfsBlockMapReads = 0;
  uint64_t xfsBlockMapWrites = 0;
  uint64_t xfsLogWrites = 0;
  uint64_t xfsLogBlocks = 0;
  uint64_t xfsBlocksAllocated = 0;
  uint64_t xfsBlocksFreed = 0;
  uint64_t xfsWriteCalls = 0;
  uint64_t xfsReadCalls = 0;

  friend bool operator==(const DiskStats&, const DiskStats&) = default;
};
// Counter by counter, modulo 2^64.
DiskStats operator-(const DiskStats& a, const DiskStats& b);

// Where the counters come from; the kernel's files by default.
struct DiskStatsSources {
  std::string diskstats = "/proc/diskstats";
  std::string processIo;                                      // "/proc/<pid>/io" when empty
  std::string xfsStatsFormat = "/sys/fs/xfs/%s/stats/stats";  // %s: device name
};

// Samples the counters of the device that holds a path. Belongs to one user.
class DiskStatsMonitor {
 public:
  explicit DiskStatsMonitor(const std::string& path, DiskStatsSources sources = {});

  void Start();
  // Growth since the previous sample. REQUIRES: Start() was called.
  DiskStats GetDelta();
  DiskStats GetStats(const std::optional<DiskStats>& baseline = std::nullopt) const;

  uint64_t Major() const { return major_; }
  uint64_t Minor() const { return minor_; }

 private:
  friend DiskStats ReadDiskStats(const DiskStatsMonitor& monitor);

  DiskStats baseline_;
  bool initialized = false;
  // Both all ones when the path could not be examined: no device matches.
  uint64_t major_ = UINT64_MAX;
  uint64_t minor_ = UINT64_MAX;
  DiskStatsSources sources_;
};

DiskStats ReadDiskStats(const DiskStatsMonitor& monitor);

}  // namespace larch
