#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "util/basic_file.h"

namespace larch {

// An exclusive advisory flock on an existing lock file ("file.lock"). Locks
// belong to the descriptor, so two FileLocks on one file exclude each other
// even in one process. The owner serialises calls; destroying the object
// closes the descriptor and so releases the lock.
class FileLock {
 public:
  explicit FileLock(const std::string& path) : file_(path) {}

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
  BasicFile file_;
};

}  // namespace larch
