#include "hdsdk/transport_logger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "hdcore/capture_logger_testutil.h"
#include "hdcorerpc/grpc_routing_client.h"
#include "hdsdk/errors.h"
#include "hdsdk/logging.h"
#include "hdsdk/transactions_provider_rpc.h"
#include "testing/child_process.h"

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

TEST(TransportLogger, TheTransportsEntriesKeepTheirLevelAndFields) {
  hdcore::CaptureLogger log(SetLogger);
  auto sink = NewTransportLogger().Sink();
  for (int level : {LogError, LogWarn, LogInfo, LogDebug}) {
    sink(level, "l" + std::to_string(level), {});
  }
  sink(LogError, "failed to recv updated topology", {{"error", "EOF"}});
  using Line = std::pair<int, std::string>;
  EXPECT_EQ(log.Lines(), (std::vector<Line>{{LogError, "l0"},
                                            {LogWarn, "l1"},
                                            {LogInfo, "l2"},
                                            {LogDebug, "l3"},
                                            {LogError,
                                             "failed to recv updated topology "
                                             "{\"error\": \"EOF\"}"}}));
}

TEST(TransportLogger, TheTransportsOwnEntryArrivesAsMessageAndFields) {
  hdcore::CaptureLogger log(SetLogger);
  hdcorerpc::DialOptions opts;
  opts.PlainText = true;
  opts.Logger = NewTransportLogger().Sink();
  auto client =
      hdcorerpc::DialContext(base::Context::Background(),
                             "127.0.0.1:" + std::to_string(hd_testing::FreeLoopbackPort()), opts);
  ASSERT_TRUE(client.ok()) << client.error().Message();
  // The bucket's routing watch cannot open: the transport logs its failure.
  (*client)->OpenBucket("b");
  const std::string prefix = "failed to watch routing {\"error\": \"";
  std::string seen;
  for (int i = 0; i < 500 && seen.empty(); ++i) {
    for (const auto& [level, line] : log.Lines()) {
      if (level == LogError && line.rfind(prefix, 0) == 0) seen = line;
    }
    if (seen.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE((*client)->Close());
  ASSERT_FALSE(seen.empty()) << "no routing watch failure reached the SDK logger";
  EXPECT_EQ(seen.back(), '}') << seen;
  EXPECT_EQ(seen.find('\n'), std::string::npos) << seen;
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
