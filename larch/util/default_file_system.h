#pragma once

#include <functional>
#include <memory>
#include <string>

#include "util/execution_env.h"
#include "util/file_system.h"
#include "util/worker.h"

namespace larch {

// POSIX files and directories, DefaultRemoveAll, DefaultRename, DefaultLink.
FileSystem DefaultFileSystem();
// Read-only files and directories; remove-all and rename answer ReadOnly
// (the completion is never called); hard links are still made.
FileSystem ReadOnlyFileSystem();

// Removes the path; `blocking` retries (100 ms apart, at most 100 attempts)
// until it is gone. A missing path is NotFound. A blocking removal that
// gives up reports its last removal failure.
Status DefaultRemoveAll(const std::string& path, bool blocking, std::function<void(Status)> done);
Status DefaultRename(const std::string& from, const std::string& to);
Status DefaultLink(const std::string& from, const std::string& to);

// How often and how far apart a blocking removal tries again.
struct RemoveRetryPolicy {
  int attempts = 100;
  long pauseNanos = 100000000;
};
// DefaultRemoveAll with its retry policy spelled out.
Status RemoveAllRetrying(const std::string& path, bool blocking, std::function<void(Status)> done,
                         RemoveRetryPolicy policy);

class ThreadPool;
class WaitGroup;

// A remove-all operation that moves non-blocking removals onto the thread
// pool's compactor queue. Blocking removals, and every removal without a
// pool, run at once through the wrapped file system's remove-all, of which
// the remover keeps a copy.
//
// Copies share one target. The pool and the wait group belong to the owner,
// which calls Close before they go: from then on every copy removes at once,
// so a file released after its owner (by a snapshot the owner did not
// outlive) is still removed and nothing freed is touched.
class ASyncFileRemover {
 public:
  ASyncFileRemover() = default;
  ASyncFileRemover(const FileSystem* fs, ThreadPool* pool, TaskGroupId groupId, ExecutionEnv env,
                   WaitGroup* waitGroup);

  // Returns OK once queued; the outcome reaches `done`. A cancelled task
  // removes nothing and reports Cancelled to `done`, so that whoever counts
  // pending removals through `done` stays balanced. When the pool refuses the
  // task (its wait group is closing), or the remover is closed, the removal
  // runs here instead.
  Status operator()(const std::string& path, bool blocking, std::function<void(Status)> done) const;

  // Stops handing removals to the pool and the wait group; waits for a
  // submission in progress. Tasks already queued stay counted in the wait
  // group, which the owner waits on as before. Held removals run here.
  void Close() const;

  // From Hold to Release every non-blocking removal waits in the remover,
  // whoever drops the file's last reference: a paused owner changes no
  // file. Hold waits for a submission in progress, so that none is refused
  // by a wait group the owner deactivates after it. Release hands the held
  // removals on as they would have gone.
  void Hold() const;
  void Release() const;

  TaskGroupId GetGroupId() const;

 private:
  struct Target;
  std::shared_ptr<Target> target;
};

}  // namespace larch
