#include "toolkit/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace toolkit {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/toolkit_files_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_umask_ = umask(077);
  }
  void TearDown() override {
    umask(old_umask_);
    std::system(("rm -rf " + dir_).c_str());
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    DIR* d = opendir(dir_.c_str());
    while (dirent* e = readdir(d)) {
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string dir_;
  mode_t old_umask_ = 0;
};

TEST_F(FilesTest, NewFileGetsModeWhateverTheMask) {
  ASSERT_FALSE(WriteToFile(Path("report.html"), "<html>", 0644));
  EXPECT_EQ(Read(Path("report.html")), "<html>");
  EXPECT_EQ(Mode(Path("report.html")), 0644u);

  ASSERT_FALSE(WriteToFile(Path("zero"), "x", 0));
  EXPECT_EQ(Mode(Path("zero")), 0660u);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"report.html", "zero"}));
}

TEST_F(FilesTest, ExistingFileIsReplacedAndNeverWidened) {
  struct Case {
    mode_t before, want;
  } cases[] = {{0600, 0600}, {0666, 0644}, {0755, 0644}, {0640, 0640}};
  for (const Case& c : cases) {
    const std::string p = Path("out");
    ASSERT_FALSE(WriteToFile(p, "a much longer old content", 0600));
    ASSERT_EQ(chmod(p.c_str(), c.before), 0);
    ASSERT_FALSE(WriteToFile(p, "new", 0644));
    EXPECT_EQ(Read(p), "new");
    EXPECT_EQ(Mode(p), c.want) << std::oct << c.before;
  }
  EXPECT_EQ(Entries(), std::vector<std::string>{"out"});
}

TEST_F(FilesTest, FailedWriteLeavesOldContentAndNoTemporaryFile) {
  const std::string p = Path("out");
  ASSERT_FALSE(WriteToFile(p, "old", 0644));
  // A file-size limit makes the write of the new content fail half-way.
  struct sigaction ignore {
  }, old_action{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &old_action);
  rlimit old_limit{};
  getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit small = old_limit;
  small.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  base::Error err = WriteToFile(p, std::string(8192, 'n'), 0644);
  setrlimit(RLIMIT_FSIZE, &old_limit);
  sigaction(SIGXFSZ, &old_action, nullptr);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("write "), std::string::npos) << err.Message();
  EXPECT_EQ(Read(p), "old");
  EXPECT_EQ(Entries(), std::vector<std::string>{"out"});
}

TEST_F(FilesTest, Errors) {
  EXPECT_TRUE(WriteToFile(Path("missing/dir/file"), "x", 0644));
  ASSERT_EQ(mkdir(Path("sub").c_str(), 0755), 0);
  base::Error err = WriteToFile(Path("sub"), "x", 0644);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("not a regular file"), std::string::npos);
}

TEST_F(FilesTest, SymlinkIsFollowedAndKept) {
  ASSERT_FALSE(WriteToFile(Path("target"), "old", 0644));
  ASSERT_EQ(symlink(Path("target").c_str(), Path("link").c_str()), 0);
  ASSERT_FALSE(WriteToFile(Path("link"), "new", 0644));
  struct stat st {};
  ASSERT_EQ(lstat(Path("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(Read(Path("target")), "new");
}

// The target keeps its old content while pieces are appended, and a
// replacement dropped before Commit leaves no temporary file.
TEST_F(FilesTest, ReplacementTakesPlaceOnlyAtCommit) {
  const std::string p = Path("out");
  ASSERT_FALSE(WriteToFile(p, "old", 0644));
  {
    base::Result<FileReplacement> r = FileReplacement::Begin(p, 0644);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    ASSERT_FALSE(r->Append("new "));
    ASSERT_FALSE(r->Append("content"));
    EXPECT_EQ(Read(p), "old");
    EXPECT_EQ(Entries().size(), 2u);
  }
  EXPECT_EQ(Read(p), "old");
  EXPECT_EQ(Entries(), std::vector<std::string>{"out"});

  base::Result<FileReplacement> r = FileReplacement::Begin(p, 0644);
  ASSERT_TRUE(r.ok());
  FileReplacement moved = std::move(*r);
  ASSERT_FALSE(moved.Append("new "));
  ASSERT_FALSE(moved.Append("content"));
  ASSERT_FALSE(moved.Commit());
  EXPECT_EQ(Read(p), "new content");
  EXPECT_EQ(Entries(), std::vector<std::string>{"out"});
}

TEST_F(FilesTest, CreateFileSetsModeAlsoOnExistingFiles) {
  const std::string p = Path("created");
  {
    base::Result<File> f = CreateFile(p, O_WRONLY, 0);
    ASSERT_TRUE(f.ok()) << f.error().Message();
    ASSERT_EQ(write(f->fd(), "abc", 3), 3);
    EXPECT_FALSE(f->Close());
    EXPECT_FALSE(f->Close());  // closing twice is harmless
  }
  EXPECT_EQ(Mode(p), 0660u);
  base::Result<File> again = CreateFile(p, O_WRONLY, 0604);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(Mode(p), 0604u);
  EXPECT_EQ(Read(p), "");  // truncated
  EXPECT_FALSE(CreateFile(Path("no/such/dir"), O_WRONLY, 0644).ok());
}

}  // namespace
}  // namespace toolkit
