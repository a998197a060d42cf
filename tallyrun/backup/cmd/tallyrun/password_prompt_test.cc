// The hidden password prompt of the tallyrun binary on a pseudo-terminal,
// against the fake cluster.
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "backup/cmd/tallyrun/tallyrun_process.h"
#include "backup/internal/tally_runner/queries/fake_cluster_query_service.h"
#include "testing/fake_cluster.h"
#include "testing/pty_child.h"

namespace {

namespace fs = std::filesystem;

// The binary on a pseudo-terminal with only `env`, TZ=UTC and a plain PATH.
struct PtyRun : hd_testing::PtyChild {
  PtyRun(const std::vector<std::string>& args, std::vector<std::string> env)
      : PtyChild(Argv(args), With(std::move(env))) {}

  static std::vector<std::string> Argv(std::vector<std::string> args) {
    args.insert(args.begin(), tallyrun_testing::TallyrunBinary());
    return args;
  }
  static std::vector<std::string> With(std::vector<std::string> env) {
    env.push_back("TZ=UTC");
    env.push_back("PATH=/usr/bin:/bin");
    return env;
  }
};

class PasswordPromptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hd_testing::FakeCluster::Options o;
    o.config_json = tallyrun_testing::ReportClusterConfig(
        nlohmann::json::parse(queries::AwrClusterConfig())["awr"].dump());
    ASSERT_TRUE(fc_.Start(o)) << fc_.error();
    out_ = fs::temp_directory_path() / ("tallyrun-pty-" + std::to_string(getpid()) + ".html");
  }
  void TearDown() override { fs::remove(out_); }

  std::vector<std::string> Args(const std::string& password_flag) const {
    return {"-c",         "halden://127.0.0.1:" + std::to_string(fc_.rest_port()),
            "-u",         "Administrator",
            "-k",         "awr.stats.snapshots",
            "-t1",        "2024-03-01T09:00:00,2024-03-01T11:00:00",
            "-o",         out_.string(),
            password_flag};
  }

  // `args` end as a command-line error whose message starts with `shown`,
  // with the usage text after it or not, over pipes and, with -v, on a
  // terminal: without a prompt and with nothing of `secret` in any output.
  void ExpectRefusedUnshown(const std::vector<std::string>& args, const std::string& shown,
                            bool usage_follows, const std::string& secret) {
    // Over pipes a prompt would show as "Password for -p: EOF".
    const auto o = tallyrun_testing::RunTallyrun(args);
    EXPECT_EQ(o.exit_code, 64);
    EXPECT_EQ(o.out,
              shown + "\n\n" + (usage_follows ? tallyrun_testing::RunTallyrun({"-h"}).out : ""));
    EXPECT_EQ(o.out.find(secret), std::string::npos) << o.out;
    EXPECT_EQ(o.err.find(secret), std::string::npos) << o.err;
    EXPECT_FALSE(fs::exists(out_));

    // On a terminal both outputs meet on it, and a prompt would wait until
    // the test gives up on the child.
    std::vector<std::string> verbose = args;
    verbose.push_back("-v");
    PtyRun run(verbose, {});
    ASSERT_TRUE(run.ok());
    termios after{};
    const auto t = run.Wait(&after);
    EXPECT_EQ(t.exit_code, 64);
    EXPECT_EQ(t.out.rfind(shown + "\r\n", 0), 0u) << t.out;
    EXPECT_EQ(t.out.find("Password for"), std::string::npos) << t.out;
    EXPECT_EQ(t.out.find(secret), std::string::npos) << t.out;
    ExpectRestored(run.before(), after);
    EXPECT_FALSE(fs::exists(out_));
  }

  static void ExpectRestored(const termios& before, const termios& after) {
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_NE(after.c_lflag & ECHO, 0u);
    EXPECT_NE(after.c_lflag & ICANON, 0u);
  }

  hd_testing::FakeCluster fc_;
  fs::path out_;
};

