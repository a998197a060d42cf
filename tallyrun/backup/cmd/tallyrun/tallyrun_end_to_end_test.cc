// Runs the tallyrun binary against the fake cluster: REST bootstrap, KV
// bootstrap with SCRAM and the report statements over snapshot documents.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "backup/cmd/tallyrun/run.h"
#include "backup/cmd/tallyrun/tallyrun_process.h"
#include "backup/internal/tally_runner/queries/fake_cluster_query_service.h"
#include "backup/internal/tally_runner/queries/statements.h"
#include "hdflag/value.h"
#include "testing/fake_cluster.h"
#include "testing/tls_material.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using tallyrun_testing::Outcome;
using tallyrun_testing::RunTallyrun;

std::string Slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The flags and environment variables that the manual page lists: the
// names of the ".TP" entries of its flag sections and of its ENVIRONMENT
// section, roff escapes undone.
struct PageNames {
  std::set<std::string> flags, variables;
};
PageNames ManualPageNames(const std::string& page) {
  PageNames names;
  std::istringstream in(page);
  std::string line, section, previous;
  while (std::getline(in, line)) {
    if (line.rfind(".SH ", 0) == 0) {
      section = line.substr(4);
    } else if (previous == ".TP" && line.rfind(".B ", 0) == 0) {
      std::string text;
      for (size_t i = 3; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == '-' || line[i + 1] == 'e')) {
          text += line[i + 1] == '-' ? '-' : '\\';
          ++i;
        } else {
          text += line[i];
        }
      }
      if (section == "ENVIRONMENT") {
        names.variables.insert(text);
      } else if (section.ends_with(" FLAGS")) {
        std::istringstream list(text);
        for (std::string name; std::getline(list >> std::ws, name, ',');) names.flags.insert(name);
      }
    }
    previous = line;
  }
  return names;
}

class TallyrunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hd_testing::FakeCluster::Options o;
    o.config_json = tallyrun_testing::ReportClusterConfig(
        json::parse(queries::AwrClusterConfig())["awr"].dump());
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
  // The tools' log lines: the REST client's exchanges with the cluster manager.
  EXPECT_NE(o.err.find("dispatching request"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("/pools/default"), std::string::npos) << o.err;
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
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(fs::exists(out));

  // The command line wins over the environment; an empty variable counts as unset.
  fs::remove(out);
  o = RunTallyrun({"-p", "password", "-k", "awr.stats.snapshots", "-t1",
                   "2024-03-01T09:00:00,2024-03-01T11:00:00", "-o", out.string()},
                  {"HD_CLUSTER=" + Cluster(), "HD_USERNAME=Administrator", "HD_PASSWORD=wrong"});
  EXPECT_EQ(o.exit_code, 0) << o.err;
  EXPECT_TRUE(fs::exists(out));
  o = RunTallyrun({"-k", "awr.stats.snapshots", "-t1", "2024-03-01T09:00:00,2024-03-01T11:00:00",
                   "-o", out.string()},
                  {"HD_CLUSTER=" + Cluster(), "HD_USERNAME=Administrator", "HD_PASSWORD="});
  EXPECT_EQ(o.exit_code, 64);
  EXPECT_EQ(o.out.rfind("Flag required, but not specified: -p/--password\n\n", 0), 0u) << o.out;
}

