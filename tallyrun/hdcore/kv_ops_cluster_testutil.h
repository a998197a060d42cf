#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/channel.h"
#include "hdcore/collections_component.h"
#include "hdcore/crud_component.h"
#include "hdcore/kv_dispatcher.h"
#include "hdcore/kv_mux.h"
#include "hdcore/memd_dialer.h"
#include "testing/fake_cluster.h"

namespace hdcore {

using namespace std::chrono_literals;

class OpsStaticAuth : public AuthProvider {
 public:
  base::Result<std::vector<UserPassPair>> Credentials(const AuthCredsRequest&) override {
    return std::vector<UserPassPair>{{"user", "pa55word"}};
  }
  bool SupportsNonTLS() override { return true; }
  bool SupportsTLS() override { return true; }
};

// Reports one fixed status for every capability.
class FixedCapabilities : public BucketCapabilityVerifier {
 public:
  explicit FixedCapabilities(CapabilityStatus s) : status_(s) {}
  bool HasBucketCapabilityStatus(BucketCapability, CapabilityStatus s) const override {
    return s == status_;
  }

 private:
  CapabilityStatus status_;
};

// The outcome of one KV command: a synchronous error, or what its callback got.
template <typename Result>
struct Outcome {
  bool sync = false;  // refused before dispatch
  base::Error err;
  std::optional<Result> res;
};

// Options of an operation on key `key` of the collection "app.users".
template <typename O>
O InUsers(std::string key) {
  O o;
  o.Key = memd::Bytes(key);
  o.ScopeName = "app";
  o.CollectionName = "users";
  return o;
}

// The KV operation components of one agent over a three-node fake cluster
// with collections "app.users" (8) and "app.orders" (9).
class KvOpsClusterTest : public ::testing::Test {
 protected:
  // `extra` adds members to the fake's KV description.
  void Start(const std::string& extra = "") {
    extra_ = extra;
    hd_testing::FakeCluster::Options o;
    o.config_json = R"({"kv": )" + KvDescription(R"({"app.users": 8, "app.orders": 9})") + "}";
    ASSERT_TRUE(fc_.Start(o)) << fc_.error();
    ConfigManagementComponent::Options mo;
    mo.NetworkType = "default";
    mgr_ = std::make_unique<ConfigManagementComponent>(mo);
    tracer_ = std::make_shared<TracerComponent>(
        request_tracer_, std::vector<ObservabilitySemanticConvention>{}, false, nullptr);
    MemdClientDialerComponent::Props dp;
    dp.ClientID = "ops-test";
    dp.KvConnectTimeout = 5s;
    dp.ServerWaitTimeout = 1ms;
    dp.Bootstrap.Bucket = "default";
    dp.Bootstrap.ErrMapManager = std::make_shared<ErrMapComponent>("default");
    dp.Bootstrap.HelloProps.CollectionsEnabled = true;
    dp.Bootstrap.HelloProps.MutationTokensEnabled = true;
    dp.Bootstrap.HelloProps.SyncReplicationEnabled = true;
    dp.CfgManager = mgr_.get();
    dp.Tracer = tracer_;
    err_map_ = dp.Bootstrap.ErrMapManager;
    dialer_ = std::make_unique<MemdClientDialerComponent>(dp);
    KvMux::Props props;
    props.CollectionsEnabled = true;
    props.CfgMgr = mgr_.get();
    props.ErrMapMgr = err_map_;
    props.Dialer = dialer_.get();
    props.Tracer = tracer_;
    mux_ = std::make_unique<KvMux>(
        props,
        KvMux::InitialState("default", {nullptr, {"PLAIN"}, std::make_shared<OpsStaticAuth>()}));
    dispatcher_ = std::make_unique<KvMuxDispatcher>(mux_.get());
    retry_ = std::make_shared<FailFastRetryStrategy>();
    cids_ = newCollectionIDManager(0, retry_, dispatcher_.get(), tracer_.get(), mgr_.get());
    crud_ = NewCrud(dispatcher_.get());
  }
  std::shared_ptr<CrudComponent> NewCrud(BucketCapabilityVerifier* verifier) {
    return newCRUDComponent(cids_, retry_, tracer_.get(), err_map_, verifier, dispatcher_.get(),
                            false, dispatcher_.get());
  }
  // Seeds the multiplexer; its bootstrap brings the real configuration.
  void Connect() {
    RouteConfig seed;
    seed.revID = -1;
    seed.kvServerList.NonSSLEndpoints = {{"halden://" + Addr(0), true}};
    mux_->OnNewRouteConfig(seed);
  }
  void TearDown() override {
    if (cids_) cids_->Close();
    if (mux_) {
      EXPECT_FALSE(mux_->Close());
    }
    crud_.reset();
    cids_.reset();
    dispatcher_.reset();
    mux_.reset();
    dialer_.reset();
    mgr_.reset();
  }

