#include "toolkit/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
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

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Opening a file for writing refused with EACCES: the shell's words, in the
// case the other messages of the tool use.
base::Error OpenError(const std::string& path) {
  if (errno == EACCES) return base::Errorf("open {}: permission denied", path);
  return SysError("open", path);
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

// A caught SIGHUP, SIGINT or SIGTERM would end the process with a complete
// temporary file left beside the report: while a replacement is pending, a
// handler removes its temporary file and then lets the signal's default
// action end the process. Signals the program ignores or handles itself are
// left alone.
namespace pending {

constexpr int kSignals[] = {SIGHUP, SIGINT, SIGTERM};
constexpr int kNumSignals = sizeof(kSignals) / sizeof(kSignals[0]);
constexpr int kSlots = 8;

struct Slot {
  std::atomic<bool> armed{false};
  char path[PATH_MAX];
};
Slot g_slots[kSlots];

std::mutex g_mu;  // guards g_used, g_count, g_previous and g_installed
bool g_used[kSlots];
int g_count = 0;
struct sigaction g_previous[kNumSignals];
bool g_installed[kNumSignals];

// Async-signal-safe: only unlink, sigaction and raise.
void RemoveOnSignal(int sig) {
  const int saved_errno = errno;
  for (Slot& slot : g_slots) {
    if (slot.armed.load(std::memory_order_acquire)) ::unlink(slot.path);
  }
  for (int i = 0; i < kNumSignals; ++i) {
    if (kSignals[i] != sig) continue;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    // Blocked while this handler runs; the default action follows its return.
    raise(sig);
  }
  errno = saved_errno;
}

void InstallLocked() {
  struct sigaction action {};
  action.sa_handler = RemoveOnSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (const int sig : kSignals) sigaddset(&action.sa_mask, sig);
  for (int i = 0; i < kNumSignals; ++i) {
    g_installed[i] = false;
    if (sigaction(kSignals[i], nullptr, &g_previous[i]) != 0) continue;
    const struct sigaction& prev = g_previous[i];
    if ((prev.sa_flags & SA_SIGINFO) != 0 || prev.sa_handler != SIG_DFL) continue;
    g_installed[i] = sigaction(kSignals[i], &action, nullptr) == 0;
  }
}

void UninstallLocked() {
  for (int i = 0; i < kNumSignals; ++i) {
    if (g_installed[i]) sigaction(kSignals[i], &g_previous[i], nullptr);
    g_installed[i] = false;
  }
}

// The slot that now holds `path`, or -1 when every slot is taken (the file is
// then only removed on the ordinary ways out).
int Arm(const std::string& path) {
  if (path.size() >= PATH_MAX) return -1;
  std::lock_guard<std::mutex> lock(g_mu);
  for (int i = 0; i < kSlots; ++i) {
    if (g_used[i]) continue;
    g_used[i] = true;
    std::memcpy(g_slots[i].path, path.c_str(), path.size() + 1);
    g_slots[i].armed.store(true, std::memory_order_release);
    if (g_count++ == 0) InstallLocked();
    return i;
  }
  return -1;
}

void Disarm(int slot) {
  if (slot < 0) return;
  std::lock_guard<std::mutex> lock(g_mu);
  g_slots[slot].armed.store(false, std::memory_order_release);
  g_used[slot] = false;
  if (--g_count == 0) UninstallLocked();
}

}  // namespace pending

// A temporary name beside `target` that fits the directory's name limit even
// for the longest name the target itself may have.
std::string TemporaryName(const std::string& target) {
  static constexpr std::string_view kSuffix = ".tmp-XXXXXX";
  const std::string dir = DirName(target);
  long name_max = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  if (name_max <= 0) name_max = NAME_MAX;
  std::string name = BaseName(target);
  const size_t room = static_cast<size_t>(name_max) > kSuffix.size()
                          ? static_cast<size_t>(name_max) - kSuffix.size()
                          : 0;
  if (name.size() > room) name.resize(room);
  const size_t slash = target.rfind('/');
  return (slash == std::string::npos ? "" : target.substr(0, slash + 1)) + name + kSuffix.data();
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
  // Follows a symbolic link: what it says is the target's.
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists) {
    // A pipe, a terminal or a device cannot be renamed over: it is written in
    // place, as "> path" in a shell would, and its mode is left alone.
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) return FileReplacement(path);
    if (!S_ISREG(st.st_mode)) return base::Errorf("write {}: not a regular file", path);
  } else if (errno != ENOENT) {
    return SysError("stat", path);
  }
  std::string target = path;
  struct stat lst {};
  if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return SysError("resolve", path);
    target = resolved;
    std::free(resolved);
  }
  if (exists) {
    // Renaming over a file the user may not write would replace it where
    // writing it in place is refused: refuse it the same way.
    File probe(::open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
    if (probe.fd() < 0) return OpenError(path);
    mode &= st.st_mode & 07777;
  }

  std::string tmp = TemporaryName(target);
  File f(::mkostemp(tmp.data(), O_CLOEXEC));
  // A writable report in a directory the user may not write into has no
  // room for a temporary beside it; writing it in place still works.
  if (f.fd() < 0 && errno == EACCES && exists) return FileReplacement(target);
  if (f.fd() < 0) return SysError("create temporary file in", DirName(target));
  FileReplacement r(std::move(f), std::move(tmp), std::move(target));
  r.signal_slot_ = pending::Arm(r.tmp_);
  if (::fchmod(r.file_.fd(), mode) != 0) return SysError("chmod", r.tmp_);
  return r;
}

