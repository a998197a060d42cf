// The routing watch against an in-process gateway: backoff, reopening,
// bucket references and the topology queue.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "hdcorerpc/grpc_routing_client.h"
#include "testing/fake_gateway.h"
#include "testing/tls_material.h"

namespace hdcorerpc {
namespace {

namespace routing = halden::routing::v1;
using hd_testing::FakeGateway;
using hd_testing::GatewayReply;
using std::chrono::milliseconds;

constexpr const char* kWatch = "/halden.routing.v1.RoutingService/WatchRouting";

const hd_testing::TLSMaterial& Material() { return hd_testing::TLSMaterial::Shared(); }

GatewayReply Refused() {
  GatewayReply reply;
  reply.code = 14;
  reply.message = "refused";
  return reply;
}

GatewayReply Updates(std::vector<routing::WatchRoutingResponse> updates, bool hold) {
  GatewayReply reply;
  for (const auto& u : updates) reply.messages.push_back(u.SerializeAsString());
  reply.hold = hold;
  return reply;
}

routing::WatchRoutingResponse Update(std::vector<uint64_t> revision,
                                     std::vector<std::pair<std::string, std::string>> nodes) {
  routing::WatchRoutingResponse resp;
  for (uint64_t r : revision) resp.add_revision(r);
  for (const auto& [id, group] : nodes) {
    auto* endpoint = resp.add_endpoints();
    endpoint->set_id(id);
    endpoint->set_server_group(group);
    endpoint->set_address("unused");
  }
  return resp;
}

// Records the backoff waits instead of sleeping; after `limit` of them it
// waits for the context to end. The watch tasks may outlive a test's
// sleeper object, so the record is shared with them.
class RecordingSleeper {
 public:
  explicit RecordingSleeper(size_t limit) : state_(std::make_shared<State>()) {
    state_->limit = limit;
  }
  WatchSleeper Fn() const {
    return [state = state_](const base::Context& ctx, std::chrono::nanoseconds d) {
      {
        std::lock_guard<std::mutex> lock(state->mu);
        state->waits.push_back(std::chrono::duration_cast<milliseconds>(d));
        state->cv.notify_all();
        if (state->waits.size() < state->limit) return !ctx.Done();
      }
      ctx.Wait();
      return false;
    };
  }
  std::vector<milliseconds> WaitFor(size_t n) const {
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->cv.wait_for(lock, std::chrono::seconds(30), [&] { return state_->waits.size() >= n; });
    return state_->waits;
  }

 private:
  struct State {
    size_t limit = 0;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<milliseconds> waits;
  };
  std::shared_ptr<State> state_;
};

class RoutingWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Material().ok()) << Material().error();
    gateway_ = std::make_unique<FakeGateway>(&Material());
    ASSERT_TRUE(gateway_->ok());
    DialOptions opts;
    auto pool = std::make_shared<hdcore::CertPool>();
    ASSERT_TRUE(pool->AppendCertsFromPEM(Material().Read("ca.pem")));
    opts.ClientCertificate = pool;
    opts.Logger = [log = log_](int level, const std::string& message,
                               const std::vector<TransportLogField>& fields) {
      std::string line = message;
      for (const TransportLogField& f : fields) line += " " + f.Key + "=" + f.Value;
      std::lock_guard<std::mutex> lock(log->mu);
      log->lines.emplace_back(level, line);
    };
    auto client = DialContext(base::Context::Background(), gateway_->address(), opts);
    ASSERT_TRUE(client.ok());
    client_ = *client;
  }

  size_t Logged(int level, const std::string& prefix) {
    std::lock_guard<std::mutex> lock(log_->mu);
    size_t n = 0;
    for (const auto& [l, line] : log_->lines) n += l == level && line.rfind(prefix, 0) == 0;
    return n;
  }

  // The client and the gRPC runtime log after a test: the sink shares the
  // record rather than pointing into the fixture.
  struct Log {
    std::mutex mu;
    std::vector<std::pair<int, std::string>> lines;
  };
  std::shared_ptr<Log> log_ = std::make_shared<Log>();
  std::unique_ptr<FakeGateway> gateway_;
  std::shared_ptr<GrpcRoutingClient> client_;
};

TEST(WatchBackoff, DoublesFromTwoMillisecondsUpTo500) {
  EXPECT_EQ(WatchBackoff(0), milliseconds(1));
  std::vector<milliseconds> waits;
  for (uint32_t n = 1; n <= 10; n++) {
    waits.push_back(std::chrono::duration_cast<milliseconds>(WatchBackoff(n)));
  }
  EXPECT_EQ(waits, (std::vector<milliseconds>{milliseconds(2), milliseconds(4), milliseconds(8),
                                              milliseconds(16), milliseconds(32), milliseconds(64),
                                              milliseconds(128), milliseconds(256),
                                              milliseconds(500), milliseconds(500)}));
  EXPECT_EQ(WatchBackoff(40), milliseconds(500));
}