  std::string KvDescription(const std::string& collections) const {
    std::string nodes;
    for (int i = 0; i < nodes_; ++i) {
      nodes +=
          (i ? ", " : "") + std::string(R"({"host": "127.0.0.)") + std::to_string(i + 1) + "\"";
      if (static_cast<size_t>(i) < server_groups_.size()) {
        nodes += R"(, "serverGroup": ")" + server_groups_[static_cast<size_t>(i)] + "\"";
      }
      nodes += "}";
    }
    return R"({"bucket": "default", "nodes": [)" + nodes +
           R"(], "numVBuckets": 16, "users": {"user": "pa55word"}, "collections": )" + collections +
           extra_ + "}";
  }
  // Replaces the fake's collections; its ports stay.
  void SetCollections(const std::string& collections) {
    ASSERT_EQ(fc_.Control("/_fake/kv/config", KvDescription(collections)), 200);
  }
  void Fault(const std::string& fault) {
    ASSERT_EQ(fc_.Control("/_fake/kv/faults", R"({"faults": [)" + fault + "]}"), 200);
  }
  nlohmann::json Log() { return nlohmann::json::parse(fc_.Get("/_fake/kv/log")); }
  // Log entries of one opcode, in order.
  std::vector<nlohmann::json> Sent(memd::CmdCode cmd) {
    std::vector<nlohmann::json> out;
    for (const auto& e : Log()) {
      if (e["opcode"] == cmd) out.push_back(e);
    }
    return out;
  }
  // The KV address of a node, as its pipeline names it.
  std::string Addr(int node) const {
    return "127.0.0." + std::to_string(node + 1) + ":" + std::to_string(fc_.kv_ports()[node]);
  }

  // Runs one command and waits (bounded) for its outcome.
  template <typename Result, typename Fn>
  Outcome<Result> Run(Fn start) {
    auto ch = std::make_shared<base::Channel<Outcome<Result>>>(2);
    auto op = start([ch](const Result* res, const base::Error& err) {
      Outcome<Result> o;
      o.err = err;
      if (res) o.res = *res;
      ch->Send(std::move(o));
    });
    if (!op.ok()) {
      EXPECT_FALSE(ch->TryRecv().has_value()) << "callback after a synchronous error";
      return {true, op.error(), std::nullopt};
    }
    auto got = ch->RecvFor(10s);
    if (!got) return {false, base::New("no answer"), std::nullopt};
    return *got;
  }

  hd_testing::FakeCluster fc_;
  int nodes_ = 3;                           // KV nodes, on 127.0.0.1, 127.0.0.2, ...
  std::vector<std::string> server_groups_;  // of the first nodes, when set
  std::string extra_;
  std::unique_ptr<ConfigManagementComponent> mgr_;
  std::shared_ptr<ErrMapComponent> err_map_;
  std::unique_ptr<MemdClientDialerComponent> dialer_;
  std::unique_ptr<KvMux> mux_;
  std::unique_ptr<KvMuxDispatcher> dispatcher_;
  std::shared_ptr<const RetryStrategy> retry_;
  std::shared_ptr<RequestTracer> request_tracer_;  // set before Start to record spans
  std::shared_ptr<TracerComponent> tracer_;
  std::shared_ptr<CollectionsComponent> cids_;
  std::shared_ptr<CrudComponent> crud_;
};

}  // namespace hdcore
