#pragma once

#include <functional>
#include <string>

#include "util/file_system.h"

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

}  // namespace larch
