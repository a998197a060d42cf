#include "util/crash_handler.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace larch {
namespace {

namespace fs = std::filesystem;

// ThreadSanitizer defers signals to its own safe points, which the dump
// tests cannot run under.
#if defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_TSAN() GTEST_SKIP() << "signals are deferred under ThreadSanitizer"
#else
#define SKIP_UNDER_TSAN() (void)0
#endif

class CrashHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::path(::testing::TempDir()) / ("dumps-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    DisableBreakpadHandler();
    fs::remove_all(dir);
  }
  fs::path dir;
};

TEST_F(CrashHandlerTest, EmptyDirectoryIsRefused) {
  ::testing::internal::CaptureStdout();
  EnableBreakpadHandler("", true);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Breakpad not initialized as minidumpDir empty\n");
  EXPECT_FALSE(IsBreakpadHandlerEnabled());
}

TEST_F(CrashHandlerTest, EnableTwiceKeepsTheFirst) {
  ::testing::internal::CaptureStdout();
  EnableBreakpadHandler(dir.string(), false);
  EnableBreakpadHandler("/somewhere/else", true);
  EXPECT_EQ(
      ::testing::internal::GetCapturedStdout(),
      "Breakpad enabled: supressing signals:0 Writing minidumps to path:" + dir.string() + "\n");
  EXPECT_TRUE(IsBreakpadHandlerEnabled());
  EXPECT_FALSE(GetBreakpadSuppressSignals());
  ::testing::internal::CaptureStdout();
  DisableBreakpadHandler();
  DisableBreakpadHandler();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Breakpad disabled\nBreakpad disabled\n");
  EXPECT_FALSE(IsBreakpadHandlerEnabled());
}

TEST_F(CrashHandlerTest, FatalSignalWritesDumpAndIsPassedOn) {
  SKIP_UNDER_TSAN();
  const std::string path = (dir / ("larch-")).string();
  EXPECT_EXIT(
      {
        EnableBreakpadHandler(dir.string(), false);
        raise(SIGABRT);
      },
      ::testing::KilledBySignal(SIGABRT), "");
  bool found = false;
  for (const auto& entry : fs::directory_iterator(dir)) {
    found = entry.path().filename().string().rfind("larch-", 0) == 0 && entry.file_size() > 0;
  }
  EXPECT_TRUE(found);
}

TEST_F(CrashHandlerTest, SuppressedSignalCountsAsHandled) {
  SKIP_UNDER_TSAN();
  EXPECT_EXIT(
      {
        EnableBreakpadHandler(dir.string(), true);
        raise(SIGABRT);
        _exit(7);
      },
      ::testing::ExitedWithCode(7), "");
}

TEST_F(CrashHandlerTest, UnwritableDirectoryReportsOnStderr) {
  SKIP_UNDER_TSAN();
  EXPECT_EXIT(
      {
        EnableBreakpadHandler((dir / "missing").string(), true);
        raise(SIGABRT);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "Breakpad caught a signal. Failed to write minidump to ");
}

}  // namespace
}  // namespace larch
