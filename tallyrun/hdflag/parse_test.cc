#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hdflag/cli.h"

namespace hdflag {
namespace {

base::Error NeedsScheme(const Value& v) {
  if (v.String().find("://") == std::string::npos) return base::New("cluster needs a scheme");
  return {};
}

base::Error TwoDots(const Value& v) {
  int dots = 0;
  for (const char c : v.String()) dots += c == '.';
  if (dots < 2) return base::New("keyspace should contain at least 2 '.' characters");
  return {};
}

base::Error NonNegative(const Value& v) {
  if (v.String()[0] == '-') return base::New("limit must not be negative");
  return {};
}

const char* const kEnvNames[] = {"HD_CLUSTER", "HD_USERNAME", "HD_PASSWORD", "TOOL_OFFSET"};

// A one-command tool whose flags cover every kind of name and value.
struct Tool {
  std::string host, user, keyspace, t1;
  int64_t limit = 0, offset = 0, batch = 0;
  bool verbose = false;
  int runs = 0;
  std::ostringstream out;
  CLI cli;

  Tool() {
    cli.Name = "tool";
    cli.Run = [this] { ++runs; };
    cli.Writer = &out;
    cli.Flags = {
        HostFlagWithValidator(&host, NeedsScheme),
        UsernameFlag(&user),
        StringFlag(&keyspace, "", "k", "", "The keyspace", TwoDots, true),
        StringFlag(&t1, "", "t1", "", "The first period", nullptr, false),
        IntFlag(&limit, 0, "l", "limit", "The limit", NonNegative, false),
        varFlag(newIntValue(&offset, 0), "", "offset", "TOOL_OFFSET", {}, "The offset", nullptr,
                DefaultOptionHandler, false, false, false),
        varFlag(newIntValue(&batch, 0), "n", "new", "", {"old"}, "The batch", nullptr,
                DefaultOptionHandler, false, false, false),
        BoolFlag(&verbose, false, "v", "verbose", "Verbose"),
    };
  }

  int Parse(std::vector<std::string> args) {
    args.insert(args.begin(), "tool");
    return cli.parseCode(args);
  }
};

std::string UsageText() {
  Tool tool;
  EXPECT_EQ(tool.Parse({"-h"}), 0);
  return tool.out.str();
}

class ParseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kEnvNames) unsetenv(name);
  }
  void TearDown() override {
    for (const char* name : kEnvNames) unsetenv(name);
  }
};

TEST_F(ParseTest, UsageListing) {
  EXPECT_EQ(UsageText(),
            "tool [<args>]\n"
            "\n"
            "Required Flags:\n"
            "\n"
            "  -c,--cluster                The hostname of the Halden cluster\n"
            "  -u,--username               The username of the Halden cluster\n"
            "  -k                          The keyspace\n"
            "\n"
            "Optional Flags:\n"
            "\n"
            "  -t1                         The first period\n"
            "  -l,--limit                  The limit\n"
            "     --offset                 The offset\n"
            "  -n,--new                    The batch\n"
            "  -v,--verbose                Verbose\n"
            "  -h,--help                   Prints the help message\n"
            "\n");
}

