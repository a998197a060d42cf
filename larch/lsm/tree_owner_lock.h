#pragma once

#include <string>
#include <utility>

#include "util/file_interface.h"
#include "util/status.h"

namespace larch {

// Marks a directory (a tree's, a store's or the engine's) as opened for
// writing by one owner. An open-file-description record lock on the lock
// file: a second owner, in this process or another, is refused until the
// first releases it or dies. It is independent of the flock that disk
// snapshots take on the same file (TreeSnapshot::RemoveFile), so state-file
// removal is not blocked by it.
class TreeOwnerLock {
 public:
  TreeOwnerLock() = default;
  ~TreeOwnerLock() { Release(); }
  TreeOwnerLock(const TreeOwnerLock&) = delete;
  TreeOwnerLock& operator=(const TreeOwnerLock&) = delete;

  // Locks the existing file at `path` without waiting. IOError naming the
  // path when another owner holds it; the system's error otherwise. The
  // record lock is the system's, so the file `fs` holds at `path` must be
  // the system's file there (Invalid otherwise, see CheckSystemSeesPath).
  Status Acquire(const FileSystem& fs, const std::string& path);
  // The same, creating the file through `fs` first when `create` is set;
  // (OK, false) when another owner holds it.
  std::pair<Status, bool> TryAcquire(const FileSystem& fs, const std::string& path, bool create);
  void Release();
  bool Held() const { return fd >= 0; }

 private:
  int fd = -1;
};

}  // namespace larch