TEST_F(TallyrunTest, FailurePathsGiveTheirTextAndCode) {
  const std::string out = (dir_ / "fail.html").string();
  const std::string port = std::to_string(fc_.rest_port());
  const std::string usage = RunTallyrun({"-h"}).out;
  ASSERT_EQ(usage.rfind("tallyrun [<args>]\n\n", 0), 0u) << usage;
  enum Path { kContext, kFatalLog, kCommandLine };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Path path;
    std::string want;  // the whole of standard error, after the stamp on the fatal-log path
    std::function<void()> script = nullptr;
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
  auto without = [&](const std::string& flag) {
    auto a = Args(out);
    auto it = std::find(a.begin(), a.end(), flag);
    a.erase(it, it + 2);
    return a;
  };
  // The run's own "/pools/default" request, after the REST client's bootstrap
  // has read it once.
  auto pools_default = [&](const json& answer) {
    return [this, answer] {
      json responses = json::array({{{"pass", true}}});
      for (int i = 0; i < 4; ++i) responses.push_back(answer);
      ASSERT_EQ(
          fc_.Control(
              "/_fake/script",
              json{{"path", "/pools/default"}, {"method", "GET"}, {"responses", responses}}.dump()),
          200);
    };
  };
  const std::string json_config =
      tallyrun_testing::ReportClusterConfig(json::parse(queries::AwrClusterConfig())["awr"].dump());
  const std::vector<Case> cases = {
      // The context path.
      {"no scheme", with({{"-c", "127.0.0.1:" + port}}), kContext,
       "failed to get KV host and cluster info: failed to get scheme from host \"127.0.0.1:" +
           port + "\"\n"},
      // The message quotes the flag but not the password it holds.
      {"no scheme, with credentials", with({{"-c", "Administrator:S3cret@127.0.0.1:" + port}}),
       kContext,
       "failed to get KV host and cluster info: failed to get scheme from host "
       "\"Administrator:***@127.0.0.1:" +
           port + "\"\n"},
      {"no data service", Args(out), kContext,
       "failed to get KV host and cluster info: failed to get KV host: failed to get host for "
       "service 'Data': Data Service is not available\n",
       [&] {
         json c = json::parse(json_config);
         c["nodes"][0]["services"] = {{"mgmt", 0}};
         ASSERT_EQ(fc_.Control("/_fake/config", c.dump()), 200);
       }},
      {"http scheme", with({{"-c", "http://127.0.0.1:" + port}}), kContext,
       "failed to connect to cluster: http scheme is not supported\n"},
      {"inverted period", with({{"-t1", "2024-03-01T11:00:00,2024-03-01T09:00:00"}}), kContext,
       "failed to get all query results: no query snapshots found - is the time period "
       "correct?\n"},
      {"second period without snapshots",
       with({{"-t2", "2025-01-01T00:00:00,2025-01-02T00:00:00"}}), kContext,
       "failed to get all query results: no query snapshots found - is the time period "
       "correct?\n"},
      {"period2 of three parts", with({{"-t2", "a,b,c"}}), kContext,
       "failed to parse period2: invalid time format a,b,c\n"},
      {"period2 without comma", with({{"-t2", "2024-03-02T09:00:00"}}), kContext,
       "failed to parse period2: invalid time format 2024-03-02T09:00:00\n"},
      {"bad end time", with({{"-t2", "2024-03-02T09:00:00,2024-03-02T25:00:00"}}), kContext,
       "failed to parse period2: failed to parse end time \"2024-03-02T25:00:00\": parsing time "
       "\"2024-03-02T25:00:00\": hour out of range\n"},
      {"unwritable output", with({{"-o", "/nonexistent-dir/x.html"}}), kContext,
       "failed to write HTML file: failed to write HTML file: create temporary file in "
       "/nonexistent-dir: No such file or directory\n"},
      // The fatal-log path.
      {"period1 without comma", with({{"-t1", "2024-03-01T09:00:00"}}), kFatalLog,
       "failed to parse period1: invalid time format 2024-03-01T09:00:00\n"},
      {"bad start time", with({{"-t1", "2024-13-01T09:00:00,2024-03-01T11:00:00"}}), kFatalLog,
       "failed to parse period1: failed to parse start time \"2024-13-01T09:00:00\": parsing "
       "time \"2024-13-01T09:00:00\": month out of range\n"},
      {"wrong password", with({{"-p", "nope"}}), kFatalLog,
       "failed to create REST client: failed to bootstrap client: failed to connect to any "
       "host(s) from the connection string, check username and password (CLI user reminder – if "
       "the password includes special characters, the password should be enclosed in quotes to "
       "prevent issues due to interaction with the shell). If using with a Halden Meridian "
       "database, the database may be off or hibernated\n"},
      {"unreachable cluster", with({{"-c", "halden://127.0.0.1:1"}}), kFatalLog,
       "failed to create REST client: failed to bootstrap client: failed to connect to any "
       "host(s) from the connection string, check the logs for more details\n"},
      {"scheme of the gRPC transport", with({{"-c", "halden2://127.0.0.1:" + port}}), kFatalLog,
       "failed to create REST client: failed to parse connection string: bad scheme\n"},
      {"pools/default refused", Args(out), kFatalLog,
       "failed to execute request to /pools/default: received an unexpected 404 status "
       "executing 'GET' request to '/pools/default' check the logs for more details\n",
       pools_default({{"status", 404}, {"body", "nope"}})},
      {"pools/default not JSON", Args(out), kFatalLog,
       "failed to unmarshal response: the answer is not a JSON object\n",
       pools_default({{"status", 200}, {"body", "[1,2"}})},
      {"pools/default of the wrong shape", Args(out), kFatalLog,
       "failed to unmarshal response: [json.exception.type_error.302] type must be string, but "
       "is number\n",
       pools_default({{"status", 200}, {"body", {{"clusterName", 5}}}})},
      // Command-line errors: the message, a blank line and the usage text.
      {"keyspace with a slash", with({{"-k", "a/b.c.d"}}), kCommandLine,
       "keyspace contains invalid character: '/'"},
      {"keyspace with a blank", with({{"-k", "a b.c.d"}}), kCommandLine,
       "keyspace contains invalid character: ' '"},
      {"keyspace with one dot", with({{"-k", "a.b"}}), kCommandLine,
       "keyspace should contain at least 2 '.' characters"},
      {"keyspace of 605 bytes", with({{"-k", "a.b." + std::string(601, 'c')}}), kCommandLine,
       "keyspace length exceeds 604 characters"},
      {"limit that is no number", with({{"-l", "ten"}}), kCommandLine,
       "Unable to process value for flag: -l. parsing \"ten\": invalid syntax"},
      {"negative limit", with({{"-l", "-5"}}), kCommandLine, "Expected argument for option: -l"},
      {"missing output", without("-o"), kCommandLine,
       "Flag required, but not specified: -o/--output"},
      {"missing first period", without("-t1"), kCommandLine,
       "Flag required, but not specified: -t1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(fc_.Control("/_fake/reset", "{}"), 200);
    ASSERT_EQ(fc_.Control("/_fake/config", json_config), 200);
    if (c.script) c.script();
    Outcome o = RunTallyrun(c.args);
    switch (c.path) {
      case kContext:
        EXPECT_EQ(o.exit_code, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, c.want);
        break;
      case kFatalLog:
        EXPECT_EQ(o.exit_code, 1);
        EXPECT_EQ(o.out, "");
        // "YYYY/MM/DD HH:MM:SS " first.
        ASSERT_GE(o.err.size(), 20u) << o.err;
        EXPECT_EQ(o.err[4], '/');
        EXPECT_EQ(o.err[7], '/');
        EXPECT_EQ(o.err[10], ' ');
        EXPECT_EQ(o.err[13], ':');
        EXPECT_EQ(o.err[19], ' ');
        EXPECT_EQ(o.err.substr(20), c.want);
        break;
      case kCommandLine:
        EXPECT_EQ(o.exit_code, 64);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.out, c.want + "\n\n" + usage);
        break;
    }
  }
}

