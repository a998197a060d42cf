#pragma once

#include <cstdint>
#include <string>

namespace larch {

struct ProcessMemoryUsage {
  uint64_t rss = 0;      // bytes
  uint64_t peakRss = 0;  // bytes
};

struct ProcessCpuTime {
  int64_t user = 0;    // seconds
  int64_t system = 0;  // seconds
  int64_t total = 0;
};

// From /proc/self/status (VmRSS, VmHWM); zeros when it cannot be read.
ProcessMemoryUsage GetProcessMemoryUsage(const std::string& statusPath = "/proc/self/status");
// MemAvailable of /proc/meminfo into `available`, left unchanged when the
// line is missing. True either way.
bool GetAvailableMemory(uint64_t& available, const std::string& meminfoPath = "/proc/meminfo");
// Holds a new zeroed buffer of `size` bytes locked in RAM, releasing the
// previous one. Not for concurrent callers.
bool LockMemory(uint64_t size);
// From /proc/self/stat; zeros when it cannot be read or is too short.
// Throws std::invalid_argument / std::out_of_range for non-numeric times.
ProcessCpuTime GetProcessCpuTime(const std::string& statPath = "/proc/self/stat",
                                 long ticksPerSecond = 0);

}  // namespace larch