TEST_F(ParseTest, Errors) {
  const std::string usage = UsageText();
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<const char*, const char*>> env;
    std::string message;
    bool usage_follows = true;
  } cases[] = {
      {{"-c", "a://", "--cluster", "b://"}, {}, "Argument for -c/--cluster already specified\n\n"},
      {{"--cluster=a=b"}, {}, "'=' appears too many times in --cluster=a=b\n\n", false},
      {{"--cluster="}, {}, "Expected argument for option: --cluster\n\n"},
      {{"-c"}, {}, "Expected argument for option: -c\n\n"},
      {{"-l", "-5"}, {}, "Expected argument for option: -l\n\n"},
      {{"-k", "a.b.c", "extra"}, {}, "Expected flag: extra\n\n"},
      {{"report"}, {}, "Invalid subcommand `report`\n\n"},
      {{""}, {}, "Invalid subcommand ``\n\n"},
      {{"-v", ""}, {}, "Expected flag: \n\n"},
      {{"-v", "false"}, {}, "Expected flag: false\n\n"},
      {{"-"}, {}, "Unknown flag: -\n\n"},
      {{"--"}, {}, "Unknown flag: --\n\n"},
      {{"--=x"}, {}, "Unknown flag: --\n\n"},
      {{"-c=x"}, {}, "Unknown flag: -c=x\n\n"},
      {{"--nope", "1"}, {}, "Unknown flag: --nope\n\n"},
      {{"-t1", "a", "--t1", "b"}, {}, "Argument for -t1/-- already specified\n\n"},
      {{"-n", "1", "--old", "2"},
       {},
       "Warning: --old is deprecated, use -n/--new\n"
       "Argument for -n/--new already specified\n\n"},
      {{"--old", "1", "--old", "2"},
       {},
       "Warning: --old is deprecated, use -n/--new\n"
       "Warning: --old is deprecated, use -n/--new\n"
       "Argument for -n/--new already specified by a deprecated flag (--old)\n\n"},
      {{"--old", "1", "-n", "2"},
       {},
       "Warning: --old is deprecated, use -n/--new\n"
       "Argument for -n/--new already specified by a deprecated flag (--old)\n\n"},
      {{"-l", "abc"},
       {},
       "Unable to process value for flag: -l. parsing \"abc\": invalid syntax\n\n"},
      {{"--limit=1.5"},
       {},
       "Unable to process value for flag: --limit. parsing \"1.5\": invalid syntax\n\n"},
      {{"-l", "99999999999999999999"},
       {},
       "Unable to process value for flag: -l. parsing \"99999999999999999999\": value out of "
       "range\n\n"},
      {{"-k", "a.b"}, {}, "keyspace should contain at least 2 '.' characters\n\n"},
      {{"-c", "nohost"}, {}, "cluster needs a scheme\n\n"},
      {{}, {{"TOOL_OFFSET", "abc"}}, "value of 'TOOL_OFFSET' is not valid\n"},
      {{}, {{"HD_CLUSTER", "nohost"}}, "cluster needs a scheme\n\n"},
      {{"-k", "a.b.c"},
       {},
       "Flag required, but not specified: -c/--cluster\n"
       "Flag required, but not specified: -u/--username\n\n"},
      {{},
       {{"HD_CLUSTER", "h://x"}, {"HD_USERNAME", "me"}},
       "Flag required, but not specified: -k\n\n"},
  };
  for (const Case& c : cases) {
    for (const char* name : kEnvNames) unsetenv(name);
    for (const auto& [name, value] : c.env) setenv(name, value, 1);
    Tool tool;
    const std::string what = ::testing::PrintToString(c.args);
    EXPECT_EQ(tool.Parse(c.args), 64) << what;
    EXPECT_EQ(tool.out.str(), c.message + (c.usage_follows ? usage : "")) << what;
    EXPECT_EQ(tool.runs, 0) << what;
  }
}

