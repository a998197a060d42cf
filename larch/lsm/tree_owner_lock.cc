#include "lsm/tree_owner_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "util/file_system.h"

namespace larch {

Status TreeOwnerLock::Acquire(const std::string& path) {
  auto [s, locked] = TryAcquire(path, false);
  if (s.ok() && !locked) {
    return Status(Status::IOError, "Tree is already open elsewhere: " + path + " is locked");
  }
  return s;
}

std::pair<Status, bool> TreeOwnerLock::TryAcquire(const std::string& path, bool create) {
  Release();
  const int f = create ? ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)
                       : ::open(path.c_str(), O_RDWR | O_CLOEXEC);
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
