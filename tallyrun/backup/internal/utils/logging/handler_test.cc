#include "backup/internal/utils/logging/handler.h"

#include <gtest/gtest.h>

#include <thread>

#include "hdlog/hdlog.h"

namespace backup::utils::logging {
namespace {

namespace slog = base::slog;

class HdlogHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override { hdlog::SetOutput(out_); }
  void TearDown() override { hdlog::SetOutput(base::Stderr()); }

  // The lines without their date and time.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    const std::string all = out_->str();
    for (size_t start = 0; start < all.size();) {
      const size_t end = all.find('\n', start);
      lines.push_back(all.substr(start + 20, end - start - 20));
      start = end + 1;
    }
    return lines;
  }

  std::shared_ptr<base::BufferWriter> out_ = std::make_shared<base::BufferWriter>();
};

TEST_F(HdlogHandlerTest, MessageAloneOrWithAttributes) {
  slog::Logger logger = NewHdlogSlogger("(REST)");
  logger.Info("successfully connected to cluster");
  logger.Info("dispatching request", slog::Int("attempt", 1), slog::String("method", "GET"),
              slog::String("msg", "dropped"));
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "(REST) successfully connected to cluster",
                         R"((REST) dispatching request | {"attempt":1,"method":"GET"})"}));
}

TEST_F(HdlogHandlerTest, WarnAndErrorGoThroughTaggedLines) {
  slog::Logger logger = NewHdlogSlogger("");
  logger.Warn("retrying request", slog::Int("attempt", 2));
  logger.Error("failed");
  const std::string all = out_->str();
  // The attribute text keeps its line end, so the dimmed caller of a record
  // with attributes follows on the next line.
  const std::string warn = "\x1b[31mWARN: retrying request | {\"attempt\":2}\n\x1b[0m\x1b[2m -- ";
  ASSERT_EQ(all.substr(20, warn.size()), warn) << all;
  const size_t caller = all.find("HdlogHandler::Handle() at handler.cc:");
  ASSERT_NE(caller, std::string::npos) << all;
  const size_t error_line = all.find('\n', caller) + 1;
  const std::string error = "\x1b[31mERRO: failed\x1b[0m\x1b[2m -- ";
  EXPECT_EQ(all.substr(error_line + 20, error.size()), error) << all;
}

TEST_F(HdlogHandlerTest, DebugIsNotEvenBuiltAndAboveErrorIsDropped) {
  auto handler = NewHdlogHandler("");
  EXPECT_FALSE(handler->Enabled(base::Context(), slog::kLevelDebug));
  EXPECT_TRUE(handler->Enabled(base::Context(), 9));
  // Straight to Handle: DEBUG is below hdlog's threshold, 9 has no hdlog level.
  ASSERT_FALSE(handler->Handle(base::Context(), {{}, slog::kLevelDebug, "debug", {}}));
  ASSERT_FALSE(handler->Handle(base::Context(), {{}, 9, "beyond", {}}));
  EXPECT_EQ(out_->str(), "");
}

TEST_F(HdlogHandlerTest, DerivedHandlersShareBufferAndLock) {
  slog::Logger base_logger = NewHdlogSlogger("p");
  slog::Logger derived = base_logger.With({slog::String("svc", "rest")}).WithGroup("req");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        (t % 2 ? derived : base_logger).Info("m", slog::Int("i", i));
      }
    });
  }
  for (auto& th : threads) th.join();
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 200u);
  for (const std::string& line : lines) {
    const bool plain = line.rfind("p m | {\"i\":", 0) == 0;
    const bool grouped = line.rfind("p m | {\"svc\":\"rest\",\"req\":{\"i\":", 0) == 0;
    EXPECT_TRUE(plain || grouped) << line;
  }
}

TEST(HdlogLevels, StructuredToHdlog) {
  struct Case {
    int level, want;
  } cases[] = {{-100, 0}, {-5, 0}, {-4, 1}, {-3, 2}, {0, 2},  {1, 3},
               {4, 3},    {5, 4},  {8, 4},  {9, 5},  {100, 5}};
  for (const Case& c : cases) EXPECT_EQ(slogToHdlogLevel(c.level), c.want) << c.level;
}

TEST(HdlogLevels, EnabledByThreshold) {
  struct Case {
    int threshold, lowest;
  } cases[] = {{0, -5}, {1, -4}, {2, 0}, {3, 4}, {4, 8}, {5, 9}, {7, 0}, {-1, 0}};
  for (const Case& c : cases) {
    EXPECT_TRUE(EnabledAt(c.threshold, c.lowest)) << c.threshold;
    EXPECT_FALSE(EnabledAt(c.threshold, c.lowest - 1)) << c.threshold;
  }
}

}  // namespace
}  // namespace backup::utils::logging