TEST_F(RoutingWatchTest, RefusedOpensBackOffAndSuccessResets) {
  RecordingSleeper sleeper(14);
  client_->SetWatchSleeper(sleeper.Fn());
  for (int i = 0; i < 10; i++) gateway_->Script(kWatch, Refused());
  // Then one stream that opens and ends normally: the next open follows at
  // once and a new failure starts the sequence again.
  gateway_->Script(kWatch, Updates({Update({1}, {})}, false));
  gateway_->SetDefault(kWatch, Refused());
  client_->OpenBucket("b");
  const auto waits = sleeper.WaitFor(14);
  client_->CloseBucket("b");
  const milliseconds ms(1);
  EXPECT_EQ(waits, (std::vector<milliseconds>{2 * ms, 4 * ms, 8 * ms, 16 * ms, 32 * ms, 64 * ms,
                                              128 * ms, 256 * ms, 500 * ms, 500 * ms, 2 * ms,
                                              4 * ms, 8 * ms, 16 * ms}));
  EXPECT_FALSE(client_->BucketOpen("b"));
  // The bucket's name travels present.
  const auto calls = gateway_->Calls(kWatch);
  ASSERT_GE(calls.size(), 14u);
  EXPECT_EQ(calls[0].request, std::string("\x0a\x01"
                                          "b",
                                          3));
  EXPECT_GE(Logged(0, "failed to watch routing error="), 13u);
  EXPECT_GE(Logged(0, "failed to recv updated topology error="), 1u);
}

TEST_F(RoutingWatchTest, NormalEndsReopenAtOnce) {
  RecordingSleeper sleeper(1);
  client_->SetWatchSleeper(sleeper.Fn());
  gateway_->Script(kWatch, Updates({Update({1}, {}), Update({2}, {})}, false));
  gateway_->Script(kWatch, Updates({}, false));
  gateway_->SetDefault(kWatch, Updates({Update({3}, {})}, true));
  client_->OpenBucket("b");
  ASSERT_TRUE(gateway_->WaitForCalls(kWatch, 3, milliseconds(10000)));
  // The third stream stays open: no wait came before it. (Stopping may add
  // one, as the reopen fails on the cancelled context.)
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_TRUE(sleeper.WaitFor(0).empty());
  EXPECT_EQ(gateway_->Calls(kWatch).size(), 3u);
  client_->CloseBucket("b");
}

TEST_F(RoutingWatchTest, BucketReferencesKeepTheWatcher) {
  gateway_->SetDefault(kWatch, Updates({Update({1}, {{"n1", "g1"}})}, true));
  client_->OpenBucket("b");
  client_->OpenBucket("b");
  ASSERT_TRUE(gateway_->WaitForCalls(kWatch, 1, milliseconds(10000)));
  client_->CloseBucket("b");
  EXPECT_TRUE(client_->BucketOpen("b"));
  client_->CloseBucket("b");
  EXPECT_FALSE(client_->BucketOpen("b"));
  // One stream was open all along.
  EXPECT_EQ(gateway_->Calls(kWatch).size(), 1u);

  client_->CloseBucket("never");
  EXPECT_EQ(Logged(2, "closed an unopened bucket"), 1u);

  // An empty name travels present and empty.
  client_->OpenBucket("");
  ASSERT_TRUE(gateway_->WaitForCalls(kWatch, 2, milliseconds(10000)));
  client_->CloseBucket("");
  EXPECT_EQ(gateway_->Calls(kWatch)[1].request, std::string("\x0a\x00", 2));
}

TEST_F(RoutingWatchTest, CloseReleasesOneReferenceOfEveryBucket) {
  gateway_->SetDefault(kWatch, Updates({}, true));
  client_->OpenBucket("once");
  client_->OpenBucket("twice");
  client_->OpenBucket("twice");
  EXPECT_FALSE(client_->Close());
  EXPECT_FALSE(client_->BucketOpen("once"));
  EXPECT_TRUE(client_->BucketOpen("twice"));
  // Its reopening now fails against the closed client, without a crash.
  client_->SetWatchSleeper(RecordingSleeper(3).Fn());
  client_->CloseBucket("twice");
  EXPECT_FALSE(client_->BucketOpen("twice"));
}

