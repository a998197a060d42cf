#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/channel.h"
#include "hdcore/crud_component.h"
#include "hdcore/errors.h"
#include "hdcore/kv_ops_cluster_testutil.h"
#include "hdcore/memd/codes.h"
#include "hdcore/observe_component.h"

namespace hdcore {
namespace {

class ReplicaTest : public KvOpsClusterTest {
 protected:
  void Begin(const std::string& extra) {
    Start(extra);
    Connect();
  }
  void Store(const std::string& key, const std::string& json) {
    auto o = InUsers<SetOptions>(key);
    o.Value = memd::Bytes(json);
    auto out = Run<StoreResult>([&](auto cb) { return crud_->Set(o, cb); });
    ASSERT_FALSE(out.err) << out.err.Message();
  }
  Outcome<GetReplicaResult> GetReplica(const std::string& key, int idx,
                                       const std::string& group = "") {
    auto o = InUsers<GetOneReplicaOptions>(key);
    o.ReplicaIdx = idx;
    o.ServerGroup = group;
    o.Deadline = std::chrono::steady_clock::now() + 5s;
    return Run<GetReplicaResult>([&](auto cb) { return crud_->GetOneReplica(o, cb); });
  }
  // Runs LookupInAnyReplica of path "a" and counts its callbacks, which
  // must be one.
  Outcome<LookupInResult> AnyReplica(const std::string& key, const std::string& group = "") {
    auto o = InUsers<LookupInOptions>(key);
    SubDocOp spec;
    spec.Op = memd::CmdSubDocGet;
    spec.Path = "a";
    o.Ops = {spec};
    o.Deadline = std::chrono::steady_clock::now() + 5s;
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto out = Run<LookupInResult>([&](auto cb) {
      return crud_->LookupInAnyReplica(
          group,
          [calls, cb](const LookupInResult* res, const base::Error& err) {
            if (calls->fetch_add(1) == 0) cb(res, err);
          },
          o);
    });
    std::this_thread::sleep_for(50ms);  // room for a second callback
    EXPECT_LE(calls->load(), 1);
    return out;
  }
  // The nodes that saw `cmd`, in order, with the extras they got.
  std::vector<std::pair<int, std::string>> Seen(memd::CmdCode cmd) {
    std::vector<std::pair<int, std::string>> out;
    for (const auto& e : Sent(cmd)) out.emplace_back(e["node"], e["extras"]);
    std::sort(out.begin(), out.end());
    return out;
  }
  // The node holding the active copy of `key`, from the fake's log of a Get.
  int ActiveNode(const std::string& key) {
    auto o = InUsers<GetOptions>(key);
    EXPECT_FALSE(Run<GetResult>([&](auto cb) { return crud_->Get(o, cb); }).err);
    return Sent(memd::CmdGet).back()["node"];
  }
};

TEST_F(ReplicaTest, EachReplicaIsReadFromTheNodeThatHoldsIt) {
  Begin(R"(, "numReplicas": 2)");
  Store("doc", R"({"a": 1})");
  const int active = ActiveNode("doc");
  for (int idx : {1, 2}) {
    SCOPED_TRACE(idx);
    auto got = GetReplica("doc", idx);
    ASSERT_FALSE(got.err) << got.err.Message();
    EXPECT_EQ(got.res->Value.view(), R"({"a": 1})");
    EXPECT_EQ(Sent(memd::CmdGetReplica).back()["node"], (active + idx) % 3);
  }
  EXPECT_TRUE(GetReplica("doc", 3).err);  // the bucket keeps two replicas
  EXPECT_TRUE(base::Is(GetReplica("missing", 1).err, ErrDocumentNotFound));
}

TEST_F(ReplicaTest, AServerGroupWithoutTheCopyIsRefused) {
  server_groups_ = {"g1", "g2", "g3"};
  Begin(R"(, "numReplicas": 1)");
  Store("doc", R"({"a": 1})");
  const int replica_node = (ActiveNode("doc") + 1) % 3;
  const std::string own = server_groups_[static_cast<size_t>(replica_node)];
  const std::string other = server_groups_[static_cast<size_t>((replica_node + 1) % 3)];
  EXPECT_FALSE(GetReplica("doc", 1, own).err);
  EXPECT_TRUE(base::Is(GetReplica("doc", 1, other).err, ErrNoReplicaForVBucketInServerGroup));

  // The fan-out asks only the copies of the group.
  auto got = AnyReplica("doc", own);
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(Seen(memd::CmdSubDocMultiLookup),
            (std::vector<std::pair<int, std::string>>{{replica_node, "20"}}));
  EXPECT_TRUE(base::Is(AnyReplica("doc", "nowhere").err, ErrNoReplicasInServerGroup));
}

TEST_F(ReplicaTest, AnyReplicaLooksUpEveryCopyAndCallsBackOnce) {
  Begin(R"(, "numReplicas": 2)");
  Store("doc", R"({"a": 7})");
  const int active = ActiveNode("doc");
  auto got = AnyReplica("doc");
  ASSERT_FALSE(got.err) << got.err.Message();
  ASSERT_EQ(got.res->Ops.size(), 1u);
  EXPECT_EQ(got.res->Ops[0].Value.view(), "7");
  // The active copy without flags, each replica with the replica-read flag
  // (the lookups after the first answer may have been cancelled unsent).
  auto seen = Seen(memd::CmdSubDocMultiLookup);
  ASSERT_FALSE(seen.empty());
  for (const auto& [node, extras] : seen) {
    EXPECT_EQ(extras, node == active ? "" : "20") << node;
  }

  // No copy has it: "document unretrievable", once, after all three.
  EXPECT_TRUE(base::Is(AnyReplica("missing").err, ErrDocumentUnretrievable));
}

// The first answer cancels the other copies' lookups even when the caller
// let go of the fan-out's handle at once: the replicas answer late, and the
// callback comes with the active copy's answer long before them.
TEST_F(ReplicaTest, TheFirstAnswerEndsTheOthersWithTheHandleDropped) {
  Begin(R"(, "numReplicas": 2)");
  Store("doc", R"({"a": 5})");
  const int active = ActiveNode("doc");
  std::string faults;
  for (int node = 0; node < 3; ++node) {
    if (node == active) continue;
    if (!faults.empty()) faults += ",";
    faults += R"({"opcode": )" + std::to_string(static_cast<int>(memd::CmdSubDocMultiLookup)) +
              R"(, "node": )" + std::to_string(node) + R"(, "action": "delay", "seconds": 2})";
  }
  Fault(faults);
  auto o = InUsers<LookupInOptions>("doc");
  SubDocOp spec;
  spec.Op = memd::CmdSubDocGet;
  spec.Path = "a";
  o.Ops = {spec};
  o.Deadline = std::chrono::steady_clock::now() + 5s;
  auto ch = std::make_shared<base::Channel<std::string>>(4);
  const auto start = std::chrono::steady_clock::now();
  {
    auto op = crud_->LookupInAnyReplica(
        "",
        [ch](const LookupInResult* res, const base::Error& err) {
          ch->Send(err ? err.Message() : std::string(res->Ops[0].Value.view()));
        },
        o);
    ASSERT_TRUE(op.ok()) << op.error().Message();
  }  // the handle goes here
  auto got = ch->RecvFor(5s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "5");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  std::this_thread::sleep_for(2500ms);  // the late answers change nothing
  EXPECT_FALSE(ch->TryRecv().has_value());
}

// Lets the fan-out through, then refuses replica reads to its lookups, so
// that only the active copy's lookup goes out.
class ReplicaReadsRefusedAfterTheFirstCheck : public BucketCapabilityVerifier {
 public:
  bool HasBucketCapabilityStatus(BucketCapability cap, CapabilityStatus s) const override {
    if (cap != BucketCapability::ReplicaRead || s != CapabilityStatus::Unsupported) return false;
    return checks_.fetch_add(1) > 0;
  }

