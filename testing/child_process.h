#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace hd_testing {

// Starts `argv` (argv[0] looked up in PATH) as a child process that the
// kernel kills once the thread that started it ends, so a crashed test never
// leaves a server behind holding its output pipe. Start servers from a
// thread that outlives them (a test's main thread). `stdout_fd` and
// `stderr_fd` become the child's streams (STDERR_FILENO keeps this
// process's); -1 sends one to /dev/null. Returns the pid, or -1 with errno
// set.
pid_t SpawnChild(const std::vector<std::string>& argv, int stdout_fd = -1, int stderr_fd = -1);

// A free loopback port at the time of asking (nothing listens on it), for
// servers started later; 0 when none could be had.
int FreeLoopbackPort();

// A server started with SpawnChild on a free loopback port and stopped by its
// pid: every "{port}" in `argv` becomes the port's number.
class LoopbackServer {
 public:
  LoopbackServer() = default;
  ~LoopbackServer() { Stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Waits (bounded) until the server accepts connections; another process
  // may take the free port first, so a few ports are tried. False when it
  // did not start.
  bool Start(const std::vector<std::string>& argv);
  void Stop();

  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace hd_testing
