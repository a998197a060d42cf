#pragma once

#include <sys/types.h>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/pressure.h"

namespace hd::cgroup {

// CPU figures of a group; microseconds unless a count.
struct CpuStats {
  uint64_t usage = 0;
  uint64_t user = 0;
  uint64_t system = 0;
  uint64_t nr_periods = 0;
  uint64_t nr_throttled = 0;
  uint64_t throttled = 0;
  uint64_t nr_bursts = 0;
  uint64_t burst = 0;
};

// Receives the reader's trace lines; set before readers are used from
// other threads.
using TraceCallback = std::function<void(std::string_view)>;
void set_trace_callback(TraceCallback callback);

// Reads the CPU and memory limits and usage of the process's control group
// (version 1 or 2). The group is found once; every query reads its files
// again. Missing files give 0 (or nothing).
class ControlGroup {
 public:
  // The process-wide reader, for the calling process, created on first use.
  static ControlGroup& instance();
  // Finds the group of `pid` from `<root>/proc/mounts`; root "" means "/".
  // Throws std::system_error when the mount table cannot be read.
  static std::unique_ptr<ControlGroup> create(const std::string& root, pid_t pid);

  virtual int get_version() const = 0;
  virtual ~ControlGroup() = default;
  virtual CpuStats get_cpu_stats() const = 0;
  virtual uint64_t get_max_memory() const = 0;
  virtual uint64_t get_current_memory() const = 0;
  virtual uint64_t get_current_cache_memory() const = 0;
  virtual uint64_t get_current_active_file_memory() const = 0;
  virtual uint64_t get_current_inactive_file_memory() const = 0;
  virtual std::optional<PressureStats> get_pressure_data(PressureType type) const = 0;
  // Hundredths of a CPU; 0 when there is no quota.
  virtual uint64_t get_available_cpu_count_from_quota() const = 0;

  // Whole CPUs, rounded up; falls back to the affinity mask without a quota.
  uint64_t get_available_cpu_count() const;
  // Hundredths of a CPU.
  uint64_t get_available_cpu() const;
  std::optional<PressureStats> get_system_pressure_data(PressureType type) const;

  // Parses a pressure file; nothing when it is missing or lacks a line kind
  // (a missing "full" line of a cpu file is accepted when allowed). Throws
  // std::invalid_argument "stof"/"stoull" for figures that do not convert.
  static std::optional<PressureStats> get_pressure_data_from_file(const std::filesystem::path& file,
                                                                  PressureType type,
                                                                  bool allow_missing_full);

  const std::filesystem::path& getRoot() const { return root; }

 protected:
  explicit ControlGroup(std::filesystem::path root) : root(std::move(root)) {}

  std::filesystem::path root;
};

}  // namespace hd::cgroup

namespace hd {

// CPUs this process may use: HALDEN_CPU_COUNT when set, else the
// control-group reader's figure.
uint64_t get_available_cpu_count();

}  // namespace hd