// An IPv6 address without brackets, or with a bracket out of place, is a
// command-line error, from the flag as from its variable, before anything is
// dialled: "::127.0.0.1:PORT" would otherwise reach the fake cluster as
// 127.0.0.1:PORT, and "[::1]]" be dialled as a host.
TEST_F(TallyrunTest, UnbracketedIPv6IsRefusedBeforeDialling) {
  const std::string out = (dir_ / "v6.html").string();
  const std::string usage = RunTallyrun({"-h"}).out;
  const std::string port = std::to_string(fc_.rest_port());
  auto with_cluster = [&](const std::string& c) {
    auto a = Args(out);
    a[1] = c;
    return a;
  };
  auto without_cluster = [&] {
    auto a = Args(out);
    a.erase(a.begin(), a.begin() + 2);
    return a;
  };
  const std::string colons =
      "\" holds \":\" outside brackets: an IPv6 address goes in brackets, as in \"[::1]:8091\"";
  const std::string bracket =
      "\" holds a bracket out of place: an IPv6 address goes in one pair of brackets, as in "
      "\"[::1]:8091\"";
  const struct {
    std::vector<std::string> args, env;
    std::string host, why;
  } cases[] = {
      {with_cluster("halden://::1:8091"), {}, "::1:8091", colons},
      {with_cluster("::1"), {}, "::1", colons},
      {with_cluster("halden://::127.0.0.1:" + port), {}, "::127.0.0.1:" + port, colons},
      {without_cluster(), {"HD_CLUSTER=::1"}, "::1", colons},
      {with_cluster("halden://[::1]]:8091"), {}, "[::1]]:8091", bracket},
      {with_cluster("halden://[::1]]:" + port), {}, "[::1]]:" + port, bracket},
      {without_cluster(), {"HD_CLUSTER=halden://[::1]]:8091"}, "[::1]]:8091", bracket},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    ASSERT_EQ(fc_.Control("/_fake/reset", "{}"), 200);
    std::vector<std::string> args = c.args;
    args.push_back("-v");
    const Outcome o = RunTallyrun(args, c.env);
    EXPECT_EQ(o.exit_code, 64);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, "the host \"" + c.host + c.why + "\n\n" + usage);
    for (const json& r : json::parse(fc_.Requests())) {
      EXPECT_EQ(r["path"].get<std::string>().rfind("/_fake/", 0), 0u) << r.dump();
    }
    EXPECT_FALSE(fs::exists(out));
  }
  // In brackets the address passes the command line and is dialled.
  const Outcome bracketed = RunTallyrun(with_cluster("halden://[::1]:" + port));
  EXPECT_EQ(bracketed.exit_code, 1) << bracketed.out;
  EXPECT_EQ(bracketed.out, "");
}

