#include "util/basic_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "platform/sysinfo.h"
#include "util/aio.h"

namespace larch {
namespace {

const uint64_t kPageSize = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));

// Whether a failed call with this errno may be tried again, pausing first
// for EAGAIN; counts the attempt.
bool RetryAfter(int err, int& retries) {
  if ((err != EINTR && err != EAGAIN) || retries >= BasicFile::kMaxRetries) return false;
  ++retries;
  if (err == EAGAIN) ::usleep(BasicFile::kRetryPauseMicros);
  return true;
}

}  // namespace

BasicFile::~BasicFile() {
  if (open_) ::close(fd_);
}

Status BasicFile::Open(uint32_t mode) {
  if (open_) throw std::logic_error(path_ + ": already open");
  int flags;
  switch (mode & kAccessMask) {
    case OpenMode::ReadOnly:
      flags = O_RDONLY;
      break;
    case OpenMode::WriteOnly:
      flags = O_WRONLY;
      break;
    case OpenMode::ReadWrite:
      flags = O_RDWR;
      break;
    default:
      return Status(Status::Invalid, "Unknown open flag.");
  }
  if (mode & OpenMode::Append) flags |= O_APPEND;
  if (mode & OpenMode::Create) flags |= O_CREAT;
  if (mode & OpenMode::DirectIO) {
    flags |= O_DIRECT;
    alignment_ = kDirectIOAlignment;
  }
  if (mode & OpenMode::DataSync) flags |= O_DSYNC;
  if (mode & OpenMode::Exclusive) flags |= O_EXCL;
  if (mode & OpenMode::NoAccessTime) flags |= O_NOATIME;
  if (mode & OpenMode::FileSync) flags |= O_SYNC;
  if (mode & OpenMode::Truncate) flags |= O_TRUNC;
  fd_ = ::open(path_.c_str(), flags | O_CLOEXEC, 0644);
  if (fd_ < 0) return FileErrorToStatus(*this, "Unable to open file", -1, -1);
  open_ = true;
  return Status();
}

Status ReadOnlyFile::Open(uint32_t mode) {
  if ((mode & kAccessMask) != OpenMode::ReadOnly) {
    return Status(Status::ReadOnly, "ReadOnlyFile::Open only supports ReadOnly mode");
  }
  return BasicFile::Open(mode);
}

Status BasicFile::GetSize(uint64_t& size) {
  struct stat st;
  int rc = open_ ? ::fstat(fd_, &st) : ::stat(path_.c_str(), &st);
  if (rc != 0) return FileErrorToStatus(*this, "Unable to fetch file size", -1, -1);
  size = static_cast<uint64_t>(st.st_size);
  return Status();
}

Status BasicFile::GetIdentity(FileIdentity& identity) {
  struct stat st;
  int rc = open_ ? ::fstat(fd_, &st) : ::stat(path_.c_str(), &st);
  if (rc != 0) return FileErrorToStatus(*this, "Unable to fetch file identity", -1, -1);
  identity.device = static_cast<uint64_t>(st.st_dev);
  identity.inode = static_cast<uint64_t>(st.st_ino);
  return Status();
}

Status BasicFile::GetModificationTime(int64_t& seconds) {
  struct stat st;
  int rc = open_ ? ::fstat(fd_, &st) : ::stat(path_.c_str(), &st);
  if (rc != 0) return FileErrorToStatus(*this, "Unable to fetch last modification time", -1, -1);
  seconds = st.st_mtime;
  return Status();
}

Status BasicFile::Read(int64_t offset, uint64_t length, char* buffer, uint64_t* bytesRead) {
  if (CoroutineRuntime::InRoutine()) {
    return ReadInRoutine(*this, fd_, offset, length, buffer, bytesRead);
  }
  uint64_t remaining = length;
  int retries = 0;
  while (remaining > 0) {
    ssize_t n = ::pread(fd_, buffer, remaining, offset);
    if (n > 0) {
      offset += n;
      buffer += n;
      remaining -= static_cast<uint64_t>(n);
    } else if (n == 0) {
      if (bytesRead != nullptr) {
        *bytesRead = length - remaining;
        return Status();
      }
      // End of file sets no error number, so the code is chosen here.
      return FileFailure(Status::IOError, path_, "EOF", offset, length);
    } else if (!RetryAfter(errno, retries)) {
      return FileErrorToStatus(*this, "Unable to read from the file", offset, length);
    }
  }
  if (bytesRead != nullptr) *bytesRead = length;
  return Status();
}

Status BasicFile::Write(int64_t offset, const char* data, uint64_t length) {
  uint64_t remaining = length;
  int retries = 0;
  while (remaining > 0) {
    ssize_t n = ::pwrite(fd_, data, remaining, offset);
    if (n > 0) {
      offset += n;
      data += n;
      remaining -= static_cast<uint64_t>(n);
    } else if (n == 0) {
      // No progress and no error number: trying again would spin forever.
      return FileFailure(Status::IOError, path_, "Unable to write to the file: no progress", offset,
                         length);
    } else if (!RetryAfter(errno, retries)) {
      return FileErrorToStatus(*this, "Unable to write to the file", offset, length);
    }
  }
  return Status();
}

