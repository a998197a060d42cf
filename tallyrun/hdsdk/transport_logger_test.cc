#include "hdsdk/transport_logger.h"

#include <gtest/gtest.h>

#include "hdcore/capture_logger_testutil.h"
#include "hdsdk/errors.h"
#include "hdsdk/logging.h"
#include "hdsdk/transactions_provider_rpc.h"

namespace hdsdk {
namespace {

TEST(TransportLogger, EntriesReachTheSdkLoggerAtTheMappedLevel) {
  hdcore::CaptureLogger log(SetLogger);
  TransportLogger logger = NewTransportLogger();
  logger.Write(EntryLevel::kError, "failed to watch routing", {StringField("error", "boom")});
  logger.Write(EntryLevel::kDebug, "dialled");
  logger.Write(EntryLevel::kWarn, "slow", {IntField("ms", 12), StringField("to", "a\"b")});
  logger.Write(EntryLevel::kInfo, "up");
  logger.Write(EntryLevel::kFatal, "gone");
  using Line = std::pair<int, std::string>;
  EXPECT_EQ(log.Lines(),
            (std::vector<Line>{{LogError, "failed to watch routing {\"error\": \"boom\"}"},
                               {LogDebug, "dialled"},
                               {LogWarn, "slow {\"ms\": 12, \"to\": \"a\\\"b\"}"},
                               {LogInfo, "up"},
                               {LogError, "gone"}}));
}

TEST(TransportLogger, BoundFieldsStayWithTheDerivedLogger) {
  hdcore::CaptureLogger log(SetLogger);
  TransportLogger base = NewTransportLogger();
  TransportLogger derived = base.With({StringField("bucket", "b1")});
  derived.Write(EntryLevel::kInfo, "watching", {IntField("rev", 3)});
  base.Write(EntryLevel::kInfo, "plain");
  using Line = std::pair<int, std::string>;
  EXPECT_EQ(log.Lines(), (std::vector<Line>{{LogInfo, "watching {\"bucket\": \"b1\", \"rev\": 3}"},
                                            {LogInfo, "plain"}}));
}

TEST(TransportLogger, TheTransportsLinesKeepTheirLevel) {
  hdcore::CaptureLogger log(SetLogger);
  auto line = NewTransportLogger().LineLogger();
  for (int level : {LogError, LogWarn, LogInfo, LogDebug}) line(level, "l" + std::to_string(level));
  using Line = std::pair<int, std::string>;
  EXPECT_EQ(
      log.Lines(),
      (std::vector<Line>{{LogError, "l0"}, {LogWarn, "l1"}, {LogInfo, "l2"}, {LogDebug, "l3"}}));
}

TEST(TransactionsOverRpc, RefusedWithoutRunningTheAttempt) {
  auto provider = TransactionsProviderRpc();
  bool ran = false;
  const AttemptFunc attempt = [&ran](TransactionAttemptContext&) {
    ran = true;
    return base::Error();
  };
  for (bool single_query : {false, true}) {
    auto res = provider->Run(attempt, nullptr, single_query);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().Message(),
              "transactions are not currently supported against the halden2 protocol: feature is "
              "not available");
    EXPECT_TRUE(base::Is(res.error(), ErrFeatureNotAvailable));
  }
  EXPECT_FALSE(ran);
  transactionsInternal& internal = provider->Internal();
  EXPECT_EQ(internal.CleanupQueueLength(), 0);
  EXPECT_TRUE(internal.ForceCleanupQueue().empty());
  EXPECT_FALSE(internal.ClientCleanupEnabled());
  EXPECT_TRUE(internal.CleanupLocations().empty());
}

}  // namespace
}  // namespace hdsdk
