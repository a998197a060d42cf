#include "lsm/tree_owner_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "util/file_system.h"

namespace larch {

Status TreeOwnerLock::Acquire(const std::string& path) {
  Release();
  const int f = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (f < 0) return LastErrorToStatus(path, "Unable to open tree lock file", -1, 0);
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;  // l_start 0, l_len 0: the whole file
  if (::fcntl(f, F_OFD_SETLK, &lock) != 0) {
    const int e = errno;
    ::close(f);
    if (e == EAGAIN || e == EACCES) {
      return Status(Status::IOError, "Tree is already open elsewhere: " + path + " is locked");
    }
    errno = e;
    return LastErrorToStatus(path, "Unable to lock tree lock file", -1, 0);
  }
  fd = f;
  return Status();
}

void TreeOwnerLock::Release() {
  if (fd < 0) return;
  // Closing the only descriptor of the description drops the lock.
  ::close(fd);
  fd = -1;
}

}  // namespace larch
