#include "util/default_file_system.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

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

struct ASyncFileRemover::Target {
  RemoveAllFn removeAll;
  TaskGroupId groupId;
  ExecutionEnv env;
  // Submissions hold it shared; Close, Hold and Release take it
  // exclusively to change the three members below.
  std::shared_mutex lock;
  ThreadPool* pool = nullptr;
  WaitGroup* waitGroup = nullptr;
  bool holding = false;
  // Guards `held`, which submissions add to while they share `lock`.
  std::mutex heldMutex;
  std::vector<std::pair<std::string, std::function<void(Status)>>> held;

  // False when the removal could not be kept (exhausted memory): it then
  // runs as if nothing were held.
  bool Keep(const std::string& path, const std::function<void(Status)>& done) {
    std::lock_guard<std::mutex> g(heldMutex);
    try {
      held.emplace_back(path, done);
      return true;
    } catch (...) {
      return false;
    }
  }
  std::vector<std::pair<std::string, std::function<void(Status)>>> TakeHeld() {
    std::lock_guard<std::mutex> g(heldMutex);
    holding = false;
    return std::exchange(held, {});
  }
};

ASyncFileRemover::ASyncFileRemover(const FileSystem* fs, ThreadPool* pool, TaskGroupId groupId,
                                   ExecutionEnv env, WaitGroup* waitGroup)
    : target(std::make_shared<Target>()) {
  target->removeAll = fs->removeAll;
  target->groupId = groupId;
  target->env = env;
  target->pool = pool;
  target->waitGroup = waitGroup;
}

Status ASyncFileRemover::operator()(const std::string& path, bool blocking,
                                    std::function<void(Status)> done) const {
  if (target == nullptr) return Status(Status::Invalid, "ASyncFileRemover has no file system");
  const RemoveAllFn& removeAll = target->removeAll;
  if (!blocking) {
    std::shared_lock<std::shared_mutex> l(target->lock);
    if (target->holding && target->Keep(path, done)) return Status();
    if (target->pool != nullptr) {
      Task task;
      task.env = target->env;
      task.waitGroup = target->waitGroup;
      task.run = [path, removeAll, done] { (void)removeAll(path, false, done); };
      task.cancel = [path, done] {
        if (done) done(Status(Status::Cancelled, "Removal of " + path + " cancelled"));
      };
      if (target->pool->Submit(ThreadPool::WorkerType::Compactor, task, target->groupId)) {
        return Status();
      }
    }
  }
  return removeAll(path, blocking, std::move(done));
}

void ASyncFileRemover::Close() const {
  if (target == nullptr) return;
  std::unique_lock<std::shared_mutex> l(target->lock);
  target->pool = nullptr;
  target->waitGroup = nullptr;
  auto held = target->TakeHeld();
  l.unlock();
  for (auto& [path, done] : held) (void)target->removeAll(path, false, std::move(done));
}

void ASyncFileRemover::Hold() const {
  if (target == nullptr) return;
  std::unique_lock<std::shared_mutex> l(target->lock);
  target->holding = true;
}

void ASyncFileRemover::Release() const {
  if (target == nullptr) return;
  std::unique_lock<std::shared_mutex> l(target->lock);
  auto held = target->TakeHeld();
  l.unlock();
  for (auto& [path, done] : held) (void)(*this)(path, false, std::move(done));
}

TaskGroupId ASyncFileRemover::GetGroupId() const {
  return target != nullptr ? target->groupId : TaskGroupId();
}

}  // namespace larch
