#include "util/default_file_system.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "util/basic_file.h"
#include "util/directory.h"
#include "util/thread_pool.h"

namespace larch {
namespace {

void SleepNanos(long nanos) {
  struct timespec req = {0, nanos}, rem;
  while (::nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

}  // namespace

Status DefaultRemoveAll(const std::string& path, bool blocking, std::function<void(Status)> done) {
  return RemoveAllRetrying(path, blocking, std::move(done), RemoveRetryPolicy());
}

Status RemoveAllRetrying(const std::string& path, bool blocking, std::function<void(Status)> done,
                         RemoveRetryPolicy policy) {
  Status s = FileExists(path);
  if (!s.ok()) {
    if (done) done(s);
    return s;
  }
  for (int attempt = 0;;) {
    s = RemovePath(path);
    if (s.ok() || !blocking) break;
    Status removal = s;
    SleepNanos(policy.pauseNanos);
    s = FileExists(path);
    ++attempt;
    if (s.code() == Status::NotFound) break;
    if (attempt >= policy.attempts) {
      // Giving up while the path still exists is a failure, not OK.
      s = s.ok() ? removal : s;
      break;
    }
  }
  if (done) done(s);
  return s;
}

Status DefaultRename(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    return LastErrorToStatus("", "Failed to rename " + from + " to " + to, -1, 0);
  }
  return Status();
}

Status DefaultLink(const std::string& from, const std::string& to) {
  std::error_code ec;
  std::filesystem::create_hard_link(from, to, ec);
  if (ec) {
    return ErrnoToStatus(from, "Failed to create hard link " + to, -1, 0, ec.value(), ec.message());
  }
  return Status();
}

FileSystem DefaultFileSystem() {
  return FileSystem(DefaultFileConstructor, DefaultDirectoryConstructor, DefaultRemoveAll,
                    DefaultRename, DefaultLink);
}

FileSystem ReadOnlyFileSystem() {
  return FileSystem(
      ReadOnlyFileConstructor, ReadOnlyDirectoryConstructor,
      [](const std::string&, bool, std::function<void(Status)>) {
        return Status(Status::ReadOnly, "ReadOnlyFileSystem does not support RemoveAll");
      },
      [](const std::string&, const std::string&) {
        return Status(Status::ReadOnly, "ReadOnlyFileSystem does not support Rename");
      },
      DefaultLink);
}

Status ASyncFileRemover::operator()(const std::string& path, bool blocking,
                                    std::function<void(Status)> done) const {
  if (blocking || pool == nullptr) return fs->removeAll(path, blocking, std::move(done));
  Task task;
  task.env = env;
  task.waitGroup = waitGroup;
  RemoveAllFn removeAll = fs->removeAll;
  task.run = [path, removeAll, done] { (void)removeAll(path, false, done); };
  task.cancel = [path, done] {
    if (done) done(Status(Status::Cancelled, "Removal of " + path + " cancelled"));
  };
  if (!pool->Submit(ThreadPool::WorkerType::Compactor, task, groupId)) {
    return removeAll(path, false, std::move(done));
  }
  return Status();
}

}  // namespace larch