// A usage error never quotes a value typed onto the name of a flag that
// masks its values: a secret flag's value becomes "***", a host's password
// what the flag's own masking makes of it; one-letter switches in front of
// the name ("-vpS3cret") do not hide it from the masking.
TEST_F(ParseTest, ValueTypedOntoAMaskingFlagIsMaskedInUsageErrors) {
  struct MaskingTool {
    std::string host, password, keyspace;
    bool verbose = false;
    std::ostringstream out;
    CLI cli;
    MaskingTool() {
      cli.Name = "tool";
      cli.Writer = &out;
      std::shared_ptr<Flag> host_flag = HostFlagWithValidator(&host, nullptr);
      host_flag->setShownValue([](std::string_view v) {
        const size_t at = v.find('@');
        return at == std::string_view::npos ? std::string(v) : "<user>" + std::string(v.substr(at));
      });
      cli.Flags = {host_flag, PasswordFlag(&password),
                   StringFlag(&keyspace, "", "k", "", "The keyspace", nullptr, false),
                   BoolFlag(&verbose, false, "v", "verbose", "Verbose")};
    }
  };
  std::string usage;
  {
    MaskingTool tool;
    ASSERT_EQ(tool.cli.parseCode({"tool", "-h"}), 0);
    usage = tool.out.str();
  }
  const struct {
    std::vector<std::string> args;
    std::string shown;
    bool usage_follows = true;
  } cases[] = {
      {{"-pS3cret"}, "Unknown flag: -p***"},
      {{"-p=S3cret"}, "Unknown flag: -p=***"},
      {{"-passwordS3cret"}, "Unknown flag: -password***"},
      {{"--passwordS3cret"}, "Unknown flag: --password***"},
      {{"--pS3cret"}, "Unknown flag: --p***"},
      {{"--password=S3cret=x"}, "'=' appears too many times in --password=***", false},
      {{"--p=S3=cret"}, "'=' appears too many times in --p=***", false},
      {{"-vpS3cret"}, "Unknown flag: -vp***"},
      {{"-hvp=S3cret"}, "Unknown flag: -hvp=***"},
      {{"--password=S3cret", "--bogus"}, "Unknown flag: --bogus"},
      {{"-cme:S3cret@h"}, "Unknown flag: -c<user>@h"},
      {{"-c=me:S3cret@h"}, "Unknown flag: -c=<user>@h"},
      {{"-vclusterme:S3cret@h"}, "Unknown flag: -vcluster<user>@h"},
      {{"--cluster=h://me:S3cret@h?a=b"},
       "'=' appears too many times in --cluster=<user>@h?a=b",
       false},
      // Values of other flags, and names no flag begins, stay as typed.
      {{"-cnohost"}, "Unknown flag: -cnohost"},
      {{"-kS3cret"}, "Unknown flag: -kS3cret"},
      {{"-xpS3cret"}, "Unknown flag: -xpS3cret"},
  };
  for (const auto& c : cases) {
    const std::string what = ::testing::PrintToString(c.args);
    MaskingTool tool;
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "tool");
    EXPECT_EQ(tool.cli.parseCode(args), 64) << what;
    EXPECT_EQ(tool.out.str(), c.shown + "\n\n" + (c.usage_follows ? usage : "")) << what;
  }
}

TEST_F(ParseTest, NoArgumentsPrintsUsageAndRunsNothing) {
  Tool tool;
  EXPECT_EQ(tool.Parse({}), 0);
  EXPECT_EQ(tool.out.str(), UsageText());
  EXPECT_EQ(tool.runs, 0);
}

TEST_F(ParseTest, HelpSkipsRequiredFlagsAndRun) {
  for (const char* help : {"-h", "--help", "-help", "--h"}) {
    Tool tool;
    EXPECT_EQ(tool.Parse({"-v", help}), 0) << help;
    EXPECT_EQ(tool.out.str(), UsageText()) << help;
    EXPECT_EQ(tool.runs, 0);
  }
}

TEST_F(ParseTest, AcceptedLineFillsTheVariablesAndRunsOnce) {
  Tool tool;
  EXPECT_EQ(tool.Parse({"--cluster", "http://h", "-username", "me", "-k", "a.b.c", "--t1", "x,y",
                        "-l", "0x_10", "--verbose=false", "--old=7"}),
            0);
  EXPECT_EQ(tool.runs, 1);
  EXPECT_EQ(tool.host, "http://h");
  EXPECT_EQ(tool.user, "me");
  EXPECT_EQ(tool.keyspace, "a.b.c");
  EXPECT_EQ(tool.t1, "x,y");
  EXPECT_EQ(tool.limit, 16);
  EXPECT_TRUE(tool.verbose) << "a switch ignores its =value";
  EXPECT_EQ(tool.batch, 7);
  EXPECT_EQ(tool.out.str(), "Warning: --old is deprecated, use -n/--new\n");
}

TEST_F(ParseTest, EnvironmentIsTheFallbackAndTheCommandLineWins) {
  setenv("HD_CLUSTER", "http://env", 1);
  setenv("HD_USERNAME", "envuser", 1);
  setenv("TOOL_OFFSET", "-5", 1);  // a value with a dash only comes this way
  setenv("HD_PASSWORD", "", 1);    // empty counts as unset
  Tool tool;
  EXPECT_EQ(tool.Parse({"-c", "http://arg", "-k", "a.b.c"}), 0);
  EXPECT_EQ(tool.out.str(), "");
  EXPECT_EQ(tool.host, "http://arg");
  EXPECT_EQ(tool.user, "envuser");
  EXPECT_EQ(tool.offset, -5);
  EXPECT_EQ(tool.runs, 1);
  EXPECT_TRUE(tool.cli.Flags[1]->foundEnv());
  EXPECT_FALSE(tool.cli.Flags[1]->foundNonEnv());
  EXPECT_TRUE(tool.cli.Flags[0]->foundShort());
}

