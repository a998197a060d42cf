#include "platform/dirutils.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <stdexcept>

namespace hd::io {
namespace {

namespace fs = std::filesystem;

TEST(PathText, DirnameAndBasename) {
  struct Case {
    const char* path;
    const char* dir;
    const char* base;
  } cases[] = {
      {"a/b", "a", "b"}, {"/a", "/", "a"}, {"a/b/", "a/b", ""},   {"/", "/", ""},
      {"a", ".", "a"},   {"", ".", ""},    {"file", ".", "file"}, {"dir/", "dir", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dirname(c.path), c.dir) << c.path;
    EXPECT_EQ(basename(c.path), c.base) << c.path;
  }
}

class DirUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = mkdtemp("/tmp/larch_dirutils_XXXXXX"); }
  void TearDown() override { rmrf(dir_); }

  std::string Touch(const std::string& name) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << "x";
    return path;
  }
  static std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  std::string dir_;
};

TEST_F(DirUtilsTest, TestsForDirectoriesFilesAndLinks) {
  const std::string file = Touch("f");
  fs::create_symlink(dir_, dir_ + "/to_dir");
  fs::create_symlink(dir_ + "/nowhere", dir_ + "/dangling");
  EXPECT_TRUE(isDirectory(dir_));
  EXPECT_TRUE(isDirectory(dir_ + "/to_dir"));
  EXPECT_FALSE(isDirectory(file));
  EXPECT_FALSE(isDirectory(dir_ + "/missing/deeper"));
  EXPECT_TRUE(isFile(file));
  EXPECT_TRUE(isFile(dir_ + "/to_dir"));
  EXPECT_TRUE(isFile(dir_ + "/dangling"));
  EXPECT_FALSE(isFile(dir_));
  EXPECT_FALSE(isFile(dir_ + "/missing"));
}

TEST_F(DirUtilsTest, MkdirpAndRmrf) {
  const std::string deep = dir_ + "/a/b/c";
  mkdirp(deep);
  EXPECT_TRUE(isDirectory(deep));
  mkdirp(deep);  // exists: nothing to do
  const std::string file = Touch("plain");
  EXPECT_THROW(mkdirp(file + "/sub"), fs::filesystem_error);
  EXPECT_THROW(mkdirp(file), fs::filesystem_error);
  fs::create_symlink(dir_ + "/a", dir_ + "/link_to_a");
  rmrf(dir_ + "/link_to_a");  // removes the link, not what it points to
  EXPECT_TRUE(isDirectory(deep));
  rmrf(dir_ + "/a");
  EXPECT_FALSE(isDirectory(dir_ + "/a"));
  rmrf(dir_ + "/never-was");
}

TEST_F(DirUtilsTest, FindsFilesByPrefix) {
  for (const char* name : {"sst.1", "sst.2", "state.3", "other"}) Touch(name);
  const std::vector<std::string> want = {dir_ + "/sst.1", dir_ + "/sst.2"};
  std::error_code ec = std::make_error_code(std::errc::io_error);
  EXPECT_EQ(Sorted(findFilesWithPrefix(fs::path(dir_), "sst", ec)), want);
  EXPECT_FALSE(ec);
  EXPECT_EQ(Sorted(findFilesWithPrefix(fs::path(dir_ + "/sst"))), want);
  EXPECT_EQ(findFilesWithPrefix(fs::path(dir_), "").size(), 4u);
  EXPECT_EQ(findFilesWithPrefix(fs::path(dir_ + "/")).size(), 4u);
}

TEST_F(DirUtilsTest, PrefixWithoutADirectoryListsTheCurrentOne) {
  Touch("sst.9");
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  const std::vector<std::string> found = findFilesWithPrefix(fs::path("sst"));
  fs::current_path(before);
  EXPECT_EQ(found, std::vector<std::string>{"./sst.9"});
}

TEST_F(DirUtilsTest, FindsFilesContainingAPattern) {
  for (const char* name : {"tree.state.3", "tree.stat", "state"}) Touch(name);
  EXPECT_EQ(Sorted(findFilesContaining(fs::path(dir_), "state")),
            (std::vector<std::string>{dir_ + "/state", dir_ + "/tree.state.3"}));
  try {
    findFilesContaining(fs::path(dir_ + "/missing"), "");
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "findFilesContaining: pattern can't be empty");
  }
}

