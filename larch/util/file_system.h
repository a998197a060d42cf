#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "util/file_interface.h"
#include "util/status.h"

namespace larch {

// The one builder of this layer's error statuses. Message, in order:
// "path:<p>  ", "msg:<m>  ", "error:<text>. " (plus, for ENOENT,
// "Closest non-empty parent directory:<dir> "), " offset:<o> len:<l>" when
// offset >= 0. Error number 0 gives OK.
Status ErrnoToStatus(const std::string& path, const std::string& message, int64_t offset,
                     uint64_t length, int errorNumber, const std::string& errorText);
// A failure with `code` in ErrnoToStatus's message form, for conditions that
// set no error number (a read that ended early, a write that made no
// progress).
Status FileFailure(Status::Code code, const std::string& path, const std::string& message,
                   int64_t offset, uint64_t length);
// ErrnoToStatus with the thread's errno and its strerror text.
Status LastErrorToStatus(const std::string& path, const std::string& message, int64_t offset,
                         uint64_t length);
Status FileErrorToStatus(File& file, const std::string& message, int64_t offset, uint64_t length);
Status ErrorCodeToStatus(const std::string& path, const std::string& message, std::error_code code);
// The status code of a Linux error number.
Status::Code ErrnoToCode(int errorNumber);

// OK when stat succeeds.
Status FileExists(const std::string& path);
// Whether `path` exists as the file system `fs` sees it: OK when a file
// object of the path tells its size (which File answers unopened, by path,
// for files and directories alike), NotFound when `fs` has no such path,
// any other failure as it is.
Status PathExists(const FileSystem& fs, const std::string& path);
// OK when the system's own view of `path` (stat, the view of every
// directory listing and lock) is the file `fs` names by it, which a host's
// file system that keeps its files elsewhere fails. `what` says which file
// in the refusal (Invalid).
Status CheckSystemSeesPath(const FileSystem& fs, const std::string& path, const std::string& what);
// Removes the path and everything below it; OK when it does not exist.
Status RemovePath(const std::string& path);
// Creates the directory and missing parents; an existing one is success.
Status MakeDirectories(const std::string& path);
// Paths (directory joined with the name) of the entries of `dir` whose names
// begin with `prefix`, in listing order. A listing that fails gives an empty
// list and the error's status ("Could not find files with prefix <prefix>").
std::pair<std::vector<std::string>, Status> FindFilesWithPrefix(const std::string& dir,
                                                                const std::string& prefix);
// The same for names that contain `text`; any failure, a missing directory
// included, is its status ("hd::io::findFilesContaining failed").
// REQUIRES: !text.empty() (std::invalid_argument otherwise).
std::pair<std::vector<std::string>, Status> FindFilesContaining(const std::string& dir,
                                                                const std::string& text);
// The parent path, or "." when the path has none.
std::string ParentPath(const std::string& path);
// The nearest ancestor of `path` that exists (at most ten steps up).
std::string ClosestNonEmptyParent(const std::string& path);

// `fs` with every throw of its operations and of its files' and
// directories' operations answered as a Status (CurrentExceptionStatus:
// InternalError with the exception's text, RetryLater for exhausted memory),
// so that a host's file system that throws fails the one call, on whatever
// thread it runs, as an error it returns would. A constructor that throws
// gives a file (or directory) whose every operation answers that Status;
// one that gives no file still gives none. Hints (Advise, ReadAhead) that
// throw are ignored.
FileSystem AnsweringThrows(const FileSystem& fs);

// Joins `name` below `dir`. Fails with Invalid when `name` is absolute or has
// a ".." component, so that no caller-supplied name leaves `dir`.
std::pair<std::string, Status> SafePathJoin(const std::string& dir, const std::string& name);

}  // namespace larch