// A cluster whose certificates a private CA signs: with that CA in
// SSL_CERT_FILE a haldens:// run passes end to end, the REST client, the KV
// connections and the query service all over TLS; without it, the REST
// client refuses the certificate in the words of its error.
TEST(TallyrunTLS, PrivateCaInSslCertFileServesBothHalves) {
  hd_testing::TLSMaterial tls;
  ASSERT_TRUE(tls.ok()) << tls.error();
  json config = json::parse(tallyrun_testing::ReportClusterConfig(
      json::parse(queries::AwrClusterConfig())["awr"].dump()));
  config["nodes"][0]["services"]["mgmtSSL"] = 0;
  config["nodes"][0]["services"]["kvSSL"] = 0;
  hd_testing::FakeCluster fc;
  hd_testing::FakeCluster::Options o;
  o.config_json = config.dump();
  o.tls_cert = tls.Path("server.pem");
  o.tls_key = tls.Path("server.key");
  o.kv_tls = true;
  ASSERT_TRUE(fc.Start(o)) << fc.error();
  const fs::path out =
      fs::temp_directory_path() / ("tallyrun-tls-" + std::to_string(getpid()) + ".html");
  const std::vector<std::string> args = {
      "-c",  "haldens://127.0.0.1:" + std::to_string(fc.rest_tls_port()),
      "-u",  "Administrator",
      "-p",  "password",
      "-k",  "awr.stats.snapshots",
      "-t1", "2024-03-01T09:00:00,2024-03-01T11:00:00",
      "-o",  out.string()};

  Outcome trusted = RunTallyrun(args, {"SSL_CERT_FILE=" + tls.Path("ca.pem")});
  EXPECT_EQ(trusted.exit_code, 0) << trusted.err;
  EXPECT_EQ(trusted.err, "");
  EXPECT_TRUE(fs::exists(out));
  fs::remove(out);
  bool rest_tls = false, query_tls = false;
  for (const json& r : json::parse(fc.Get("/_fake/requests"))) {
    const std::string path = r["path"].get<std::string>();
    if (path.rfind("/_fake/", 0) == 0) continue;
    EXPECT_TRUE(r["tls"].get<bool>()) << r.dump();
    (path == "/query/service" ? query_tls : rest_tls) = true;
  }
  EXPECT_TRUE(rest_tls);
  EXPECT_TRUE(query_tls) << "the statements went over the TLS listener";

  Outcome unknown = RunTallyrun(args, {"SSL_CERT_FILE=" + tls.Path("other-ca.pem")});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_NE(unknown.err.find("failed to create REST client: failed to bootstrap client: "),
            std::string::npos)
      << unknown.err;
  EXPECT_NE(unknown.err.find("x509: certificate signed by unknown authority\n\n"),
            std::string::npos)
      << unknown.err;
  // The hint names only flags and variables that the manual page lists, the
  // trust-store variables among them, and no other program.
  const std::string page = Slurp(tallyrun_testing::ManualPagePath());
  const PageNames listed = ManualPageNames(page);
  ASSERT_TRUE(listed.flags.count("-c") && listed.flags.count("--cluster")) << page;
  ASSERT_TRUE(listed.variables.count("HD_PASSWORD")) << page;
  const std::string hint = unknown.err.substr(unknown.err.find("\n\n"));
  const std::regex flag_re(R"((^|[\s(\[`'=])(--?[A-Za-z][-\w]*))"),
      variable_re(R"(\b[A-Z][A-Z0-9]*_[A-Z0-9_]+\b)");
  std::set<std::string> named;
  for (std::sregex_iterator it(hint.begin(), hint.end(), flag_re), end; it != end; ++it) {
    EXPECT_TRUE(listed.flags.count((*it)[2].str())) << (*it)[2].str() << " in " << hint;
  }
  for (std::sregex_iterator it(hint.begin(), hint.end(), variable_re), end; it != end; ++it) {
    EXPECT_TRUE(listed.variables.count(it->str())) << it->str() << " in " << hint;
    named.insert(it->str());
  }
  EXPECT_EQ(named, (std::set<std::string>{"SSL_CERT_DIR", "SSL_CERT_FILE"})) << hint;
  EXPECT_NE(hint.find("SSL_CERT_FILE=/path/to/ca.pem tallyrun"), std::string::npos) << hint;
  EXPECT_EQ(hint.find("ferryman"), std::string::npos) << hint;
  EXPECT_FALSE(fs::exists(out));
}