Status BasicFile::Sync() {
  if (::fdatasync(fd_) == 0) return Status();
  int err = errno;
  std::string message =
      "fsync error (" + std::to_string(err) + ") '" + hd_strerror(err) + "'  on " + path_;
  errno = err;
  return FileErrorToStatus(*this, message, -1, -1);
}

Status BasicFile::Close() {
  open_ = false;
  if (::close(fd_) != 0) return FileErrorToStatus(*this, "Unable to close file", -1, -1);
  fd_ = -1;
  return Status();
}

Status BasicFile::Remove(const RemoveAllFn& removeAll) {
  (void)Close();
  return removeAll(path_, true, nullptr);
}

Status BasicFile::Copy(const std::string& destination) {
  try {
    std::filesystem::copy_file(path_, destination);
  } catch (const std::exception& e) {
    return Status(Status::IOError,
                  "BasicFile::Copy(" + path_ + ", " + destination + ") Failed. " + e.what());
  }
  return Status();
}

Status BasicFile::Mmap(void*& address) {
  if (mapping_ != nullptr) {
    errno = EINVAL;
    return FileErrorToStatus(*this, "mmap still active.", -1, -1);
  }
  uint64_t size = 0;
  Status s = GetSize(size);
  if (!s.ok()) return s;
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd_, 0);
  if (p == MAP_FAILED) return FileErrorToStatus(*this, "Unable to mmap file.", -1, -1);
  mapping_ = p;
  address = p;
  return Status();
}

Status BasicFile::Munmap() {
  if (mapping_ == nullptr) return Status();
  uint64_t size = 0;
  Status s = GetSize(size);
  if (!s.ok()) return s;
  ::munmap(mapping_, size);
  mapping_ = nullptr;
  return Status();
}

void BasicFile::Advise(int hint) {
  if (hint == AccessHint::Random) {
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_RANDOM);
  } else if (hint == AccessHint::Sequential) {
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
  }
}

void BasicFile::ReadAhead(uint64_t offset, uint64_t length) {
  if (alignment_ == 1) ::readahead(fd_, static_cast<off64_t>(offset), length);
}

Status BasicFile::CachedSize(uint64_t offset, uint64_t length, uint64_t& bytes) {
  bytes = 0;
  uint64_t size = 0;
  Status s = GetSize(size);
  if (!s.ok()) return s;
  void* p = ::mmap(nullptr, size, PROT_NONE, MAP_SHARED, fd_, 0);
  if (p == MAP_FAILED) return FileErrorToStatus(*this, "Unable to mmap file.", -1, -1);
  std::vector<unsigned char> resident((size + kPageSize - 1) / kPageSize, 0);
  int rc = ::mincore(p, size, resident.data());
  if (rc != 0) {
    s = FileErrorToStatus(*this, "Unable to fetch cache stats.", -1, -1);
    ::munmap(p, size);
    return s;
  }
  ::munmap(p, size);
  uint64_t end = offset + length;
  for (uint64_t i = 0; i < resident.size(); ++i) {
    if ((resident[i] & 1) == 0) continue;
    uint64_t pageStart = i * kPageSize;
    uint64_t lo = std::max(pageStart, offset);
    uint64_t hi = std::min(pageStart + kPageSize, end);
    if (hi > lo) bytes += hi - lo;
  }
  return Status();
}

Status BasicFile::Preallocate(uint64_t size, bool keepSize) {
  uint64_t current = 0;
  Status s = GetSize(current);
  if (!s.ok()) return s;
  if (current >= size) return Status();
  if (::fallocate(fd_, keepSize ? FALLOC_FL_KEEP_SIZE : 0, static_cast<off_t>(current),
                  static_cast<off_t>(size - current)) == 0) {
    return Status();
  }
  int err = errno;
  Status::Code code = (err == ENOSYS || err == EOPNOTSUPP) ? Status::Invalid : Status::IOError;
  return Status(code, std::string("fallocate failed:") + hd_strerror(err) + " path:" + path_ +
                          " len:" + std::to_string(size) +
                          " keepSize:" + (keepSize ? "true" : "false"));
}

Status BasicFile::Truncate(uint64_t size) {
  uint64_t current = 0;
  Status s = GetSize(current);
  if (!s.ok()) return s;
  if (current < size) return Status();
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
    return Status(Status::IOError, path_ + ": Unable to truncate file of size " +
                                       std::to_string(current) + " bytes to " +
                                       std::to_string(size) + " bytes");
  }
  return Status();
}

Status BasicFile::Lock() {
  if (::flock(fd_, LOCK_EX) != 0) return LastErrorToStatus(Path(), "Unable to lock file", -1, 0);
  return Status();
}

std::pair<Status, bool> BasicFile::TryLock() {
  if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return {Status(), true};
  if (errno == EWOULDBLOCK) return {Status(), false};
  return {LastErrorToStatus(Path(), "Failed to lock file", -1, 0), false};
}

Status BasicFile::Unlock() {
  if (::flock(fd_, LOCK_UN) != 0) return LastErrorToStatus(Path(), "Unable to unlock file", -1, 0);
  return Status();
}

std::unique_ptr<File> DefaultFileConstructor(const std::string& path) {
  return std::make_unique<BasicFile>(path);
}

std::unique_ptr<File> ReadOnlyFileConstructor(const std::string& path) {
  return std::make_unique<ReadOnlyFile>(path);
}

}  // namespace larch
