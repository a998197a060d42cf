#include "util/disk.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <vector>

#include "platform/precondition.h"
#include "platform/sysinfo.h"
#include "util/file_system.h"

namespace larch {
namespace {

using SizeFn = bool (*)(const std::string& path, uint64_t& size);

std::vector<std::string> ListEntries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec))
    out.push_back(dir + "/" + it->path().filename().string());
  return out;
}

bool LogicalSize(const std::string& path, uint64_t& size) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool PhysicalSize(const std::string& path, uint64_t& size) {
  auto [bytes, s] = GetPhysicalFileSize(path);
  size = bytes;
  return s.ok();
}

// Directories already walked, by device and inode, so that a link cycle
// ends the walk instead of recursing forever.
using Visited = std::set<std::pair<dev_t, ino_t>>;

std::pair<uint64_t, uint64_t> Walk(const std::string& root, const std::string& filter,
                                   SizeFn sizeOf, Visited& visited) {
  std::vector<std::string> entries = ListEntries(root);
  if (entries.empty()) entries.push_back(root);
  uint64_t files = 0, bytes = 0;
  for (const std::string& entry : entries) {
    struct stat st;
    if (::stat(entry.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      uint64_t size = 0;
      if (!sizeOf(entry, size)) continue;
      if (filter.empty() || entry.find(filter) != std::string::npos) {
        ++files;
        bytes += size;
      }
    } else if (S_ISDIR(st.st_mode) && entry != root) {
      if (!visited.insert({st.st_dev, st.st_ino}).second) continue;
      auto [f, b] = Walk(entry, filter, sizeOf, visited);
      files += f;
      bytes += b;
    }
  }
  return {files, bytes};
}

std::pair<uint64_t, uint64_t> WalkFrom(const std::string& root, const std::string& filter,
                                       SizeFn sizeOf) {
  Visited visited;
  struct stat st;
  if (::stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) visited.insert({st.st_dev, st.st_ino});
  return Walk(root, filter, sizeOf, visited);
}

void ReadDevice(const std::string& path, uint64_t major, uint64_t minor, DiskStats& d,
                std::string& device) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return;
  char line[256];
  while (std::fgets(line, sizeof(line), f) != nullptr) {
    unsigned long long ma, mi, v[11];
    char name[128];
    int n = std::sscanf(
        line, " %llu %llu %127s %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu", &ma, &mi,
        name, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10]);
    if (n < 14 || ma != major || mi != minor) continue;
    d.readsCompleted = v[0];
    d.bytesRead = v[2] * 512;
    d.readTimeMs = v[3];
    d.writesCompleted = v[4];
    d.bytesWritten = v[6] * 512;
    d.writeTimeMs = v[7];
    d.ioTimeMs = v[9];
    device = name;
    break;
  }
  std::fclose(f);
}

void ReadProcessIo(const std::string& path, DiskStats& d) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return;
  char line[256];
  while (std::fgets(line, sizeof(line), f) != nullptr) {
    char name[64];
    unsigned long long v;
    if (std::sscanf(line, "%63s %llu", name, &v) != 2) continue;
    auto is = [&](const char* prefix) {
      return std::strncmp(name, prefix, std::strlen(prefix)) == 0;
    };
    if (is("rchar"))
      d.processCharsRead = v;
    else if (is("syscr"))
      d.processReadCalls = v;
    else if (is("read_bytes"))
      d.processBytesRead = v;
    else if (is("wchar"))
      d.processCharsWritten = v;
    else if (is("syscw"))
      d.processWriteCalls = v;
    else if (is("write_byte"))
      d.processBytesWritten = v;
  }
  std::fclose(f);
}

void ReadXfs(const std::string& path, DiskStats& d) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return;
  char line[512];
  while (std::fgets(line, sizeof(line), f) != nullptr) {
    char name[64];
    unsigned long long v[4] = {0, 0, 0, 0};
    if (std::sscanf(line, "%63s %llu %llu %llu %llu", name, &v[0], &v[1], &v[2], &v[3]) < 1)
      continue;
    std::string n = name;
    if (n == "blk_map") {
      d.xfsBlockMapReads = v[0];
      d.xfsBlockMapWrites = v[1];
    } else if (n == "log") {
      d.xfsLogWrites = v[0];
      d.xfsLogBlocks = v[1];
    } else if (n == "extent_alloc") {
      d.xfsBlocksAllocated = v[1];
      d.xfsBlocksFreed = v[3];
    } else if (n == "rw") {
      d.xfsWriteCalls = v[0];
      d.xfsReadCalls = v[1];
    }
  }
  std::fclose(f);
}

}  // namespace

std::pair<uint64_t, uint64_t> GetLogicalDiskUsed(const std::string& directory,
                                                 const std::string& filter) {
  return WalkFrom(directory, filter, LogicalSize);
}

std::pair<uint64_t, uint64_t> GetPhysicalDiskUsed(const std::string& directory,
                                                  const std::string& filter) {
  return WalkFrom(directory, filter, PhysicalSize);
}

std::pair<uint64_t, Status> GetPhysicalFileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return {0, LastErrorToStatus(path, "failed to obtain file stat", 0, 0)};
  }
  return {static_cast<uint64_t>(st.st_blocks) * 512, Status()};
}

std::pair<uint64_t, Status> GetBlockSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return {4096, Status(Status::IOError,
                         path + " - " + hd_strerror(errno) + "\nUsing default of 4096.")};
  }
  return {static_cast<uint64_t>(st.st_blksize), Status()};
}

DiskStats operator-(const DiskStats& a, const DiskStats& b) {
  constexpr size_t n = sizeof(DiskStats) / sizeof(uint64_t);
  uint64_t x[n], y[n];
  std::memcpy(x, &a, sizeof(x));
  std::memcpy(y, &b, sizeof(y));
  for (size_t i = 0; i < n; ++i) x[i] -= y[i];
  DiskStats out;
  std::memcpy(&out, x, sizeof(x));
  return out;
}

DiskStatsMonitor::DiskStatsMonitor(const std::string& path, DiskStatsSources sources)
    : sources_(std::move(sources)) {
  if (sources_.processIo.empty())
    sources_.processIo = "/proc/" + std::to_string(::getpid()) + "/io";
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    major_ = major(st.st_dev);
    minor_ = minor(st.st_dev);
  }
}

DiskStats ReadDiskStats(const DiskStatsMonitor& monitor) {
  DiskStats d;
  std::string device;
  ReadDevice(monitor.sources_.diskstats, monitor.major_, monitor.minor_, d, device);
  ReadProcessIo(monitor.sources_.processIo, d);
  if (!device.empty()) {
    char path[200];
    std::snprintf(path, sizeof(path), monitor.sources_.xfsStatsFormat.c_str(), device.c_str());
    ReadXfs(path, d);
  }
  return d;
}

void DiskStatsMonitor::Start() {
  baseline_ = ReadDiskStats(*this);
  initialized = true;
}

DiskStats DiskStatsMonitor::GetDelta() {
  HD_EXPECTS(initialized);
  DiskStats current = ReadDiskStats(*this);
  DiskStats delta = current - baseline_;
  baseline_ = current;
  return delta;
}

DiskStats DiskStatsMonitor::GetStats(const std::optional<DiskStats>& baseline) const {
  DiskStats current = ReadDiskStats(*this);
  return baseline ? current - *baseline : current;
}

}  // namespace larch