// Standard output into a pipe is a target a user means: the report is
// written there in place.
TEST_F(TallyrunTest, ReportToStandardOutputPipe) {
  Outcome o = RunTallyrun(Args("/dev/stdout"));
  EXPECT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_NE(o.out.find("fake-cluster"), std::string::npos) << o.out.substr(0, 200);
  EXPECT_NE(o.out.find("</html>"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(dir_));
}

// The local zone for the life of a value; the one before comes back after.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const std::string& tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz.c_str(), 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// The period as the statements receive it: "start end" in UTC.
// The report of the one period `period` that the binary writes within
// `time_limit_seconds` against a fake cluster serving the snapshot documents
// `docs`; "" after a failure, which the test is told of.
std::string ReportOverDocs(const json& docs, const std::string& period,
                           unsigned time_limit_seconds = 120) {
  hd_testing::FakeCluster fc;
  hd_testing::FakeCluster::Options o;
  o.config_json = tallyrun_testing::ReportClusterConfig(
      json{{"keyspace", "awr.stats.snapshots"}, {"docs", docs}}.dump());
  if (!fc.Start(o)) {
    ADD_FAILURE() << fc.error();
    return "";
  }
  const fs::path out =
      fs::temp_directory_path() / ("tallyrun-docs-" + std::to_string(getpid()) + ".html");
  const Outcome run = RunTallyrun(
      {"-c", "halden://127.0.0.1:" + std::to_string(fc.rest_port()), "-u", "Administrator", "-p",
       "password", "-k", "awr.stats.snapshots", "-t1", period, "-o", out.string()},
      {}, tallyrun_testing::Stdin::kDevNull, time_limit_seconds);
  if (run.exit_code != 0) {
    ADD_FAILURE() << "exit code " << run.exit_code << " (-1: not done within " << time_limit_seconds
                  << " s): " << run.err;
    return "";
  }
  std::string html = Slurp(out);
  fs::remove(out);
  return html;
}

std::string SentPeriod(const std::string& text) {
  auto period = tallyrun::getTimesFromString(text);
  if (!period.ok()) return "error: " + period.error().Message();
  return queries::FillStatement("{start_time} {end_time}", "b.s.c", period->first, period->second,
                                0);
}

// One local text always means one instant: a reading the clock shows twice
// is the earlier instant and one it skips is read with the offset before the
// change, whatever was read before it; every four-digit year arrives as
// written.
TEST(Periods, OneTextAlwaysMeansOneInstant) {
  struct Case {
    const char* zone;
    const char* text;
    const char* want;
  } cases[] = {
      // 01:30 occurs twice on 2024-11-03 in New York (EDT, then EST).
      {"America/New_York", "2024-11-03T01:30:00,2024-11-03T03:00:00",
       "2024-11-03T05:30:00Z 2024-11-03T08:00:00Z"},
      {"America/New_York", "2024-11-03T03:00:00,2024-11-03T01:30:00",
       "2024-11-03T08:00:00Z 2024-11-03T05:30:00Z"},
      {"America/New_York", "2024-11-03T01:30:00,2024-11-03T01:30:00",
       "2024-11-03T05:30:00Z 2024-11-03T05:30:00Z"},
      // 02:30 never occurs on 2024-03-10: read as EST, it is 03:30 EDT.
      {"America/New_York", "2024-03-10T02:30:00,2024-03-10T04:00:00",
       "2024-03-10T07:30:00Z 2024-03-10T08:00:00Z"},
      {"America/New_York", "2024-03-10T04:00:00,2024-03-10T02:30:00",
       "2024-03-10T08:00:00Z 2024-03-10T07:30:00Z"},
      {"America/New_York", "2024-03-10T01:59:59,2024-03-10T03:00:00",
       "2024-03-10T06:59:59Z 2024-03-10T07:00:00Z"},
      // The same by the zone's rule alone, without the time-zone database.
      {"EST5EDT,M3.2.0,M11.1.0", "2024-11-03T01:30:00,2024-11-03T03:00:00",
       "2024-11-03T05:30:00Z 2024-11-03T08:00:00Z"},
      {"EST5EDT,M3.2.0,M11.1.0", "2024-11-03T03:00:00,2024-11-03T01:30:00",
       "2024-11-03T08:00:00Z 2024-11-03T05:30:00Z"},
      {"EST5EDT,M3.2.0,M11.1.0", "2024-11-03T01:30:00,2024-03-10T02:30:00",
       "2024-11-03T05:30:00Z 2024-03-10T07:30:00Z"},
      {"EST5EDT,M3.2.0,M11.1.0", "2024-03-10T02:30:00,2024-11-03T01:30:00",
       "2024-03-10T07:30:00Z 2024-11-03T05:30:00Z"},
      // A zone east of UTC, set back at 03:00 and forward at 02:00.
      {"CET-1CEST,M3.5.0,M10.5.0/3", "2024-10-27T02:30:00,2024-03-31T02:30:00",
       "2024-10-27T00:30:00Z 2024-03-31T01:30:00Z"},
      // Years a nanosecond count since 1970 cannot hold.
      {"UTC", "0001-01-01T00:00:00,9999-12-31T23:59:59",
       "0001-01-01T00:00:00Z 9999-12-31T23:59:59Z"},
      {"UTC", "2262-04-11T23:47:16,2262-04-11T23:47:17",
       "2262-04-11T23:47:16Z 2262-04-11T23:47:17Z"},
      {"UTC", "2263-01-01T00:00:00,3000-01-01T00:00:00",
       "2263-01-01T00:00:00Z 3000-01-01T00:00:00Z"},
      {"UTC", "1969-12-31T23:59:59.5,2024-03-01T09:00:00.999999999",
       "1969-12-31T23:59:59Z 2024-03-01T09:00:00Z"},
      {"EST5EDT,M3.2.0,M11.1.0", "3000-01-01T00:00:00,3000-07-01T00:00:00",
       "3000-01-01T05:00:00Z 3000-07-01T04:00:00Z"},
      {"America/New_York", "2263-01-01T00:00:00,9999-07-01T12:00:00",
       "2263-01-01T05:00:00Z 9999-07-01T16:00:00Z"},
  };
  // A winter and a summer reading first: the answer may not depend on them.
  const char* before[] = {"2024-01-15T12:00:00,2024-01-15T12:00:00",
                          "2024-07-15T12:00:00,2024-07-15T12:00:00"};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.text);
    // Without the time-zone database a named zone reads as UTC.
    const std::string_view name(c.zone);
    if (name.find(',') == std::string_view::npos && name.find('/') != std::string_view::npos) {
      ASSERT_TRUE(fs::exists(fs::path("/usr/share/zoneinfo") / c.zone))
          << "no time-zone database: scripts/install-deps.sh installs tzdata";
    }
    ScopedTimeZone zone(c.zone);
    for (const char* first : before) {
      ASSERT_TRUE(tallyrun::getTimesFromString(first).ok());
      EXPECT_EQ(SentPeriod(c.text), c.want) << "after " << first;
      EXPECT_EQ(SentPeriod(c.text), c.want) << "again";
    }
  }
}

