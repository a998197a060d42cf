#include "hdcore/observe_component.h"

#include <gtest/gtest.h>

#include "hdcore/error_records.h"
#include "hdcore/errors.h"
#include "hdcore/kv_ops_cluster_testutil.h"
#include "hdcore/memd/codes.h"

namespace hdcore {
namespace {

class ObserveTest : public KvOpsClusterTest {
 protected:
  void Begin(const std::string& extra = "") {
    Start(extra);
    Connect();
    observe_ = newObserveComponent(cids_, retry_, tracer_.get(), dispatcher_.get());
  }
  Outcome<ObserveResult> Observe(const std::string& key) {
    ObserveOptions o;
    o.Key = memd::Bytes(key);
    return Run<ObserveResult>([&](auto cb) { return observe_->Observe(o, cb); });
  }
  Outcome<ObserveVbResult> ObserveVb(uint16_t vb) {
    ObserveVbOptions o;
    o.VbID = vb;
    o.VbUUID = 0x77;
    return Run<ObserveVbResult>([&](auto cb) { return observe_->ObserveVb(o, cb); });
  }
  StoreResult Store(const std::string& key) {
    SetOptions o;
    o.Key = memd::Bytes(key);
    o.Value = memd::Bytes("v");
    auto out = Run<StoreResult>([&](auto cb) { return crud_->Set(o, cb); });
    EXPECT_FALSE(out.err) << out.err.Message();
    return out.res.value_or(StoreResult{});
  }

  std::shared_ptr<ObserveComponent> observe_;
};

TEST_F(ObserveTest, TheStateOfOneKey) {
  // The key travels in the value, where no collection id fits: the
  // connection must not have collections.
  Begin(R"(, "denyFeatures": [18])");
  const uint64_t cas = Store("abcde").Cas;
  auto got = Observe("abcde");
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(got.res->KeyState, 0x01);
  EXPECT_EQ(got.res->Cas, cas);
  auto sent = Sent(memd::CmdObserve).back();
  const std::string value = sent["value"];
  ASSERT_EQ(value.size(), 9u);  // vbucket, key length, key
  EXPECT_EQ(value.substr(2), std::string("\x00\x05", 2) + "abcde");
  EXPECT_EQ(sent["key"], "");
  EXPECT_EQ(Observe("never").res->KeyState, 0x80);

  // The reply must be exactly 13 bytes longer than the key it names.
  struct Case {
    std::string valuehex;
    bool ok;
  } cases[] = {
      {"000000056162636465010000000000000009", true},
      {"0000000561626364650100000000000009", false},
      {"00000005616263646501000000000000000900", false},
      {"0000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.valuehex);
    Fault(R"({"opcode": 146, "action": "status", "status": 0, "valuehex": ")" + c.valuehex + "\"}");
    auto out = Observe("abcde");
    if (c.ok) {
      ASSERT_FALSE(out.err) << out.err.Message();
      EXPECT_EQ(out.res->Cas, 9u);
    } else {
      EXPECT_TRUE(base::Is(out.err, ErrServerResponseParse)) << out.err.Message();
    }
  }
}

TEST_F(ObserveTest, VbucketSequenceNumbersAndFailovers) {
  Begin(R"(, "persistLag": 1, "failovers": {"5": [4660, 17]})");
  const uint16_t vb = Store("k1").MutationToken.VbID;
  Store("k1");
  auto plain = ObserveVb(vb);
  ASSERT_FALSE(plain.err) << plain.err.Message();
  EXPECT_FALSE(plain.res->DidFailover);
  EXPECT_EQ(plain.res->VbID, vb);
  EXPECT_EQ(plain.res->VbUUID, 0x0000AB1E0000CAFEu);
  EXPECT_EQ(plain.res->PersistSeqNo, 1u);  // each vbucket counts its own changes
  EXPECT_EQ(plain.res->CurrentSeqNo, 2u);
  EXPECT_EQ(Sent(memd::CmdObserveSeqNo).back()["extras"], "");

  auto failed_over = ObserveVb(5);
  ASSERT_FALSE(failed_over.err) << failed_over.err.Message();
  EXPECT_TRUE(failed_over.res->DidFailover);
  EXPECT_EQ(failed_over.res->OldVbUUID, 4660u);
  EXPECT_EQ(failed_over.res->LastSeqNo, 17u);

  const std::string format0 =
      "00"
      "0003" +
      std::string(48, '1');
  struct Case {
    std::string name, valuehex;
    bool ok;
  } cases[] = {
      {"format 0, 27 bytes", format0, true},
      {"format 1, 27 bytes", "01" + format0.substr(2), false},
      {"format 1, 43 bytes", "01" + format0.substr(2) + std::string(32, '2'), true},
      {"format 0, 26 bytes", format0.substr(0, 52), false},
      {"another format", "02" + format0.substr(2) + std::string(32, '2'), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fault(R"({"opcode": 145, "action": "status", "status": 0, "valuehex": ")" + c.valuehex + "\"}");
    auto out = ObserveVb(3);
    if (c.ok) {
      ASSERT_FALSE(out.err) << out.err.Message();
      EXPECT_EQ(out.res->CurrentSeqNo, 0x1111111111111111u);
    } else {
      EXPECT_TRUE(base::Is(out.err, ErrServerResponseParse)) << out.err.Message();
    }
  }
}

TEST_F(ObserveTest, ADeadlineTimesOutUnambiguously) {
  Begin();
  Store("first");  // brings the bucket's configuration
  Fault(R"({"opcode": 145, "action": "noreply"})");
  ObserveVbOptions o;
  o.Deadline = std::chrono::steady_clock::now() + 50ms;
  auto out = Run<ObserveVbResult>([&](auto cb) { return observe_->ObserveVb(o, cb); });
  auto* rec = base::As<TimeoutError>(out.err);
  ASSERT_NE(rec, nullptr) << out.err.Message();
  EXPECT_EQ(rec->OperationID, "ObserveVb");
  EXPECT_TRUE(base::Is(rec->InnerError, ErrUnambiguousTimeout));
}

// A bucket of a fixed type whose keys all live in vbucket 0.
class FixedBucket : public BucketUtils {
 public:
  explicit FixedBucket(BucketType t) : type_(t) {}
  BucketType GetBucketType() const override { return type_; }
  base::Result<uint16_t> KeyToVbucket(std::string_view) const override { return uint16_t{0}; }

 private:
  BucketType type_;
};

TEST_F(ObserveTest, OnlyVbucketMappedBucketsCanBeObserved) {
  Begin();
  Store("first");
  for (BucketType t : {BktTypeKetama, BktTypeNone}) {
    FixedBucket bucket(t);
    auto obs = newObserveComponent(cids_, retry_, tracer_.get(), &bucket);
    ObserveOptions o;
    o.Key = memd::Bytes("k");
    auto a = Run<ObserveResult>([&](auto cb) { return obs->Observe(o, cb); });
    EXPECT_TRUE(a.sync);
    EXPECT_TRUE(base::Is(a.err, ErrFeatureNotAvailable));
    auto b = Run<ObserveVbResult>([&](auto cb) { return obs->ObserveVb(ObserveVbOptions{}, cb); });
    EXPECT_TRUE(b.sync);
    EXPECT_TRUE(base::Is(b.err, ErrFeatureNotAvailable));
  }
  EXPECT_TRUE(Sent(memd::CmdObserve).empty());
  EXPECT_TRUE(Sent(memd::CmdObserveSeqNo).empty());
}

}  // namespace
}  // namespace hdcore
