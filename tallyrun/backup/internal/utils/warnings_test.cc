#include "backup/internal/utils/warnings.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace backup::utils {
namespace {

class WarningsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hdlog::SetOutput(log_);
    SetWarningOutput(stdout_);
  }
  void TearDown() override {
    hdlog::SetOutput(base::Stderr());
    SetWarningOutput(std::make_shared<base::FdWriter>(1));
  }
  // hdlog's line after its date and time.
  std::string LogLine() const { return log_->str().size() > 20 ? log_->str().substr(20) : ""; }

  std::shared_ptr<base::BufferWriter> log_ = std::make_shared<base::BufferWriter>();
  std::shared_ptr<base::BufferWriter> stdout_ = std::make_shared<base::BufferWriter>();
};

TEST_F(WarningsTest, LogGetsTrimmedPrefixAndTextStdoutGetsTextAsIs) {
  const int line = __LINE__ + 1;
  Warnf(" (REST) ",
        "Cluster is on a later version than the tool, this is NOT supported and may cause "
        "issues\n");
  EXPECT_EQ(stdout_->str(),
            "Warning: Cluster is on a later version than the tool, this is NOT supported and may "
            "cause issues\n");
  EXPECT_EQ(LogLine(),
            "\x1b[31mWARN: (REST) Cluster is on a later version than the tool, this is NOT "
            "supported and may cause issues\x1b[0m\x1b[2m -- "
            "backup::utils::{anonymous}::WarningsTest_"
            "LogGetsTrimmedPrefixAndTextStdoutGetsTextAsIs_Test::TestBody() at warnings_test.cc:" +
                std::to_string(line) + "\x1b[0m\n");
}

TEST_F(WarningsTest, EmptyPrefixAndArguments) {
  Warnf("", "  {} nodes\n", 3);
  EXPECT_EQ(stdout_->str(), "Warning:   3 nodes\n");
  EXPECT_NE(LogLine().find("WARN: 3 nodes\x1b[0m"), std::string::npos) << LogLine();
}

TEST_F(WarningsTest, OnceByFormattedText) {
  WarnfOnce("p", "once {}\n", "a");
  WarnfOnce("other prefix", "once {}\n", "a");
  WarnfOnce("p", "once {}\n", "b");
  EXPECT_EQ(stdout_->str(), "Warning: once a\nWarning: once b\n");
}

TEST_F(WarningsTest, OnceUnderConcurrency) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([] { WarnfOnce("", "race {}\n", 1); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(stdout_->str(), "Warning: race 1\n");
}

}  // namespace
}  // namespace backup::utils