// A period holds the snapshots whose time lies within it, with or without a
// fraction of a second in their ids: one at the start's second and a quarter
// is in, one at the end's second and a quarter is out. Each snapshot's
// execution count is its own power of two, so the summary's total names the
// snapshots read.
TEST(Periods, SnapshotIdsWithAFractionOfASecondFallWhereTheirTimeIs) {
  const struct {
    const char* id;
    bool in;
  } snapshots[] = {
      {"2024-03-05T09:59:59.750Z", false},
      {"2024-03-05T10:00:00.250Z", true},
      {"2024-03-05T10:00:00Z", true},
      {"2024-03-05T10:00:00Z::8f14e45f", true},
      {"2024-03-05T10:07:30.5Z", true},
      {"2024-03-05T10:15:00Z", true},
      {"2024-03-05T10:15:00.000Z", true},
      {"2024-03-05T10:15:00.250Z", false},
      {"2024-03-05T10:15:00.250Z::8f14e45f", false},
      {"2024-03-05T10:15:01Z", false},
  };
  json docs = json::array();
  int64_t want = 0;
  for (size_t i = 0; i < std::size(snapshots); ++i) {
    const int64_t cnt = int64_t{1} << i;
    if (snapshots[i].in) want += cnt;
    docs.push_back({{"id", std::string("awrs::") + snapshots[i].id},
                    {"from", int64_t{1709632800000}},
                    {"to", int64_t{1709633700000}},
                    {"cnt", cnt},
                    {"sqlID", "8f14e45f"},
                    {"txt", "SELECT 1"},
                    {"sts", std::vector<int64_t>(49, 1000)}});
  }
  const std::string html = ReportOverDocs(docs, "2024-03-05T10:00:00,2024-03-05T10:15:00");
  ASSERT_FALSE(html.empty());
  EXPECT_NE(html.find("Total Requests:</span> " + std::to_string(want) + "<"), std::string::npos)
      << html.substr(0, html.find("Total Errors"));
}

