#pragma once

// A file system whose file syncs take a fixed extra time, so that a bench
// run on a memory file system (BENCH_DIR=/dev/shm) sees a device with that
// flush latency whatever the machine's own disk and load do.
// BENCH_SYNC_US sets the extra microseconds (unset or 0: the plain default
// file system).

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "util/default_file_system.h"
#include "util/file_system.h"
#include "util/forwarding_file.h"

namespace larch {

class SyncDelayFile : public ForwardingFile {
 public:
  SyncDelayFile(std::unique_ptr<File> inner, std::chrono::microseconds delay)
      : ForwardingFile(std::move(inner)), delay_(delay) {}
  Status Sync() override {
    std::this_thread::sleep_for(delay_);
    return inner().Sync();
  }

 private:
  const std::chrono::microseconds delay_;
};

// The default file system, its file syncs delayed by BENCH_SYNC_US.
inline FileSystem BenchFileSystem() {
  FileSystem fs = DefaultFileSystem();
  const char* us = std::getenv("BENCH_SYNC_US");
  const long delay = us != nullptr ? std::atol(us) : 0;
  if (delay <= 0) return fs;
  fs.fileConstructor = [inner = fs.fileConstructor, delay](const std::string& path) {
    return std::unique_ptr<File>(
        std::make_unique<SyncDelayFile>(inner(path), std::chrono::microseconds(delay)));
  };
  return fs;
}

}  // namespace larch
