#include "testing/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>

namespace hd_testing {

pid_t SpawnChild(const std::vector<std::string>& argv, int stdout_fd, int stderr_fd) {
  if (argv.empty()) {
    errno = EINVAL;
    return -1;
  }
  // Everything the child needs is made before the fork: between fork and
  // exec only async-signal-safe calls are allowed.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0) return -1;
  const int out = stdout_fd >= 0 ? stdout_fd : null_fd;
  const int err = stderr_fd >= 0 ? stderr_fd : null_fd;
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);  // the parent died before the line above
    // dup2 clears close-on-exec on the copies.
    if (dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0) _exit(127);
    execvp(args[0], args.data());
    _exit(127);
  }
  const int saved = errno;
  close(null_fd);
  errno = saved;
  return pid;
}

}  // namespace hd_testing
