#include "backup/cmd/tallyrun/tallyrun_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <utility>

namespace tallyrun_testing {
namespace {

// Reads both pipes to their ends together, so that a child filling one
// cannot stall on it while the other is read.
void ReadBoth(int out_fd, int err_fd, std::string* out, std::string* err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {out, err};
  int open_fds = 2;
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
}

std::string BinaryPath(const char* name) {
  const char* dir = std::getenv("HD_BINARY_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/tallyrun/backup/cmd/tallyrun/" + name;
}

Outcome Run(const std::string& bin, std::vector<std::string> args, std::vector<std::string> env,
            Stdin stdin_mode, unsigned time_limit_seconds) {
  args.insert(args.begin(), bin);
  env.push_back("TZ=UTC");
  env.push_back("PATH=/usr/bin:/bin");
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    if (stdin_mode == Stdin::kClosed) {
      close(0);
    } else {
      dup2(open("/dev/null", O_RDONLY), 0);
    }
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    alarm(time_limit_seconds);  // a hung run fails the test instead of blocking it
    execve(bin.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  Outcome o;
  ReadBoth(out[0], err[0], &o.out, &o.err);
  close(out[0]);
  close(err[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (WIFEXITED(status)) o.exit_code = WEXITSTATUS(status);
  o.user_seconds = static_cast<double>(usage.ru_utime.tv_sec) + usage.ru_utime.tv_usec / 1e6;
  o.system_seconds = static_cast<double>(usage.ru_stime.tv_sec) + usage.ru_stime.tv_usec / 1e6;
  o.minor_faults = usage.ru_minflt;
  o.max_rss_kib = usage.ru_maxrss;
  return o;
}

}  // namespace

std::string TallyrunBinary() { return BinaryPath("tallyrun"); }

Outcome RunTallyrun(std::vector<std::string> args, std::vector<std::string> env, Stdin stdin_mode,
                    unsigned time_limit_seconds) {
  return Run(TallyrunBinary(), std::move(args), std::move(env), stdin_mode, time_limit_seconds);
}

std::string ManualPagePath() {
  const char* dir = std::getenv("HD_BINARY_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/tallyrun.1";
}

std::string ReportClusterConfig(const std::string& awr_json) {
  using nlohmann::json;
  json config = {
      {"uuid", "7c6a1d0e3b2f4a5d9e8f7a6b5c4d3e2f"},
      {"clusterName", "fake-cluster"},
      {"users", {{"Administrator", {{"password", "password"}}}}},
      {"nodes", json::array({{{"hostname", "127.0.0.1"},
                              {"thisNode", true},
                              {"version", "7.6.2-3721-enterprise"},
                              {"os", "x86_64-pc-linux-gnu"},
                              {"services", {{"mgmt", 0}, {"kv", 11210}}}}})},
      {"buckets", json::array({{{"name", "awr"}, {"numVBuckets", 64}}})},
      {"kv",
       {{"bucket", "awr"},
        {"nodes", json::array({{{"host", "127.0.0.1"}}})},
        {"numVBuckets", 64},
        {"users", {{"Administrator", "password"}}},
        {"mechs", json::array({"SCRAM-SHA512"})},
        {"gcccp", true}}},
      {"awr", json::parse(awr_json)},
  };
  return config.dump();
}

}  // namespace tallyrun_testing
