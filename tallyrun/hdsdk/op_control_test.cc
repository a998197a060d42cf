#include "hdsdk/op_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "base/channel.h"
#include "hdcore/capture_logger_testutil.h"
#include "hdsdk/errors.h"
#include "hdsdk/logging.h"

namespace hdsdk {
namespace {

using namespace std::chrono_literals;

// Counts the marks and checks they pair up.
class CountingController : public OpController {
 public:
  bool MarkOpBeginning() override {
    ++begun;
    return true;
  }
  void MarkOpCompleted() override {
    ++completed;
    EXPECT_LE(completed.load(), begun.load());
  }
  std::atomic<int> begun{0}, completed{0};
};

class ValuesMeter : public Meter {
 public:
  base::Result<std::shared_ptr<hdcore::Counter>> Counter(const std::string&,
                                                         const MetricAttributes&) override {
    return base::New("none");
  }
  base::Result<std::shared_ptr<hdcore::ValueRecorder>> ValueRecorder(
      const std::string&, const MetricAttributes& attrs) override {
    outcomes.push_back(attrs.at("outcome"));
    return std::shared_ptr<hdcore::ValueRecorder>(std::make_shared<NoopValueRecorder>());
  }
  std::vector<std::string> outcomes;
};

struct Provider {
  int calls = 0;
};

class OpControlTest : public ::testing::Test {
 protected:
  ProviderController<Provider*> Controller(bool with_meter) {
    ProviderController<Provider*> ctl;
    ctl.get = [this]() -> base::Result<Provider*> {
      if (getter_error_) return getter_error_;
      return &provider_;
    };
    ctl.opController = &ops_;
    ctl.meter = with_meter ? &wrapper_ : nullptr;
    ctl.keyspace = &keyspace_;
    ctl.service = "kv";
    return ctl;
  }

