#include "util/file_lock.h"

namespace larch {

Status FileLock::ensureOpen() {
  if (!FileExists(file_.Path()).ok()) {
    return Status(Status::NotFound, "FileLock: File not found - " + file_.Path());
  }
  if (!opened_) {
    Status s = file_.Open(OpenMode::ReadOnly);
    if (!s.ok()) return s;
    opened_ = true;
  }
  return Status();
}

Status FileLock::Lock() {
  Status s = ensureOpen();
  if (!s.ok()) return s;
  return file_.Lock();
}

std::pair<Status, bool> FileLock::TryLock() {
  Status s = ensureOpen();
  if (!s.ok()) return {s, false};
  return file_.TryLock();
}

void FileLock::Unlock() {
  if (!file_.Unlock().ok()) {
    (void)file_.Close();
    opened_ = false;
  }
}

int64_t FileLock::GetModificationTime() {
  int64_t seconds = 0;
  if (!file_.GetModificationTime(seconds).ok()) return 0;
  return seconds;
}

}  // namespace larch