TEST_F(DirUtilsTest, MissingDirectoryListsNothing) {
  std::error_code ec;
  EXPECT_TRUE(findFilesWithPrefix(fs::path(dir_ + "/missing"), "x", ec).empty());
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  ec.clear();
  EXPECT_TRUE(findFilesContaining(fs::path(dir_ + "/missing"), "x", ec).empty());
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  EXPECT_TRUE(findFilesWithPrefix(fs::path(dir_ + "/missing/x")).empty());
  EXPECT_TRUE(findFilesContaining(fs::path(dir_ + "/missing"), "x").empty());
}

TEST_F(DirUtilsTest, TemporaryNamesAreNewAndRandom) {
  const std::string file = mktemp(dir_ + "/abcXXXXXXdef");
  EXPECT_TRUE(std::regex_match(file, std::regex(dir_ + "/abc[0-9]{6}def")));
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  const std::string appended = mktemp(dir_ + "/abc");
  EXPECT_TRUE(std::regex_match(appended, std::regex(dir_ + "/abc[0-9]{6}")));
  const std::string sub = mkdtemp(dir_ + "/dXXXXXX");
  EXPECT_TRUE(isDirectory(sub));
  std::set<std::string> names;
  for (int i = 0; i < 50; ++i) names.insert(mktemp(dir_ + "/many"));
  EXPECT_EQ(names.size(), 50u);
}

TEST_F(DirUtilsTest, TemporaryNamesFailCleanly) {
  try {
    mktemp(dir_ + "/missing/fXXXXXX");
    FAIL() << "no exception";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
    EXPECT_EQ(std::string(e.what()).rfind("Failed to create temporary file", 0), 0u);
  }
  try {
    mkdtemp(dir_ + "/missing/dXXXXXX");
    FAIL() << "no exception";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
    EXPECT_EQ(std::string(e.what()).rfind("Failed to create temporary directory", 0), 0u);
  }
}

TEST(ExecutablePath, NamesThisProgram) {
  EXPECT_EQ(fs::path(getExecutablePath()).filename(), "larch_platform_test");
}

// Limits are process-wide: each scenario runs in a child of its own.
class OpenFileLimitDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Each scenario answers 3 when it holds.
int KeepsAHighEnoughSoftLimit() {
  struct rlimit before;
  getrlimit(RLIMIT_NOFILE, &before);
  if (raiseOpenFileLimit(before.rlim_cur) != before.rlim_cur) return 1;
  if (raiseOpenFileLimit(1) != before.rlim_cur) return 1;
  return 3;
}

int RaisesUpToTheHardLimitWithoutLoweringIt() {
  struct rlimit start;
  getrlimit(RLIMIT_NOFILE, &start);
  const rlim_t hard = start.rlim_max;
  struct rlimit low = {hard / 2, hard};
  if (setrlimit(RLIMIT_NOFILE, &low) != 0) return 1;
  // Without the privilege to raise the hard limit, as an unprivileged host.
  if (geteuid() == 0 && setuid(65534) != 0) return 1;
  const uint64_t got = raiseOpenFileLimit(static_cast<uint64_t>(hard) * 4);
  struct rlimit after;
  getrlimit(RLIMIT_NOFILE, &after);
  if (after.rlim_max != hard) return 1;
  if (got != after.rlim_cur || got != hard) return 1;
  return 3;
}

TEST_F(OpenFileLimitDeathTest, KeepsAHighEnoughSoftLimit) {
  EXPECT_EXIT(std::exit(KeepsAHighEnoughSoftLimit()), ::testing::ExitedWithCode(3), "");
}

TEST_F(OpenFileLimitDeathTest, RaisesTheSoftLimitUpToTheHardOneWithoutLoweringIt) {
  EXPECT_EXIT(std::exit(RaisesUpToTheHardLimitWithoutLoweringIt()), ::testing::ExitedWithCode(3),
              "");
}

}  // namespace
}  // namespace hd::io