// Every character that shows nothing is escaped in the message, so it is
// never an empty-looking pair of quotes.
TEST(Keyspace, InvalidCharacterIsShownVisibly) {
  struct Case {
    const char* keyspace;
    const char* want;  // "" when the keyspace passes
  } cases[] = {
      {"a/b.c.d", "keyspace contains invalid character: '/'"},
      {"a\xE2\x80\x8B"
       "b.c.d",
       R"(keyspace contains invalid character: '\u200b')"},
      {"a\xE2\x80\x8E"
       "b.c.d",
       R"(keyspace contains invalid character: '\u200e')"},
      {"a\xE2\x81\xA0"
       "b.c.d",
       R"(keyspace contains invalid character: '\u2060')"},
      {"a\xD8\x9C"
       "b.c.d",
       R"(keyspace contains invalid character: '\u061c')"},
      {"a\xC2\xAD"
       "b.c.d",
       R"(keyspace contains invalid character: '\u00ad')"},
      {"a\xEF\xBB\xBF"
       "b.c.d",
       R"(keyspace contains invalid character: '\ufeff')"},
      {"a\xE2\x80\xA8"
       "b.c.d",
       R"(keyspace contains invalid character: '\u2028')"},
      {"a\xC2\xA0"
       "b.c.d",
       R"(keyspace contains invalid character: '\u00a0')"},
      {"a\xE3\x80\x80"
       "b.c.d",
       R"(keyspace contains invalid character: '\u3000')"},
      {"\xC3\xA9t\xC3\xA9.\xD9\xA3.c", ""},  // letters and digits of any script
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keyspace);
    std::string text;
    auto value = hdflag::newStringValue(&text, c.keyspace);
    base::Error err = tallyrun::keyspaceValidator(*value);
    EXPECT_EQ(err ? err.Message() : "", c.want);
  }
}

