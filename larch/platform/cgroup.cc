#include "platform/cgroup.h"

#include <fmt/format.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/load_file.h"
#include "platform/sysinfo.h"

namespace hd::cgroup {

namespace fs = std::filesystem;

namespace {

TraceCallback& TraceSlot() {
  static TraceCallback slot;
  return slot;
}

template <typename... Args>
void Trace(fmt::format_string<Args...> format, Args&&... args) {
  auto& slot = TraceSlot();
  if (slot) slot(fmt::format(format, std::forward<Args>(args)...));
}

// Leading decimal digits; 0 when there are none or they overflow.
uint64_t parse_unsigned(std::string_view field) {
  uint64_t value = 0;
  size_t i = 0;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i) {
    uint64_t digit = uint64_t(field[i] - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

using Fields = io::FieldList;
using LineRule = std::function<void(const Fields&)>;

// Reads `path` line by line when it exists; false when it does not. A
// failed status query other than absence throws.
bool ReadLines(const fs::path& path, bool traced, const LineRule& rule) {
  if (!fs::exists(path)) return false;
  if (traced) Trace("Try to read {}", path.generic_string());
  io::tokenizeLines(
      path.string(),
      [&](const Fields& fields) {
        rule(fields);
        return true;
      },
      ' ', true);
  return true;
}

uint64_t FirstField(const fs::path& path, bool traced, std::string_view except = {}) {
  uint64_t result = 0;
  ReadLines(path, traced, [&](const Fields& f) {
    if (f.empty() || (!except.empty() && f[0] == except)) return;
    result = parse_unsigned(f[0]);
  });
  return result;
}

uint64_t NamedLine(const fs::path& path, std::string_view name, bool traced) {
  uint64_t result = 0;
  ReadLines(path, traced, [&](const Fields& f) {
    if (f.size() >= 2 && f[0] == name) result = parse_unsigned(f[1]);
  });
  return result;
}

// The double-precision quota division with its signed 32-bit intermediate;
// quotas too large for it are capped rather than wrapped.
uint64_t QuotaHundredths(uint64_t quota, uint64_t period) {
  double q = double(quota) * 100.0 / double(period);
  if (q >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return uint64_t(int64_t(int32_t(q)));
}

bool search_file(pid_t pid, const fs::path& file) {
  const std::string text = std::to_string(pid);
  bool found = false;
  try {
    io::tokenizeLines(
        file.string(),
        [&](const Fields& f) {
          if (!f.empty() && f[0] == text) found = true;
          return true;
        },
        ' ', false);
  } catch (const std::exception& e) {
    Trace("Exception occurred while reading \"{}\": {}", file.generic_string(), e.what());
    return false;
  }
  return found;
}

std::optional<fs::path> find_process_group(const fs::path& start, pid_t pid) {
  Trace("Try to locate my pid ({}) in in {}", pid, start.generic_string());
  std::deque<fs::path> queue{start};
  while (!queue.empty()) {
    fs::path dir = std::move(queue.front());
    queue.pop_front();
    std::error_code ec;
    if (!fs::exists(dir, ec) || ec) continue;
    fs::path procs = dir / "cgroup.procs";
    if (fs::exists(procs, ec) && !ec && search_file(pid, procs)) {
      Trace("Found it in {}", dir.generic_string());
      return dir;
    }
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) throw fs::filesystem_error("find_process_group", dir, ec);
      std::error_code e1, e2;
      if (it->is_directory(e1) && !it->is_symlink(e2)) queue.push_back(it->path());
    }
    if (ec) throw fs::filesystem_error("find_process_group", dir, ec);
  }
  Trace("Pid not found anywhere");
  return std::nullopt;
}

struct CgroupMount {
  bool unified;
  fs::path path;
  std::string options;
};

std::vector<CgroupMount> parse_proc_mounts(const std::string& root) {
  std::vector<CgroupMount> mounts;
  io::tokenizeLines(
      root + "/proc/mounts",
      [&](const Fields& f) {
        if (f.size() >= 4 && f[2].find("cgroup") != std::string_view::npos) {
          Trace("Using entry {} {} {}", f[2], f[1], f[3]);
          mounts.push_back(
              {f[2] == "cgroup2", fs::path(root + std::string(f[1])), std::string(f[3])});
        }
        return true;
      },
      ' ', true);
  return mounts;
}

}  // namespace

void set_trace_callback(TraceCallback callback) { TraceSlot() = std::move(callback); }

namespace priv {

class ControlGroupV1 : public ControlGroup {
 public:
  explicit ControlGroupV1(fs::path root) : ControlGroup(std::move(root)) {
    long ticks = sysconf(_SC_CLK_TCK);
    if (ticks == -1) {
      Trace("sysconf(_SC_CLK_TCK) returned -1. Default to 100");
      ticks = 100;
    }
    clock_ticks = ticks;
  }

