#include "util/process_stats.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

namespace larch {

namespace {

std::unique_ptr<char[]> locked_buffer;
uint64_t locked_length = 0;

}  // namespace

ProcessMemoryUsage GetProcessMemoryUsage(const std::string& statusPath) {
  ProcessMemoryUsage usage;
  FILE* f = std::fopen(statusPath.c_str(), "r");
  if (f == nullptr) return usage;
  char line[256];
  while ((usage.rss == 0 || usage.peakRss == 0) && std::fgets(line, sizeof(line), f)) {
    char word[64];
    unsigned long long kb = 0;
    char unit[16];
    bool rss = std::strncmp(line, "VmRSS:", 6) == 0;
    bool hwm = std::strncmp(line, "VmHWM:", 6) == 0;
    if (!rss && !hwm) continue;
    if (std::sscanf(line, "%63s %llu %15s", word, &kb, unit) < 2) continue;
    (rss ? usage.rss : usage.peakRss) = kb * 1024;
  }
  std::fclose(f);
  return usage;
}

bool GetAvailableMemory(uint64_t& available, const std::string& meminfoPath) {
  FILE* f = std::fopen(meminfoPath.c_str(), "r");
  if (f == nullptr) return true;
  char line[256];
  while (std::fgets(line, sizeof(line), f)) {
    char word[64];
    unsigned long long kb = 0;
    if (std::sscanf(line, "%63s %llu", word, &kb) == 2 && std::strcmp(word, "MemAvailable:") == 0) {
      available = kb * 1024;
      break;
    }
  }
  std::fclose(f);
  return true;
}

bool LockMemory(uint64_t size) {
  if (locked_buffer) {
    if (munlock(locked_buffer.get(), locked_length) != 0) return false;
    locked_buffer.reset();
    locked_length = 0;
  }
  locked_buffer.reset(new char[size]());
  if (mlock(locked_buffer.get(), size) != 0) return false;
  locked_length = size;
  return true;
}

ProcessCpuTime GetProcessCpuTime(const std::string& statPath, long ticksPerSecond) {
  ProcessCpuTime t;
  std::ifstream in(statPath);
  std::string line;
  if (!in.is_open() || !std::getline(in, line)) return t;
  std::istringstream words(line);
  std::vector<std::string> fields;
  for (std::string w; words >> w;) fields.push_back(w);
  if (fields.size() < 15) return t;
  long ticks = ticksPerSecond > 0 ? ticksPerSecond : sysconf(_SC_CLK_TCK);
  if (ticks <= 0) ticks = 100;
  t.user = std::stoll(fields[13]) / ticks;
  t.system = std::stoll(fields[14]) / ticks;
  t.total = t.user + t.system;
  return t;
}

}  // namespace larch
