#include "platform/load_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>
#include <thread>

#include "platform/dirutils.h"

namespace hd::io {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

class LoadFileTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = mkdtemp("/tmp/larch_load_file_XXXXXX"); }
  void TearDown() override { rmrf(dir_); }

  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Every line's fields, each line as one string of "|"-joined fields.
  std::vector<std::string> Lines(const std::string& path, char separator = ' ',
                                 bool keep_empty = true) {
    std::vector<std::string> lines;
    tokenizeLines(
        path,
        [&](const FieldList& fields) {
          std::string line = "[";
          for (size_t i = 0; i < fields.size(); ++i) {
            if (i > 0) line += '|';
            line += fields[i];
          }
          lines.push_back(line + "]");
          return true;
        },
        separator, keep_empty);
    return lines;
  }

  std::string dir_;
};

TEST_F(LoadFileTest, ReadsTheWholeFileOrItsFirstBytes) {
  const std::string content(10000, 'z');
  const std::string path = Write("big", content);
  EXPECT_EQ(loadFile(path, microseconds(0)), content);
  EXPECT_EQ(loadFile(path, microseconds(0), 100), content.substr(0, 100));
  EXPECT_EQ(loadFile(Write("empty", ""), microseconds(0)), "");
}

TEST_F(LoadFileTest, ReadsFilesThatReportSizeZero) {
  // /proc files report size 0 but have content.
  const std::string status = loadFile("/proc/self/status", microseconds(0));
  EXPECT_NE(status.find("Name:"), std::string::npos);
  EXPECT_GT(status.size(), 100u);
}

TEST_F(LoadFileTest, MissingFileFailsAtOnceOrAfterRetrying) {
  const std::string missing = dir_ + "/missing";
  const auto error_of = [&](microseconds wait) -> std::system_error {
    try {
      loadFile(missing, wait);
    } catch (const std::system_error& e) {
      return e;
    }
    return std::system_error(0, std::system_category(), "no exception");
  };
  const std::string failed = "hd::io::loadFile(" + missing + ") failed";
  for (const auto& [wait, suffix] :
       {std::pair{microseconds(0), ""}, std::pair{microseconds(-1), ""},
        std::pair{microseconds(30000), " (with retry)"}}) {
    const std::system_error e = error_of(wait);
    EXPECT_EQ(e.code().value(), ENOENT);
    EXPECT_EQ(std::string(e.what()), failed + suffix + ": " + std::strerror(ENOENT));
  }
}

TEST_F(LoadFileTest, WaitsForAFileThatAppears) {
  const std::string path = dir_ + "/late";
  std::thread writer([&] {
    std::this_thread::sleep_for(milliseconds(20));
    const std::string tmp = Write("late.tmp", "arrived");
    std::rename(tmp.c_str(), path.c_str());
  });
  EXPECT_EQ(loadFile(path, std::chrono::seconds(30)), "arrived");
  writer.join();
}

TEST_F(LoadFileTest, OtherErrorsAreReportedWithTheirErrno) {
  try {
    loadFile(dir_, microseconds(0));  // reading a directory: EISDIR
    FAIL() << "no exception";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EISDIR);
  }
}

TEST_F(LoadFileTest, TokenizesLines) {
  EXPECT_EQ(Lines(Write("crlf", "a b\r\nc  d\r\n")), Lines(Write("lf", "a b\nc  d\n")));
  EXPECT_EQ(Lines(Write("lf2", "a b\nc  d\n")), (std::vector<std::string>{"[a|b]", "[c||d]"}));
  EXPECT_EQ(Lines(Write("nolf", "x\n\ny z")), (std::vector<std::string>{"[x]", "[]", "[y|z]"}));
  EXPECT_EQ(Lines(Write("lead", "\nq")), (std::vector<std::string>{"[]", "[q]"}));
  EXPECT_EQ(Lines(Write("cr", "\r\r\nw")), (std::vector<std::string>{"[]", "[w]"}));
  EXPECT_EQ(Lines(Write("squash", "c  d"), ' ', false), (std::vector<std::string>{"[c|d]"}));
  EXPECT_TRUE(Lines(Write("none", "")).empty());
}

TEST_F(LoadFileTest, CallbackStopsTheReading) {
  int calls = 0;
  tokenizeLines(
      Write("three", "1\n2\n3\n"),
      [&](const FieldList&) {
        ++calls;
        return false;
      },
      ' ', true);
  EXPECT_EQ(calls, 1);
  EXPECT_THROW(tokenizeLines(
                   dir_ + "/absent", [](const FieldList&) { return true; }, ' ', true),
               std::system_error);
}

TEST(SplitFields, Table) {
  struct Case {
    const char* text;
    bool keep_empty;
    FieldList want;
  } cases[] = {
      {"a,,b", true, {"a", "", "b"}},
      {"a,,b", false, {"a", "b"}},
      {",a", true, {"", "a"}},
      {",a", false, {"", "a"}},
      {"a,", true, {"a"}},
      {"a,", false, {"a"}},
      {"a,,", true, {"a", ""}},
      {",", true, {""}},
      {",", false, {""}},
      {"", true, {}},
      {"", false, {}},
      {"abc", true, {"abc"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(splitFields(c.text, ',', c.keep_empty), c.want) << c.text << " " << c.keep_empty;
  }
}

}  // namespace
}  // namespace hd::io
