#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "hdsdk/bulk_ops.h"
#include "hdsdk/errors.h"
#include "hdsdk/kv_cluster_testutil.h"

namespace hdsdk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class BulkClusterTest : public KvClusterTest {
 protected:
  void SetUp() override { Start(Description()); }

  void Seed(const std::vector<std::string>& ids, const json& value) {
    std::vector<UpsertOp> ups(ids.size());
    std::vector<BulkOp*> ops;
    for (size_t i = 0; i < ids.size(); ++i) {
      ups[i].ID = ids[i];
      ups[i].Value = value;
      ops.push_back(&ups[i]);
    }
    ASSERT_FALSE(coll_->Do(ops));
    for (auto& u : ups) ASSERT_FALSE(u.Err) << u.Err.Message();
  }
};

// Every kind in one batch of 1,000: each entry reports its own outcome.
TEST_F(BulkClusterTest, ThousandEntriesOfAllElevenKinds) {
  constexpr int kEntries = 1000;
  std::vector<std::string> existing;
  for (int i = 0; i < kEntries; ++i) existing.push_back("doc" + std::to_string(i));
  Seed(existing, json{{"n", 1}});
  // Counters and byte documents need values of their own.
  std::vector<UpsertOp> raw(kEntries);
  std::vector<BulkOp*> prep;
  for (int i = 0; i < kEntries; ++i) {
    raw[i].ID = "raw" + std::to_string(i);
    raw[i].Value = RawJSON{"10"};
    prep.push_back(&raw[i]);
  }
  ASSERT_FALSE(coll_->Do(prep));

  std::vector<std::unique_ptr<BulkOp>> owned;
  std::vector<BulkOp*> ops;
  for (int i = 0; i < kEntries; ++i) {
    const std::string doc = "doc" + std::to_string(i), rawid = "raw" + std::to_string(i);
    switch (i % 11) {
      case 0: {
        auto o = std::make_unique<GetOp>();
        o->ID = doc;
        owned.push_back(std::move(o));
        break;
      }
      case 1: {
        auto o = std::make_unique<GetAndTouchOp>();
        o->ID = doc;
        o->Expiry = 1h;
        owned.push_back(std::move(o));
        break;
      }
      case 2: {
        auto o = std::make_unique<TouchOp>();
        o->ID = doc;
        o->Expiry = 1h;
        owned.push_back(std::move(o));
        break;
      }
      case 3: {
        auto o = std::make_unique<RemoveOp>();
        o->ID = doc;
        owned.push_back(std::move(o));
        break;
      }
      case 4: {
        auto o = std::make_unique<UpsertOp>();
        o->ID = doc;
        o->Value = json{{"u", i}};
        owned.push_back(std::move(o));
        break;
      }
      case 5: {
        auto o = std::make_unique<InsertOp>();
        o->ID = "new" + std::to_string(i);
        o->Value = json::array({i});
        owned.push_back(std::move(o));
        break;
      }
      case 6: {
        auto o = std::make_unique<ReplaceOp>();
        o->ID = doc;
        o->Value = json{{"r", i}};
        owned.push_back(std::move(o));
        break;
      }
      case 7: {
        auto o = std::make_unique<AppendOp>();
        o->ID = rawid;
        o->Value = "1";
        owned.push_back(std::move(o));
        break;
      }
      case 8: {
        auto o = std::make_unique<PrependOp>();
        o->ID = rawid;
        o->Value = "2";
        owned.push_back(std::move(o));
        break;
      }
      case 9: {
        auto o = std::make_unique<IncrementOp>();
        o->ID = rawid;
        o->Delta = 5;
        owned.push_back(std::move(o));
        break;
      }
      case 10: {
        auto o = std::make_unique<DecrementOp>();
        o->ID = rawid;
        o->Delta = 3;
        owned.push_back(std::move(o));
        break;
      }
    }
    ops.push_back(owned.back().get());
  }
  ASSERT_FALSE(coll_->Do(ops));

  int checked = 0;
  for (int i = 0; i < kEntries; ++i) {
    BulkOp* op = ops[i];
    SCOPED_TRACE(i);
    if (auto* g = dynamic_cast<GetOp*>(op)) {
      ASSERT_FALSE(g->Err) << g->Err.Message();
      json v;
      ASSERT_FALSE(g->Result->Content(&v));
      EXPECT_EQ(v, (json{{"n", 1}}));
    } else if (auto* g = dynamic_cast<GetAndTouchOp*>(op)) {
      ASSERT_FALSE(g->Err) << g->Err.Message();
      EXPECT_NE(g->Result->Cas(), 0u);
    } else if (auto* t = dynamic_cast<TouchOp*>(op)) {
      ASSERT_FALSE(t->Err) << t->Err.Message();
      EXPECT_TRUE(t->Result.has_value());
    } else if (auto* r = dynamic_cast<RemoveOp*>(op)) {
      ASSERT_FALSE(r->Err) << r->Err.Message();
      ASSERT_TRUE(r->Result->MutationToken().has_value());
      EXPECT_EQ(r->Result->MutationToken()->BucketName(), "default");
    } else if (auto* u = dynamic_cast<UpsertOp*>(op)) {
      ASSERT_FALSE(u->Err) << u->Err.Message();
    } else if (auto* n = dynamic_cast<InsertOp*>(op)) {
      ASSERT_FALSE(n->Err) << n->Err.Message();
    } else if (auto* p = dynamic_cast<ReplaceOp*>(op)) {
      ASSERT_FALSE(p->Err) << p->Err.Message();
    } else if (auto* a = dynamic_cast<AppendOp*>(op)) {
      ASSERT_FALSE(a->Err) << a->Err.Message();
    } else if (auto* p = dynamic_cast<PrependOp*>(op)) {
      ASSERT_FALSE(p->Err) << p->Err.Message();
    } else if (auto* inc = dynamic_cast<IncrementOp*>(op)) {
      ASSERT_FALSE(inc->Err) << inc->Err.Message();
      EXPECT_EQ(inc->Result->Content(), 15u);
    } else if (auto* dec = dynamic_cast<DecrementOp*>(op)) {
      ASSERT_FALSE(dec->Err) << dec->Err.Message();
      EXPECT_EQ(dec->Result->Content(), 7u);
    }
    ++checked;
  }
  EXPECT_EQ(checked, kEntries);
  EXPECT_EQ(meter_->Count("increment"), 91);
  EXPECT_GE(tracer_->Count("bulk"), 3);
  auto gone = coll_->Get("doc3");
  EXPECT_TRUE(base::Is(gone.error(), ErrDocumentNotFound));
}

