#pragma once

#include <string>
#include <vector>

// The tallyrun binary of this build as a child process, for the tests that
// drive it from outside.
namespace tallyrun_testing {

struct Outcome {
  int exit_code = -1;  // -1 when the child did not exit normally
  std::string out, err;
  double user_seconds = 0, system_seconds = 0;  // the child's CPU time
  long minor_faults = 0, max_rss_kib = 0;
};

// The binary's path under HD_BINARY_DIR.
std::string TallyrunBinary();

// What the child's standard input is.
enum class Stdin { kDevNull, kClosed };

// Runs the binary with `args` and only `env` (plus TZ=UTC and a plain PATH),
// bounded in time: a child still running after `time_limit_seconds` is
// killed and its exit code is -1.
Outcome RunTallyrun(std::vector<std::string> args, std::vector<std::string> env = {},
                    Stdin stdin_mode = Stdin::kDevNull, unsigned time_limit_seconds = 120);

// The manual page of this build, tallyrun.1 under HD_BINARY_DIR.
std::string ManualPagePath();

// A description for the fake cluster: one node with KV (SCRAM-SHA512 for
// Administrator/password, bucket "awr") and the query service, and `awr_json`
// as its snapshot documents ({"keyspace": ..., "docs": [...]}).
std::string ReportClusterConfig(const std::string& awr_json);

}  // namespace tallyrun_testing
