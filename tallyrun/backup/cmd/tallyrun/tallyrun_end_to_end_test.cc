// Runs the tallyrun binary against the fake cluster: REST bootstrap, KV
// bootstrap with SCRAM and the report statements over snapshot documents.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "backup/internal/tally_runner/queries/fake_cluster_query_service.h"
#include "testing/fake_cluster.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Outcome {
  int exit_code = -1;
  std::string out, err;
};

std::string ReadAll(int fd) {
  std::string data;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
  return data;
}

// Runs the binary with `args` and only `env` (plus TZ=UTC), bounded in time.
Outcome RunTallyrun(std::vector<std::string> args, std::vector<std::string> env = {}) {
  const std::string bin =
      std::string(std::getenv("HD_BINARY_DIR")) + "/tallyrun/backup/cmd/tallyrun/tallyrun";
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
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    alarm(120);  // a hung run fails the test instead of blocking it
    execve(bin.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  Outcome o;
  o.out = ReadAll(out[0]);
  o.err = ReadAll(err[0]);
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) o.exit_code = WEXITSTATUS(status);
  return o;
}

std::string Slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class TallyrunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    json config = json::parse(queries::AwrClusterConfig());
    config["uuid"] = "7c6a1d0e3b2f4a5d9e8f7a6b5c4d3e2f";
    config["nodes"] = json::array({{{"hostname", "127.0.0.1"},
                                    {"thisNode", true},
                                    {"version", "7.6.2-3721-enterprise"},
                                    {"os", "x86_64-pc-linux-gnu"},
                                    {"services", {{"mgmt", 0}, {"kv", 11210}}}}});
    config["buckets"] = json::array({{{"name", "awr"}, {"numVBuckets", 64}}});
    config["kv"] = {{"bucket", "awr"},
                    {"nodes", json::array({{{"host", "127.0.0.1"}}})},
                    {"numVBuckets", 64},
                    {"users", {{"Administrator", "password"}}},
                    {"mechs", json::array({"SCRAM-SHA512"})},
                    {"gcccp", true}};
    hd_testing::FakeCluster::Options o;
    o.config_json = config.dump();
    ASSERT_TRUE(fc_.Start(o)) << fc_.error();
    dir_ = fs::temp_directory_path() / ("tallyrun-e2e-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Cluster() const { return "halden://127.0.0.1:" + std::to_string(fc_.rest_port()); }
  std::vector<std::string> Args(const std::string& out) const {
    return {"-c",  Cluster(),
            "-u",  "Administrator",
            "-p",  "password",
            "-k",  "awr.stats.snapshots",
            "-t1", "2024-03-01T09:00:00,2024-03-01T11:00:00",
            "-o",  out};
  }
  std::vector<std::string> Statements() {
    std::vector<std::string> out;
    for (const auto& r : json::parse(fc_.Get("/_fake/query/requests"))) {
      out.push_back(r["statement"].get<std::string>());
    }
    return out;
  }

  hd_testing::FakeCluster fc_;
  fs::path dir_;
};

TEST_F(TallyrunTest, OnePeriodReportMatchesTheSnapshots) {
  const fs::path out = dir_ / "r.html";
  Outcome o = RunTallyrun(Args(out.string()));
  EXPECT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
  const std::string html = Slurp(out);
  EXPECT_NE(html.find("fake-cluster"), std::string::npos);
  EXPECT_NE(html.find("7.6.2-3721-enterprise"), std::string::npos);
  EXPECT_NE(html.find("SELECT COUNT(*) FROM orders WHERE status = &#39;open&#39;"),
            std::string::npos);
  EXPECT_EQ(html.find("SELECT a.name FROM airlines"), std::string::npos)
      << "a statement of the other period only";
  EXPECT_EQ((fs::status(out).permissions() & fs::perms::all), fs::perms(0644));
  const auto statements = Statements();
  EXPECT_EQ(statements.size(), 9u);
  for (const auto& s : statements) EXPECT_EQ(s.find(" LIMIT "), std::string::npos) << s;
}

