#include "hdlog/hdlog.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/line_logger.h"

namespace hdlog {
namespace {

// Captures hdlog's lines for one test and restores standard error after.
class HdlogTest : public ::testing::Test {
 protected:
  void SetUp() override { SetOutput(out_); }
  void TearDown() override { SetOutput(base::Stderr()); }

  // The lines without their "YYYY/MM/DD HH:MM:SS " prefix, which is checked.
  std::vector<std::string> Lines() const {
    static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    std::vector<std::string> lines;
    std::string all = out_->str();
    size_t start = 0;
    while (start < all.size()) {
      size_t end = all.find('\n', start);
      std::string line = all.substr(start, end - start);
      EXPECT_TRUE(std::regex_search(line, prefix)) << line;
      lines.push_back(line.substr(20));
      start = end + 1;
    }
    return lines;
  }

  std::shared_ptr<base::BufferWriter> out_ = std::make_shared<base::BufferWriter>();
};

TEST_F(HdlogTest, InfoLineIsPlain) {
  Log("(REST) Successfully connected to cluster | {}", "uuid=1");
  EXPECT_EQ(Lines(), std::vector<std::string>{"(REST) Successfully connected to cluster | uuid=1"});
}

TEST_F(HdlogTest, WarnAndErrorCarryTagAndCaller) {
  const int line = __LINE__ + 1;
  Warnf("low {}", 42);
  Errorf("bad");
  const std::string caller =
      "hdlog::{anonymous}::HdlogTest_WarnAndErrorCarryTagAndCaller_Test::TestBody() at "
      "hdlog_test.cc:";
  EXPECT_EQ(
      Lines(),
      (std::vector<std::string>{
          "\x1b[31mWARN: low 42\x1b[0m\x1b[2m -- " + caller + std::to_string(line) + "\x1b[0m",
          "\x1b[31mERRO: bad\x1b[0m\x1b[2m -- " + caller + std::to_string(line + 1) + "\x1b[0m"}));
}

TEST_F(HdlogTest, ThresholdDropsTraceAndDebug) {
  EXPECT_EQ(GetLevel(), kInfo);
  EXPECT_TRUE(IsIncludeCaller());
  Tracef("t");
  Debugf("d {}", 1);
  EXPECT_EQ(out_->str(), "");
  Warnf("w");
  EXPECT_EQ(Lines().size(), 1u);
}

TEST_F(HdlogTest, PrintSpacing) {
  Print("a", 1, 2, "b", 3.5, std::string("c"));
  Print(1, "x", 2);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"a1 2b3.5c", "1x2"}));
}

TEST_F(HdlogTest, SetOutputDiscardKeepsPrefixSettings) {
  const int flags = Flags();
  EXPECT_EQ(flags, base::LineLogger::kStandard);
  SetOutput(base::Discard());
  EXPECT_EQ(Flags(), flags);
  Warnf("gone");
  Log("gone");
  EXPECT_EQ(out_->str(), "");
}

TEST(Hdlog, CallerText) {
  EXPECT_EQ(CallerText({"a/b/c.f", "/x/y/z", 7}), "c.f() at z:7");
  EXPECT_EQ(CallerText({"plain", "file.cc", 3}), "plain() at file.cc:3");
  EXPECT_EQ(CallerText({"pkg.f", "C:\\src\\f.go", 9}), "pkg.f() at f.go:9");
  EXPECT_EQ(CallerText({}), "???");
  EXPECT_EQ(CallerText(CallInfoOf(std::source_location())), "???");
}

void FreeFunction(CallInfo* out, std::source_location loc = std::source_location::current()) {
  *out = CallInfoOf(loc);
}

template <typename T>
CallInfo TemplateFunction(T) {
  return CallInfoOf(std::source_location::current());
}

TEST(Hdlog, QualifiedNames) {
  CallInfo info;
  FreeFunction(&info);
  EXPECT_EQ(info.funcname, "hdlog::{anonymous}::Hdlog_QualifiedNames_Test::TestBody");
  EXPECT_EQ(TemplateFunction(1).funcname, "hdlog::{anonymous}::TemplateFunction");
}

}  // namespace
}  // namespace hdlog