FileReplacement::FileReplacement(File file, std::string tmp, std::string target)
    : file_(std::move(file)), tmp_(std::move(tmp)), target_(std::move(target)) {}

FileReplacement::FileReplacement(std::string target)
    : target_(std::move(target)), in_place_(true) {}

FileReplacement::FileReplacement(FileReplacement&& other) noexcept
    : file_(std::move(other.file_)),
      tmp_(std::exchange(other.tmp_, {})),
      target_(std::move(other.target_)),
      in_place_(other.in_place_),
      pending_(std::move(other.pending_)),
      signal_slot_(std::exchange(other.signal_slot_, -1)) {}

FileReplacement::~FileReplacement() {
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
  pending::Disarm(signal_slot_);
}

base::Error FileReplacement::Append(std::string_view data) {
  if (in_place_) {
    // Held until Commit, so that a failure before it writes nothing there.
    pending_.append(data);
    return base::Error();
  }
  return WriteAll(file_.fd(), data, tmp_);
}

base::Error FileReplacement::Commit() {
  if (in_place_) return CommitInPlace();
  if (::fsync(file_.fd()) != 0) return SysError("sync", tmp_);
  if (base::Error err = file_.Close()) return base::Wrapf(err, "{}", tmp_);
  if (::rename(tmp_.c_str(), target_.c_str()) != 0) return SysError("rename", tmp_);
  tmp_.clear();
  pending::Disarm(std::exchange(signal_slot_, -1));
  return SyncDir(DirName(target_));
}

base::Error FileReplacement::CommitInPlace() {
  File f(::open(target_.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC));
  if (f.fd() < 0) return OpenError(target_);
  if (base::Error err = WriteAll(f.fd(), pending_, target_)) return err;
  // A pipe or a terminal has nothing to flush to stable storage.
  if (::fsync(f.fd()) != 0 && errno != EINVAL && errno != EROFS && errno != ENOTSUP) {
    return SysError("sync", target_);
  }
  return f.Close();
}

base::Error WriteToFile(const std::string& path, std::string_view data, mode_t mode) {
  auto file = FileReplacement::Begin(path, mode);
  if (!file.ok()) return file.error();
  if (base::Error err = file->Append(data)) return err;
  return file->Commit();
}

}  // namespace toolkit
