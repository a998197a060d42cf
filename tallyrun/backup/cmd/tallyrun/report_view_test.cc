// The two-period report of the bundled sample snapshots as a browser shows
// it: headless Chromium renders the file to a screenshot. Chromium comes from
// scripts/install-deps.sh; without it the test fails, it does not skip.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backup/cmd/tallyrun/tallyrun_process.h"
#include "backup/internal/tally_runner/queries/fake_cluster_query_service.h"
#include "testing/child_process.h"
#include "testing/fake_cluster.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kWidth = 1280;
constexpr uint32_t kHeight = 1600;

std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path candidate = fs::path(dir) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return "";
}

// Runs `argv` with its output discarded; the exit code, or -1 when it did not
// end within `limit` (it is killed then) or was killed by a signal.
int RunBounded(const std::vector<std::string>& argv, std::chrono::seconds limit) {
  const pid_t pid = hd_testing::SpawnChild(argv);
  if (pid < 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

uint32_t BigEndian32(const std::string& s, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(s[at])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3]));
}

TEST(ReportViewTest, HeadlessChromiumRendersTheSampleReport) {
  const std::string chromium = FindOnPath("chromium");
  ASSERT_FALSE(chromium.empty())
      << "chromium is not installed: run scripts/install-deps.sh (Debian package chromium)";

  hd_testing::FakeCluster fc;
  hd_testing::FakeCluster::Options o;
  o.config_json = tallyrun_testing::ReportClusterConfig(
      nlohmann::json::parse(queries::AwrClusterConfig())["awr"].dump());
  ASSERT_TRUE(fc.Start(o)) << fc.error();
  const fs::path dir = fs::temp_directory_path() / ("tallyrun-view-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path report = dir / "report.html";
  const tallyrun_testing::Outcome run = tallyrun_testing::RunTallyrun(
      {"-c", "halden://127.0.0.1:" + std::to_string(fc.rest_port()), "-u", "Administrator", "-p",
       "password", "-k", "awr.stats.snapshots", "-t1", "2024-03-01T09:00:00,2024-03-01T11:00:00",
       "-t2", "2024-03-02T09:00:00,2024-03-02T11:00:00", "-o", report.string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  fc.Stop();

  const fs::path shot = dir / "report.png";
  const int code =
      RunBounded({chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                  "--user-data-dir=" + (dir / "profile").string(),
                  "--window-size=" + std::to_string(kWidth) + "," + std::to_string(kHeight),
                  "--screenshot=" + shot.string(), "file://" + report.string()},
                 std::chrono::seconds(120));
  EXPECT_EQ(code, 0) << "chromium failed or did not finish in time";
  ASSERT_TRUE(fs::exists(shot)) << "no screenshot written";

  std::ifstream f(shot, std::ios::binary);
  const std::string png((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ASSERT_GE(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(BigEndian32(png, 16), kWidth);
  EXPECT_EQ(BigEndian32(png, 20), kHeight);
  // A blank page of this size compresses to a few kilobytes; the report's
  // headings, tables and text take far more.
  EXPECT_GT(png.size(), 60000u) << "the screenshot looks empty";
  fs::remove_all(dir);
}

}  // namespace
