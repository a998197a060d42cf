#include "hdflag/man/man.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace hdflag::man {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& p, const std::string& text, fs::perms perms) {
  std::ofstream(p) << text;
  fs::permissions(p, perms);
}

// A fake viewer first on PATH that records its arguments and where its
// standard input and error point, and prints a line on standard output.
class ShowManualTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/hdflag-man-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "pages");
    WriteFile(dir_ / "bin" / "man",
              "#!/bin/sh\n"
              "{ echo \"argc=$#\"; for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done\n"
              "  echo \"stdin=$(readlink /proc/self/fd/0)\"\n"
              "  echo \"stderr=$(readlink /proc/self/fd/2)\"; } > \"$FAKE_MAN_LOG\"\n"
              "echo \"page shown\"\n"
              "echo \"noise\" >&2\n"
              "exit ${FAKE_MAN_EXIT:-0}\n",
              fs::perms::owner_all);
    WriteFile(dir_ / "pages" / "tool.1", ".TH TOOL 1\n", fs::perms::owner_read);
    const char* path = getenv("PATH");
    old_path_ = path == nullptr ? "" : path;
    setenv("PATH", ((dir_ / "bin").string() + ":" + old_path_).c_str(), 1);
    setenv("FAKE_MAN_LOG", (dir_ / "log").c_str(), 1);
    unsetenv("FAKE_MAN_EXIT");
  }

  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("FAKE_MAN_LOG");
    unsetenv("FAKE_MAN_EXIT");
    fs::remove_all(dir_);
  }

  // Runs ShowManual with standard output going to a file; returns the error.
  base::Error Show(std::string_view mandir, std::string_view page, std::string* out = nullptr) {
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int fd = open((dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDOUT_FILENO);
    close(fd);
    base::Error err = ShowManual(mandir, page);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    if (out != nullptr) *out = ReadFile(dir_ / "stdout");
    return err;
  }

  std::string Log() { return ReadFile(dir_ / "log"); }

  fs::path dir_;
  std::string old_path_;
};

TEST_F(ShowManualTest, StartsManWithThePathAsItsOnlyArgument) {
  std::string out;
  const base::Error err = Show((dir_ / "pages").string() + "//", "./x/../tool.1", &out);
  ASSERT_FALSE(err) << err.Message();
  const std::string page = (dir_ / "pages" / "tool.1").string();
  EXPECT_EQ(Log(), "argc=1\narg=" + page + "\nstdin=/dev/null\nstderr=/dev/null\n");
  EXPECT_EQ(out, "page shown\n");
}

TEST_F(ShowManualTest, PageNameIsNeverSeenByAShell) {
  const std::string name = "we ird;$(touch pwned) `touch pwned2` 'q\"|&.1";
  WriteFile(dir_ / "pages" / name, "x", fs::perms::owner_read);
  const base::Error err = Show((dir_ / "pages").string(), name);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Log().substr(0, Log().find("\nstdin")),
            "argc=1\narg=" + (dir_ / "pages" / name).string());
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists(dir_ / "pages" / "pwned"));
}

TEST_F(ShowManualTest, RelativePathIsPassedAsAFile) {
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  const base::Error err = Show("pages", "tool.1");
  fs::current_path(cwd);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Log().substr(0, Log().find("\nstdin")), "argc=1\narg=./pages/tool.1");
}

TEST_F(ShowManualTest, MissingPageOrDirectory) {
  struct Case {
    std::string mandir, page, want;
  } cases[] = {
      {(dir_ / "pages").string(), "nope.1",
       "Man file `" + (dir_ / "pages" / "nope.1").string() + "` does not exist"},
      {(dir_ / "pages").string(), "",
       "Man file `" + (dir_ / "pages").string() + "` does not exist"},
      {dir_.string(), "pages/", "Man file `" + (dir_ / "pages").string() + "` does not exist"},
      {"", "", "Man file `` does not exist"},
  };
  for (const Case& c : cases) {
    const base::Error err = Show(c.mandir, c.page);
    EXPECT_EQ(err.Message(), c.want);
    const ManPathError* rec = base::As<ManPathError>(err);
    ASSERT_NE(rec, nullptr);
    EXPECT_FALSE(fs::exists(dir_ / "log")) << "the viewer must not start";
  }
}

TEST_F(ShowManualTest, ViewerNotOnThePath) {
  fs::create_directories(dir_ / "empty");
  WriteFile(dir_ / "empty" / "man", "#!/bin/sh\n", fs::perms::owner_read);  // not executable
  for (const std::string& path :
       {(dir_ / "empty").string(), std::string("bin"), std::string(""), std::string(":bin:")}) {
    setenv("PATH", path.c_str(), 1);
    const fs::path cwd = fs::current_path();
    fs::current_path(dir_);  // "bin" relative to here holds a viewer, but is not trusted
    const base::Error err = Show((dir_ / "pages").string(), "tool.1");
    fs::current_path(cwd);
    EXPECT_EQ(err.Message(),
              "Unable to open man page using `man`, executable file not found in $PATH")
        << path;
    const ManExecutionError* rec = base::As<ManExecutionError>(err);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->exe(), "man");
    EXPECT_EQ(rec->path(), (dir_ / "pages" / "tool.1").string());
  }
  unsetenv("PATH");
  EXPECT_EQ(Show((dir_ / "pages").string(), "tool.1").Message(),
            "Unable to open man page using `man`, executable file not found in $PATH");
}

TEST_F(ShowManualTest, ViewerThatCannotBeExecuted) {
  // Executable bits but no interpreter behind it.
  WriteFile(dir_ / "bin" / "man", "#!/nonexistent/interpreter\n", fs::perms::owner_all);
  const base::Error err = Show((dir_ / "pages").string(), "tool.1");
  EXPECT_EQ(err.Message().rfind("Unable to open man page using `man`, fork/exec " +
                                    (dir_ / "bin" / "man").string() + ": ",
                                0),
            0u)
      << err.Message();
}

TEST_F(ShowManualTest, ViewerFailureIsItsExitStatus) {
  setenv("FAKE_MAN_EXIT", "3", 1);
  EXPECT_EQ(Show((dir_ / "pages").string(), "tool.1").Message(), "exit status 3");
}

TEST(CleanPath, Lexical) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},       {"a/b", "a/b"},   {"a//b", "a/b"},   {"a/./b/", "a/b"},
      {"a/../b", "b"}, {"../a", "../a"}, {"a/../..", ".."}, {"/../a", "/a"},
      {"/", "/"},      {"//a//", "/a"},  {"./", "."},       {"a/b/../../..", ".."},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace hdflag::man
