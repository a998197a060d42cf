#include "lsm/tree_owner_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "util/file_system.h"

namespace larch {

Status TreeOwnerLock::Acquire(const FileSystem& fs, const std::string& path) {
  auto [s, locked] = TryAcquire(fs, path, false);
  if (s.ok() && !locked) {
    return Status(Status::IOError, "Tree is already open elsewhere: " + path + " is locked");
  }
  return s;
}

std::pair<Status, bool> TreeOwnerLock::TryAcquire(const FileSystem& fs, const std::string& path,
                                                  bool create) {
  Release();
  // Made through the engine's file system, and locked only where the
  // system sees that file, so that no lock is taken past a host's file
  // system.
  Status held = PathExists(fs, path);
  if (create && held.code() == Status::NotFound) {
    std::unique_ptr<File> file = fs.fileConstructor(path);
    held = file->Open(OpenMode::ReadWrite | OpenMode::Create);
    if (held.ok()) held = file->Close();
    if (!held.ok()) return {held, false};
  }
  if (held.ok()) {
    Status seen = CheckSystemSeesPath(fs, path, "Lock file");
    if (!seen.ok()) return {seen, false};
  }
  const int f = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (f < 0) return {LastErrorToStatus(path, "Unable to open lock file", -1, 0), false};
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;  // l_start 0, l_len 0: the whole file
  if (::fcntl(f, F_OFD_SETLK, &lock) != 0) {
    const int e = errno;
    ::close(f);
    if (e == EAGAIN || e == EACCES) return {Status(), false};
    errno = e;
    return {LastErrorToStatus(path, "Unable to lock lock file", -1, 0), false};
  }
  fd = f;
  return {Status(), true};
}

void TreeOwnerLock::Release() {
  if (fd < 0) return;
  // Closing the only descriptor of the description drops the lock.
  ::close(fd);
  fd = -1;
}

}  // namespace larch