TEST_F(ParseTest, EnvironmentAloneGoesOnToTheRun) {
  setenv("HD_CLUSTER", "http://env", 1);
  setenv("HD_USERNAME", "envuser", 1);
  Tool tool;
  tool.cli.Flags[2] = StringFlag(&tool.keyspace, "a.b.c", "k", "", "The keyspace", TwoDots, false);
  EXPECT_EQ(tool.Parse({}), 0);
  EXPECT_EQ(tool.runs, 1);
}

TEST_F(ParseTest, ValuesStartingWithADashCannotBeGivenOnTheCommandLine) {
  Tool tool;
  EXPECT_EQ(tool.Parse({"-c", "http://h", "-u", "-v", "-k", "a.b.c"}), 64);
  EXPECT_EQ(tool.out.str().substr(0, 40), "Expected argument for option: -u\n\ntool [");
}

// Sub-commands parse their own flags only.
struct Nested {
  std::string top_x, sub_y;
  std::vector<std::string> ran;
  std::ostringstream out;
  CLI cli;

  Nested() {
    auto sub = std::make_shared<Command>();
    sub->Name = "sub";
    sub->Desc = "The sub-command";
    sub->Run = [this] { ran.push_back("sub"); };
    sub->Flags = {StringFlag(&sub_y, "", "y", "", "Y", nullptr, false)};
    auto hidden = std::make_shared<Command>();
    hidden->Name = "secret";
    hidden->Hidden = true;
    hidden->Run = [this] { ran.push_back("secret"); };
    cli.Name = "prog";
    cli.Run = [this] { ran.push_back("prog"); };
    cli.Commands = {sub, hidden};
    cli.Flags = {StringFlag(&top_x, "", "x", "", "X", nullptr, false)};
    cli.Writer = &out;
  }
};

TEST_F(ParseTest, SubCommands) {
  {
    Nested n;
    EXPECT_EQ(n.cli.parseCode({"prog", "-x", "1"}), 0);
    EXPECT_EQ(n.ran, std::vector<std::string>{"prog"});
    EXPECT_EQ(n.top_x, "1");
  }
  {
    Nested n;
    EXPECT_EQ(n.cli.parseCode({"prog", "sub", "-y", "2"}), 0);
    EXPECT_EQ(n.ran, std::vector<std::string>{"sub"});
    EXPECT_EQ(n.sub_y, "2");
  }
  {
    Nested n;
    EXPECT_EQ(n.cli.parseCode({"prog", "sub", "-x", "1"}), 64);
    EXPECT_EQ(n.out.str().substr(0, 32), "Unknown flag: -x\n\nprog sub [<arg");
  }
  {
    Nested n;
    EXPECT_EQ(n.cli.parseCode({"prog", "secret", "-h"}), 0) << "hidden commands stay selectable";
    EXPECT_EQ(n.out.str().substr(0, 22), "prog secret [<args>]\n\n");
  }
  {
    Nested n;
    EXPECT_EQ(n.cli.parseCode({"prog", "nope"}), 64);
    EXPECT_EQ(n.out.str(),
              "Invalid subcommand `nope`\n\n"
              "prog [<command>] [<args>]\n\n"
              "  sub      The sub-command\n\n"
              "Optional Flags:\n\n"
              "  -x                          X\n"
              "  -h,--help                   Prints the help message\n\n");
  }
  {
    Nested n;
    EXPECT_EQ(n.cli.parseCode({"prog", "sub"}), 0);
    EXPECT_EQ(n.out.str(),
              "prog sub [<args>]\n\n"
              "Optional Flags:\n\n"
              "  -y                          Y\n"
              "  -h,--help                   Prints the help message\n\n");
    EXPECT_TRUE(n.ran.empty());
  }
}

TEST_F(ParseTest, FoundMarksStayOnTheFlags) {
  Tool tool;
  ASSERT_EQ(tool.Parse({"-c", "http://h", "-u", "me", "-k", "a.b.c"}), 0);
  tool.out.str("");
  EXPECT_EQ(tool.Parse({"-c", "http://h"}), 64) << "a second parse finds -c given already";
  EXPECT_EQ(tool.out.str().substr(0, 44), "Argument for -c/--cluster already specified\n");
}

}  // namespace
}  // namespace hdflag
