#include "toolkit/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace toolkit {
namespace {

base::Error SysError(std::string_view op, const std::string& path) {
  return base::Errorf("{} {}: {}", op, path, std::strerror(errno));
}

std::string DirName(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

base::Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", path);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Error();
}

base::Error SyncDir(const std::string& dir) {
  File d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd() < 0) return SysError("open", dir);
  if (::fsync(d.fd()) != 0) return SysError("sync", dir);
  return d.Close();
}

}  // namespace

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

int File::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

base::Error File::Close() {
  if (fd_ < 0) return base::Error();
  const int fd = release();
  // The descriptor is gone even when close reports an error; never retry.
  if (::close(fd) != 0) return base::Errorf("close: {}", std::strerror(errno));
  return base::Error();
}

base::Result<File> CreateFile(const std::string& path, int flags, mode_t mode) {
  if (mode == 0) mode = 0660;
  File f(::open(path.c_str(), flags | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (f.fd() < 0) return SysError("open", path);
  if (::fchmod(f.fd(), mode) != 0) return SysError("chmod", path);
  return f;
}

base::Result<FileReplacement> FileReplacement::Begin(const std::string& path, mode_t mode) {
  if (mode == 0) mode = 0660;
  std::string target = path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return SysError("resolve", path);
    target = resolved;
    std::free(resolved);
  }
  if (::stat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return base::Errorf("write {}: not a regular file", path);
    mode &= st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return SysError("stat", path);
  }

  std::string tmp = target + ".tmp-XXXXXX";
  File f(::mkostemp(tmp.data(), O_CLOEXEC));
  if (f.fd() < 0) return SysError("create temporary file in", DirName(target));
  FileReplacement r(std::move(f), std::move(tmp), std::move(target));
  if (::fchmod(r.file_.fd(), mode) != 0) return SysError("chmod", r.tmp_);
  return r;
}

FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : file_(std::move(other.file_)),
      tmp_(std::exchange(other.tmp_, {})),
      target_(std::move(other.target_)) {}

FileReplacement::~FileReplacement() {
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

base::Error FileReplacement::Append(std::string_view data) {
  return WriteAll(file_.fd(), data, tmp_);
}

base::Error FileReplacement::Commit() {
  if (::fsync(file_.fd()) != 0) return SysError("sync", tmp_);
  if (base::Error err = file_.Close()) return base::Wrapf(err, "{}", tmp_);
  if (::rename(tmp_.c_str(), target_.c_str()) != 0) return SysError("rename", tmp_);
  tmp_.clear();
  return SyncDir(DirName(target_));
}

base::Error WriteToFile(const std::string& path, std::string_view data, mode_t mode) {
  auto file = FileReplacement::Begin(path, mode);
  if (!file.ok()) return file.error();
  if (base::Error err = file->Append(data)) return err;
  return file->Commit();
}

}  // namespace toolkit
