#include "util/file_lock.h"

namespace larch {

Status FileLock::ensureOpen() {
  // Asked of the file system that holds the file: a stat of the path would
  // pass a host's file system by.
  if (file_ == nullptr || !PathExists(fs_, path_).ok()) {
    return Status(Status::NotFound, "FileLock: File not found - " + path_);
  }
  if (!opened_) {
    Status s = file_->Open(OpenMode::ReadOnly);
    if (!s.ok()) return s;
    opened_ = true;
  }
  return Status();
}

Status FileLock::Lock() {
  Status s = ensureOpen();
  if (!s.ok()) return s;
  return file_->Lock();
}

std::pair<Status, bool> FileLock::TryLock() {
  Status s = ensureOpen();
  if (!s.ok()) return {s, false};
  return file_->TryLock();
}

void FileLock::Unlock() {
  if (file_ == nullptr) return;
  if (!file_->Unlock().ok()) {
    (void)file_->Close();
    opened_ = false;
  }
}

int64_t FileLock::GetModificationTime() {
  int64_t seconds = 0;
  if (file_ == nullptr || !file_->GetModificationTime(seconds).ok()) return 0;
  return seconds;
}

}  // namespace larch