TEST_F(PasswordPromptTest, TypedPasswordRunsTheReport) {
  // The prompt is shown although the environment holds a password.
  PtyRun run(Args("-p"), {"HD_PASSWORD=wrong"});
  ASSERT_TRUE(run.ok());
  ASSERT_TRUE(run.ReadUntil("Password for -p: ")) << "no prompt";
  ASSERT_TRUE(run.WaitForRawMode());
  // A typo erased with delete, then Enter.
  run.Type("passx\x7fword\r");
  termios after{};
  const auto o = run.Wait(&after);
  EXPECT_EQ(o.exit_code, 0) << o.out;
  EXPECT_EQ(o.out, "Password for -p: \r\n") << "nothing echoed; one line end after Enter";
  ExpectRestored(run.before(), after);
  EXPECT_TRUE(fs::exists(out_));
}

TEST_F(PasswordPromptTest, WrongTypedPasswordFailsTheBootstrap) {
  PtyRun run(Args("--password"), {});
  ASSERT_TRUE(run.ok());
  ASSERT_TRUE(run.ReadUntil("Password for --password: ")) << "no prompt";
  ASSERT_TRUE(run.WaitForRawMode());
  run.Type("nope\n");
  termios after{};
  const auto o = run.Wait(&after);
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_NE(o.out.find("failed to create REST client: "), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("nope"), std::string::npos) << o.out;
  EXPECT_FALSE(fs::exists(out_));
}

TEST_F(PasswordPromptTest, CtrlCEndsThePromptAsACommandLineError) {
  PtyRun run(Args("-p"), {});
  ASSERT_TRUE(run.ok());
  ASSERT_TRUE(run.ReadUntil("Password for -p: ")) << "no prompt";
  ASSERT_TRUE(run.WaitForRawMode());
  run.Type("pa\x03");
  termios after{};
  const auto o = run.Wait(&after);
  EXPECT_EQ(o.signal, 0);
  EXPECT_EQ(o.exit_code, 64) << "no signal: the prompt reads Ctrl-C as a byte";
  EXPECT_EQ(o.out.rfind("Password for -p: \r\ninterrupted\r\n\r\ntallyrun [<args>]", 0), 0u)
      << o.out;
  ExpectRestored(run.before(), after);
  EXPECT_FALSE(fs::exists(out_));
}

// A value after --password= that begins with "-" is not taken: the
// password is prompted for, and that value is gone from the process's
// arguments before the prompt waits.
TEST_F(PasswordPromptTest, ValueAfterEqualsThatThePromptReplacesIsBlanked) {
  PtyRun run(Args("--password=-S3cret"), {});
  ASSERT_TRUE(run.ok());
  ASSERT_TRUE(run.ReadUntil("Password for --password: ")) << "no prompt";
  std::ifstream in("/proc/" + std::to_string(run.pid()) + "/cmdline", std::ios::binary);
  const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(cmdline.find("S3cret"), std::string::npos) << cmdline;
  EXPECT_NE(cmdline.find(std::string("--password=xxxxxxx\0", 19)), std::string::npos) << cmdline;
  ASSERT_TRUE(run.WaitForRawMode());
  run.Type("password\r");
  termios after{};
  const auto o = run.Wait(&after);
  EXPECT_EQ(o.exit_code, 0) << o.out;
  EXPECT_TRUE(fs::exists(out_));
}

// A pasted password longer than the prompt takes ends the prompt at the
// limit; the rest of it is not left for the shell to run as a command line.
TEST_F(PasswordPromptTest, OverlongPastedPasswordLeavesNothingOnTheTerminal) {
  PtyRun run(Args("-p"), {});
  ASSERT_TRUE(run.ok());
  ASSERT_TRUE(run.ReadUntil("Password for -p: ")) << "no prompt";
  ASSERT_TRUE(run.WaitForRawMode());
  run.Type(std::string(1002, 'q') + "\r");
  termios after{};
  const auto o = run.Wait(&after);
  EXPECT_EQ(o.exit_code, 64);
  EXPECT_EQ(o.out.rfind("Password for -p: \r\nmaximum byte limit (512) exceeded\r\n", 0), 0u)
      << o.out;
  EXPECT_EQ(o.unread_input, "");
  ExpectRestored(run.before(), after);
  EXPECT_FALSE(fs::exists(out_));
}

