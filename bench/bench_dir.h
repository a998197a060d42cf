#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

// An empty directory `name` under BENCH_DIR (default: the system's temporary
// directory), made afresh for one benchmark.
inline std::string FreshBenchDir(const std::string& name) {
  const char* dir = std::getenv("BENCH_DIR");
  std::filesystem::path p = dir ? dir : std::filesystem::temp_directory_path().string();
  p /= name;
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p.string();
}
