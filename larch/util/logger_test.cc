#include "util/logger.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <regex>
#include <sstream>

namespace larch {
namespace {

TEST(ParseLogLevel, NeverHidesErrorLines) {
  struct Case {
    const char* name;
    int want;
  } cases[] = {
      {"trace", 0}, {"debug", 1},    {"info", 2}, {"warn", 3}, {"warning", 3},
      {"error", 4}, {"critical", 5}, {"off", 4},  {"Info", 4}, {"", 4},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLogLevel(c.name), c.want) << c.name;
}

// A host logger writing bare messages into a string.
struct HostLogger {
  std::ostringstream out;
  std::shared_ptr<spdlog::logger> logger;

  explicit HostLogger(const std::string& name) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    logger = std::make_shared<spdlog::logger>(name, sink);
    logger->set_pattern("%l|%v");
    logger->set_level(spdlog::level::info);
  }
};

TEST(MakeLogger, HostLoggerIsUsedUnchangedAndKeepsItsLevel) {
  HostLogger host("host");
  auto logger = MakeLogger(host.logger, "/data/engine", "trace");
  logger->SetLevel(kLogTrace);
  EXPECT_EQ(host.logger->level(), spdlog::level::info);
  logger->Log(kLogDebug, "dropped {}", 1);
  logger->Log(kLogInfo, "kept {} {}", 2, "x");
  EXPECT_EQ(host.out.str(), "info|kept 2 x\n");
}

TEST(MakeLogger, NameIsAPrefixWithoutABlank) {
  HostLogger host("host");
  auto logger = MakeLogger(host.logger, "/data/engine", "info");
  logger->Log(kLogWarn, "plain {}", "text");
  logger->name = "vb:7";
  logger->Log(kLogWarn, "flushed {} items", 3);
  // Braces in a name are text, never format fields.
  logger->name = "{}";
  logger->Log(kLogError, "odd");
  EXPECT_EQ(host.out.str(), "warning|plain text\nwarning|[vb:7]flushed 3 items\nerror|[{}]odd\n");
}

TEST(MakeLogger, LocalLoggerWritesToStandardErrorAtItsLevel) {
  auto logger = MakeLogger(nullptr, "/tmp/engine-debug", "debug");
  ::testing::internal::CaptureStderr();
  logger->Log(kLogTrace, "trace line");
  logger->Log(kLogDebug, "debug line {}", 42);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("trace line"), std::string::npos);
  const std::regex line(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d \[debug\]: debug line 42\n)");
  EXPECT_TRUE(std::regex_match(err, line)) << err;
}

TEST(MakeLogger, ErrorLevelKeepsErrorLines) {
  for (const char* level : {"error", "off", "warning", "bogus"}) {
    auto logger = MakeLogger(nullptr, "/tmp/engine-error", level);
    ::testing::internal::CaptureStderr();
    logger->Log(kLogInfo, "info line");
    logger->Log(kLogError, "error line");
    logger->Log(kLogCritical, "critical line");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("info line"), std::string::npos) << level;
    EXPECT_NE(err.find("[error]: error line"), std::string::npos) << level;
    EXPECT_NE(err.find("[critical]: critical line"), std::string::npos) << level;
  }
}

TEST(MakeLogger, LocalLoggersAreIndependentUnlessTheHostRegisteredOne) {
  auto a = MakeLogger(nullptr, "/tmp/shared-name", "debug");
  auto b = MakeLogger(nullptr, "/tmp/shared-name", "info");
  EXPECT_NE(a->logger, b->logger);
  EXPECT_EQ(a->logger->level(), spdlog::level::debug);

  HostLogger host("/tmp/registered");
  spdlog::register_logger(host.logger);
  auto c = MakeLogger(nullptr, "/tmp/registered", "warn");
  auto d = MakeLogger(nullptr, "/tmp/registered", "debug");
  EXPECT_EQ(c->logger, host.logger);
  EXPECT_EQ(d->logger, host.logger);
  EXPECT_EQ(host.logger->level(), spdlog::level::debug);
  d->Log(kLogDebug, "through the registry");
  EXPECT_EQ(host.out.str(), "debug|through the registry\n");
  spdlog::drop("/tmp/registered");
}

TEST(MakeLogger, EmptyNameNeverTakesTheDefaultLogger) {
  const auto saved = spdlog::default_logger();
  HostLogger host("");
  spdlog::set_default_logger(host.logger);
  auto logger = MakeLogger(nullptr, "", "trace");
  EXPECT_NE(logger->logger, host.logger);
  EXPECT_EQ(host.logger->level(), spdlog::level::info);
  logger->Log(kLogError, "engine line");
  EXPECT_EQ(host.out.str(), "");
  spdlog::set_default_logger(saved);
}

}  // namespace
}  // namespace larch