TEST_F(TallyrunTest, TwoPeriodsLimitAndVerbose) {
  const fs::path out = dir_ / "r2.html";
  auto args = Args(out.string());
  args.insert(args.end(), {"-t2", "2024-03-02T09:00:00,2024-03-02T11:00:00", "-l", "0x10", "-v"});
  Outcome o = RunTallyrun(args);
  EXPECT_EQ(o.exit_code, 0) << o.err;
  EXPECT_FALSE(o.err.empty()) << "verbose lines on standard error";
  const std::string html = Slurp(out);
  EXPECT_NE(html.find("SELECT a.name FROM airlines"), std::string::npos);
  const auto statements = Statements();
  ASSERT_EQ(statements.size(), 18u);
  size_t limited = 0;
  for (const auto& s : statements) limited += s.find(" LIMIT 16") != std::string::npos ? 1 : 0;
  EXPECT_EQ(limited, 16u) << "every ranking of both periods, not the summaries";
}

TEST_F(TallyrunTest, EnvironmentFallbacks) {
  const fs::path out = dir_ / "env.html";
  Outcome o =
      RunTallyrun({"-k", "awr.stats.snapshots", "-t1", "2024-03-01T09:00:00,2024-03-01T11:00:00",
                   "-o", out.string()},
                  {"HD_CLUSTER=" + Cluster(), "HD_USERNAME=Administrator", "HD_PASSWORD=password"});
  EXPECT_EQ(o.exit_code, 0) << o.err;
  EXPECT_TRUE(fs::exists(out));
}

TEST_F(TallyrunTest, FailurePathsGiveTheirTextAndCode) {
  const std::string out = (dir_ / "fail.html").string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string want;  // a part of standard error (or output for 64)
    bool fatal_log = false;
  };
  auto with = [&](std::vector<std::pair<std::string, std::string>> changes) {
    auto a = Args(out);
    for (auto& [flag, value] : changes) {
      auto it = std::find(a.begin(), a.end(), flag);
      if (it != a.end()) {
        *(it + 1) = value;
      } else {
        a.push_back(flag);
        if (!value.empty()) a.push_back(value);
      }
    }
    return a;
  };
  const std::vector<Case> cases = {
      {"no scheme", with({{"-c", "127.0.0.1:" + std::to_string(fc_.rest_port())}}), 1,
       "failed to get KV host and cluster info: failed to get scheme from host \"127.0.0.1:" +
           std::to_string(fc_.rest_port()) + "\"\n"},
      {"period1 without comma", with({{"-t1", "2024-03-01T09:00:00"}}), 1,
       " failed to parse period1: invalid time format 2024-03-01T09:00:00\n", true},
      {"period2 of three parts", with({{"-t2", "a,b,c"}}), 1,
       "failed to parse period2: invalid time format a,b,c\n"},
      {"inverted period", with({{"-t1", "2024-03-01T11:00:00,2024-03-01T09:00:00"}}), 1,
       "failed to get all query results: "},
      {"bad start time", with({{"-t1", "2024-13-01T09:00:00,2024-03-01T11:00:00"}}), 1,
       "failed to parse period1: failed to parse start time \"2024-13-01T09:00:00\": ", true},
      {"wrong password", with({{"-p", "nope"}}), 1, "failed to create REST client: ", true},
      {"unwritable output", with({{"-o", "/nonexistent-dir/x.html"}}), 1,
       "failed to write HTML file: "},
      {"keyspace with a slash", with({{"-k", "a/b.c.d"}}), 64,
       "keyspace contains invalid character: '/'"},
      {"keyspace with one dot", with({{"-k", "a.b"}}), 64,
       "keyspace should contain at least 2 '.' characters"},
      {"limit that is no number", with({{"-l", "ten"}}), 64, "-l"},
  };
  for (const auto& c : cases) {
    Outcome o = RunTallyrun(c.args);
    EXPECT_EQ(o.exit_code, c.code) << c.name << ": " << o.err;
    const std::string& text = c.code == 64 ? o.out : o.err;
    EXPECT_NE(text.find(c.want), std::string::npos) << c.name << ": " << text;
    if (c.fatal_log) {
      // "YYYY/MM/DD HH:MM:SS " first.
      ASSERT_GE(o.err.size(), 20u) << c.name;
      EXPECT_EQ(o.err[4], '/') << c.name;
      EXPECT_EQ(o.err[19], ' ') << c.name;
    }
  }
  // The inverted period reaches the statements and finds no snapshots.
  Outcome o = RunTallyrun(with({{"-t1", "2024-03-01T11:00:00,2024-03-01T09:00:00"}}));
  EXPECT_NE(o.err.find("no query snapshots found - is the time period correct?"), std::string::npos)
      << o.err;
}

}  // namespace
