#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "hdflag/cli.h"
#include "hdflag/command.h"
#include "hdflag/flag.h"

namespace hdflag {
namespace {

std::shared_ptr<Flag> TextFlag(std::string* v, std::string short_name, std::string long_name,
                               std::string desc, bool required = false, bool hidden = false) {
  return varFlag(newStringValue(v, ""), std::move(short_name), std::move(long_name), "", {},
                 std::move(desc), nullptr, DefaultOptionHandler, required, hidden, false);
}

TEST(SplitDescription, BreaksAtFirstBlankAfterFiftyBytes) {
  const std::string fifty(50, 'a');
  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"", {""}},
      {"short text", {"short text"}},
      {fifty, {fifty}},
      {fifty + " b", {fifty, " b"}},
      {std::string(49, 'a') + " bc d", {std::string(49, 'a') + " bc", " d"}},
      // A long word is never split, so a line may pass 50 bytes.
      {"x " + std::string(80, 'w') + " y", {"x " + std::string(80, 'w'), " y"}},
      // Multi-byte characters count by their bytes and stay whole.
      {std::string(25, 'a') + std::string(13, 'b') +
           "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3"
           "\xA9 end",
       {std::string(25, 'a') + std::string(13, 'b') +
            "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3"
            "\xA9",
        " end"}},
  };
  for (const Case& c : cases) EXPECT_EQ(splitDescription(c.in), c.want) << c.in;
}

TEST(FlagUsage, NamesText) {
  std::string v;
  EXPECT_EQ(TextFlag(&v, "c", "cluster", "")->flagsHelpString(), "-c,--cluster");
  EXPECT_EQ(TextFlag(&v, "t1", "", "")->flagsHelpString(), "-t1");
  EXPECT_EQ(TextFlag(&v, "", "force", "")->flagsHelpString(), "   --force");
}

TEST(FlagUsage, Entries) {
  std::string v;
  const std::string pad30(30, ' ');
  const std::string pad29(29, ' ');
  struct Case {
    std::shared_ptr<Flag> flag;
    std::string want;
  } cases[] = {
      {TextFlag(&v, "c", "cluster", "The hostname of the Halden cluster"),
       "  -c,--cluster                The hostname of the Halden cluster\n"},
      {TextFlag(&v, "", "force", "Overwrite"), "     --force                  Overwrite\n"},
      {TextFlag(&v, "k", "", ""), "  -k                          \n"},
      // Names text of exactly 28 bytes stays on the line.
      {TextFlag(&v, "x", std::string(23, 'n'), "D"), "  -x,--" + std::string(23, 'n') + "D\n"},
      // 29 bytes of names, long name within 25: own line.
      {TextFlag(&v, "m", std::string(24, 'n'), "D"),
       "  -m,--" + std::string(24, 'n') + "\n" + pad30 + "D\n"},
      // A long name of 26 bytes: own line.
      {TextFlag(&v, "", std::string(26, 'n'), "D"),
       "     --" + std::string(26, 'n') + "\n" + pad30 + "D\n"},
      {TextFlag(&v, "s", "secret", "D", false, true), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.flag->usageString(), c.want);
}

TEST(FlagUsage, LongDescriptionContinuesAlignedWithFirstLine) {
  // 229 bytes, with one 80-byte word in it.
  const std::string desc =
      "The first time period to query in the format start,end where both "
      "times are local " +
      std::string(80, 'Z') + " and the end must not lie before the start of the period given here";
  ASSERT_EQ(desc.size(), 229u);
  std::string v;
  const std::string got = TextFlag(&v, "t1", "", desc)->usageString();
  const std::string want =
      "  -t1                         The first time period to query in the format start,end\n" +
      std::string(29, ' ') + " where both times are local " + std::string(80, 'Z') + "\n" +
      std::string(29, ' ') + " and the end must not lie before the start of the period\n" +
      std::string(29, ' ') + " given here\n";
  EXPECT_EQ(got, want);
}

TEST(CommandUsage, HelpSwitchEntry) {
  bool help = false;
  EXPECT_EQ(helpFlag(&help)->usageString(),
            "  -h,--help" + std::string(19, ' ') + "Prints the help message\n");
}

TEST(CommandUsage, TitleFromParseContext) {
  CLI cli{.Name = "prog"};
  parseContext ctx{.cli = &cli, .names = {"prog", "sub"}};
  Command with_both{.Name = "sub", .Commands = {std::make_shared<Command>()}};
  with_both.initialize();
  EXPECT_EQ(with_both.usageTitle(ctx), "prog sub [<command>] [<args>]\n\n");
  Command no_flags{.Name = "sub"};
  EXPECT_EQ(no_flags.usageTitle(ctx), "prog sub\n\n");
}

TEST(CommandUsage, HiddenSubCommandStillSetsWidth) {
  Command cmd;
  cmd.Commands = {
      std::make_shared<Command>(Command{.Name = "ab", .Desc = "First"}),
      std::make_shared<Command>(Command{.Name = "a-much-longer-name", .Desc = "X", .Hidden = true}),
      std::make_shared<Command>(Command{.Name = "c", .Desc = "Third"}),
  };
  cmd.initialize();
  const std::string width(18, ' ');
  EXPECT_EQ(cmd.Usage(), "  ab" + std::string(16, ' ') +
                             "   First\n"
                             "  c" +
                             std::string(17, ' ') +
                             "   Third\n"
                             "\n"
                             "Optional Flags:\n\n"
                             "  -h,--help                   Prints the help message\n"
                             "\n");
}

TEST(CommandUsage, HiddenRequiredFlagLeavesEmptySection) {
  std::string token;
  Command cmd{.Flags = {TextFlag(&token, "", "token", "The token", true, true)}};
  cmd.initialize();
  EXPECT_EQ(cmd.Usage(),
            "Required Flags:\n\n"
            "\n"
            "Optional Flags:\n\n"
            "  -h,--help                   Prints the help message\n"
            "\n");
}

}  // namespace
}  // namespace hdflag
