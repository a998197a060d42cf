#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace hdflag::man {

// The manual page file is missing or is a directory.
class ManPathError : public base::ErrorInfo {
 public:
  explicit ManPathError(std::string path) : path_(std::move(path)) {}
  std::string Message() const override;  // "Man file `<path>` does not exist"
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The viewer could not be started.
class ManExecutionError : public base::ErrorInfo {
 public:
  ManExecutionError(std::string path, std::string exe, base::Error err)
      : path_(std::move(path)), exe_(std::move(exe)), err_(std::move(err)) {}
  // "Unable to open man page using `<exe>`, <cause>"; a viewer missing from
  // the search path gives only the reason as the cause.
  std::string Message() const override;
  std::vector<base::Error> Causes() const override { return {err_}; }
  const std::string& path() const { return path_; }
  const std::string& exe() const { return exe_; }

 private:
  std::string path_;
  std::string exe_;
  base::Error err_;
};

// Shows the page `dir`/`page` (joined and cleaned lexically) with "man" from
// the search path, its output on standard output, and waits for it. The path
// is the viewer's only argument, passed directly, never through a shell; a
// relative one is written with a leading "./" so that the viewer reads that
// file instead of searching its own page directories. A viewer that fails
// gives the text of its exit ("exit status 3", "signal: ...").
base::Error ShowManual(std::string_view dir, std::string_view page);

// The lexically cleaned path: "//" collapsed, "." and ".." resolved, no
// trailing "/"; "." for an empty result.
std::string CleanPath(std::string_view path);

}  // namespace hdflag::man
