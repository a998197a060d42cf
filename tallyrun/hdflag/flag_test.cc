#include "hdflag/flag.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "hdflag/command.h"
#include "hdflag/value.h"

namespace hdflag {
namespace {

TEST(Value, ConstructorsWriteDefaults) {
  bool b = true;
  int64_t i = 7;
  std::string s = "old";
  EXPECT_EQ(newBoolValue(&b, false)->String(), "false");
  EXPECT_EQ(newIntValue(&i, -3)->String(), "-3");
  EXPECT_EQ(newStringValue(&s, "def")->String(), "def");
  EXPECT_FALSE(b);
  EXPECT_EQ(i, -3);
  EXPECT_EQ(s, "def");
}

TEST(Value, BoolTexts) {
  bool b = false;
  boolValue v(&b);
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    b = false;
    ASSERT_FALSE(v.Set(t)) << t;
    EXPECT_TRUE(v.Get()) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    b = true;
    ASSERT_FALSE(v.Set(f)) << f;
    EXPECT_EQ(v.String(), "false") << f;
  }
  b = true;
  EXPECT_EQ(v.Set("yes").Message(), R"(parsing "yes": invalid syntax)");
  EXPECT_TRUE(b) << "a rejected text leaves the variable alone";
  EXPECT_TRUE(v.IsBoolFlag());
}

TEST(Value, IntegerPrefixesSeparatorsAndRange) {
  struct Case {
    const char* in;
    int64_t want;
  } ok[] = {
      {"16", 16},
      {"0x10", 16},
      {"0X10", 16},
      {"0o20", 16},
      {"0O20", 16},
      {"020", 16},
      {"0b10000", 16},
      {"0B1_0000", 16},
      {"0x_10", 16},
      {"1_6", 16},
      {"-0x10", -16},
      {"+16", 16},
      {"9_223_372_036_854_775_807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
  };
  int64_t n = 0;
  intValue v(&n);
  for (const Case& c : ok) {
    ASSERT_FALSE(v.Set(c.in)) << c.in;
    EXPECT_EQ(v.Get(), c.want) << c.in;
    EXPECT_EQ(v.String(), std::to_string(c.want)) << c.in;
  }
  for (const char* bad : {"", "x", "1.0", "09", "0x", "_1", "1_", "1__2", "0b", "12a", "- 1"}) {
    n = 5;
    EXPECT_EQ(v.Set(bad).Message(), std::string("parsing \"") + bad + "\": invalid syntax");
    EXPECT_EQ(n, 5);
  }
  EXPECT_EQ(v.Set("9223372036854775808").Message(),
            R"(parsing "9223372036854775808": value out of range)");
}

TEST(Value, StringKeepsTextUnchanged) {
  std::string s;
  stringValue v(&s);
  ASSERT_FALSE(v.Set("-a b=c "));
  EXPECT_EQ(v.Get(), "-a b=c ");
  ASSERT_FALSE(v.Set(""));
  EXPECT_EQ(s, "");
}

TEST(Flag, ConstructorsFillTheFields) {
  std::string host = "kept", user = "x", pass = "y";
  bool help = true;
  const auto h = HostFlagWithValidator(&host, nullptr);
  EXPECT_EQ(host, "kept") << "the host flag writes no default";
  EXPECT_EQ(h->shortName(), "c");
  EXPECT_EQ(h->longName(), "cluster");
  EXPECT_EQ(h->env(), "HD_CLUSTER");
  EXPECT_EQ(h->desc(), "The hostname of the Halden cluster");
  EXPECT_TRUE(h->required());
  const auto u = UsernameFlag(&user);
  EXPECT_EQ(user, "");
  EXPECT_EQ(u->env(), "HD_USERNAME");
  EXPECT_EQ(u->desc(), "The username of the Halden cluster");
  const auto p = PasswordFlag(&pass);
  EXPECT_EQ(p->shortName() + p->longName() + p->env(), "ppasswordHD_PASSWORD");
  EXPECT_EQ(p->desc(), "The password of the Halden cluster");
  EXPECT_TRUE(p->required());
  EXPECT_FALSE(p->isFlag());
  const auto hf = helpFlag(&help);
  EXPECT_EQ(hf->shortName() + "/" + hf->longName(), "h/help");
  EXPECT_TRUE(hf->isFlag());
  EXPECT_FALSE(hf->required());
  EXPECT_EQ(hf->desc(), "Prints the help message");
  for (const auto& f : {h, u, p, hf}) {
    EXPECT_FALSE(f->found());
    EXPECT_FALSE(f->hidden());
    EXPECT_TRUE(f->deprecated().empty());
  }
}

TEST(Flag, MarkFoundFollowsThePrefix) {
  std::string v;
  auto f = StringFlag(&v, "", "c", "cluster", "", nullptr, false);
  f->markFound("--c", false, false);
  EXPECT_TRUE(f->foundLong());
  EXPECT_FALSE(f->foundShort());
  auto g = StringFlag(&v, "", "c", "cluster", "", nullptr, false);
  g->markFound("-cluster", false, false);
  EXPECT_TRUE(g->foundShort());
  EXPECT_TRUE(g->foundNonEnv());
  auto e = StringFlag(&v, "", "c", "cluster", "", nullptr, false);
  e->markFound("", true, false);
  EXPECT_TRUE(e->found());
  EXPECT_FALSE(e->foundNonEnv());
  auto d = StringFlag(&v, "", "c", "cluster", "", nullptr, false);
  d->markFound("--old", false, true);
  EXPECT_TRUE(d->deprecatedFlagSpecified());
  EXPECT_FALSE(d->foundLong());
}

TEST(Flag, DeprecatedNamesForMessages) {
  std::string v;
  auto f = varFlag(newStringValue(&v, ""), "n", "new", "", {"old", "d", "older"}, "", nullptr,
                   DefaultOptionHandler, false, false, false);
  EXPECT_EQ(f->deprecatedFlagsString(), "--old,-d,--older");
}

TEST(Flag, ValidateRunsTheValidatorOnTheValue) {
  std::string v;
  auto f = StringFlag(
      &v, "abc", "k", "", "",
      [](const Value& value) { return base::Errorf("got {}", value.String()); }, false);
  EXPECT_EQ(f->validate().Message(), "got abc");
  auto none = StringFlag(&v, "", "k", "", "", nullptr, false);
  EXPECT_FALSE(none->validate());
}

TEST(OptionHandlers, DefaultTakesOnlyAPlainCandidate) {
  OptionResult r = DefaultOptionHandler("-c", "host");
  EXPECT_EQ(r.value, "host");
  EXPECT_TRUE(r.took_candidate);
  EXPECT_FALSE(r.error);
  for (const char* bad : {"", "-5", "--x"}) {
    r = DefaultOptionHandler("--cluster", bad);
    EXPECT_FALSE(r.took_candidate);
    EXPECT_EQ(r.error.Message(), "Expected argument for option: --cluster");
  }
}

TEST(OptionHandlers, PasswordTakesAPlainCandidateWithoutPrompting) {
  OptionResult r = PasswordOptionHandler("-p", "secret");
  EXPECT_EQ(r.value, "secret");
  EXPECT_TRUE(r.took_candidate);
  EXPECT_FALSE(r.error);
}

TEST(Command, FindFlagByName) {
  std::string a, b;
  Command cmd{.Flags = {
                  StringFlag(&a, "", "c", "cluster", "", nullptr, false),
                  varFlag(newStringValue(&b, ""), "n", "new", "", {"old", "o"}, "", nullptr,
                          DefaultOptionHandler, false, false, false),
                  StringFlag(&b, "", "", "only-long", "", nullptr, false),
              }};
  cmd.initialize();
  struct Case {
    const char* name;
    const Flag* want;
    bool deprecated;
  } cases[] = {
      {"-c", cmd.Flags[0].get(), false},
      {"--c", cmd.Flags[0].get(), false},
      {"-cluster", cmd.Flags[0].get(), false},
      {"--cluster", cmd.Flags[0].get(), false},
      {"--old", cmd.Flags[1].get(), true},
      {"-o", cmd.Flags[1].get(), true},
      {"--only-long", cmd.Flags[2].get(), false},
      {"-h", cmd.Flags[3].get(), false},
      {"---c", nullptr, false},  // only one "--" is stripped
      {"-", nullptr, false},
      {"--", nullptr, false},
      {"", nullptr, false},
      {"cluster", cmd.Flags[0].get(), false},
      {"-C", nullptr, false},
  };
  for (const Case& c : cases) {
    bool deprecated = !c.deprecated;
    EXPECT_EQ(cmd.findFlagByName(c.name, &deprecated), c.want) << c.name;
    if (c.want != nullptr) {
      EXPECT_EQ(deprecated, c.deprecated) << c.name;
    }
  }
}

TEST(Command, InitializeAddsHelpOnce) {
  std::string a;
  Command cmd{.Flags = {StringFlag(&a, "", "c", "cluster", "", nullptr, false)}};
  cmd.initialize();
  cmd.initialize();
  ASSERT_EQ(cmd.Flags.size(), 2u);
  EXPECT_EQ(cmd.Flags[1]->longName(), "help");
}

void InitializeWith(std::vector<std::shared_ptr<Flag>> flags) {
  Command cmd;
  cmd.Flags = std::move(flags);
  cmd.initialize();
}

TEST(CommandDeathTest, DuplicatedNamesStopTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string a, b;
  EXPECT_DEATH(InitializeWith({StringFlag(&a, "", "c", "one", "", nullptr, false),
                               StringFlag(&b, "", "c", "two", "", nullptr, false)}),
               "Found multiple flags defined for `c`");
  EXPECT_DEATH(InitializeWith({StringFlag(&a, "", "a", "same", "", nullptr, false),
                               StringFlag(&b, "", "b", "same", "", nullptr, false)}),
               "Found multiple flags defined for `same`");
  // A caller's own -h clashes with the help switch.
  EXPECT_DEATH(InitializeWith({StringFlag(&a, "", "h", "host", "", nullptr, false)}),
               "Found multiple flags defined for `h`");
  // Short names are not compared with long ones, nor deprecated names.
  Command fine;
  fine.Flags = {StringFlag(&a, "", "x", "y", "", nullptr, false),
                varFlag(newStringValue(&b, ""), "y", "x", "", {"x"}, "", nullptr,
                        DefaultOptionHandler, false, false, false)};
  fine.initialize();
  EXPECT_EQ(fine.Flags.size(), 3u);
}

}  // namespace
}  // namespace hdflag
