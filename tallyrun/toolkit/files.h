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

// Replaces the content of `path` with `data` without ever leaving it
// truncated or half-written: the data goes to a temporary file in the same
// directory, which is synced and renamed over `path`, and the directory is
// synced. A new file gets `mode` (0660 when 0) whatever the file-creation
// mask; an existing one keeps at most its own permissions (the bits of `mode`
// it already has). A symbolic link is followed and stays.
base::Error WriteToFile(const std::string& path, std::string_view data, mode_t mode);

}  // namespace toolkit
