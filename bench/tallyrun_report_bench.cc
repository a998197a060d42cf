// The client's CPU cost of a two-period report over 10,000 distinct
// statements per period: the tallyrun binary against the fake cluster on
// loopback (REST bootstrap, KV bootstrap with SCRAM, eighteen statements,
// the comparison and the HTML file). The figure is the child process's user
// plus system time; the fake's own time is not counted. Target: under 1 s.
//
// Usage: tallyrun_report_bench [--statements=N] [--runs=N]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "backup/cmd/tallyrun/tallyrun_process.h"
#include "testing/fake_cluster.h"

namespace {

namespace fs = std::filesystem;

constexpr double kTargetSeconds = 1.0;

int Flag(int argc, char** argv, const char* name, int fallback) {
  const size_t len = std::strlen(name);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], name, len) == 0 && argv[i][len] == '=') {
      return std::atoi(argv[i] + len + 1);
    }
  }
  return fallback;
}

size_t Count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t p = haystack.find(needle); p != std::string::npos; p = haystack.find(needle, p + 1))
    ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int statements = Flag(argc, argv, "--statements", 10000);
  const int runs = std::max(1, Flag(argc, argv, "--runs", 3));
  if (std::getenv("HD_BINARY_DIR") == nullptr) {
    // The build tree this program sits in: build/default/bench/..
    const fs::path self = fs::canonical("/proc/self/exe");
    setenv("HD_BINARY_DIR", self.parent_path().parent_path().c_str(), 1);
  }

  const nlohmann::json awr = {{"keyspace", "awr.stats.snapshots"},
                              {"generate",
                               {{"statements", statements},
                                {"periods", {"2024-03-01T09:00:00Z", "2024-03-02T09:00:00Z"}},
                                {"snapshots", 2}}}};
  hd_testing::FakeCluster fc;
  hd_testing::FakeCluster::Options o;
  o.config_json = tallyrun_testing::ReportClusterConfig(awr.dump());
  if (!fc.Start(o)) {
    std::fprintf(stderr, "fake cluster: %s\n", fc.error().c_str());
    return 1;
  }
  const fs::path out = fs::temp_directory_path() / ("tallyrun-bench-" + std::to_string(getpid()));
  const std::vector<std::string> args = {
      "-c",  "halden://127.0.0.1:" + std::to_string(fc.rest_port()),
      "-u",  "Administrator",
      "-p",  "password",
      "-k",  "awr.stats.snapshots",
      "-t1", "2024-03-01T09:00:00,2024-03-01T11:00:00",
      "-t2", "2024-03-02T09:00:00,2024-03-02T11:00:00",
      "-o",  out.string()};

  std::printf("two-period report, %d distinct statements per period, fake cluster on loopback\n",
              statements);
  std::vector<double> cpu;
  // The first run also has the fake build its documents; it is not counted.
  for (int i = 0; i <= runs; ++i) {
    const tallyrun_testing::Outcome r = tallyrun_testing::RunTallyrun(args);
    if (r.exit_code != 0) {
      std::fprintf(stderr, "tallyrun exited with %d: %s\n", r.exit_code, r.err.c_str());
      return 1;
    }
    std::ifstream f(out);
    const std::string html((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const double total = r.user_seconds + r.system_seconds;
    std::printf(
        "%s: client CPU %.3f s (user %.3f, system %.3f), %ld page faults, peak RSS %ld MiB, report "
        "%zu bytes, %zu rows\n",
        i == 0 ? "warm-up" : ("run " + std::to_string(i)).c_str(), total, r.user_seconds,
        r.system_seconds, r.minor_faults, r.max_rss_kib / 1024, html.size(),
        Count(html, "<tr><td>"));
    if (i > 0) cpu.push_back(total);
  }
  fs::remove(out);
  std::sort(cpu.begin(), cpu.end());
  const double median = cpu[cpu.size() / 2];
  std::printf("client CPU, median of %d: %.3f s; target %.1f s; ratio %.2f of the target\n", runs,
              median, kTargetSeconds, median / kTargetSeconds);
  return 0;
}
