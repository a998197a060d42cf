#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "hdcore/capture_logger_testutil.h"
#include "hdsdk/bulk_ops.h"
#include "hdsdk/errors.h"
#include "hdsdk/kv_cluster_testutil.h"
#include "hdsdk/kv_provider_core.h"
#include "hdsdk/logging.h"
#include "hdsdk/scan_options.h"

namespace hdsdk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kRangeCreate = 0xda, kRangeContinue = 0xdb, kRangeCancel = 0xdc;
constexpr int kGetCollectionID = 0xbb;

// 1024 vbuckets over three nodes, as a real cluster has them.
class RangeScanClusterTest : public KvClusterTest {
 protected:
  void SetUp() override { Start(Description(3, 1024)); }

  // Stores `n` documents "doc<i>" = {"i": i} plus `extra` keys, in batches
  // that fit the client's request queues.
  void Fill(int n, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) ids.push_back("doc" + std::to_string(i));
    ids.insert(ids.end(), extra.begin(), extra.end());
    constexpr size_t kBatch = 1000;
    for (size_t from = 0; from < ids.size(); from += kBatch) {
      std::vector<UpsertOp> ups(std::min(kBatch, ids.size() - from));
      std::vector<BulkOp*> ops;
      for (size_t i = 0; i < ups.size(); ++i) {
        ups[i].ID = ids[from + i];
        ups[i].Value = json{{"i", from + i}};
        ops.push_back(&ups[i]);
      }
      ASSERT_FALSE(coll_->Do(ops));
      for (auto& u : ups) ASSERT_FALSE(u.Err) << u.Err.Message();
    }
    keys_ = std::set<std::string>(ids.begin(), ids.end());
  }

  // Every key the scan yields, counted; fails on a scan error.
  std::map<std::string, int> Drain(const ScanType& type, const ScanOptions& o,
                                   std::vector<ScanResultItem>* items = nullptr) {
    std::map<std::string, int> seen;
    auto res = coll_->Scan(&type, &o);
    EXPECT_TRUE(res.ok()) << res.error().Message();
    if (!res.ok()) return seen;
    while (auto item = (*res)->Next()) {
      ++seen[item->ID()];
      if (items) items->push_back(*item);
    }
    EXPECT_FALSE((*res)->Err()) << (*res)->Err().Message();
    return seen;
  }

  void ExpectEachKeyOnce(const std::map<std::string, int>& seen) {
    EXPECT_EQ(seen.size(), keys_.size());
    for (const auto& [k, n] : seen) {
      EXPECT_EQ(n, 1) << k;
      EXPECT_TRUE(keys_.count(k)) << k;
    }
  }

  std::set<std::string> keys_;
};

// Keys whose first character is U+100000 or above sort past F4 80.
const std::vector<std::string> kHighKeys = {"\xF4\x80\x80\x80high", "\xF4\x8F\xBF\xBFtop",
                                            "\xEF\xBF\xBDreplacement"};

TEST_F(RangeScanClusterTest, RangeScanYieldsEachKeyOnce) {
  Fill(10000, kHighKeys);
  MutationState state;
  {
    auto r = coll_->Upsert("doc1", json{{"i", 1}});
    ASSERT_TRUE(r.ok());
    state.Add({*r->MutationToken()});
  }
  struct Case {
    const char* name;
    bool ids_only;
    bool consistent;
    uint16_t concurrency;
  };
  for (const Case& c : {Case{"content", false, false, 1}, Case{"ids only", true, false, 4},
                        Case{"consistent with", false, true, 2}}) {
    SCOPED_TRACE(c.name);
    RangeScan all;
    ScanOptions o;
    o.IDsOnly = c.ids_only;
    o.Concurrency = c.concurrency;
    if (c.consistent) o.ConsistentWith = state;
    std::vector<ScanResultItem> items;
    ExpectEachKeyOnce(Drain(all, o, &items));
    ASSERT_FALSE(items.empty());
    json v;
    base::Error err = items[0].Content(&v);
    EXPECT_EQ(c.ids_only, static_cast<bool>(err));
    EXPECT_EQ(items[0].IDOnly(), c.ids_only);
  }
  // The create carried the snapshot requirement for the token's vbucket.
  bool snapshot = false;
  for (const auto& r : Sent(kRangeCreate)) {
    snapshot |= r["value"].get<std::string>().find("snapshot_requirements") != std::string::npos;
  }
  EXPECT_TRUE(snapshot);
}

