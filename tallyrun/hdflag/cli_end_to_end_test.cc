// Runs the demo program (testdata/democli.cc) as a child process: exit codes,
// exact output, the environment, the manual viewer through a fake "man" on
// PATH, and the password prompt through a pipe and a pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/pty_child.h"

namespace {

namespace fs = std::filesystem;

constexpr int kPollMillis = 10000;  // a hung child fails the test instead of blocking it

struct Outcome {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (std::string& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Only `extra`, plus a plain PATH unless `extra` sets one.
std::vector<std::string> ChildEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env = extra;
  bool has_path = false;
  for (const std::string& e : extra) has_path = has_path || e.rfind("PATH=", 0) == 0;
  if (!has_path) env.push_back("PATH=/usr/bin:/bin");
  return env;
}

void Decode(int status, Outcome* o) {
  if (WIFEXITED(status)) o->exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) o->signal = WTERMSIG(status);
}

// Runs democli with `args` and only the given environment, `input` on its
// standard input.
Outcome RunDemo(std::vector<std::string> args, const std::vector<std::string>& env = {},
                const std::string& input = "") {
  args.insert(args.begin(), HDFLAG_DEMOCLI);
  std::vector<std::string> envs = ChildEnv(env);
  std::vector<char*> argv = CStrings(args);
  std::vector<char*> envp = CStrings(envs);
  int in[2], out[2], err[2];
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (const int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // Small inputs fit in the pipe buffer.
  EXPECT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(in[1]);
  Outcome o;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&o.out, &o.err};
  int open_fds = 2;
  while (open_fds > 0) {
    const int n = poll(fds, 2, kPollMillis);
    if (n <= 0) {
      ADD_FAILURE() << "democli produced no output in time";
      kill(pid, SIGKILL);
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t got = read(fds[i].fd, buf, sizeof(buf));
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (const pollfd& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  Decode(status, &o);
  return o;
}

std::string Pad(size_t n) { return std::string(n, ' '); }

const std::string kTopUsage =
    "democli [<command>] [<args>]\n"
    "\n"
    "  report" +
    Pad(20) +
    "   Generates query reports\n"
    "  sync" +
    Pad(22) +
    "   Copies documents between clusters\n"
    "  audit" +
    Pad(21) +
    "   Checks a token\n"
    "  manual" +
    Pad(20) +
    "   Shows the manual\n"
    "  nested" +
    Pad(20) +
    "   Groups more commands\n"
    "\n"
    "Optional Flags:\n"
    "\n"
    "  -v,--verbose                Enable verbose logging\n"
    "  -h,--help                   Prints the help message\n"
    "\n";

// The report tool's own listing.
const std::string kReportUsage =
    "democli report [<args>]\n"
    "\n"
    "Required Flags:\n"
    "\n"
    "  -c,--cluster                The hostname of the Halden cluster\n"
    "  -u,--username               The username of the Halden cluster\n"
    "  -p,--password               The password of the Halden cluster\n"
    "  -k                          The keyspace where the awr stats are read from\n"
    "  -t1                         The first time period to query. Required format is\n"
    "                              'start-time,end-time' with start-time and end-time\n"
    "                              in the format 'YYYY-MM-DDTHH:MM:SS' e.g. "
    "'2021-01-01T00:00:00,2021-01-02T00:00:00',\n"
    "                              with the times being in the local timezone.\n"
    "  -o,--output                 The output file to write the report to\n"
    "\n"
    "Optional Flags:\n"
    "\n"
    "  -t2                         The second time period to query. Required format is\n"
    "                              'start-time,end-time' with start-time and end-time\n"
    "                              in the format 'YYYY-MM-DDTHH:MM:SS' e.g. "
    "'2021-01-01T00:00:00,2021-01-02T00:00:00',\n"
    "                              with the times being in the local timezone. Not required,\n"
    "                              but if provided then the query results from the two\n"
    "                              periods will be compared.\n"
    "  -l,--limit                  The maximum number of results to return for each query\n"
    "  -v,--verbose                Enable verbose logging\n"
    "  -h,--help                   Prints the help message\n"
    "\n";

const std::string kSyncUsage =
    "democli sync [<args>]\n"
    "\n"
    "Required Flags:\n"
    "\n"
    "  -s,--source                 The cluster to copy from\n"
    "\n"
    "Optional Flags:\n"
    "\n"
    "  -n,--new                    The number of documents per batch\n"
    "  -r,--ratio                  The share of documents to copy, in percent\n"
    "     --conflict-resolution-policy\n"
    "                              How to settle documents changed on both sides\n"
    "  -m,--max-concurrent-transfers\n"
    "                              The most transfers at once\n"
    "  -q,--quiet                  Print nothing\n"
    "     --force                  Overwrite newer documents\n"
    "  -h,--help                   Prints the help message\n"
    "\n";

const std::string kAuditUsage =
    "democli audit [<args>]\n"
    "\n"
    "Required Flags:\n"
    "\n"
    "\n"
    "Optional Flags:\n"
    "\n"
    "  -q                          Print nothing\n"
    "  -h,--help                   Prints the help message\n"
    "\n";

const std::vector<std::string> kReportArgs = {"report", "-c",  "http://h", "-u", "me", "-k",
                                              "b.s.c",  "-t1", "x",        "-o", "out"};

// The report command's output; democli prints the password in hex.
std::string ReportRun(const std::string& password_hex, const std::string& host = "http://h",
                      const std::string& limit = "0", const std::string& verbose = "false") {
  return "run report\nhost=" + host + "\nusername=me\npassword-hex=" + password_hex +
         "\nkeyspace=b.s.c\nperiod1=x\nperiod2=\nlimit=" + limit +
         "\noutput=out\nverbose=" + verbose + "\n";
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::vector<std::string> With(std::vector<std::string> base, const std::vector<std::string>& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

struct Case {
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string want;  // the whole standard output
};

// Every case exits with `code`, prints `want` and nothing on standard error.
void ExpectAll(const std::vector<Case>& cases, int code) {
  for (const Case& c : cases) {
    const Outcome o = RunDemo(c.args, c.env);
    const std::string what = ::testing::PrintToString(c.args);
    EXPECT_EQ(o.exit_code, code) << what;
    EXPECT_EQ(o.out, c.want) << what;
    EXPECT_EQ(o.err, "") << what;
  }
}

TEST(DemoCli, UsageRequestsExitZero) {
  ExpectAll(
      {
          {{}, {}, kTopUsage},
          {{"-h"}, {}, kTopUsage},
          {{"report"}, {}, kReportUsage},
          {{"report", "-h"}, {}, kReportUsage},
          {{"report", "--help"}, {}, kReportUsage},  // no manual page: the usage text
          {{"report", "-c", "x", "-help"}, {}, kReportUsage},
          {{"sync", "-h"}, {}, kSyncUsage},
          {{"audit", "-q", "-h"}, {}, kAuditUsage},
          {{"maintenance-window-planner"},
           {},
           "democli maintenance-window-planner [<args>]\n\n"
           "Optional Flags:\n\n"
           "  -h,--help                   Prints the help message\n\n"},
          {{"nested"},
           {},
           "democli nested [<command>] [<args>]\n\n"
           "  leaf   The innermost command\n\n"
           "Optional Flags:\n\n"
           "  -h,--help                   Prints the help message\n\n"},
          {{"nested", "leaf", "-h"},
           {},
           "democli nested leaf [<args>]\n\n"
           "Required Flags:\n\n"
           "  -x,--extra                  Extra text\n\n"
           "Optional Flags:\n\n"
           "  -h,--help                   Prints the help message\n\n"},
      },
      0);
}

TEST(DemoCli, CommandLineErrorsExit64WithTheirMessage) {
  ExpectAll(
      {
          {{"bogus"}, {}, "Invalid subcommand `bogus`\n\n" + kTopUsage},
          {{"report", "extra"},
           {},
           "Invalid subcommand `extra`\n\ndemocli report [<args>]\n\n" +
               kReportUsage.substr(kReportUsage.find("Required"))},
          {With(kReportArgs, {"stray"}), {}, "Expected flag: stray\n\n" + kReportUsage},
          {{"report", "--cluster=a=b"}, {}, "'=' appears too many times in --cluster=a=b\n\n"},
          {{"report", "--nope"}, {}, "Unknown flag: --nope\n\n" + kReportUsage},
          {{"report", "-c", "a", "--cluster", "b"},
           {},
           "Argument for -c/--cluster already specified\n\n" + kReportUsage},
          {{"report", "-t1", "a", "--t1", "b"},
           {},
           "Argument for -t1/-- already specified\n\n" + kReportUsage},
          {{"report", "-l", "-5"}, {}, "Expected argument for option: -l\n\n" + kReportUsage},
          {{"report", "--cluster="},
           {},
           "Expected argument for option: --cluster\n\n" + kReportUsage},
          {{"report", "-l", "ten"},
           {},
           "Unable to process value for flag: -l. parsing \"ten\": invalid syntax\n\n" +
               kReportUsage},
          {{"report", "-k", "a.b"},
           {},
           "keyspace should contain at least 2 '.' characters\n\n" + kReportUsage},
          {{"report", "-k", "a.b.c"},
           {"HD_CLUSTER=http://h", "HD_USERNAME=me", "HD_PASSWORD=pw"},
           "Flag required, but not specified: -t1\n"
           "Flag required, but not specified: -o/--output\n\n" +
               kReportUsage},
          {{"sync"}, {"DEMO_RATIO=abc"}, "value of 'DEMO_RATIO' is not valid\n" + kSyncUsage},
          {{"sync", "-s", "http://s"},
           {"DEMO_RATIO=150"},
           "ratio 150 is not between 0 and 100\n\n" + kSyncUsage},
          {{"sync", "-r", "0x96", "-s", "http://s"},
           {},
           "ratio 150 is not between 0 and 100\n\n" + kSyncUsage},
          {{"sync"},
           {"DEMO_SOURCE=ftp://s"},
           "source ftp://s must start with http:// or https://\n\n" + kSyncUsage},
          {{"sync", "--old", "1", "--old", "2"},
           {},
           "Warning: --old is deprecated, use -n/--new\n"
           "Warning: --old is deprecated, use -n/--new\n"
           "Argument for -n/--new already specified by a deprecated flag (--old,-d)\n\n" +
               kSyncUsage},
          {{"audit", "-q"}, {}, "Flag required, but not specified: --token\n\n" + kAuditUsage},
          {{"nested", "leaf", "-y"},
           {},
           "Unknown flag: -y\n\n"
           "democli nested leaf [<args>]\n\n"
           "Required Flags:\n\n"
           "  -x,--extra                  Extra text\n\n"
           "Optional Flags:\n\n"
           "  -h,--help                   Prints the help message\n\n"},
      },
      64);
}

TEST(DemoCli, AcceptedCommandLinesRunTheirCommand) {
  ExpectAll(
      {
          {With(kReportArgs, {"-p", "pw", "--limit", "0b1_0000", "-v"}),
           {},
           ReportRun("7077", "http://h", "16", "true")},
          // The environment fills what the command line leaves out, and loses
          // to it otherwise.
          {{"report", "-k", "b.s.c", "-t1", "x", "-o", "out", "-c", "http://h"},
           {"HD_CLUSTER=http://env", "HD_USERNAME=me", "HD_PASSWORD=envpw"},
           ReportRun("656e767077")},
          {{"sync"},
           {"DEMO_SOURCE=http://s", "DEMO_RATIO=7"},
           "run sync\nsource=http://s\nbatch=100\nratio=7\nsecret=\npolicy=newest\ntransfers=\n"
           "quiet=false\nforce=false\n"},
          {{"sync", "-s", "https://s", "-d", "5", "--secret-token", "t0k", "--force=false", "-q",
            "--conflict-resolution-policy", "oldest", "-m", "4"},
           {},
           "Warning: -d is deprecated, use -n/--new\n"
           "run sync\nsource=https://s\nbatch=5\nratio=50\nsecret=t0k\npolicy=oldest\ntransfers=4\n"
           "quiet=true\nforce=true\n"},
          {{"sync", "-s", "http://s"},
           {"DEMO_SECRET_TOKEN=hidden"},
           "run sync\nsource=http://s\nbatch=100\nratio=50\nsecret=hidden\npolicy=newest\n"
           "transfers=\nquiet=false\nforce=false\n"},
          {{"audit"}, {"DEMO_TOKEN=abc"}, "run audit\ntoken=abc\n"},
          {{"-v"}, {}, "run democli\nverbose=true\n"},
          {{"nested", "leaf", "--extra", "hi"}, {}, "run leaf\nextra=hi\n"},
      },
      0);
}

// A fake "man" first on PATH records its arguments and prints a line.
class DemoCliManual : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/hdflag-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "man");
    std::ofstream(dir_ / "bin" / "man") << "#!/bin/sh\n"
                                           "printf '%s\\n' \"$#\" \"$@\" > \"$FAKE_MAN_LOG\"\n"
                                           "echo \"viewer shows $1\"\n"
                                           "exit ${FAKE_MAN_EXIT:-0}\n";
    fs::permissions(dir_ / "bin" / "man", fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void AddPage(const std::string& name) { std::ofstream(dir_ / "man" / name) << ".TH X 1\n"; }

  std::vector<std::string> Env(std::vector<std::string> extra = {}) {
    return EnvWithPath((dir_ / "bin").string() + ":/usr/bin:/bin", std::move(extra));
  }

  std::vector<std::string> EnvWithPath(const std::string& path, std::vector<std::string> extra) {
    extra.push_back("PATH=" + path);
    extra.push_back("FAKE_MAN_LOG=" + (dir_ / "log").string());
    extra.push_back("DEMOCLI_MAN_PATH=" + (dir_ / "man").string());
    return extra;
  }

  std::string Log() {
    std::ifstream in(dir_ / "log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string Page(const std::string& name) { return (dir_ / "man" / name).string(); }

  fs::path dir_;
};

TEST_F(DemoCliManual, LongHelpShowsTheManualPage) {
  AddPage("sync.1");
  Outcome o = RunDemo({"sync", "--help"}, Env());
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.out, "viewer shows " + Page("sync.1") + "\n");
  EXPECT_EQ(Log(), "1\n" + Page("sync.1") + "\n");

  o = RunDemo({"sync", "-h"}, Env());
  EXPECT_EQ(o.out, kSyncUsage) << "-h always prints the usage text";

  AddPage("democli.1");
  o = RunDemo({"--help"}, Env());
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.out, "viewer shows " + Page("democli.1") + "\n");
}

TEST_F(DemoCliManual, LongHelpWithAMissingPageStillExitsZero) {
  Outcome o = RunDemo({"sync", "--help"}, Env());
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.out, "Man file `" + Page("sync.1") + "` does not exist\n");
  // A failing viewer is reported the same way.
  AddPage("sync.1");
  o = RunDemo({"sync", "--help"}, Env({"FAKE_MAN_EXIT=4"}));
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.out, "viewer shows " + Page("sync.1") + "\nexit status 4\n");
}

TEST_F(DemoCliManual, ManualOnlyCommand) {
  Outcome o = RunDemo({"manual"}, Env());
  EXPECT_EQ(o.exit_code, 64);
  EXPECT_EQ(o.out, "Man file `" + Page("democli-manual.1") + "` does not exist\n");

  AddPage("democli-manual.1");
  o = RunDemo({"manual", "ignored", "-x"}, Env());
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.out, "viewer shows " + Page("democli-manual.1") + "\n");

  o = RunDemo({"manual"}, Env({"FAKE_MAN_EXIT=2"}));
  EXPECT_EQ(o.exit_code, 64);
  EXPECT_EQ(o.out, "viewer shows " + Page("democli-manual.1") + "\nexit status 2\n");

  o = RunDemo({"manual"}, EnvWithPath("/nonexistent", {}));
  EXPECT_EQ(o.exit_code, 64);
  EXPECT_EQ(o.out, "Unable to open man page using `man`, executable file not found in $PATH\n");
}

// Other local users read a process's arguments in /proc/PID/cmdline: by the
// time the run function starts, a password given there is overwritten, the
// flag's name and every other argument kept.
TEST(DemoCliPassword, ArgumentBlankedOncePassed) {
  const std::string shown = "cmdline=" HDFLAG_DEMOCLI " report -c http://h -u me -k b.s.c -t1 x ";
  const struct {
    std::vector<std::string> args;
    std::string password_hex, cmdline, prompted, input;
  } cases[] = {
      {{"-p", "S3cret", "-o", "out"}, "533363726574", shown + "-p xxxxxx -o out \n"},
      {{"-o", "out", "--password=S3:c@r%t"},
       "53333a6340722574",
       shown + "-o out --password=xxxxxxxx \n"},
      {{"--password", "p w", "-o", "out"}, "702077", shown + "--password xxx -o out \n"},
      // A value after "=" that the prompt replaces is blanked all the same.
      {{"--password=-S3cret", "-o", "out"},
       "7077",
       shown + "--password=xxxxxxx -o out \n",
       "Password for --password: ",
       "pw\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const std::vector<std::string> base = {"report", "-c",    "http://h", "-u", "me",
                                           "-k",     "b.s.c", "-t1",      "x"};
    const Outcome o = RunDemo(With(base, c.args), {"DEMOCLI_SHOW_CMDLINE=1"}, c.input);
    EXPECT_EQ(o.exit_code, 0) << o.out;
    EXPECT_EQ(o.out, c.prompted + ReportRun(c.password_hex) + c.cmdline);
  }
}

TEST(DemoCliPassword, FromAPipe) {
  Outcome o = RunDemo(With(kReportArgs, {"-p"}), {}, "s3cret\nmore");
  EXPECT_EQ(o.exit_code, 0);
  // Off a terminal no line end follows the prompt.
  EXPECT_EQ(o.out, "Password for -p: " + ReportRun("733363726574"));

  o = RunDemo(With(kReportArgs, {"--password"}), {"HD_PASSWORD=fromenv"}, "typed\r");
  EXPECT_EQ(o.out, "Password for --password: " + ReportRun("7479706564"))
      << "a flag without a value prompts even when the environment has one";

  o = RunDemo(With(kReportArgs, {"-p", "-v"}), {}, "pw\n");
  EXPECT_EQ(o.out, "Password for -p: " + ReportRun("7077", "http://h", "0", "true"));

  o = RunDemo(With(kReportArgs, {"-p"}), {}, "no line end");
  EXPECT_EQ(o.exit_code, 64);
  EXPECT_EQ(o.out, "Password for -p: EOF\n\n" + kReportUsage);

  o = RunDemo(With(kReportArgs, {"-p"}), {}, std::string(513, 'x'));
  EXPECT_EQ(o.exit_code, 64);
  EXPECT_EQ(o.out, "Password for -p: maximum byte limit (512) exceeded\n\n" + kReportUsage);
}

// democli with `args` on a pseudo-terminal.
std::vector<std::string> DemoArgv(std::vector<std::string> args) {
  args.insert(args.begin(), HDFLAG_DEMOCLI);
  return args;
}

void ExpectSameMode(const termios& a, const termios& b) {
  EXPECT_EQ(a.c_iflag, b.c_iflag);
  EXPECT_EQ(a.c_oflag, b.c_oflag);
  EXPECT_EQ(a.c_cflag, b.c_cflag);
  EXPECT_EQ(a.c_lflag, b.c_lflag);
  EXPECT_EQ(0, std::memcmp(a.c_cc, b.c_cc, sizeof(a.c_cc)));
}

std::string StripCR(std::string s) {
  std::erase(s, '\r');
  return s;
}

#define START_PTY(child, args)                                      \
  hd_testing::PtyChild child(DemoArgv(args), ChildEnv({}));         \
  if (!child.ok()) GTEST_SKIP() << "no pseudo-terminal available";  \
  ASSERT_TRUE(child.ReadUntil("Password for -p: ")) << "no prompt"; \
  ASSERT_TRUE(child.WaitForRawMode()) << "terminal not put in raw mode"

TEST(DemoCliPassword, TypedOnATerminal) {
  START_PTY(child, With(kReportArgs, {"-p"}));
  const termios raw = child.Mode();
  EXPECT_EQ(raw.c_lflag & (ECHO | ECHONL | ICANON | ISIG | IEXTEN), 0u);
  EXPECT_EQ(raw.c_iflag & (ICRNL | IXON | ISTRIP | INLCR | IGNCR | BRKINT), 0u);
  EXPECT_EQ(raw.c_oflag & OPOST, 0u);
  EXPECT_EQ(raw.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(raw.c_cc[VMIN], 1);
  EXPECT_EQ(raw.c_cc[VTIME], 0);

  child.Type("zqy\x7fjk\x08vw\r");
  termios after{};
  const auto o = child.Wait(&after);
  EXPECT_EQ(o.exit_code, 0);
  ExpectSameMode(child.before(), after);
  EXPECT_EQ(StripCR(o.out), "Password for -p: \n" + ReportRun("7a716a7677"));
  for (const char* typed : {"zq", "jk", "vw"}) {
    EXPECT_EQ(o.out.find(typed), std::string::npos) << "the typed bytes were echoed";
  }
}

TEST(DemoCliPassword, CtrlCOnATerminalIsNoSignal) {
  START_PTY(child, With(kReportArgs, {"-p"}));
  child.Type("abc\x03");
  termios after{};
  const auto o = child.Wait(&after);
  EXPECT_EQ(o.signal, 0);
  EXPECT_EQ(o.exit_code, 64);
  ExpectSameMode(child.before(), after);
  EXPECT_EQ(StripCR(o.out), "Password for -p: \ninterrupted\n\n" + kReportUsage);
}

TEST(DemoCliPassword, ByteBoundOnATerminal) {
  {
    START_PTY(child, With(kReportArgs, {"-p"}));
    child.Type(std::string(512, 'k') + "\r");
    termios after{};
    const auto o = child.Wait(&after);
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_EQ(StripCR(o.out), "Password for -p: \n" + ReportRun(Repeat("6b", 512)));
  }
  {
    START_PTY(child, With(kReportArgs, {"-p"}));
    child.Type(std::string(513, 'k'));
    termios after{};
    const auto o = child.Wait(&after);
    EXPECT_EQ(o.exit_code, 64);
    ExpectSameMode(child.before(), after);
    EXPECT_EQ(StripCR(o.out),
              "Password for -p: \nmaximum byte limit (512) exceeded\n\n" + kReportUsage);
  }
}

// A prompt that ends before the line does leaves nothing of it queued on the
// terminal, where the shell would read it as a command line; a whole line
// leaves what follows it alone.
TEST(DemoCliPassword, PromptEndedMidLineLeavesNothingOnTheTerminal) {
  const std::string pasted = std::string(1002, 'k');
  struct Case {
    const char* name;
    std::string typed;
    int exit_code;
    std::string out;
    std::string unread;
  } cases[] = {
      {"pasted past the byte limit", pasted + "\r", 64,
       "Password for -p: \nmaximum byte limit (512) exceeded\n\n" + kReportUsage, ""},
      {"Ctrl-C before the line end", "abc\x03" + pasted + "\r", 64,
       "Password for -p: \ninterrupted\n\n" + kReportUsage, ""},
      {"a whole line, then more", "pw\rnext\r", 0, "Password for -p: \n" + ReportRun("7077"),
       "next\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    START_PTY(child, With(kReportArgs, {"-p"}));
    child.Type(c.typed);
    termios after{};
    const auto o = child.Wait(&after);
    EXPECT_EQ(o.exit_code, c.exit_code);
    ExpectSameMode(child.before(), after);
    EXPECT_EQ(StripCR(o.out), c.out);
    EXPECT_EQ(o.unread_input, c.unread);
  }
}

TEST(DemoCliPassword, TerminalRestoredWhenKilledDuringThePrompt) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer defers a signal until the thread leaves its blocking
  // read, so the child would never see it.
  GTEST_SKIP() << "signals are deferred under ThreadSanitizer";
#endif
  for (const int sig : {SIGINT, SIGTERM}) {
    START_PTY(child, With(kReportArgs, {"-p"}));
    child.Type("half");
    child.Signal(sig);
    termios after{};
    const auto o = child.Wait(&after);
    EXPECT_EQ(o.signal, sig) << "the signal still ends the process";
    ExpectSameMode(child.before(), after);
    EXPECT_EQ(o.out.find("half"), std::string::npos);
    EXPECT_EQ(o.unread_input, "") << "what the prompt had not read yet is discarded";
  }
}

}  // namespace