  void add_controllers(const fs::path& dir, std::string_view options) {
    for (std::string_view field : io::splitFields(options, ',', true)) {
      if (field == "cpu") {
        Trace("Adding cpu controller from {}", dir.generic_string());
        cpu = dir;
      } else if (field == "cpuacct") {
        Trace("Adding cpuacct controller from {}", dir.generic_string());
        cpuacct = dir;
      } else if (field == "memory") {
        Trace("Adding memory controller from {}", dir.generic_string());
        memory = dir;
      }
    }
  }

  bool hasControllers() const { return cpu || cpuacct || memory; }

  int get_version() const override { return 1; }

  CpuStats get_cpu_stats() const override {
    CpuStats stats;
    if (cpuacct) {
      // Ticks to microseconds, dividing first as the kernel's rate is whole.
      const uint64_t tick = uint64_t(1000 / clock_ticks) * 1000;
      ReadLines(*cpuacct / "cpuacct.stat", true, [&](const Fields& f) {
        if (f.size() < 2) return;
        if (f[0] == "user") stats.user = parse_unsigned(f[1]) * tick;
        if (f[0] == "system") stats.system = parse_unsigned(f[1]) * tick;
      });
      stats.usage = FirstField(*cpuacct / "cpuacct.usage", true) / 1000;
    }
    if (cpu) {
      ReadLines(*cpu / "cpu.stat", true, [&](const Fields& f) {
        if (f.size() < 2) return;
        uint64_t v = parse_unsigned(f[1]);
        if (f[0] == "nr_periods") stats.nr_periods = v;
        if (f[0] == "nr_throttled") stats.nr_throttled = v;
        if (f[0] == "throttled_time") stats.throttled = v / 1000;
        if (f[0] == "nr_bursts") stats.nr_bursts = v;
        if (f[0] == "burst_time") stats.burst = v / 1000;
      });
    }
    return stats;
  }

  uint64_t get_max_memory() const override {
    return memory ? FirstField(*memory / "memory.limit_in_bytes", true, "-1") : 0;
  }
  uint64_t get_current_memory() const override {
    return memory ? FirstField(*memory / "memory.usage_in_bytes", true) : 0;
  }
  uint64_t get_current_cache_memory() const override { return Stat("cache"); }
  uint64_t get_current_active_file_memory() const override { return Stat("active_file"); }
  uint64_t get_current_inactive_file_memory() const override { return Stat("inactive_file"); }

  std::optional<PressureStats> get_pressure_data(PressureType) const override {
    return std::nullopt;
  }

  uint64_t get_available_cpu_count_from_quota() const override {
    if (!cpu) return 0;
    uint64_t period = 100000;
    ReadLines(*cpu / "cpu.cfs_period_us", true, [&](const Fields& f) {
      if (!f.empty()) period = parse_unsigned(f[0]);
    });
    if (period == 0) return 0;
    uint64_t result = 0;
    ReadLines(*cpu / "cpu.cfs_quota_us", true, [&](const Fields& f) {
      if (!f.empty() && f[0] != "-1") result = QuotaHundredths(parse_unsigned(f[0]), period);
    });
    return result;
  }

 private:
  uint64_t Stat(std::string_view name) const {
    return memory ? NamedLine(*memory / "memory.stat", name, false) : 0;
  }

  int64_t clock_ticks;
  std::optional<fs::path> cpu;
  std::optional<fs::path> cpuacct;
  std::optional<fs::path> memory;
};

class ControlGroupV2 : public ControlGroup {
 public:
  ControlGroupV2(fs::path root, fs::path dir)
      : ControlGroup(std::move(root)), dir(std::move(dir)) {}

  int get_version() const override { return 2; }

  CpuStats get_cpu_stats() const override {
    CpuStats stats;
    ReadLines(dir / "cpu.stat", true, [&](const Fields& f) {
      if (f.size() < 2) return;
      uint64_t v = parse_unsigned(f[1]);
      if (f[0] == "usage_usec") stats.usage = v;
      if (f[0] == "user_usec") stats.user = v;
      if (f[0] == "system_usec") stats.system = v;
      if (f[0] == "nr_periods") stats.nr_periods = v;
      if (f[0] == "nr_throttled") stats.nr_throttled = v;
      if (f[0] == "throttled_usec") stats.throttled = v;
      if (f[0] == "nr_bursts") stats.nr_bursts = v;
      if (f[0] == "burst_usec") stats.burst = v;
    });
    return stats;
  }

  uint64_t get_max_memory() const override { return FirstField(dir / "memory.max", true, "max"); }
  uint64_t get_current_memory() const override { return FirstField(dir / "memory.current", true); }
  uint64_t get_current_cache_memory() const override {
    return NamedLine(dir / "memory.stat", "file", false);
  }
  uint64_t get_current_active_file_memory() const override {
    return NamedLine(dir / "memory.stat", "active_file", false);
  }
  uint64_t get_current_inactive_file_memory() const override {
    return NamedLine(dir / "memory.stat", "inactive_file", false);
  }

  std::optional<PressureStats> get_pressure_data(PressureType type) const override {
    switch (type) {
      case PressureType::Cpu:
        return get_pressure_data_from_file(dir / "cpu.pressure", type, false);
      case PressureType::Io:
        return get_pressure_data_from_file(dir / "io.pressure", type, false);
      case PressureType::Memory:
        return get_pressure_data_from_file(dir / "memory.pressure", type, false);
    }
    throw std::invalid_argument("get_pressure_data(): Invalid type: " +
                                std::to_string(static_cast<int>(type)));
  }