// A statement and statement id that hold control characters reach the
// report with each shown as its picture: a NUL written raw is dropped by the
// browser and makes grep read the file as binary.
TEST(StatementText, ControlCharactersAreShownInTheReport) {
  const std::string text = std::string("SELECT 1 -- a\0b\x1b[31m\x7f\tc\r\nd\xc2\x9b", 28);
  std::vector<int64_t> sts(49, 1000);
  const json doc = {{"id", "awrs::2024-03-01T09:30:00Z"},
                    {"from", int64_t{1709285400000}},
                    {"to", int64_t{1709287200000}},
                    {"cnt", 2},
                    {"sqlID", std::string("id\0\x01", 4)},
                    {"txt", text},
                    {"sts", sts}};
  const std::string html =
      ReportOverDocs(json::array({doc}), "2024-03-01T09:00:00,2024-03-01T11:00:00");
  ASSERT_FALSE(html.empty());
  const std::string shown = "SELECT 1 -- a&#9216;b&#9243;[31m&#9249;\tc\r\nd\\u009b";
  size_t rows = 0;
  for (size_t p = html.find(shown); p != std::string::npos; p = html.find(shown, p + 1)) ++rows;
  EXPECT_EQ(rows, 8u) << "once in each ranking";
  EXPECT_NE(html.find("id&#9216;&#9217;"), std::string::npos);
  for (const char c : html) {
    const auto b = static_cast<unsigned char>(c);
    ASSERT_TRUE(b >= 0x20 || b == '\t' || b == '\n' || b == '\r') << "raw control " << int{b};
  }
}

// A day out of four weeks of snapshots (30 statements every 15 minutes):
// the stand-in reads its documents in place for every request, so the
// report comes within a bound that copying them for each request exceeds.
TEST(History, OneDayOfFourWeeksComesInBoundedTime) {
  constexpr int64_t kStart = 1707091200000;  // 2024-02-05T00:00:00Z
  constexpr int64_t kQuarter = 15 * 60 * 1000;
  constexpr int kDays = 28, kStatements = 30, kReportedDay = 14;
  json docs = json::array();
  int64_t day_requests = 0;
  for (int64_t q = 0; q < kDays * 96; ++q) {
    const int64_t from = kStart + q * kQuarter;
    const time_t secs = static_cast<time_t>(from / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    for (int n = 0; n < kStatements; ++n) {
      const std::string id = "5a1e" + std::to_string(1000 + n);
      std::vector<int64_t> sts(49);
      for (int i = 0; i < 49; ++i) sts[i] = 1000 + (q * 31 + n * 7 + i) % 900000;
      const int64_t cnt = 1 + (q + n) % 40;
      if (q / 96 == kReportedDay) day_requests += cnt;
      docs.push_back({{"id", std::string("awrs::") + stamp + "::" + id},
                      {"from", from},
                      {"to", from + kQuarter},
                      {"cnt", cnt},
                      {"sqlID", id},
                      {"txt", "SELECT f" + std::to_string(n) + " FROM t"},
                      {"sts", sts}});
    }
  }
  // The bound sits between the two with room on both sides: about 12 s on one
  // busy core with the documents read in place, and most of a minute on an
  // idle one when every request copies them.
  const std::string html =
      ReportOverDocs(docs, "2024-02-19T00:00:00,2024-02-19T23:59:59", /*time_limit_seconds=*/30);
  ASSERT_FALSE(html.empty());
  EXPECT_NE(html.find("Total Requests:</span> " + std::to_string(day_requests) + "<"),
            std::string::npos);
}

TEST_F(TallyrunTest, UsageWithoutArgumentsOrWithHelp) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"-h"}}) {
    Outcome o = RunTallyrun(args);
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_NE(o.out.find("Required Flags:\n\n  -c,--cluster"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("  -h,--help                   Prints the help message\n"),
              std::string::npos)
        << o.out;
  }
  // --help wins over a full command line: nothing runs.
  auto args = Args((dir_ / "help.html").string());
  args.push_back("--help");
  Outcome o = RunTallyrun(args);
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_FALSE(fs::exists(dir_ / "help.html"));
  EXPECT_TRUE(Statements().empty());
}

}  // namespace
