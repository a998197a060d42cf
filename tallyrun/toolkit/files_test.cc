#include "toolkit/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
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

  // Runs `body` in a child process and returns its wait status.
  static int InChild(const std::function<void()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
      body();
      _exit(0);
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return status;
  }

  // Runs `body` in a child as an ordinary user: root may write any file, so
  // a permission check run as root would check nothing. Exit code 2 when no
  // ordinary user could be taken.
  static constexpr uid_t kNobody = 65534;
  static int AsOrdinaryUser(const std::function<void()>& body) {
    return InChild([&] {
      if (geteuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(2);
      body();
    });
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

// A signal that ends the process while the report is written (its sync
// running, say) leaves the old report and no temporary file.
TEST_F(FilesTest, EndingSignalRemovesTheTemporaryFile) {
  const std::string p = Path("report.html");
  for (const int sig : {SIGHUP, SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    ASSERT_FALSE(WriteToFile(p, "old", 0644));
    const int status = InChild([&] {
      signal(sig, SIG_DFL);
      base::Result<FileReplacement> r = FileReplacement::Begin(p, 0644);
      if (!r.ok() || r->Append("new content")) _exit(2);
      raise(sig);
      _exit(3);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_EQ(Read(p), "old");
    EXPECT_EQ(Entries(), std::vector<std::string>{"report.html"});
  }
  // Once the replacement is over, the signals have their old actions again.
  struct sigaction now {};
  ASSERT_EQ(sigaction(SIGTERM, nullptr, &now), 0);
  EXPECT_TRUE((now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == SIG_DFL);
}

// A signal the program ignores stays ignored while a replacement is pending.
TEST_F(FilesTest, IgnoredSignalStaysIgnored) {
  const std::string p = Path("out");
  const int status = InChild([&] {
    signal(SIGHUP, SIG_IGN);
    base::Result<FileReplacement> r = FileReplacement::Begin(p, 0644);
    if (!r.ok() || r->Append("new")) _exit(2);
    raise(SIGHUP);
    if (r->Commit()) _exit(3);
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Read(p), "new");
}

// A pipe, a FIFO or a device cannot be renamed over: each is written in
// place and keeps its mode; nothing reaches it before Commit.
TEST_F(FilesTest, PipeFifoAndDeviceAreWrittenInPlace) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string via_proc = "/proc/self/fd/" + std::to_string(fds[1]);
  const std::string via_dev = "/dev/fd/" + std::to_string(fds[1]);
  {
    base::Result<FileReplacement> r = FileReplacement::Begin(via_proc, 0644);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    ASSERT_FALSE(r->Append("dropped"));
  }
  ASSERT_FALSE(WriteToFile(via_proc, "<html>", 0644));
  ASSERT_FALSE(WriteToFile(via_dev, "</html>", 0644));
  close(fds[1]);
  char buf[64];
  const ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "<html></html>");

  const std::string fifo = Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ASSERT_FALSE(WriteToFile(fifo, "report", 0644));
  const ssize_t m = read(reader, buf, sizeof buf);
  close(reader);
  ASSERT_GT(m, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(m)), "report");
  EXPECT_EQ(Mode(fifo), 0600u);
  EXPECT_EQ(Entries(), std::vector<std::string>{"fifo"});

  const mode_t null_mode = Mode("/dev/null");
  ASSERT_FALSE(WriteToFile("/dev/null", "report", 0644));
  EXPECT_EQ(Mode("/dev/null"), null_mode);
}

// A report the user may not write is refused, as writing it in place would
// be, and kept; root may write it, so the check runs as an ordinary user.
TEST_F(FilesTest, ReadOnlyReportIsRefusedAndKept) {
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);  // the directory itself is writable
  const std::string p = Path("report.html");
  ASSERT_FALSE(WriteToFile(p, "old", 0644));
  ASSERT_EQ(chmod(p.c_str(), 0444), 0);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(p.c_str(), kNobody, kNobody), 0);
  }
  const int status = AsOrdinaryUser([&] {
    base::Error err = WriteToFile(p, "new", 0644);
    if (!err) _exit(3);
    if (err.Message() != "open " + p + ": permission denied") _exit(4);
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no ordinary user, 3: replaced, 4: other message";
  EXPECT_EQ(Read(p), "old");
  EXPECT_EQ(Mode(p), 0444u);
  EXPECT_EQ(Entries(), std::vector<std::string>{"report.html"});
}

// A report the user may write, in a directory the user may not write into,
// is written in place, as the shell's "> report" would.
TEST_F(FilesTest, WritableReportInAClosedDirectoryIsWrittenInPlace) {
  const std::string p = Path("report.html");
  ASSERT_FALSE(WriteToFile(p, "old", 0644));
  ASSERT_EQ(chmod(p.c_str(), 0666), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0555), 0);
  const int status = AsOrdinaryUser([&] {
    base::Error err = WriteToFile(p, "new", 0644);
    if (err) _exit(3);
  });
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no ordinary user, 3: refused";
  EXPECT_EQ(Read(p), "new");
  EXPECT_EQ(Mode(p), 0666u);
  EXPECT_EQ(Entries(), std::vector<std::string>{"report.html"});
}

// The temporary name fits the file system's limit for any valid target name.
TEST_F(FilesTest, LongestFileNamesAreWritten) {
  for (const size_t len : {244, 245, 250, 255}) {
    const std::string name(len, 'r');
    ASSERT_FALSE(WriteToFile(Path(name), "old", 0644)) << len;
    base::Error err = WriteToFile(Path(name), "new", 0644);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(Read(Path(name)), "new");
    EXPECT_EQ(Entries(), std::vector<std::string>{name});
    ASSERT_EQ(unlink(Path(name).c_str()), 0);
  }
  // A relative name of the longest length, in the current directory.
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  base::Error err = WriteToFile(std::string(255, 'x'), "report", 0644);
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Entries(), std::vector<std::string>{std::string(255, 'x')});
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