 private:
  mutable std::atomic<int> checks_{0};
};

TEST_F(ReplicaTest, LookupsThatNeverWentOutStillLetTheFanOutCallBackOnce) {
  Begin(R"(, "numReplicas": 2)");
  Store("doc", R"({"a": 3})");
  ReplicaReadsRefusedAfterTheFirstCheck verifier;
  crud_ = NewCrud(&verifier);
  auto got = AnyReplica("doc");
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(got.res->Ops[0].Value.view(), "3");
  EXPECT_EQ(Seen(memd::CmdSubDocMultiLookup).size(), 1u);

  ReplicaReadsRefusedAfterTheFirstCheck again;
  crud_ = NewCrud(&again);
  EXPECT_TRUE(base::Is(AnyReplica("missing").err, ErrDocumentUnretrievable));

  // None went out: called back at once.
  auto o = InUsers<LookupInOptions>("doc");
  SubDocOp bad;
  bad.Op = memd::CmdSubDocGet;
  bad.Path = "a";
  bad.Value = memd::Bytes("not for a lookup");
  o.Ops = {bad};
  crud_ = NewCrud(dispatcher_.get());
  auto none = Run<LookupInResult>([&](auto cb) { return crud_->LookupInAnyReplica("", cb, o); });
  EXPECT_TRUE(base::Is(none.err, ErrDocumentUnretrievable)) << none.err.Message();
}

TEST_F(ReplicaTest, ABucketWithoutReplicaReadsRefusesTheFanOut) {
  Begin(R"(, "numReplicas": 1, "removeCapabilities": ["subdoc.ReplicaRead"])");
  Store("doc", R"({"a": 1})");
  EXPECT_TRUE(base::Is(AnyReplica("doc").err, ErrFeatureNotAvailable));
  EXPECT_TRUE(Sent(memd::CmdSubDocMultiLookup).empty());
}

TEST_F(ReplicaTest, AKetamaBucketHasNoCopiesToObserveOrReadFrom) {
  Begin(R"(, "ketama": true)");
  Store("doc", R"({"a": 1})");
  auto o = InUsers<GetOptions>("doc");
  auto plain = Run<GetResult>([&](auto cb) { return crud_->Get(o, cb); });
  ASSERT_FALSE(plain.err) << plain.err.Message();
  EXPECT_TRUE(base::Is(GetReplica("doc", 1).err, ErrInvalidServerIndex));
  EXPECT_TRUE(base::Is(AnyReplica("doc").err, ErrUnsupportedOperation));

  auto observe = newObserveComponent(cids_, retry_, tracer_.get(), dispatcher_.get());
  ObserveOptions ob;
  ob.Key = memd::Bytes("doc");
  auto key_state = Run<ObserveResult>([&](auto cb) { return observe->Observe(ob, cb); });
  EXPECT_TRUE(key_state.sync);
  EXPECT_TRUE(base::Is(key_state.err, ErrFeatureNotAvailable)) << key_state.err.Message();
  ObserveVbOptions vb;
  auto seqnos = Run<ObserveVbResult>([&](auto cb) { return observe->ObserveVb(vb, cb); });
  EXPECT_TRUE(base::Is(seqnos.err, ErrFeatureNotAvailable)) << seqnos.err.Message();
  EXPECT_TRUE(Sent(memd::CmdObserve).empty());
}

}  // namespace
}  // namespace hdcore