// A transcoder of the options' own: the batch decodes with it.
class ConstantTranscoder : public JSONTranscoder {
 public:
  base::Error Decode(std::string_view, uint32_t, json* target) const override {
    *target = "constant";
    return base::Error();
  }
};

TEST_F(BulkClusterTest, EdgeCasesOfSingleEntries) {
  Seed({"present"}, json{{"a", 1}});
  IncrementOp no_initial;
  no_initial.ID = "counter0";
  no_initial.Delta = 1;
  IncrementOp from_one;
  from_one.ID = "counter1";
  from_one.Delta = 1;
  from_one.Initial = 1;
  UpsertOp unencodable;
  unencodable.ID = "bytes";
  unencodable.Value = std::vector<uint8_t>{1, 2, 3};
  UpsertOp with_cas;
  with_cas.ID = "cas";
  with_cas.Value = json(1);
  with_cas.Cas = 42;
  RemoveOp missing;
  missing.ID = "missing";
  GetOp get;
  get.ID = "present";
  std::vector<BulkOp*> ops = {&no_initial, &from_one, nullptr, &unencodable,
                              &with_cas,   &missing,  &get};
  BulkOpOptions o;
  o.Transcoder = std::make_shared<ConstantTranscoder>();
  ASSERT_FALSE(coll_->Do(ops, &o));

  EXPECT_TRUE(base::Is(no_initial.Err, ErrDocumentNotFound)) << no_initial.Err.Message();
  EXPECT_FALSE(no_initial.Result.has_value());
  EXPECT_TRUE(base::Is(coll_->Get("counter0").error(), ErrDocumentNotFound));
  ASSERT_FALSE(from_one.Err) << from_one.Err.Message();
  EXPECT_EQ(from_one.Result->Content(), 1u);

  EXPECT_EQ(unencodable.Err.Message(), "binary data is not supported by JSONTranscoder");
  EXPECT_TRUE(base::Is(with_cas.Err, ErrInvalidArgument)) << with_cas.Err.Message();
  for (const auto& r : Sent(0x01)) {
    EXPECT_NE(r["key"], "bytes");
    EXPECT_NE(r["key"], "cas");
  }
  // Refused entries are still metered under their kind.
  EXPECT_EQ(meter_->Count("upsert"), 3);

  EXPECT_TRUE(base::Is(missing.Err, ErrDocumentNotFound));
  EXPECT_FALSE(missing.Result.has_value());
  ASSERT_FALSE(get.Err);
  json v;
  ASSERT_FALSE(get.Result->Content(&v));
  EXPECT_EQ(v, "constant");
}