  CountingController ops_;
  Provider provider_;
  base::Error getter_error_;
  std::shared_ptr<ValuesMeter> meter_ = std::make_shared<ValuesMeter>();
  MeterWrapper wrapper_{meter_};
  Keyspace keyspace_{"b", "s", "c"};
};

TEST_F(OpControlTest, SuccessRunsTheBodyAndRecordsOnce) {
  auto ctl = Controller(true);
  auto [value, err] = AutoOpControl<int>(ctl, "get", [](Provider* p) {
    ++p->calls;
    return std::pair<int, base::Error>(42, base::Error());
  });
  EXPECT_EQ(value, 42);
  EXPECT_FALSE(err);
  EXPECT_EQ(provider_.calls, 1);
  EXPECT_EQ(meter_->outcomes, std::vector<std::string>{"Success"});
  EXPECT_EQ(ops_.begun, 1);
  EXPECT_EQ(ops_.completed, 1);
}

TEST_F(OpControlTest, BodyErrorDropsTheResultAndNamesTheOutcome) {
  auto ctl = Controller(true);
  auto [value, err] = AutoOpControl<std::string>(ctl, "get", [](Provider*) {
    return std::pair<std::string, base::Error>("partial", ErrDocumentNotFound);
  });
  EXPECT_EQ(value, "");
  EXPECT_TRUE(err == ErrDocumentNotFound);
  EXPECT_EQ(meter_->outcomes, std::vector<std::string>{"DocumentNotFound"});
  EXPECT_EQ(ops_.completed, 1);
}

TEST_F(OpControlTest, GetterFailureSkipsTheBodyAndTheMetric) {
  getter_error_ = ErrClusterClosed;
  auto ctl = Controller(true);
  base::Error err = AutoOpControlErrorOnly(ctl, "get", [](Provider* p) {
    ++p->calls;
    return base::Error();
  });
  EXPECT_TRUE(err == ErrClusterClosed);
  EXPECT_EQ(provider_.calls, 0);
  EXPECT_TRUE(meter_->outcomes.empty());
  EXPECT_EQ(ops_.begun, 1);
  EXPECT_EQ(ops_.completed, 1);
}

TEST_F(OpControlTest, NoMetricWithoutNameOrMeter) {
  auto with_meter = Controller(true);
  EXPECT_FALSE(AutoOpControlErrorOnly(with_meter, "", [](Provider*) { return base::Error(); }));
  auto without = Controller(false);
  EXPECT_TRUE(AutoOpControlErrorOnly(without, "get", [](Provider*) { return ErrTimeout; }) ==
              ErrTimeout);
  EXPECT_TRUE(meter_->outcomes.empty());
  EXPECT_EQ(ops_.completed, 2);
}

TEST_F(OpControlTest, ErrorOnlyFormRecordsTheSameMetric) {
  auto ctl = Controller(true);
  EXPECT_TRUE(AutoOpControlErrorOnly(ctl, "unlock", [](Provider*) {
                return ErrDocumentNotLocked;
              }) == ErrDocumentNotLocked);
  EXPECT_EQ(meter_->outcomes, std::vector<std::string>{"HaldenError"});
}

TEST_F(OpControlTest, ThrowingBodyStillCompletesAndRecordsNothing) {
  auto ctl = Controller(true);
  EXPECT_THROW(AutoOpControl<int>(ctl, "get",
                                  [](Provider*) -> std::pair<int, base::Error> {
                                    throw std::runtime_error("abort");
                                  }),
               std::runtime_error);
  EXPECT_EQ(ops_.begun, 1);
  EXPECT_EQ(ops_.completed, 1);
  EXPECT_TRUE(meter_->outcomes.empty());

  ctl.get = []() -> base::Result<Provider*> { throw std::runtime_error("getter abort"); };
  EXPECT_THROW(AutoOpControlErrorOnly(ctl, "get", [](Provider*) { return base::Error(); }),
               std::runtime_error);
  EXPECT_EQ(ops_.completed, 2);
}

TEST(ActiveOperations, WaitBlocksUntilOperationsInsideTheirBodiesReturn) {
  hdcore::CaptureLogger log(SetLogger);
  ActiveOperations ops;
  ProviderController<int> ctl;
  ctl.get = []() -> base::Result<int> { return 1; };
  ctl.opController = &ops;
  base::Channel<int> inside(1);
  base::Channel<int> release(1);
  std::atomic<bool> body_returned{false};
  std::thread op([&] {
    AutoOpControlErrorOnly(ctl, "query", [&](int) {
      inside.Send(1);
      release.Recv();
      body_returned = true;
      return base::Error();
    });
  });
  ASSERT_TRUE(inside.RecvFor(10s).has_value());
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    ops.WaitForActiveOperations();
    closed = true;
    EXPECT_TRUE(body_returned);
  });
  for (int i = 0; i < 500 && !log.Contains("Waiting for any active requests to complete"); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(log.Has(LogDebug, "Waiting for any active requests to complete"));
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(closed) << "the close waits for the operation";
  release.Send(1);
  op.join();
  closer.join();
  EXPECT_TRUE(closed);
  ops.WaitForActiveOperations();  // nothing active: returns at once
}

// Once close has begun, a call is refused before it is counted or reaches
// its provider, so calls that keep arriving never hold the wait.
TEST(ActiveOperations, CallsAfterCloseBeganAreRefusedUncounted) {
  ActiveOperations ops;
  int got = 0, ran = 0;
  ProviderController<int> ctl;
  ctl.get = [&got]() -> base::Result<int> {
    ++got;
    return 1;
  };
  ctl.opController = &ops;
  EXPECT_FALSE(AutoOpControlErrorOnly(ctl, "get", [&ran](int) {
    ++ran;
    return base::Error();
  }));
  ops.StopAdmitting();
  EXPECT_FALSE(ops.MarkOpBeginning());
  base::Error err = AutoOpControlErrorOnly(ctl, "get", [&ran](int) {
    ++ran;
    return base::Error();
  });
  EXPECT_TRUE(base::Is(err, ErrClusterClosed)) << err.Message();
  EXPECT_EQ(got, 1);
  EXPECT_EQ(ran, 1);
  ops.WaitForActiveOperations();  // nothing admitted is left: returns at once
}

}  // namespace
}  // namespace hdsdk