TEST_F(RoutingWatchTest, TopologyQueueCarriesTranslatedUpdates) {
  gateway_->Script(kWatch, Updates({Update({1, 5}, {{"a", "g1"}, {"b", "g2"}, {"c", "g1"}}),
                                    Update({2}, {{"a", "g1"}})},
                                   true));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto queue = client_->WatchTopology(ctx, "");
  ASSERT_TRUE(queue.ok()) << queue.error().Message();
  auto first = (*queue)->Recv(ctx);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)->Revision, (std::vector<uint64_t>{1, 5}));
  ASSERT_EQ((*first)->Nodes.size(), 3u);
  EXPECT_EQ((*first)->Nodes[0]->NodeID, "a");
  EXPECT_EQ((*first)->Nodes[1]->NodeID, "b");
  EXPECT_EQ((*first)->Nodes[1]->ServerGroup, "g2");
  EXPECT_EQ((*first)->Nodes[2]->NodeID, "c");
  EXPECT_EQ((*first)->VbucketRouting, nullptr);
  auto second = (*queue)->Recv(ctx);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ((*second)->Revision, (std::vector<uint64_t>{2}));
  cancel();
  // Without a bucket name the request carries no field.
  EXPECT_EQ(gateway_->Calls(kWatch)[0].request, "");
}

TEST(TopologyQueueTest, ASendReturnsOnlyOnceTheValueIsTaken) {
  TopologyQueue queue;
  auto topology = std::make_shared<const Topology>(Topology{{7}, {}, nullptr});
  std::atomic<bool> returned{false};
  std::thread sender([&] {
    EXPECT_FALSE(queue.Send(topology, base::Context::Background()));
    returned = true;
  });
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_FALSE(returned) << "no receiver yet: nothing is buffered";
  auto got = queue.RecvFor(std::chrono::seconds(10));
  sender.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, topology);
  EXPECT_TRUE(returned);

  // A sender whose context ends withdraws its value.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread withdrawn([&, ctx = ctx] { EXPECT_EQ(queue.Send(topology, ctx), base::kCanceled); });
  std::this_thread::sleep_for(milliseconds(50));
  cancel();
  withdrawn.join();
  EXPECT_FALSE(queue.RecvFor(milliseconds(50)).has_value());
  // So does a receiver's, and an ended one takes nothing.
  EXPECT_FALSE(queue.Recv(ctx).has_value());
}

TEST_F(RoutingWatchTest, TheTopologyHandOverHoldsNothingTheConsumerDidNotTake) {
  gateway_->Script(kWatch, Updates({Update({1}, {}), Update({2}, {})}, true));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto queue = client_->WatchTopology(ctx, "b");
  ASSERT_TRUE(queue.ok()) << queue.error().Message();
  std::this_thread::sleep_for(milliseconds(200));
  cancel();  // the watch was still waiting to hand over the first
  EXPECT_FALSE((*queue)->RecvFor(milliseconds(200)).has_value());
}

TEST_F(RoutingWatchTest, FirstFailureOfATopologyWatchStartsNoTask) {
  gateway_->Script(kWatch, Refused());
  gateway_->Script(kWatch, Updates({}, false));  // opens, then ends at once
  auto refused = client_->WatchTopology(base::Context::Background(), "b");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Message().find("refused"), std::string::npos);
  auto ended = client_->WatchTopology(base::Context::Background(), "b");
  ASSERT_FALSE(ended.ok());
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(gateway_->Calls(kWatch).size(), 2u);
}

TEST_F(RoutingWatchTest, AGoneConsumerNeverBlocksTheWatch) {
  std::vector<routing::WatchRoutingResponse> many;
  for (uint64_t i = 0; i < 5; i++) many.push_back(Update({i}, {}));
  gateway_->SetDefault(kWatch, Updates(many, true));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto queue = client_->WatchTopology(ctx, "b");
  ASSERT_TRUE(queue.ok());
  ASSERT_TRUE((*queue)->Recv(ctx).has_value());
  cancel();  // and never takes another
  // The client's end waits for the watch task: it must have stopped.
  auto done =
      std::async(std::launch::async, [client = std::move(client_)]() mutable { client.reset(); });
  EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST_F(RoutingWatchTest, ATopologyWatchReopensAfterTheStreamEnds) {
  RecordingSleeper sleeper(2);
  client_->SetWatchSleeper(sleeper.Fn());
  gateway_->Script(kWatch, Updates({Update({1}, {})}, false));
  gateway_->Script(kWatch, Refused());
  gateway_->SetDefault(kWatch, Updates({Update({2}, {})}, true));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto queue = client_->WatchTopology(ctx, "b");
  ASSERT_TRUE(queue.ok());
  auto first = (*queue)->Recv(ctx);
  auto second = (*queue)->Recv(ctx);
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)->Revision, std::vector<uint64_t>{1});
  EXPECT_EQ((*second)->Revision, std::vector<uint64_t>{2});
  EXPECT_EQ(sleeper.WaitFor(1), std::vector<milliseconds>{milliseconds(2)});
  cancel();
}

}  // namespace
}  // namespace hdcorerpc
