#pragma once

#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/result.h"

namespace toolkit {

// An open file descriptor, closed when the value goes.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(other.release()) {}
  File& operator=(File&& other) noexcept;
  ~File();

  int fd() const { return fd_; }
  int release();
  // A failed close is an error: the data may not have reached the file.
  base::Error Close();

 private:
  int fd_ = -1;
};

// Opens `path` with `flags` plus create and truncate, then sets its mode to
// `mode` (0660 when 0) whatever the file-creation mask, also when the file
// already existed.
base::Result<File> CreateFile(const std::string& path, int flags, mode_t mode);

// A replacement for the content of a file, written piece by piece: the
// pieces go to a temporary file in the same directory, and only Commit syncs
// it, renames it over the target and syncs the directory, so the target is
// never left truncated or half-written. Dropped uncommitted (or after a failed
// Commit), the temporary file is removed and the target keeps its content;
// so it is when SIGHUP, SIGINT or SIGTERM ends the process meanwhile (unless
// the program ignores or handles that signal itself).
//
// A target that exists and is a pipe, a FIFO, a terminal or another character
// device (/dev/stdout among them) cannot be renamed over: Commit opens it for
// writing, truncating, and writes the pieces there, leaving its mode alone.
class FileReplacement {
 public:
  // A new file gets `mode` (0660 when 0) whatever the file-creation mask; an
  // existing one keeps at most its own permissions (the bits of `mode` it
  // already has), and one that the process may not open for writing is
  // refused ("open <path>: permission denied") and left as it is. A symbolic
  // link is followed and stays.
  static base::Result<FileReplacement> Begin(const std::string& path, mode_t mode);

  FileReplacement(FileReplacement&& other) noexcept;
  FileReplacement& operator=(FileReplacement&&) = delete;
  ~FileReplacement();

  base::Error Append(std::string_view data);
  // REQUIRES: called at most once.
  base::Error Commit();

 private:
  FileReplacement(File file, std::string tmp, std::string target);
  explicit FileReplacement(std::string target);  // written in place
  base::Error CommitInPlace();

  File file_;
  std::string tmp_;  // empty once committed or moved from
  std::string target_;
  bool in_place_ = false;
  std::string pending_;   // the pieces for a target written in place
  int signal_slot_ = -1;  // where a signal handler finds tmp_
};

// Replaces the content of `path` with `data` in one FileReplacement.
base::Error WriteToFile(const std::string& path, std::string_view data, mode_t mode);

}  // namespace toolkit
