#include "hdflag/man/man.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/text.h"

extern char** environ;

namespace hdflag::man {
namespace {

constexpr char kViewer[] = "man";

const base::Error& ErrNotFound() {
  static const base::Error err = base::New("executable file not found in $PATH");
  return err;
}

// A program that could not be found or started.
class ExecError : public base::ErrorInfo {
 public:
  ExecError(std::string name, base::Error err) : name_(std::move(name)), err_(std::move(err)) {}
  std::string Message() const override {
    return "exec: " + base::Quote(name_) + ": " + err_.Message();
  }
  std::vector<base::Error> Causes() const override { return {err_}; }
  const base::Error& reason() const { return err_; }

 private:
  std::string name_;
  base::Error err_;
};

std::string Join(std::string_view dir, std::string_view page) {
  if (dir.empty() && page.empty()) return "";
  if (dir.empty()) return CleanPath(page);
  if (page.empty()) return CleanPath(dir);
  return CleanPath(std::string(dir) + "/" + std::string(page));
}

// Only absolute directories of $PATH count: a viewer in the current
// directory, reached through an empty or relative entry, is not run.
base::Result<std::string> LookPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  const std::string_view dirs = path == nullptr ? "" : path;
  for (size_t start = 0; path != nullptr && start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string_view::npos) end = dirs.size();
    const std::string_view dir = dirs.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir[0] != '/') continue;
    const std::string candidate = std::string(dir) + "/" + name;
    struct stat st {};
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return base::Make<ExecError>(name, ErrNotFound());
}

base::Error WaitError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return base::Errorf("exit status {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return base::Errorf("signal: {}", strsignal(WTERMSIG(status)));
  return base::Errorf("wait status {}", status);
}

// posix_spawn file actions that close themselves.
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

}  // namespace

std::string ManPathError::Message() const { return "Man file `" + path_ + "` does not exist"; }

std::string ManExecutionError::Message() const {
  const ExecError* exec = base::As<ExecError>(err_);
  const std::string cause =
      exec != nullptr && base::Is(err_, ErrNotFound()) ? exec->reason().Message() : err_.Message();
  return "Unable to open man page using `" + exe_ + "`, " + cause;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += "/";
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

base::Error ShowManual(std::string_view dir, std::string_view page) {
  const std::string path = Join(dir, page);
  struct stat st {};
  if (path.empty() || stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    return base::Make<ManPathError>(path);
  }

  base::Result<std::string> exe = LookPath(kViewer);
  if (!exe.ok()) return base::Make<ManExecutionError>(path, kViewer, exe.error());

  // With a slash in it the viewer takes the argument as a file, and a
  // leading "-" can no longer read as an option.
  std::string arg = path[0] == '/' ? path : "./" + path;
  FileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(kViewer), arg.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, exe->c_str(), actions.get(), nullptr, argv, environ);
  if (rc != 0) {
    return base::Make<ManExecutionError>(path, kViewer,
                                         base::Errorf("fork/exec {}: {}", *exe, std::strerror(rc)));
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Errorf("wait: {}", std::strerror(errno));
  }
  return WaitError(status);
}

}  // namespace hdflag::man
