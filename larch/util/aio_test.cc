#include "util/aio.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <typeinfo>

#include "util/basic_file.h"
#include "util/coroutine.h"
#include "util/file_test_util.h"

namespace larch {
namespace {

bool AioAvailable() {
  AIOContext ctx;
  return ctx.Setup().ok();
}

int RefusingSetup(unsigned, aio_context_t*) {
  errno = EAGAIN;
  return -1;
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

TEST(AIOContextTest, RefusedSetupIsAClearFailure) {
  AIOContext ctx(&RefusingSetup);
  Status s = ctx.Setup();
  EXPECT_EQ(s.code(), Status::TransientIO);
  EXPECT_NE(s.Message().find("io_setup failed"), std::string::npos);
}

TEST(AIOContextTest, WrongRequestClassIsABadCast) {
  struct Other : AsyncIOContext::Request {};
  AIOContext ctx;
  Other other;
  EXPECT_THROW((void)ctx.Submit(other), std::bad_cast);
  EXPECT_THROW((void)ctx.Poll(other, false, 0), std::bad_cast);
}

TEST(AIOContextTest, FailedWaitCompletesTheRequestWithAnError) {
  AIOContext ctx;  // never set up: the kernel refuses the handle
  char buf[8];
  auto req = ctx.PrepareRead(0, buf, sizeof(buf), 0);
  EXPECT_TRUE(ctx.Poll(*req, true, 1000));
  EXPECT_EQ(req->status.code(), Status::IOError);
  EXPECT_NE(req->status.Message().find("Failed AIORequest with err="), std::string::npos);
}

TEST(AIOContextTest, ReadsTheSameBytesAsPread) {
  if (!AioAvailable()) GTEST_SKIP() << "the kernel refuses io_setup here";
  TempDir dir;
  const std::string data = Pattern(10000);
  WriteFile(dir / "f", data);
  BasicFile f(dir / "f");
  ASSERT_TRUE(f.Open(OpenMode::ReadOnly).ok());
  int fd = ::open((dir / "f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);

  AIOContext ctx;
  ASSERT_TRUE(ctx.Setup().ok());
  char probe[1];
  auto idle = ctx.PrepareRead(fd, probe, 1, 0);
  EXPECT_FALSE(ctx.Poll(*idle, false, 0));
  EXPECT_EQ(ctx.GeteventsCalls(), 0u) << "an empty ring needs no system call";

  char buf[3000];
  auto req = ctx.PrepareRead(fd, buf, sizeof(buf), 1234);
  ASSERT_TRUE(ctx.Submit(*req).ok());
  for (int i = 0; i < 100000 && !ctx.Poll(*req, true, 1000000); ++i) {
  }
  ASSERT_TRUE(req->status.ok());
  EXPECT_EQ(req->bytesNotTransferred, 0u);
  EXPECT_EQ(std::string(buf, sizeof(buf)), data.substr(1234, sizeof(buf)));
  ::close(fd);
}

std::atomic<int> contextsMade{0};

std::unique_ptr<AsyncIOContext> CountingFactory() {
  ++contextsMade;
  return std::make_unique<AIOContext>();
}

std::unique_ptr<AsyncIOContext> RefusingFactory() {
  ++contextsMade;
  return std::make_unique<AIOContext>(&RefusingSetup);
}

// A context whose waits always fail, counting its own destruction.
std::atomic<int> failingDestroyed{0};
class FailingWaitContext : public AIOContext {
 public:
  ~FailingWaitContext() override { ++failingDestroyed; }
  bool Poll(Request& request, bool, uint64_t) override {
    request.status = Status(Status::IOError, "Failed AIORequest with err=-22");
    request.waitFailed = true;
    return true;
  }
};

std::unique_ptr<AsyncIOContext> FailingWaitFactory() {
  ++contextsMade;
  return std::make_unique<FailingWaitContext>();
}

class RoutineReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    contextsMade = 0;
    SetAsyncIOContextFactory(&CountingFactory);
    data_ = Pattern(9000);
    WriteFile(dir_ / "f", data_);
    ASSERT_TRUE(file_.Open(OpenMode::ReadOnly).ok());
  }
  void TearDown() override { SetAsyncIOContextFactory(nullptr); }

  TempDir dir_;
  std::string data_;
  BasicFile file_{dir_ / "f"};
  CoroutineRuntime runtime_{256 * 1024};
};

TEST_F(RoutineReadTest, OutsideARoutineNoContextIsMade) {
  char buf[100];
  ASSERT_TRUE(file_.Read(0, sizeof(buf), buf, nullptr).ok());
  EXPECT_EQ(contextsMade.load(), 0);
}

TEST_F(RoutineReadTest, RoutinesReadTheSameBytesAsPread) {
  if (!AioAvailable()) GTEST_SKIP() << "the kernel refuses io_setup here";
  constexpr int kRoutines = 4;
  std::string got[kRoutines][2];
  Status status[kRoutines][2];
  for (int r = 0; r < kRoutines; ++r) {
    runtime_.AddRoutine([&, r] {
      // Two reads per routine: the first makes the context, the second
      // reuses it.
      for (int i = 0; i < 2; ++i) {
        char buf[1000];
        uint64_t n = 0;
        status[r][i] = file_.Read(r * 2000 + i * 1000, sizeof(buf), buf, &n);
        got[r][i].assign(buf, n);
      }
    });
  }
  runtime_.Run();
  for (int r = 0; r < kRoutines; ++r) {
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(status[r][i].ok()) << status[r][i].String();
      EXPECT_EQ(got[r][i], data_.substr(r * 2000 + i * 1000, 1000));
    }
  }
  EXPECT_EQ(contextsMade.load(), kRoutines);
}

TEST_F(RoutineReadTest, ShortReadIsReported) {
  if (!AioAvailable()) GTEST_SKIP() << "the kernel refuses io_setup here";
  uint64_t n = 0;
  Status counted, uncounted;
  for (int r = 0; r < 2; ++r) {
    runtime_.AddRoutine([&, r] {
      char buf[4000];
      if (r == 0) {
        counted = file_.Read(8000, sizeof(buf), buf, &n);
      } else {
        uncounted = file_.Read(8000, sizeof(buf), buf, nullptr);
      }
    });
  }
  runtime_.Run();
  ASSERT_TRUE(counted.ok());
  EXPECT_EQ(n, 1000u);
  EXPECT_EQ(uncounted.code(), Status::IOError);
  EXPECT_NE(uncounted.Message().find("EOF"), std::string::npos);
}

TEST_F(RoutineReadTest, FailedWaitTearsTheContextDown) {
  if (!AioAvailable()) GTEST_SKIP() << "the kernel refuses io_setup here";
  SetAsyncIOContextFactory(&FailingWaitFactory);
  failingDestroyed = 0;
  Status first, second;
  int destroyedBetween = -1;
  runtime_.AddRoutine([&] {
    char buf[10];
    first = file_.Read(0, sizeof(buf), buf, nullptr);
    destroyedBetween = failingDestroyed.load();
    second = file_.Read(0, sizeof(buf), buf, nullptr);
  });
  runtime_.AddRoutine([] {});
  runtime_.Run();
  EXPECT_EQ(first.code(), Status::IOError);
  EXPECT_NE(first.Message().find("Failed AIORequest with err="), std::string::npos);
  EXPECT_EQ(destroyedBetween, 1) << "the context is gone before the read returns";
  EXPECT_EQ(second.code(), Status::IOError);
  EXPECT_EQ(contextsMade.load(), 2);
}

TEST_F(RoutineReadTest, RefusedSetupFailsTheRead) {
  SetAsyncIOContextFactory(&RefusingFactory);
  Status s[2];
  for (int r = 0; r < 2; ++r) {
    runtime_.AddRoutine([&, r] {
      char buf[10];
      s[r] = file_.Read(0, sizeof(buf), buf, nullptr);
      // Nothing was kept: the next read tries to set up again.
      if (r == 0) s[r] = file_.Read(0, sizeof(buf), buf, nullptr);
    });
  }
  runtime_.Run();
  for (const Status& st : s) {
    EXPECT_EQ(st.code(), Status::TransientIO);
    EXPECT_NE(st.Message().find("io_setup failed"), std::string::npos);
    EXPECT_NE(st.Message().find(dir_ / "f"), std::string::npos);
  }
  EXPECT_EQ(contextsMade.load(), 3);
}

// The kernel keeps asynchronous-I/O contexts per process: routines kept
// across fork() read in the child with contexts the child sets up, and the
// parent's go on reading in the parent.
TEST_F(RoutineReadTest, RoutinesKeptAcrossForkReadWithTheChildsOwnContexts) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "fork() under ThreadSanitizer trips its lock bookkeeping";
#endif
  if (!AioAvailable()) GTEST_SKIP() << "the kernel refuses io_setup here";
  // 0 when every routine read its bytes twice; each routine that did not
  // is a bit.
  const auto readOnRoutines = [this] {
    int failed = 0;
    for (int r = 0; r < 2; ++r) {
      runtime_.AddRoutine([this, r, &failed] {
        for (int i = 0; i < 2; ++i) {
          char buf[1000];
          const Status s = file_.Read(r * 2000 + i * 1000, sizeof(buf), buf, nullptr);
          if (!s.ok() || std::string(buf, sizeof(buf)) != data_.substr(r * 2000 + i * 1000, 1000)) {
            failed |= 1 << r;
          }
        }
      });
    }
    runtime_.Run();
    return failed;
  };
  ASSERT_EQ(readOnRoutines(), 0);
  ASSERT_EQ(contextsMade.load(), 2);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int failed = readOnRoutines();
    std::_Exit(failed != 0 ? failed : (contextsMade.load() == 4 ? 0 : 4));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "bits: routines whose reads failed; 4: no new contexts";
  EXPECT_EQ(readOnRoutines(), 0);
  EXPECT_EQ(contextsMade.load(), 2) << "the parent reuses its own";
}

}  // namespace
}  // namespace larch