// The server takes the delta unsigned: a decrement by -1 would zero the
// counter. It is refused unsent; its neighbours run.
TEST_F(BulkClusterTest, ANegativeDecrementIsRefusedUnsent) {
  IncrementOp start;
  start.ID = "counter";
  start.Delta = 1;
  start.Initial = 10;
  std::vector<BulkOp*> first = {&start};
  ASSERT_FALSE(coll_->Do(first));
  ASSERT_FALSE(start.Err) << start.Err.Message();
  DecrementOp negative;
  negative.ID = "counter";
  negative.Delta = -1;
  DecrementOp positive;
  positive.ID = "counter";
  positive.Delta = 3;
  std::vector<BulkOp*> ops = {&negative, &positive};
  ASSERT_FALSE(coll_->Do(ops));
  EXPECT_TRUE(base::Is(negative.Err, ErrInvalidArgument)) << negative.Err.Message();
  EXPECT_FALSE(negative.Result.has_value());
  ASSERT_FALSE(positive.Err) << positive.Err.Message();
  EXPECT_EQ(positive.Result->Content(), 7u);
  EXPECT_EQ(Sent(0x06).size(), 1u) << "one decrement sent";
  EXPECT_EQ(meter_->Count("decrement"), 2) << "the refused entry is still metered";
}

TEST_F(BulkClusterTest, EmptyAndNullOnlyBatchesReturnAtOnce) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(coll_->Do({}));
  EXPECT_FALSE(coll_->Do({nullptr, nullptr}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(tracer_->Count("bulk"), 2);
}

// The batch's timeout is entries x KVTimeout, counted from each entry's
// own dispatch; an options timeout replaces it.
TEST_F(BulkClusterTest, DeadlinesGrowWithTheBatch) {
  Seed({"a", "b", "c"}, json(1));
  Faults(json::array({{{"opcode", 0x00}, {"action", "delay"}, {"seconds", 2.5}}}));
  GetOp a, b, c;
  a.ID = "a";
  b.ID = "b";
  c.ID = "c";
  std::vector<BulkOp*> ops = {&a, &b, &c};
  ASSERT_FALSE(coll_->Do(ops));  // 3 x 2 s: the delayed entry still makes it
  for (GetOp* g : {&a, &b, &c}) EXPECT_FALSE(g->Err) << g->Err.Message();

  Faults(json::array({{{"opcode", 0x00}, {"action", "delay"}, {"seconds", 1.0}}}));
  BulkOpOptions o;
  o.Timeout = 300ms;
  GetOp late;
  late.ID = "a";
  std::vector<BulkOp*> one = {&late};
  ASSERT_FALSE(coll_->Do(one, &o));
  EXPECT_TRUE(base::Is(late.Err, ErrTimeout)) << late.Err.Message();
  EXPECT_FALSE(late.Result.has_value());
}

// Only a provider that cannot be had fails the call itself.
TEST_F(BulkClusterTest, ClosedClusterFailsTheCall) {
  ASSERT_FALSE(cluster_->Close());
  GetOp g;
  g.ID = "k";
  std::vector<BulkOp*> ops = {&g};
  EXPECT_TRUE(base::Is(coll_->Do(ops), ErrClusterClosed));
  cluster_.reset();
}

}  // namespace
}  // namespace hdsdk
