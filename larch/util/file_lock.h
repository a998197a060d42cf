#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "util/file_system.h"

namespace larch {

// An exclusive advisory flock on an existing lock file ("file.lock"). Locks
// belong to the descriptor, so two FileLocks on one file exclude each other
// even in one process. The owner serialises calls; destroying the object
// closes the descriptor and so releases the lock.
//
// The file is made by the engine's file system and locked through it, so a
// host's file system that keeps its files elsewhere locks the file it holds.
class FileLock {
 public:
  FileLock(const FileSystem& fs, const std::string& path)
      : fs_(fs), path_(path), file_(fs.fileConstructor(path)) {}

  // Waits for the lock. A missing lock file is NotFound; it is never created.
  Status Lock();
  // (OK, false) when someone else holds it.
  std::pair<Status, bool> TryLock();
  // A failed unlock closes the file, which releases the lock too.
  void Unlock();
  // 0 when the time cannot be read.
  int64_t GetModificationTime();

 private:
  Status ensureOpen();

  bool opened_ = false;
  FileSystem fs_;
  std::string path_;
  std::unique_ptr<File> file_;
};

}  // namespace larch
