#include "hdcore/logging.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace hdcore {
namespace {

// An agent-configuration-like value: seeds are system data, the bucket is
// metadata.
class FakeConfig : public RedactableLogValue {
 public:
  std::string LogString() const override { return "{Seeds:[h1:11210] Bucket:travel}"; }
  std::string Redacted(RedactionLevel level) const override {
    if (level < RedactFull) return LogString();
    return "{Seeds:[" + RedactSystemData("h1:11210") + "] Bucket:" + RedactMetaData("travel") + "}";
  }
  mutable int formatted = 0;
};

struct CountingArg {
  mutable int* count;
};

}  // namespace
}  // namespace hdcore

template <>
struct fmt::formatter<hdcore::CountingArg> : fmt::formatter<std::string> {
  auto format(const hdcore::CountingArg& a, fmt::format_context& ctx) const {
    ++*a.count;
    return fmt::formatter<std::string>::format("counted", ctx);
  }
};

namespace hdcore {
namespace {

class Recorder : public CoreLogger {
 public:
  base::Error Log(LogLevel level, int depth, std::string_view format,
                  fmt::format_args args) override {
    std::lock_guard<std::mutex> lock(mu);
    lines.push_back(fmt::vformat(format, args));
    depths.push_back(depth);
    return fail ? base::New("sink is full") : base::Error();
  }
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<int> depths;
  bool fail = false;
};

class LoggingTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SetLogger(nullptr);
    SetLogRedactionLevel(RedactNone);
  }
};

TEST_F(LoggingTest, EmptySlotFormatsNothing) {
  int count = 0;
  LogInfof("x {}", CountingArg{&count});
  EXPECT_EQ(count, 0);
  Recorder r;
  SetLogger(&r);
  LogInfof("x {}", CountingArg{&count});
  EXPECT_EQ(count, 1);
  EXPECT_EQ(r.depths[0], 2);
}

TEST_F(LoggingTest, RedactionAppliesToInfoAndBelowOnly) {
  Recorder r;
  SetLogger(&r);
  FakeConfig cfg;
  SetLogRedactionLevel(RedactFull);
  LogInfof("Creating new agent: {}", cfg);
  LogDebugf("Creating new agent: {}", cfg);
  SetLogRedactionLevel(RedactPartial);
  LogInfof("Creating new agent: {}", cfg);
  ASSERT_EQ(r.lines.size(), 3u);
  EXPECT_EQ(r.lines[0], "Creating new agent: {Seeds:[<sd>h1:11210</sd>] Bucket:<md>travel</md>}");
  EXPECT_EQ(r.lines[1], "Creating new agent: {Seeds:[h1:11210] Bucket:travel}");
  EXPECT_EQ(r.lines[2], "Creating new agent: {Seeds:[h1:11210] Bucket:travel}");
}

TEST_F(LoggingTest, FailingLoggerReportsEachFailure) {
  Recorder r;
  r.fail = true;
  SetLogger(&r);
  testing::internal::CaptureStderr();
  LogDebugf("one");
  LogExf(LogWarn, 1, "two {}", 2);
  const std::string err = testing::internal::GetCapturedStderr();
  size_t count = 0;
  for (size_t p = err.find("Logger error occurred (sink is full)\n"); p != std::string::npos;
       p = err.find("Logger error occurred (sink is full)\n", p + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 2u) << err;
}

}  // namespace
}  // namespace hdcore
