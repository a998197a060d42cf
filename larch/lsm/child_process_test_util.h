#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace larch {

// Starts the disabled test `name` of this test binary in a new process with
// `variable`=`value` set and returns its pid, or -1. A spawned process,
// unlike a fork, runs no allocator fork handlers, which ThreadSanitizer
// cannot follow.
inline pid_t SpawnTestInChild(const std::string& name, const std::string& variable,
                              const std::string& value) {
  std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=" + name,
                                   "--gtest_also_run_disabled_tests"};
  std::vector<std::string> env = {variable + "=" + value};
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

// Runs the disabled test `name` in a new process (see SpawnTestInChild) and
// returns its exit code (0 when it passed).
inline int RunTestInChild(const std::string& name, const std::string& variable,
                          const std::string& value) {
  const pid_t pid = SpawnTestInChild(name, variable, value);
  if (pid < 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace larch