  uint64_t get_available_cpu_count_from_quota() const override {
    uint64_t result = 0;
    ReadLines(dir / "cpu.max", true, [&](const Fields& f) {
      if (f.size() < 2 || f[0] == "max") return;
      uint64_t period = parse_unsigned(f[1]);
      if (period != 0) result = QuotaHundredths(parse_unsigned(f[0]), period);
    });
    return result;
  }

 private:
  fs::path dir;
};

}  // namespace priv

std::unique_ptr<ControlGroup> ControlGroup::create(const std::string& root, pid_t pid) {
  Trace("Parsing {}/proc/mounts", root);
  std::vector<CgroupMount> mounts = parse_proc_mounts(root);
  auto v1 = std::make_unique<priv::ControlGroupV1>(root.empty() ? fs::path("/") : fs::path(root));
  Trace("Try to configure V1 control groups");
  for (const auto& mount : mounts) {
    if (mount.unified) continue;
    if (auto dir = find_process_group(mount.path, pid)) v1->add_controllers(*dir, mount.options);
  }
  if (v1->hasControllers()) return v1;
  Trace("No V1 control groups found. Try to configure V2");
  for (const auto& mount : mounts) {
    if (!mount.unified) continue;
    if (auto dir = find_process_group(mount.path, pid)) {
      auto v2 = std::make_unique<priv::ControlGroupV2>(v1->getRoot(), *dir);
      Trace("Add V2 controller at {}", dir->generic_string());
      return v2;
    }
  }
  Trace("No V1 or V2 control groups found");
  return v1;
}

ControlGroup& ControlGroup::instance() {
  static std::mutex mutex;
  static std::unique_ptr<ControlGroup> reader;
  // A failed creation stores nothing, and the next call tries again.
  std::lock_guard guard(mutex);
  if (!reader) reader = create("", getpid());
  return *reader;
}

uint64_t ControlGroup::get_available_cpu() const {
  uint64_t v = get_available_cpu_count_from_quota();
  if (v == 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(getpid(), sizeof(set), &set) == 0) {
      v = uint64_t(CPU_COUNT(&set)) * 100;
    } else {
      long online = sysconf(_SC_NPROCESSORS_ONLN);
      if (online == -1) {
        throw std::system_error(errno, std::system_category(),
                                "hd::cgroup::get_available_cpu_count(): sysconf failed");
      }
      v = uint64_t(online) * 100;
    }
  }
  return v;
}

uint64_t ControlGroup::get_available_cpu_count() const {
  uint64_t v = get_available_cpu();
  return v / 100 + (v % 100 != 0 ? 1 : 0);
}

std::optional<PressureStats> ControlGroup::get_system_pressure_data(PressureType type) const {
  fs::path dir = root / "proc" / "pressure";
  switch (type) {
    case PressureType::Cpu:
      return get_pressure_data_from_file(dir / "cpu", type, true);
    case PressureType::Io:
      return get_pressure_data_from_file(dir / "io", type, true);
    case PressureType::Memory:
      return get_pressure_data_from_file(dir / "memory", type, true);
  }
  throw std::invalid_argument("get_system_pressure_data(): Unknown type: " +
                              std::to_string(static_cast<int>(type)));
}

std::optional<PressureStats> ControlGroup::get_pressure_data_from_file(const fs::path& file,
                                                                       PressureType type,
                                                                       bool allow_missing_full) {
  PressureStats stats;
  bool seenSome = false, seenFull = false;
  auto after = [](std::string_view field, std::string_view prefix) -> std::optional<std::string> {
    if (field.substr(0, prefix.size()) != prefix) return std::nullopt;
    return std::string(field.substr(prefix.size()));
  };
  bool exists = ReadLines(file, false, [&](const Fields& f) {
    if (f.size() < 5 || (f[0] != "some" && f[0] != "full")) return;
    auto a10 = after(f[1], "avg10=");
    auto a60 = after(f[2], "avg60=");
    auto a300 = after(f[3], "avg300=");
    auto total = after(f[4], "total=");
    if (!a10 || !a60 || !a300 || !total) return;
    PressureLine line{std::stof(*a10), std::stof(*a60), std::stof(*a300),
                      static_cast<int64_t>(std::stoull(*total))};
    if (f[0] == "some") {
      stats.some = line;
      seenSome = true;
    } else {
      stats.full = line;
      seenFull = true;
    }
  });
  if (!exists) return std::nullopt;
  if (seenSome && seenFull) return stats;
  if (seenSome && type == PressureType::Cpu && allow_missing_full) return stats;
  return std::nullopt;
}

}  // namespace hd::cgroup

namespace hd {

uint64_t get_available_cpu_count() {
  if (auto count = get_cpu_count_override()) return *count;
  return cgroup::ControlGroup::instance().get_available_cpu_count();
}

}  // namespace hd
