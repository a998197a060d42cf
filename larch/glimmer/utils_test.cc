#include "glimmer/utils.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace glimmer::utils {
namespace {

TEST(FormatString, FormatsAndStopsAtAZeroCharacter) {
  EXPECT_EQ(format_string("%d-%s", 42, "x"), "42-x");
  EXPECT_EQ(format_string("%s", ""), "");
  EXPECT_EQ(format_string("ab%cde", '\0'), "ab");
  const std::string big(10000, 'z');
  EXPECT_EQ(format_string("%s!", big.c_str()), big + "!");
}

TEST(MatchGlob, Table) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"*", "", true},        {"*", "anything", true},   {"+", "", false},
      {"+", "a", true},       {"+", "abc", true},        {"a+", "a", false},
      {"a+", "ab", true},     {"a+", "abc", true},       {"a?c", "abc", true},
      {"a?c", "abcd", false}, {"a*", "a", true},         {"a*", "abc", true},
      {"a*", "b", false},     {"*a", "xay", true},       {"*a", "xyz", false},
      {"*ab", "axb", true},   {"a+c", "abc", true},      {"a+c", "acc", true},
      {"a+c", "ac", false},   {"*foo*", "xfooy", false}, {"*foo*", "xfoo*y", true},
      {"*?", "x", false},     {"*?", "x?", true},        {"", "", true},
      {"", "a", false},       {"abc", "abc", true},      {"abc", "abd", false},
      {"abc", "ab", false},   {"ab", "abc", false},      {"A", "a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(match_glob(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
  }
}

TEST(EscapeForJson, EscapesQuotesSlashesAndEveryControlCharacter) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {"a\"b/c\\d", "a\\\"b\\/c\\\\d"},
      // A trace file must stay valid JSON: the other control characters as
      // \u00XX.
      {std::string("\x01\x1f", 2), "\\u0001\\u001f"},
      {std::string("x\0y", 3), "x\\u0000y"},
      {"caf\xc3\xa9\x7f", "caf\xc3\xa9\x7f"},
  };
  for (const Case& c : cases) EXPECT_EQ(escape_for_json(c.in), c.out) << c.in;
  EXPECT_EQ(quote_for_json(""), "\"\"");
  EXPECT_EQ(quote_for_json("a\""), "\"a\\\"\"");
}

TEST(SplitAndJoin, Table) {
  using Pieces = std::vector<std::string>;
  EXPECT_EQ(split_by_char("", ','), Pieces{""});
  EXPECT_EQ(split_by_char("a,,b", ','), (Pieces{"a", "", "b"}));
  EXPECT_EQ(split_by_char("a,", ','), Pieces{"a"});
  EXPECT_EQ(split_by_char("a,,", ','), (Pieces{"a", ""}));
  EXPECT_EQ(split_by_char(",a", ','), (Pieces{"", "a"}));
  EXPECT_EQ(split_by_char(",", ','), Pieces{""});
  EXPECT_EQ(split_by_char("abc", ','), Pieces{"abc"});

  EXPECT_EQ(join_by_char({"a", "b", "c"}, ','), "a,b,c");
  EXPECT_EQ(join_by_char({""}, ','), "");
  EXPECT_EQ(join_by_char({}, ','), "");
  EXPECT_EQ(join_by_char({"a", ""}, ','), "a,");
}

TEST(ReplaceFirst, ReplacesOnlyTheFirstOccurrence) {
  std::string text = "t.%p.%p";
  EXPECT_EQ(&replace_first(text, "%p", "4242"), &text);
  EXPECT_EQ(text, "t.4242.%p");
  std::string unchanged = "abc";
  EXPECT_EQ(replace_first(unchanged, "", "x"), "abc");
  EXPECT_EQ(replace_first(unchanged, "zz", "x"), "abc");
  std::string empty;
  EXPECT_EQ(replace_first(empty, "a", "x"), "");
  std::string shrink = "a%dc";
  EXPECT_EQ(replace_first(shrink, "%d", ""), "ac");
}

TEST(BoundedLength, StopsAtTheZeroOrTheMaximum) {
  const char eight[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};  // no terminator
  EXPECT_EQ(bounded_length(eight, 8), 8u);
  EXPECT_EQ(bounded_length("ab\0cd", 8), 2u);
  EXPECT_EQ(bounded_length("", 8), 0u);
  EXPECT_EQ(bounded_length(nullptr, 8), 0u);
}

TEST(OpenFile, OwnsTheStreamAndIsEmptyOnFailure) {
  const std::string path = ::testing::TempDir() + "/glimmer_open_file.txt";
  {
    FileHandle file = open_file(path, "w");
    ASSERT_TRUE(file);
    std::fputs("hi", file.get());
  }
  EXPECT_EQ(std::filesystem::file_size(path), 2u);
  errno = 0;
  EXPECT_FALSE(open_file("/nonexistent-dir/x", "w"));
  EXPECT_EQ(errno, ENOENT);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace glimmer::utils
