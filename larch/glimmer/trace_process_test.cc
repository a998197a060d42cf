// The process-wide trace log as a host sees it: configured from
// GLIMMER_TRACING_START, fed by threads started with hd::create_thread and
// saved to a file at exit.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "util/file_test_util.h"

namespace {

struct Result {
  int status;
  std::string output;
};

// Runs a shell command, collecting its standard output and error.
Result RunShell(const std::string& command) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  std::string output;
  char piece[512];
  size_t n;
  while ((n = std::fread(piece, 1, sizeof(piece), pipe)) > 0) output.append(piece, n);
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

class TraceProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "/glimmer_process_" + std::to_string(getpid());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
};

TEST_F(TraceProcess, RingRunIsSavedAtExitAsValidJson) {
  const Result child =
      RunShell("GLIMMER_TRACING_START='buffer-mode:ring;buffer-size:400800;save-on-stop:" + dir_ +
               "/t.%p.json' " GLIMMER_TRACE_CHILD " record 150");
  ASSERT_EQ(child.status, 0) << child.output;
  std::filesystem::path trace;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) trace = entry.path();
  ASSERT_FALSE(trace.empty()) << "no trace file; child said: " << child.output;
  EXPECT_EQ(trace.filename().string().rfind("t.", 0), 0u);
  const std::string pid = trace.stem().extension().string().substr(1);
  EXPECT_FALSE(pid.empty());
  EXPECT_EQ(pid.find_first_not_of("0123456789"), std::string::npos) << trace;
  const std::string root = larch::FindSourceDir("larch/glimmer/check_trace_file.py");
  if (root.empty()) GTEST_SKIP() << "source tree not found: set HD_SOURCE_DIR to it";
  const std::string script = root + "/larch/glimmer/check_trace_file.py";
  const Result check = RunShell("python3 " + script + " " + trace.string() + " 3 150");
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_EQ(check.output, "ok\n");
}

TEST_F(TraceProcess, NoConfigurationRecordsNothing) {
  const Result child = RunShell("GLIMMER_TRACING_START= " GLIMMER_TRACE_CHILD " record 10");
  EXPECT_EQ(child.status, 0) << child.output;
  EXPECT_EQ(child.output, "");
}

TEST_F(TraceProcess, RefusedConfigurationFailsTheFirstUseOnly) {
  const Result child =
      RunShell("GLIMMER_TRACING_START='buffer-mode:custom' " GLIMMER_TRACE_CHILD " bad-config");
  EXPECT_EQ(child.status, 0) << child.output;
  EXPECT_EQ(child.output,
            "first: TraceConfig::fromString: Invalid buffer mode given\n"
            "glimmer: thread \"untraced\" is not traced: TraceConfig::fromString: Invalid "
            "buffer mode given\n"
            "thread ran: yes\n"
            "second: running\n");
}

}  // namespace