// With standard input closed the prompt reads what it reads from /dev/null,
// not a descriptor the process opened for itself in its place.
TEST_F(PasswordPromptTest, ClosedStandardInputReadsLikeAnEmptyOne) {
  using tallyrun_testing::RunTallyrun;
  const auto on_null = RunTallyrun(Args("-p"));
  EXPECT_EQ(on_null.exit_code, 64);
  EXPECT_EQ(on_null.out.rfind("Password for -p: EOF\n\ntallyrun [<args>]", 0), 0u) << on_null.out;
  const auto closed = RunTallyrun(Args("-p"), {}, tallyrun_testing::Stdin::kClosed);
  EXPECT_EQ(closed.exit_code, on_null.exit_code);
  EXPECT_EQ(closed.out, on_null.out);
  EXPECT_EQ(closed.err, on_null.err);
  EXPECT_FALSE(fs::exists(out_));
}

// A password typed onto its flag is not a form the parser takes: the run is
// refused as a command-line error whose message shows the flag's name but
// never the value, through pipes as on a terminal, with -v too. So is a
// password inside a connection string typed onto -c.
TEST_F(PasswordPromptTest, PasswordTypedOntoItsFlagIsRefusedUnshown) {
  const std::string host = "127.0.0.1:" + std::to_string(fc_.rest_port());
  const struct {
    std::string arg, shown;
    bool usage_follows = true;
  } cases[] = {
      {"-pS3cret", "Unknown flag: -p***"},
      {"-p=S3cret", "Unknown flag: -p=***"},
      {"--passwordS3cret", "Unknown flag: --password***"},
      {"--password=S3cret=x", "'=' appears too many times in --password=***", false},
      {"-vpS3cret", "Unknown flag: -vp***"},
      {"-chalden://Administrator:S3cret@" + host,
       "Unknown flag: -chalden://Administrator:***@" + host},
      {"-c=halden://Administrator:S3cret@" + host,
       "Unknown flag: -c=halden://Administrator:***@" + host},
      {"--cluster=halden://Administrator:S3cret@" + host + "?network=default",
       "'=' appears too many times in --cluster=halden://Administrator:***@" + host +
           "?network=default",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    ExpectRefusedUnshown(Args(c.arg), c.shown, c.usage_follows, "S3cret");
  }
}

// The whole command line is checked before the password is asked for: a
// usage error never waits for it. The argument right after a flag that
// prompts may be the password the user meant ("-p -S3cret"), so no message
// shows it, unless it names one of the tool's flags ("-p -l abc"); an
// argument further on is shown as typed.
TEST_F(PasswordPromptTest, UsageErrorComesBeforeThePromptAndHidesTheArgumentAfterIt) {
  const struct {
    std::vector<std::string> tail;
    std::string shown;
    bool usage_follows = true;
  } cases[] = {
      {{"-p", "-S3cret"}, "Unknown flag: -***"},
      {{"-p", "--S3cret"}, "Unknown flag: -***"},
      {{"--password", "-S3cret"}, "Unknown flag: -***"},
      {{"-p", "--S3c=r=et"}, "'=' appears too many times in -***", false},
      {{"-p", "-t2"}, "Expected argument for option: -t2"},
      {{"-p", "-l", "abc"},
       "Unable to process value for flag: -l. parsing \"abc\": invalid syntax"},
      {{"-p", "--limit=abc"},
       "Unable to process value for flag: --limit. parsing \"abc\": invalid syntax"},
      {{"-p", "--cluster=h://u:S3c@h=x"},
       "'=' appears too many times in --cluster=h://u:***@h=x",
       false},
      {{"-p", "-t2", "x", "-y"}, "Unknown flag: -y"},
      {{"-p", "-t2", "x", "-l", "-5"}, "Expected argument for option: -l"},
      {{"-p", "-o", out_.string()}, "Argument for -o/--output already specified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.tail));
    std::vector<std::string> args = Args(c.tail[0]);
    args.insert(args.end(), c.tail.begin() + 1, c.tail.end());
    ExpectRefusedUnshown(args, c.shown, c.usage_follows, "S3c");
  }
}

}  // namespace