TEST_F(RangeScanClusterTest, TermsBoundTheRange) {
  Fill(0, {"a1", "a2", "b1", "b2", "c1"});
  struct Case {
    std::optional<ScanTerm> from, to;
    std::set<std::string> want;
  };
  const std::vector<Case> cases = {
      {ScanTerm{"b"}, std::nullopt, {"b1", "b2", "c1"}},
      {std::nullopt, ScanTerm{"b1"}, {"a1", "a2", "b1"}},
      {ScanTerm{"a2", true}, ScanTerm{"c1", true}, {"b1", "b2"}},
  };
  for (const Case& c : cases) {
    RangeScan r;
    r.From = c.from;
    r.To = c.to;
    std::set<std::string> got;
    for (const auto& [k, n] : Drain(r, ScanOptions{})) got.insert(k);
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(RangeScanClusterTest, SamplingYieldsTheLimit) {
  Fill(3000);
  SamplingScan s;
  s.Limit = 10;
  s.Seed = 99;
  auto res = coll_->Scan(&s);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  int n = 0;
  while ((*res)->Next()) ++n;
  EXPECT_EQ(n, 10);
  EXPECT_FALSE((*res)->Next());
  EXPECT_FALSE((*res)->Err());
  // The seed travels to the server as given.
  EXPECT_NE(Sent(kRangeCreate).at(0)["value"].get<std::string>().find("\"seed\":99"),
            std::string::npos);
}

TEST_F(RangeScanClusterTest, ArgumentErrorsComeBeforeAnyTraffic) {
  SamplingScan zero;
  struct Other : ScanType {};
  Other other;
  struct Case {
    const ScanType* type;
    std::string message;
  };
  for (const Case& c :
       {Case{&zero, "invalid arguments: sampling scan limit must be greater than 0"},
        Case{&other,
             "invalid arguments: only RangeScan and SamplingScan are "
             "supported for ScanType"},
        Case{nullptr,
             "invalid arguments: only RangeScan and SamplingScan are "
             "supported for ScanType"}}) {
    auto res = coll_->Scan(c.type);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().Message(), c.message);
    EXPECT_TRUE(base::Is(res.error(), ErrInvalidArgument));
  }
  EXPECT_TRUE(Sent(kRangeCreate).empty());
}

// The collection id comes from an operation of its own: the default
// collection (empty names included) without a request; any other with one
// request under its own span, carrying no impersonated user.
TEST_F(RangeScanClusterTest, CollectionIDIsAnOperationOfItsOwn) {
  auto provider = bucket_->getKvProvider();
  ASSERT_TRUE(provider.ok()) << provider.error().Message();
  auto core = std::dynamic_pointer_cast<KvProviderCore>(*provider);
  ASSERT_NE(core, nullptr);
  const size_t asked = Sent(kGetCollectionID).size();
  for (const char* scope : {"", "_default"}) {
    for (const char* name : {"", "_default"}) {
      auto c = bucket_->Scope(scope)->Collection(name);
      auto id = core->getCollectionID(base::Context(), *c, nullptr, 2s, "someone");
      ASSERT_TRUE(id.ok()) << id.error().Message();
      EXPECT_EQ(*id, 0u) << scope << "." << name;
    }
  }
  EXPECT_EQ(Sent(kGetCollectionID).size(), asked);
  EXPECT_EQ(tracer_->Count("get_collection_id"), 0);

  auto users = bucket_->Scope("app")->Collection("users");
  auto id = core->getCollectionID(base::Context(), *users, nullptr, 2s, "someone");
  ASSERT_TRUE(id.ok()) << id.error().Message();
  EXPECT_EQ(*id, 8u);
  auto sent = Sent(kGetCollectionID);
  ASSERT_EQ(sent.size(), asked + 1);
  EXPECT_EQ(sent.back()["value"], "app.users");
  EXPECT_EQ(sent.back()["frames"], "") << "no user frame";
  EXPECT_EQ(tracer_->Count("get_collection_id"), 1);

  // A scan of a named collection asks through the same operation.
  RangeScan all;
  auto scan = users->Scan(&all);
  ASSERT_TRUE(scan.ok()) << scan.error().Message();
  while ((*scan)->Next()) {
  }
  EXPECT_FALSE((*scan)->Err()) << (*scan)->Err().Message();
  EXPECT_EQ(tracer_->Count("get_collection_id"), 2);
  EXPECT_EQ(Sent(kGetCollectionID).size(), asked + 2);
}

// Busy creates lower the concurrency until one runner is left.
TEST_F(RangeScanClusterTest, BusyServersLeaveOneRunner) {
  Fill(500);
  hdcore::CaptureLogger logs(SetLogger);
  Faults(json::array(
      {{{"opcode", kRangeCreate}, {"action", "status"}, {"status", 0x85}, {"count", 4}}}));
  RangeScan all;
  ScanOptions o;
  o.Concurrency = 4;
  ExpectEachKeyOnce(Drain(all, o));
  int shut = 0;
  for (const auto& [level, line] : logs.Lines()) {
    shut += line.find("Shutting down scan runner") != std::string::npos;
  }
  EXPECT_EQ(shut, 3);
}

TEST_F(RangeScanClusterTest, TemporaryFailureRetriesTheVbucket) {
  Fill(300);
  Faults(json::array(
      {{{"opcode", kRangeCreate}, {"action", "status"}, {"status", 0x86}, {"count", 3}}}));
  ExpectEachKeyOnce(Drain(RangeScan{}, ScanOptions{}));
}

// A partition that moves or loses its connection mid-scan resumes after the
// last key it delivered.
TEST_F(RangeScanClusterTest, MovedVbucketAndDroppedConnectionResume) {
  Fill(4000);
  // The vbucket holding the most documents, so the fault hits it after its
  // first item.
  std::map<int, int> per_vbucket;
  for (const auto& r : Sent(0x01)) ++per_vbucket[r["vbucket"].get<int>()];
  int vb = 0;
  for (const auto& [v, n] : per_vbucket) {
    if (n > per_vbucket[vb]) vb = v;
  }
  ASSERT_GE(per_vbucket[vb], 3);
  for (const char* action : {"move", "close"}) {
    SCOPED_TRACE(action);
    const size_t creates = Sent(kRangeCreate).size();
    Faults(json::array({{{"opcode", kRangeContinue},
                         {"action", action},
                         {"vbucket", vb},
                         {"skip", 1},
                         {"count", 1}}}));
    ScanOptions o;
    o.BatchItemLimit = 1;
    ExpectEachKeyOnce(Drain(RangeScan{}, o));
    int resumed = 0;
    auto sent = Sent(kRangeCreate);
    for (size_t i = creates; i < sent.size(); ++i) {
      resumed += sent[i]["value"].get<std::string>().find("excl_start") != std::string::npos;
    }
    EXPECT_EQ(resumed, 1);
  }
}

// Several partitions scanned at once while vbuckets move under them: each
// moved partition resumes on its new node, the others keep their scans, and
// every key still comes once.
class RangeScanMovesTest : public RangeScanClusterTest {
 protected:
  void SetUp() override { Start(Description(3, 64)); }
};

TEST_F(RangeScanMovesTest, ConcurrentPartitionsSurviveMoves) {
  Fill(1000);
  for (uint16_t concurrency : {8, 3}) {
    SCOPED_TRACE(concurrency);
    json faults = json::array();
    for (int vb = 0; vb < 22; ++vb) {
      faults.push_back({{"opcode", kRangeContinue},
                        {"action", "move"},
                        {"vbucket", vb * 3 % 64},
                        {"skip", 1},
                        {"count", 1}});
    }
    Faults(faults);
    ScanOptions o;
    o.Concurrency = concurrency;
    o.BatchItemLimit = 2;
    ExpectEachKeyOnce(Drain(RangeScan{}, o));
  }
}

// A create carries no retry strategy of its own; one that loses its
// connection is sent again once the connection is back, and the scan
// completes.
TEST_F(RangeScanClusterTest, ACreateThatLosesItsConnectionIsSentAgain) {
  Fill(300);
  const size_t creates = Sent(kRangeCreate).size();
  Faults(json::array({{{"opcode", kRangeCreate}, {"action", "close"}, {"count", 1}}}));
  ExpectEachKeyOnce(Drain(RangeScan{}, ScanOptions{}));
  EXPECT_GT(Sent(kRangeCreate).size() - creates, 1024u) << "the lost create went out again";
}

// Closing mid-scan cancels the open scans and returns once no runner is
// left.
TEST_F(RangeScanClusterTest, CloseMidScanCancelsOpenScans) {
  Fill(3000);
  // Continues stall after the first few, so that scans are open at Close
  // however slowly the machine runs.
  const size_t continues = Sent(kRangeContinue).size();
  Faults(json::array({json{{"opcode", kRangeContinue}, {"action", "noreply"}, {"skip", 24}}}));
  RangeScan all;
  ScanOptions o;
  o.Concurrency = 4;
  o.BatchItemLimit = 1;
  auto res = coll_->Scan(&all, &o);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE((*res)->Next());
  // Close once every runner waits on a stalled continue: a runner caught
  // between partitions has no scan open to cancel.
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       Sent(kRangeContinue).size() < continues + 24 + o.Concurrency &&
       std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE((*res)->Close());
  EXPECT_TRUE(base::Is((*res)->Err(), ErrRequestCanceled));
  // The fake logs the cancels as they arrive, which may be after Close.
  for (const auto until = std::chrono::steady_clock::now() + 5s;
       Sent(kRangeCancel).empty() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(200ms);
  const size_t cancels = Sent(kRangeCancel).size();
  EXPECT_GE(cancels, 1u);
  EXPECT_LE(cancels, 4u);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Sent(kRangeCancel).size(), cancels);  // nothing runs on after Close
  res->reset();
  ASSERT_EQ(fc_.Control("/_fake/kv/faults", R"({"faults":[]})"), 200);
}

// A stalled or always busy server fails the scan at its timeout.
TEST_F(RangeScanClusterTest, StalledOrBusyServerTimesOut) {
  Fill(50);
  struct Case {
    json fault;
  };
  for (const Case& c :
       {Case{{{"opcode", kRangeContinue}, {"action", "noreply"}}}, Case{{{"opcode", kRangeCreate},
                                                                         {"action", "status"},
                                                                         {"status", 0x85},
                                                                         {"count", 100000}}}}) {
    SCOPED_TRACE(c.fault.dump());
    Faults(json::array({c.fault}));
    ScanOptions o;
    o.Timeout = 800ms;
    const auto start = std::chrono::steady_clock::now();
    RangeScan all;
    auto res = coll_->Scan(&all, &o);
    base::Error err;
    if (!res.ok()) {
      err = res.error();
    } else {
      while ((*res)->Next()) {
      }
      err = (*res)->Err();
    }
    EXPECT_TRUE(base::Is(err, ErrTimeout)) << err.Message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_EQ(fc_.Control("/_fake/kv/faults", R"({"faults":[]})"), 200);
  }
}

class RangeScanKetamaTest : public KvClusterTest {
 protected:
  void SetUp() override {
    auto kv = Description();
    kv["ketama"] = true;
    Start(kv);
  }
};

TEST_F(RangeScanKetamaTest, MemcachedBucketsCannotScan) {
  RangeScan all;
  auto res = coll_->Scan(&all);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Message(), "invalid arguments: can only use Scan with halden buckets");
}

}  // namespace
}  // namespace hdsdk
