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

}  // namespace hd_testing
