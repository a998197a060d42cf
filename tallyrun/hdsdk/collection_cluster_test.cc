#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/context.h"
#include "hdcore/capture_logger_testutil.h"
#include "hdcore/error_records.h"
#include "hdsdk/analytics.h"
#include "hdsdk/bucket.h"
#include "hdsdk/bucket_manager.h"
#include "hdsdk/bulk_ops.h"
#include "hdsdk/cluster.h"
#include "hdsdk/cluster_close_testutil.h"
#include "hdsdk/collection.h"
#include "hdsdk/error_records.h"
#include "hdsdk/errors.h"
#include "hdsdk/kv_cluster_testutil.h"
#include "hdsdk/logging.h"
#include "hdsdk/query.h"
#include "hdsdk/query_index_manager.h"
#include "hdsdk/scan_options.h"
#include "hdsdk/search.h"
#include "hdsdk/search_kinds.h"
#include "hdsdk/search_options.h"
#include "hdsdk/subdoc_specs.h"
#include "hdsdk/user_manager.h"
#include "hdsdk/view_options.h"
#include "hdsdk/views.h"
#include "testing/child_process.h"
#include "testing/fake_cluster.h"
#include "testing/tls_material.h"

namespace hdsdk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr uint64_t kFakeVbUUID = 188145337420542;

json KvDescription(json extra = json::object()) {
  json kv = {{"bucket", "default"},
             {"nodes", json::array({{{"host", "127.0.0.1"}}})},
             {"numVBuckets", 16},
             {"users", {{"user", "pa55word"}}},
             {"collections", {{"app.users", 8}}}};
  kv.update(extra);
  return kv;
}

// A cluster connected through Connect to a one-node fake; the tests reach it
// only through Collection.
class CollectionClusterTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(KvDescription()); }
  void TearDown() override {
    if (cluster_) {
      EXPECT_FALSE(cluster_->Close());
    }
  }

  static ClusterOptions ClientOptions(bool mutation_tokens = true, bool breaker = true) {
    ClusterOptions opts;
    opts.Username = "user";
    opts.Password = "pa55word";
    opts.SecurityConfig.AllowedSaslMechanisms = {"PLAIN"};
    opts.AppTelemetryConfig.Disabled = true;
    opts.OrphanReporterConfig.Disabled = true;
    opts.DisableMutationTokens = !mutation_tokens;
    opts.CircuitBreakerConfig.Disabled = !breaker;
    opts.TimeoutsConfig.KVTimeout = 2s;
    return opts;
  }
  std::string ConnStr() { return "halden://127.0.0.1:" + std::to_string(fc_.kv_ports()[0]); }

  void Start(const json& kv, bool mutation_tokens = true, bool breaker = true) {
    hd_testing::FakeCluster::Options o;
    o.config_json = json{{"kv", kv}}.dump();
    ASSERT_TRUE(fc_.Start(o)) << fc_.error();
    auto c = Connect(ConnStr(), ClientOptions(mutation_tokens, breaker));
    ASSERT_TRUE(c.ok()) << c.error().Message();
    cluster_ = std::move(*c);
    bucket_ = cluster_->Bucket("default");
    coll_ = bucket_->DefaultCollection();
  }

  void Configure(const json& kv) { ASSERT_EQ(fc_.Control("/_fake/kv/config", kv.dump()), 200); }
  // The requests of `opcode` the fake saw.
  std::vector<json> Sent(int opcode) {
    std::vector<json> out;
    for (auto r : json::parse(fc_.Get("/_fake/kv/log"))) {
      if (r["opcode"] != opcode) continue;
      r["value"] = Latin1(r["value"]);
      out.push_back(r);
    }
    return out;
  }
  // The fake logs bytes as Latin-1 characters; JSON made them UTF-8.
  static std::string Latin1(const std::string& utf8) {
    std::string out;
    for (size_t i = 0; i < utf8.size(); ++i) {
      const auto c = static_cast<uint8_t>(utf8[i]);
      if (c < 0x80 || i + 1 == utf8.size()) {
        out += static_cast<char>(c);
      } else {
        out += static_cast<char>(((c & 0x03) << 6) | (static_cast<uint8_t>(utf8[++i]) & 0x3f));
      }
    }
    return out;
  }

  hd_testing::FakeCluster fc_;
  std::unique_ptr<Cluster> cluster_;
  std::unique_ptr<Bucket> bucket_;
  std::unique_ptr<Collection> coll_;
};

std::string Text(const GetResult& r) {
  json v;
  EXPECT_FALSE(r.Content(&v));
  return v.dump();
}

TEST_F(CollectionClusterTest, DocumentLifecycle) {
  const json doc = {{"name", "ada"}, {"age", 36}};
  auto up = coll_->Upsert("k1", doc);
  ASSERT_TRUE(up.ok()) << up.error().Message();
  ASSERT_TRUE(up->MutationToken().has_value());
  EXPECT_EQ(up->MutationToken()->PartitionUUID(), kFakeVbUUID);
  EXPECT_EQ(up->MutationToken()->BucketName(), "default");

  auto got = coll_->Get("k1");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(Text(*got), doc.dump());
  EXPECT_EQ(got->Cas(), up->Cas());
  EXPECT_EQ(got->flags(), kJSONFormatFlags);
  EXPECT_FALSE(got->Expiry().has_value());

  auto ins = coll_->Insert("k1", doc);
  ASSERT_FALSE(ins.ok());
  EXPECT_TRUE(base::Is(ins.error(), ErrDocumentExists));
  ASSERT_NE(base::As<KeyValueError>(ins.error()), nullptr) << ins.error().Message();
  EXPECT_EQ(base::As<KeyValueError>(ins.error())->DocumentID, "k1");

  ReplaceOptions stale;
  stale.Cas = up->Cas() + 1000;
  auto rep = coll_->Replace("k1", json{{"v", 2}}, &stale);
  ASSERT_FALSE(rep.ok());
  EXPECT_TRUE(base::Is(rep.error(), ErrCasMismatch) || base::Is(rep.error(), ErrDocumentExists))
      << rep.error().Message();
  ReplaceOptions fresh;
  fresh.Cas = up->Cas();
  ASSERT_TRUE(coll_->Replace("k1", json{{"v", 2}}, &fresh).ok());

  auto there = coll_->Exists("k1");
  ASSERT_TRUE(there.ok()) << there.error().Message();
  EXPECT_TRUE(there->Exists());
  auto rm = coll_->Remove("k1");
  ASSERT_TRUE(rm.ok()) << rm.error().Message();
  auto tombstone = coll_->Exists("k1");
  ASSERT_TRUE(tombstone.ok()) << tombstone.error().Message();
  EXPECT_FALSE(tombstone->Exists());
  EXPECT_EQ(tombstone->Cas(), rm->Cas()) << "the tombstone's CAS";
  auto never = coll_->Exists("never");
  ASSERT_TRUE(never.ok()) << never.error().Message();
  EXPECT_FALSE(never->Exists());
  EXPECT_EQ(never->Cas(), 0u);
  auto gone = coll_->Get("k1");
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(base::Is(gone.error(), ErrDocumentNotFound));
  EXPECT_TRUE(base::Is(coll_->Remove("k1").error(), ErrDocumentNotFound));
}

TEST_F(CollectionClusterTest, NamedCollectionAndDefaults) {
  auto scope = bucket_->Scope("app");
  auto users = scope->Collection("users");
  ASSERT_TRUE(users->Upsert("u", json{{"x", 1}}).ok());
  EXPECT_TRUE(base::Is(coll_->Get("u").error(), ErrDocumentNotFound)) << "other collection";
  auto got = users->Get("u");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(Text(*got), R"({"x":1})");
  const auto sets = Sent(0x01);
  ASSERT_FALSE(sets.empty());
  EXPECT_EQ(sets.back()["cid"], 8);
}

TEST_F(CollectionClusterTest, ExpiryAndLocks) {
  UpsertOptions o;
  o.Expiry = 45s;
  ASSERT_TRUE(coll_->Upsert("e", json{{"a", 1}}, &o).ok());
  o.Expiry = std::chrono::hours(24 * 31);
  ASSERT_TRUE(coll_->Upsert("e", json{{"a", 1}}, &o).ok());
  UpsertOptions keep;
  keep.PreserveExpiry = true;
  ASSERT_TRUE(coll_->Upsert("e", json{{"a", 1}}, &keep).ok());
  const auto sets = Sent(0x01);
  ASSERT_EQ(sets.size(), 3u);
  auto expiry = [](const json& r) {
    return std::stoul(r["extras"].get<std::string>().substr(8, 8), nullptr, 16);
  };
  EXPECT_EQ(expiry(sets[0]), 45u);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  EXPECT_NEAR(static_cast<double>(expiry(sets[1])), static_cast<double>(now + 31 * 86400), 5);
  EXPECT_EQ(expiry(sets[2]), 0u);
  EXPECT_NE(sets[2]["frames"], "") << "preserve-expiry travels as a frame";

  ReplaceOptions both;
  both.Expiry = 10s;
  both.PreserveExpiry = true;
  auto refused = coll_->Replace("e", json{{"a", 2}}, &both);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(base::Is(refused.error(), ErrInvalidArgument));
  EXPECT_EQ(refused.error().Message(),
            "invalid arguments: cannot use expiry and preserve ttl together for replace");
  EXPECT_TRUE(Sent(0x03).empty());

  ASSERT_TRUE(coll_->Touch("e", 0s).ok());
  ASSERT_TRUE(coll_->GetAndTouch("e", 20s).ok());
  auto locked = coll_->GetAndLock("e", 1900ms);
  ASSERT_TRUE(locked.ok()) << locked.error().Message();
  EXPECT_FALSE(coll_->Unlock("e", locked->Cas()));
  ASSERT_TRUE(coll_->GetAndLock("e", 500ms).ok());
  // A lock time past what 32 bits carry is refused unsent.
  auto too_long = coll_->GetAndLock("e", std::chrono::seconds(int64_t{1} << 32));
  EXPECT_TRUE(base::Is(too_long.error(), ErrInvalidArgument)) << too_long.error().Message();
  const auto locks = Sent(0x94);
  ASSERT_EQ(locks.size(), 2u);
  EXPECT_EQ(locks[0]["extras"], "00000001");
  EXPECT_EQ(locks[1]["extras"], "00000001") << "under a second is a second, not the default";
}

// An expiry past the last second 32 bits carry (2106-02-07T06:28:15Z) is
// refused before anything is sent, by every call that takes one; a nearer
// one travels as its absolute time.
TEST_F(CollectionClusterTest, ExpiriesPast2106AreRefusedUnsent) {
  using years = std::chrono::years;
  const Duration kMax = Duration::max();
  struct Case {
    Duration expiry;
    bool accepted;
  };
  const Case cases[] = {
      {years(70), true}, {years(79), true}, {years(81), false}, {years(100), false}, {kMax, false}};
  // Each call, its opcode and where its frame's extras hold the expiry.
  struct Call {
    const char* name;
    int opcode;
    size_t at;  // hex offset of the expiry in the extras
    std::function<base::Error(const std::string& key, Duration expiry)> run;
  };
  auto bulk = [this](auto op) {
    std::vector<BulkOp*> ops{&op};
    if (base::Error err = coll_->Do(ops)) return err;
    return op.Err;
  };
  const json one = 1;
  const std::vector<Call> calls = {
      {"Upsert", 0x01, 8,
       [&](const std::string& k, Duration e) {
         UpsertOptions o;
         o.Expiry = e;
         return coll_->Upsert(k, json{{"a", 1}}, &o).error();
       }},
      {"Insert", 0x02, 8,
       [&](const std::string& k, Duration e) {
         InsertOptions o;
         o.Expiry = e;
         return coll_->Insert(k + "-new", json{{"a", 1}}, &o).error();
       }},
      {"Replace", 0x03, 8,
       [&](const std::string& k, Duration e) {
         ReplaceOptions o;
         o.Expiry = e;
         return coll_->Replace(k, json{{"a", 2}}, &o).error();
       }},
      {"Touch", 0x1c, 0,
       [&](const std::string& k, Duration e) { return coll_->Touch(k, e).error(); }},
      {"GetAndTouch", 0x1d, 0,
       [&](const std::string& k, Duration e) { return coll_->GetAndTouch(k, e).error(); }},
      {"MutateIn", 0xd1, 0,
       [&](const std::string& k, Duration e) {
         MutateInOptions o;
         o.Expiry = e;
         return coll_->MutateIn(k, {UpsertSpec("b", &one)}, &o).error();
       }},
      {"Increment", 0x05, 32,
       [&](const std::string& k, Duration e) {
         IncrementOptions o;
         o.Expiry = e;
         o.Delta = 1;
         o.Initial = 5;
         return coll_->Binary().Increment(k + "-n", &o).error();
       }},
      {"Decrement", 0x06, 32,
       [&](const std::string& k, Duration e) {
         DecrementOptions o;
         o.Expiry = e;
         o.Delta = 1;
         o.Initial = 5;
         return coll_->Binary().Decrement(k + "-n", &o).error();
       }},
      {"bulk Upsert", 0x01, 8,
       [&](const std::string& k, Duration e) {
         UpsertOp op;
         op.ID = k;
         op.Value = json{{"a", 1}};
         op.Expiry = e;
         return bulk(std::move(op));
       }},
      {"bulk Insert", 0x02, 8,
       [&](const std::string& k, Duration e) {
         InsertOp op;
         op.ID = k + "-new";
         op.Value = json{{"a", 1}};
         op.Expiry = e;
         return bulk(std::move(op));
       }},
      {"bulk Replace", 0x03, 8,
       [&](const std::string& k, Duration e) {
         ReplaceOp op;
         op.ID = k;
         op.Value = json{{"a", 2}};
         op.Expiry = e;
         return bulk(std::move(op));
       }},
      {"bulk Touch", 0x1c, 0,
       [&](const std::string& k, Duration e) {
         TouchOp op;
         op.ID = k;
         op.Expiry = e;
         return bulk(std::move(op));
       }},
      {"bulk GetAndTouch", 0x1d, 0,
       [&](const std::string& k, Duration e) {
         GetAndTouchOp op;
         op.ID = k;
         op.Expiry = e;
         return bulk(std::move(op));
       }},
      {"bulk Increment", 0x05, 32,
       [&](const std::string& k, Duration e) {
         IncrementOp op;
         op.ID = k + "-n";
         op.Delta = 1;
         op.Initial = 5;
         op.Expiry = e;
         return bulk(std::move(op));
       }},
      {"bulk Decrement", 0x06, 32,
       [&](const std::string& k, Duration e) {
         DecrementOp op;
         op.ID = k + "-n";
         op.Delta = 1;
         op.Initial = 5;
         op.Expiry = e;
         return bulk(std::move(op));
       }},
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    const Call& call = calls[i];
    for (size_t j = 0; j < std::size(cases); ++j) {
      const Case& c = cases[j];
      const std::string key = "exp" + std::to_string(i) + "-" + std::to_string(j);
      ASSERT_TRUE(coll_->Upsert(key, json{{"a", 0}}).ok());
      const size_t before = Sent(call.opcode).size();
      const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
      base::Error err = call.run(key, c.expiry);
      const auto sent = Sent(call.opcode);
      const std::string what =
          std::string(call.name) + " with " + std::to_string(c.expiry.count()) + " ns";
      if (!c.accepted) {
        ASSERT_TRUE(err) << what;
        EXPECT_TRUE(base::Is(err, ErrInvalidArgument)) << what << ": " << err.Message();
        EXPECT_NE(err.Message().find("2106-02-07T06:28:15Z"), std::string::npos) << err.Message();
        EXPECT_EQ(sent.size(), before) << what << " was sent";
        continue;
      }
      ASSERT_FALSE(err) << what << ": " << err.Message();
      ASSERT_EQ(sent.size(), before + 1) << what;
      const std::string extras = sent.back()["extras"];
      ASSERT_GE(extras.size(), call.at + 8) << what;
      const double wire = static_cast<double>(std::stoul(extras.substr(call.at, 8), nullptr, 16));
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(c.expiry).count();
      EXPECT_NEAR(wire, static_cast<double>(now + secs), 5) << what;
    }
  }
}

// A document is written as the application gave it or refused: text that
// is not valid UTF-8, in a value or an object key, answers the JSON
// writer's error and nothing is sent.
TEST_F(CollectionClusterTest, InvalidUtf8InADocumentIsRefusedUnsent) {
  const std::string bad("\xff\xfe\xc3", 3);
  const json bad_docs[] = {json(bad), json{{"k", bad}}, json{{bad, 1}},
                           json{{"a", {{"b", json::array({1, bad})}}}}};
  for (const json& doc : bad_docs) {
    const size_t upserts = Sent(0x01).size();
    auto up = coll_->Upsert("u1", doc);
    ASSERT_FALSE(up.ok());
    EXPECT_NE(up.error().Message().find("invalid UTF-8"), std::string::npos)
        << up.error().Message();
    UpsertOp op;
    op.ID = "u1";
    op.Value = doc;
    std::vector<BulkOp*> ops{&op};
    ASSERT_FALSE(coll_->Do(ops));
    ASSERT_TRUE(op.Err);
    EXPECT_NE(op.Err.Message().find("invalid UTF-8"), std::string::npos) << op.Err.Message();
    EXPECT_EQ(Sent(0x01).size(), upserts);

    const size_t mutations = Sent(0xd1).size();
    MutateInOptions upsert;
    upsert.StoreSemantic = StoreSemanticsUpsert;
    auto sub = coll_->MutateIn("u1", {UpsertSpec("v", &doc)}, &upsert);
    ASSERT_FALSE(sub.ok());
    EXPECT_NE(sub.error().Message().find("invalid UTF-8"), std::string::npos)
        << sub.error().Message();
    EXPECT_EQ(Sent(0xd1).size(), mutations);
  }
  EXPECT_TRUE(base::Is(coll_->Get("u1").error(), ErrDocumentNotFound));

  // Valid text goes as it is, HTML characters escaped as JSON allows.
  const json good = {{"caf\xc3\xa9", "<\xe2\x82\xac&>"}};
  ASSERT_TRUE(coll_->Upsert("u2", good).ok());
  EXPECT_EQ(Sent(0x01).back()["value"], "{\"caf\xc3\xa9\":\"\\u003c\xe2\x82\xac\\u0026\\u003e\"}");
  auto got = coll_->Get("u2");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  json back;
  ASSERT_FALSE(got->Content(&back));
  EXPECT_EQ(back, good);
}

TEST_F(CollectionClusterTest, BinaryOperations) {
  auto bin = coll_->Binary();
  auto missing = bin.Append("b", "x");
  ASSERT_FALSE(missing.ok());
  const auto* kv = base::As<KeyValueError>(missing.error());
  ASSERT_NE(kv, nullptr);
  EXPECT_TRUE(base::Is(kv->InnerError, ErrDocumentNotFound)) << missing.error().Message();

  ASSERT_TRUE(coll_->Upsert("b", RawJSON{"\"mid\""}).ok());
  ASSERT_TRUE(bin.Append("b", "z").ok());
  ASSERT_TRUE(bin.Prepend("b", "a").ok());
  auto got = coll_->Get("b");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->contents(), "a\"mid\"z");

  IncrementOptions no_create;
  no_create.Initial = -1;
  no_create.Delta = 1;
  EXPECT_TRUE(base::Is(bin.Increment("n", &no_create).error(), ErrDocumentNotFound));
  EXPECT_EQ(Sent(0x05).back()["extras"].get<std::string>().substr(32), "ffffffff")
      << "no initial value: the counter is not created";
  auto zero = bin.Increment("n");
  ASSERT_TRUE(zero.ok()) << zero.error().Message();
  EXPECT_EQ(zero->Content(), 0u);
  IncrementOptions plus;
  plus.Delta = 5;
  EXPECT_EQ(bin.Increment("n", &plus)->Content(), 5u);
  DecrementOptions minus;
  minus.Delta = 2;
  EXPECT_EQ(bin.Decrement("n", &minus)->Content(), 3u);

  IncrementOptions with_cas;
  with_cas.Cas = 5;
  EXPECT_EQ(bin.Increment("n", &with_cas).error().Message(),
            "invalid arguments: cas is not supported for the Increment operation");
  EXPECT_EQ(bin.Decrement("n", &with_cas).error().Message(),
            "invalid arguments: cas is not supported for the Decrement operation");
}

TEST_F(CollectionClusterTest, ProjectedGets) {
  json doc = {{"a", 1}, {"b", {{"c", "deep"}, {"d", 4}}}, {"tags", {"x", "y"}}};
  for (int i = 0; i < 16; ++i) doc["f" + std::to_string(i)] = i;
  UpsertOptions uo;
  uo.Expiry = 100s;
  ASSERT_TRUE(coll_->Upsert("p", doc, &uo).ok());

  GetOptions two;
  two.Project = {"a", "b.c"};
  auto got = coll_->Get("p", &two);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(Text(*got), R"({"a":1,"b":{"c":"deep"}})");
  EXPECT_EQ(got->flags(), 0u);

  GetOptions sixteen;
  for (int i = 0; i < 16; ++i) sixteen.Project.push_back("f" + std::to_string(i));
  auto many = coll_->Get("p", &sixteen);
  ASSERT_TRUE(many.ok()) << many.error().Message();
  json all;
  ASSERT_FALSE(many->Content(&all));
  EXPECT_EQ(all.size(), 16u);
  EXPECT_EQ(all["f15"], 15);

  GetOptions sixteen_exp = sixteen;
  sixteen_exp.WithExpiry = true;
  auto fetched = coll_->Get("p", &sixteen_exp);
  ASSERT_TRUE(fetched.ok()) << fetched.error().Message();
  ASSERT_FALSE(fetched->Content(&all));
  EXPECT_EQ(all.size(), 16u);
  ASSERT_TRUE(fetched->Expiry().has_value());

  GetOptions only_expiry;
  only_expiry.WithExpiry = true;
  auto whole = coll_->Get("p", &only_expiry);
  ASSERT_TRUE(whole.ok()) << whole.error().Message();
  EXPECT_EQ(Text(*whole), doc.dump());
  EXPECT_EQ(whole->flags(), kJSONFormatFlags);
  ASSERT_TRUE(whole->Expiry().has_value());
  EXPECT_GT(*whole->Expiry(), 90s);
  EXPECT_LE(*whole->Expiry(), 100s);

  ASSERT_TRUE(coll_->Upsert("forever", json{{"a", 1}}).ok());
  auto forever = coll_->Get("forever", &only_expiry);
  ASSERT_TRUE(forever.ok()) << forever.error().Message();
  EXPECT_EQ(forever->Expiry(), std::chrono::nanoseconds(0)) << "no expiry: the zero time";

  GetOptions expiry_and_path;
  expiry_and_path.WithExpiry = true;
  expiry_and_path.Project = {"tags[1]"};
  auto one = coll_->Get("p", &expiry_and_path);
  ASSERT_TRUE(one.ok()) << one.error().Message();
  EXPECT_EQ(one->flags(), 0u);
  EXPECT_EQ(Text(*one), R"({"tags":["y"]})");

  auto lookups = Sent(0xd0);
  lookups.erase(lookups.begin() + 4);  // "forever"
  ASSERT_EQ(lookups.size(), 5u);
  // Spec counts: 2, 16, 2 (expiry + whole document), 3 (expiry, flags,
  // document), 2 (expiry + path).
  auto count = [](const json& r) {
    size_t n = 0;
    const std::string v = r["value"];
    for (size_t i = 0; i + 4 <= v.size(); ++n) {
      const size_t len = (static_cast<uint8_t>(v[i + 2]) << 8) | static_cast<uint8_t>(v[i + 3]);
      i += 4 + len;
    }
    return n;
  };
  EXPECT_EQ(count(lookups[0]), 2u);
  EXPECT_EQ(count(lookups[1]), 16u);
  EXPECT_EQ(count(lookups[2]), 2u);
  EXPECT_EQ(count(lookups[3]), 3u);
  EXPECT_EQ(count(lookups[4]), 2u);
}

// A quoted member is one name: the projection places it unquoted, path by
// path (one path) and from the whole document (17 paths).
TEST_F(CollectionClusterTest, ProjectionsPlaceQuotedMembersUnderTheirNames) {
  json doc = {{"a.b", 1}, {"x`y", {{"[0]", "z"}}}, {"n", {{"m.k", true}}}};
  for (int i = 0; i < 14; ++i) doc["f" + std::to_string(i)] = i;
  ASSERT_TRUE(coll_->Upsert("q", doc).ok());
  const json want = {{"a.b", 1}, {"x`y", {{"[0]", "z"}}}, {"n", {{"m.k", true}}}};

  for (const std::vector<std::string>& paths :
       {std::vector<std::string>{"`a.b`"}, std::vector<std::string>{"`x``y`.`[0]`"},
        std::vector<std::string>{"n.`m.k`"}}) {
    GetOptions one;
    one.Project = paths;
    auto got = coll_->Get("q", &one);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    json v;
    ASSERT_FALSE(got->Content(&v));
    const std::string top = paths[0][0] == 'n' ? "n" : paths[0][1] == 'a' ? "a.b" : "x`y";
    EXPECT_EQ(v, json({{top, want[top]}})) << paths[0] << ": " << Text(*got);
  }

  GetOptions many;
  many.Project = {"`a.b`", "`x``y`.`[0]`", "n.`m.k`"};
  for (int i = 0; i < 14; ++i) many.Project.push_back("f" + std::to_string(i));
  ASSERT_EQ(many.Project.size(), 17u);
  const size_t lookups = Sent(0xd0).size();
  auto whole = coll_->Get("q", &many);
  ASSERT_TRUE(whole.ok()) << whole.error().Message();
  ASSERT_EQ(Sent(0xd0).size(), lookups + 1);
  json v;
  ASSERT_FALSE(whole->Content(&v));
  EXPECT_EQ(v.size(), 17u) << Text(*whole);
  EXPECT_EQ(v["a.b"], 1) << Text(*whole);
  EXPECT_EQ(v["x`y"], want["x`y"]) << Text(*whole);
  EXPECT_EQ(v["n"], want["n"]) << Text(*whole);
  EXPECT_EQ(v["f13"], 13);
}

TEST_F(CollectionClusterTest, LookupInSpecs) {
  ASSERT_TRUE(coll_->Upsert("l", json{{"a", {{"x", 1}}}, {"arr", {1, 2, 3}}}).ok());
  auto r = coll_->LookupIn("l", {GetSpec("a"), ExistsSpec("b"), ExistsSpec("arr"), GetSpec(""),
                                 GetSpec("nope"), CountSpec("arr")});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  std::string raw;
  ASSERT_FALSE(r->ContentAt(0, &raw));
  EXPECT_EQ(raw, R"({"x":1})");
  EXPECT_FALSE(r->Exists(1));
  ASSERT_FALSE(r->ContentAt(1, &raw));
  EXPECT_EQ(raw, "false");
  EXPECT_TRUE(r->Exists(2));
  json whole;
  ASSERT_FALSE(r->ContentAt(3, &whole));
  EXPECT_EQ(whole["arr"].size(), 3u);
  EXPECT_TRUE(base::Is(r->ContentAt(4, &raw), ErrPathNotFound));
  EXPECT_FALSE(r->Exists(4));
  json n;
  ASSERT_FALSE(r->ContentAt(5, &n));
  EXPECT_EQ(n, 3);
  EXPECT_EQ(r->ContentAt(6, &raw).Message(), "invalid arguments: invalid index");
  // Opcodes on the wire: a whole-document get is 0x00.
  const std::string v = Sent(0xd0).back()["value"];
  EXPECT_EQ(static_cast<uint8_t>(v[0]), 0xc5);
  EXPECT_EQ(static_cast<uint8_t>(v[4 + 1]), 0xc6);

  LookupInSpecOptions xattr{true};
  EXPECT_EQ(coll_->LookupIn("l", {GetSpec("", &xattr)}).error().Message(),
            "invalid xattr fetch with no path");
  const size_t sent = Sent(0xd0).size();
  auto too_long = coll_->LookupIn("l", {GetSpec(std::string(70000, 'p'))});
  ASSERT_FALSE(too_long.ok());
  EXPECT_TRUE(base::Is(too_long.error(), ErrInvalidArgument)) << too_long.error().Message();
  EXPECT_EQ(Sent(0xd0).size(), sent);
  EXPECT_TRUE(base::Is(coll_->LookupIn("missing", {GetSpec("a")}).error(), ErrDocumentNotFound));
}

// A lookup without specs is refused before anything is sent, as a mutation
// without specs is; a record shows a key's bytes that are not UTF-8
// escaped, so that a search for the key finds it.
TEST_F(CollectionClusterTest, EmptyLookupsAreRefusedAndRecordsEscapeKeys) {
  ASSERT_TRUE(coll_->Upsert("l", json{{"a", 1}}).ok());
  const size_t lookups = Sent(0xd0).size();
  const size_t mutations = Sent(0xd1).size();
  const base::Error no_lookup = coll_->LookupIn("l", {}).error();
  const base::Error no_mutation = coll_->MutateIn("l", {}).error();
  for (const base::Error& err : {no_lookup, no_mutation}) {
    EXPECT_TRUE(base::Is(err, ErrInvalidArgument)) << err.Message();
    EXPECT_NE(err.Message().find("at least one op must be present"), std::string::npos)
        << err.Message();
  }
  EXPECT_EQ(Sent(0xd0).size(), lookups);
  EXPECT_EQ(Sent(0xd1).size(), mutations);

  const std::string key("k\xff\xfe-\xc3\xa9", 6);
  const base::Error missing = coll_->Get(key).error();
  ASSERT_TRUE(base::Is(missing, ErrDocumentNotFound)) << missing.Message();
  EXPECT_NE(missing.Message().find(R"("document_id":"k\\xff\\xfe-)"
                                   "\xc3\xa9\""),
            std::string::npos)
      << missing.Message();
  EXPECT_EQ(missing.Message().find("\xef\xbf\xbd"), std::string::npos) << "no U+FFFD";
}

TEST_F(CollectionClusterTest, MutateInSpecs) {
  const json two = 2;
  const json list = {7, 8};
  MutateInOptions upsert;
  upsert.StoreSemantic = StoreSemanticsUpsert;
  auto created = coll_->MutateIn(
      "m", {UpsertSpec("a", &two), ArrayAppendSpec("arr", &list, nullptr)}, &upsert);
  ASSERT_FALSE(created.ok()) << "array append to a missing array";
  ArraySpecOptions multi;
  multi.HasMultiple = true;
  multi.CreatePath = true;
  created =
      coll_->MutateIn("m", {UpsertSpec("a", &two), ArrayAppendSpec("arr", &list, &multi)}, &upsert);
  ASSERT_TRUE(created.ok()) << created.error().Message();
  EXPECT_TRUE(created->MutationToken().has_value());
  auto last = Sent(0xd1).back();
  EXPECT_EQ(last["extras"].get<std::string>().substr(last["extras"].get<std::string>().size() - 2),
            "01");
  EXPECT_NE(last["value"].get<std::string>().find("7,8"), std::string::npos);

  auto doc = coll_->Get("m");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(Text(*doc), R"({"a":2,"arr":[7,8]})");

  MutateInOptions insert;
  insert.StoreSemantic = StoreSemanticsInsert;
  EXPECT_TRUE(
      base::Is(coll_->MutateIn("m", {UpsertSpec("b", &two)}, &insert).error(), ErrDocumentExists));
  MutateInOptions bad;
  bad.StoreSemantic = 3;
  EXPECT_EQ(coll_->MutateIn("m", {UpsertSpec("b", &two)}, &bad).error().Message(),
            "invalid arguments: invalid StoreSemantics value provided");
  EXPECT_EQ(coll_->MutateIn("m", {InsertSpec("", &two)}).error().Message(),
            "invalid arguments: cannot specify a blank path with InsertSpec");
  const json five = 5;
  EXPECT_EQ(coll_->MutateIn("m", {ArrayAppendSpec("arr", &five, &multi)}).error().Message(),
            "invalid arguments: not a JSON array");

  MutateInOptions stale;
  stale.Cas = doc->Cas() + 99;
  auto lost = coll_->MutateIn("m", {UpsertSpec("a", &five)}, &stale);
  ASSERT_FALSE(lost.ok());
  const auto* kv = base::As<KeyValueError>(lost.error());
  ASSERT_NE(kv, nullptr) << lost.error().Message();
  EXPECT_TRUE(base::Is(kv->InnerError, ErrDocumentExists)) << lost.error().Message();

  // A null value is the JSON null; a remove sends none; a macro goes
  // unquoted with the macro and xattr path flags (the fake does not expand
  // macros, so only the request is checked).
  MutateInSpecOptions xattr_create{true, true};
  (void)coll_->MutateIn("m", {UpsertSpec("n", nullptr),
                              WithMacro(UpsertSpec("meta.cas", nullptr, &xattr_create),
                                        MutationMacro{"${Mutation.CAS}"}),
                              RemoveSpec("a")});
  const std::string v = Sent(0xd1).back()["value"];
  EXPECT_NE(v.find("nnull"), std::string::npos);
  EXPECT_NE(v.find("meta.cas${Mutation.CAS}"), std::string::npos);
  const size_t macro_at = v.find("meta.cas") - 8;
  EXPECT_EQ(static_cast<uint8_t>(v[macro_at + 1]), 0x15);
  EXPECT_EQ(v.substr(v.size() - 1), "a") << "the remove carries no value";

  ASSERT_TRUE(coll_->MutateIn("m", {RemoveSpec("")}).ok());
  EXPECT_TRUE(base::Is(coll_->Get("m").error(), ErrDocumentNotFound));
}

TEST_F(CollectionClusterTest, DurabilityOptionChecks) {
  hdcore::CaptureLogger log(SetLogger);
  UpsertOptions mixed;
  mixed.PersistTo = 1;
  mixed.DurabilityLevel = DurabilityLevelMajority;
  EXPECT_EQ(coll_->Upsert("d", json{{"a", 1}}, &mixed).error().Message(),
            "invalid arguments: cannot mix observe based durability and synchronous durability");
  UpsertOptions unknown;
  unknown.DurabilityLevel = 5;
  EXPECT_EQ(coll_->Upsert("d", json{{"a", 1}}, &unknown).error().Message(),
            "invalid arguments: unexpected durability level");
  EXPECT_TRUE(Sent(0x01).empty()) << "refused before sending";

  UpsertOptions majority;
  majority.DurabilityLevel = DurabilityLevelMajority;
  majority.Timeout = 1s;
  (void)coll_->Upsert("d", json{{"a", 1}}, &majority);
  EXPECT_TRUE(log.Has(LogWarn, "Durable operation in use so timeout value coerced up to 1.5s"));
  const auto sets = Sent(0x01);
  ASSERT_EQ(sets.size(), 1u);
  // The durability frame: level 1 and a timeout of 1500 ms.
  EXPECT_NE(sets[0]["frames"].get<std::string>().find("0105dc"), std::string::npos)
      << sets[0]["frames"];
}

TEST_F(CollectionClusterTest, DefaultDurableTimeoutIsCoercedAtEachComputation) {
  ASSERT_TRUE(cluster_->Close() == base::Error());
  cluster_.reset();
  fc_.Stop();
  hd_testing::FakeCluster::Options o;
  o.config_json = json{{"kv", KvDescription()}}.dump();
  ASSERT_TRUE(fc_.Start(o));
  ClusterOptions opts;
  opts.Username = "user";
  opts.Password = "pa55word";
  opts.SecurityConfig.AllowedSaslMechanisms = {"PLAIN"};
  opts.AppTelemetryConfig.Disabled = true;
  opts.TimeoutsConfig.KVTimeout = 1s;
  auto c = Connect("halden://127.0.0.1:" + std::to_string(fc_.kv_ports()[0]), opts);
  ASSERT_TRUE(c.ok());
  cluster_ = std::move(*c);
  bucket_ = cluster_->Bucket("default");
  coll_ = bucket_->DefaultCollection();
  hdcore::CaptureLogger log(SetLogger);
  UpsertOptions majority;
  majority.DurabilityLevel = DurabilityLevelMajority;
  (void)coll_->Upsert("d", json{{"a", 1}}, &majority);
  size_t coerced = 0;
  for (const auto& [level, line] : log.Lines()) {
    if (line == "Durable operation in user so timeout value coerced up to 1.5s") {
      EXPECT_EQ(level, LogWarn);
      ++coerced;
    }
  }
  EXPECT_GE(coerced, 2u) << "logged at each computation";
}

TEST_F(CollectionClusterTest, ObserveDurabilityWithoutReplicas) {
  UpsertOptions two_copies;
  two_copies.PersistTo = 2;
  EXPECT_TRUE(
      base::Is(coll_->Upsert("o", json{{"a", 1}}, &two_copies).error(), ErrDurabilityImpossible));
  UpsertOptions replicate;
  replicate.ReplicateTo = 1;
  EXPECT_TRUE(
      base::Is(coll_->Upsert("o", json{{"a", 1}}, &replicate).error(), ErrDurabilityImpossible));
  EXPECT_TRUE(Sent(0x91).empty()) << "no poll when impossible";

  UpsertOptions persisted;
  persisted.PersistTo = 1;
  auto ok = coll_->Upsert("o", json{{"a", 1}}, &persisted);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_FALSE(Sent(0x91).empty());

  // The persisted seqno lags: the copy never catches up before the deadline.
  Configure(KvDescription({{"persistLag", 100}}));
  UpsertOptions short_wait = persisted;
  short_wait.Timeout = 300ms;
  auto late = coll_->Upsert("o", json{{"a", 2}}, &short_wait);
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(base::Is(late.error(), ErrAmbiguousTimeout)) << late.error().Message();
}

TEST_F(CollectionClusterTest, FailoverThatLostTheMutationFailsTheWait) {
  auto first = coll_->Upsert("f", json{{"a", 1}});
  ASSERT_TRUE(first.ok());
  const auto& token = *first->MutationToken();
  json failovers;
  // The old branch ended before this mutation.
  failovers[std::to_string(token.PartitionID())] = {kFakeVbUUID, 0};
  Configure(KvDescription({{"failovers", failovers}}));
  UpsertOptions persisted;
  persisted.PersistTo = 1;
  persisted.Timeout = 2s;
  auto lost = coll_->Upsert("f", json{{"a", 2}}, &persisted);
  ASSERT_FALSE(lost.ok()) << "a lost mutation is never reported durable";
  EXPECT_TRUE(base::Is(lost.error(), ErrMutationLost)) << lost.error().Message();
}

TEST_F(CollectionClusterTest, ObserveNeedsMutationTokens) {
  cluster_->Close();
  cluster_.reset();
  fc_.Stop();
  Start(KvDescription(), false);
  UpsertOptions persisted;
  persisted.PersistTo = 1;
  EXPECT_EQ(coll_->Upsert("t", json{{"a", 1}}, &persisted).error().Message(),
            "invalid arguments: cannot use observe based durability without mutation tokens");
  auto plain = coll_->Upsert("t", json{{"a", 1}});
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->MutationToken().has_value());
}

// A mutation the server received before the connection closed may have
// happened: it is not sent again, and it fails at once with the
// connection's error rather than waiting for its deadline. A read lost the
// same way goes out again on the new connection.
TEST_F(CollectionClusterTest, AMutationLostWithItsConnectionFailsAtOnceWithTheConnectionsError) {
  ASSERT_TRUE(coll_->Upsert("lost", json{{"a", 1}}).ok());
  const auto close_next = [this](int opcode) {
    ASSERT_EQ(fc_.Control("/_fake/kv/faults",
                          json{{"faults", {{{"opcode", opcode}, {"action", "close"}}}}}.dump()),
              200);
  };
  const struct {
    const char* name;
    int opcode;
    std::function<base::Error()> run;
  } mutations[] = {
      {"upsert", 0x01,
       [&] {
         UpsertOptions o;
         o.Timeout = 20s;
         return coll_->Upsert("lost", json{{"a", 2}}, &o).error();
       }},
      {"remove", 0x04,
       [&] {
         RemoveOptions o;
         o.Timeout = 20s;
         return coll_->Remove("lost", &o).error();
       }},
      {"bulk upsert", 0x01,
       [&] {
         UpsertOp op;
         op.ID = "lost";
         op.Value = json{{"a", 3}};
         BulkOpOptions o;
         o.Timeout = 20s;
         if (base::Error err = coll_->Do({&op}, &o)) return err;
         return op.Err;
       }},
  };
  for (const auto& m : mutations) {
    SCOPED_TRACE(m.name);
    close_next(m.opcode);
    const size_t sent = Sent(m.opcode).size();
    const auto start = std::chrono::steady_clock::now();
    const base::Error err = m.run();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "not its deadline";
    ASSERT_TRUE(err);
    EXPECT_FALSE(base::Is(err, ErrTimeout)) << err.Message();
    EXPECT_TRUE(base::Is(err, base::ErrEOF())) << err.Message();
    EXPECT_EQ(err.Message().rfind("EOF", 0), 0u) << err.Message();
    EXPECT_EQ(Sent(m.opcode).size(), sent + 1) << "sent once";
  }
  close_next(0x00);
  GetOptions g;
  g.Timeout = 20s;
  auto got = coll_->Get("lost", &g);
  ASSERT_TRUE(got.ok()) << got.error().Message();
}

// Each call returns exactly once whatever wins: the reply, the deadline or
// the caller's cancellation; nothing runs after the cluster is closed.
TEST_F(CollectionClusterTest, RepliesDeadlinesAndCancelsRace) {
  // The race's own timeouts and cancels would trip the circuit breaker and
  // fail even the long-deadline calls.
  cluster_->Close();
  cluster_.reset();
  fc_.Stop();
  Start(KvDescription(), true, false);
  ASSERT_TRUE(coll_->Upsert("race", json{{"a", 1}}).ok());
  ASSERT_EQ(fc_.Control("/_fake/kv/faults",
                        R"({"faults": [{"opcode": 0, "action": "delay", "seconds": 0.02,
                            "count": 10}]})"),
            200);
  std::atomic<int> returned{0};
  std::atomic<int> succeeded{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        GetOptions o;
        o.Timeout = i % 4 == 0 ? 2000ms : std::chrono::milliseconds(1 + (i * 7 + t) % 60);
        auto [ctx, cancel] = base::WithCancel(base::Context::Background());
        o.Context = ctx;
        std::thread canceller;
        if (i % 3 == 0)
          canceller = std::thread([c = cancel, i] {
            std::this_thread::sleep_for(std::chrono::milliseconds(i % 20));
            c();
          });
        auto r = coll_->Get("race", &o);
        if (canceller.joinable()) canceller.join();
        cancel();
        if (r.ok()) ++succeeded;
        ++returned;
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(returned.load(), 200);
  EXPECT_GT(succeeded.load(), 0);
  // Operations still in flight when the cluster closes end with it.
  std::vector<std::thread> late;
  for (int t = 0; t < 4; ++t) {
    late.emplace_back([&] { (void)coll_->Get("race"); });
  }
  for (auto& c : late) c.join();
  EXPECT_FALSE(cluster_->Close());
  cluster_.reset();
  auto closed = coll_->Get("race");
  ASSERT_FALSE(closed.ok());
  EXPECT_TRUE(base::Is(closed.error(), ErrClusterClosed)) << closed.error().Message();
}

// Handles made from temporaries, as a C++ chain makes them: each keeps the
// bucket it needs.
TEST_F(CollectionClusterTest, HandlesOutliveTheTemporariesTheyCameFrom) {
  auto chained = cluster_->Bucket("default")->DefaultCollection();
  auto named = cluster_->Bucket("default")->Scope("app")->Collection("users");
  auto scope = cluster_->Bucket("default")->Scope("app");
  auto from_scope = scope->Collection("users");
  scope.reset();
  auto binary = cluster_->Bucket("default")->DefaultCollection()->Binary();
  auto internal = cluster_->Bucket("default")->Internal();

  auto up = chained->Upsert("chained", json{{"a", 1}});
  ASSERT_TRUE(up.ok()) << up.error().Message();
  auto got = chained->Get("chained");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(Text(*got), R"({"a":1})");
  EXPECT_EQ(chained->Bucket().Name(), "default");

  ASSERT_TRUE(named->Upsert("named", json{{"b", 2}}).ok());
  auto via_scope = from_scope->Get("named");
  ASSERT_TRUE(via_scope.ok()) << via_scope.error().Message();
  EXPECT_EQ(Text(*via_scope), R"({"b":2})");

  IncrementOptions inc;
  inc.Delta = 5;
  inc.Initial = 10;
  auto counter = binary.Increment("counter", &inc);
  ASSERT_TRUE(counter.ok()) << counter.error().Message();
  EXPECT_EQ(counter->Content(), 10u);
  EXPECT_TRUE(internal.IORouter().ok());
}

// A timeout past what the clock can hold is no deadline, not an overflow
// into the past.
TEST_F(CollectionClusterTest, FarTimeoutsMeanNoDeadline) {
  constexpr auto kFar = std::chrono::nanoseconds::max();
  ClusterOptions opts = ClientOptions();
  opts.TimeoutsConfig = {kFar, kFar, kFar, kFar, kFar, kFar, kFar, kFar, kFar};
  auto far = Connect(ConnStr(), opts);
  ASSERT_TRUE(far.ok()) << far.error().Message();
  auto bucket = (*far)->Bucket("default");
  base::Error ready = bucket->WaitUntilReady(kFar, nullptr);
  ASSERT_FALSE(ready) << ready.Message();
  auto coll = bucket->DefaultCollection();

  UpsertOptions u;
  u.Timeout = kFar;
  auto up = coll->Upsert("far", json{{"far", true}}, &u);
  ASSERT_TRUE(up.ok()) << up.error().Message();
  GetOptions g;
  g.Timeout = kFar;
  auto got = coll->Get("far", &g);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(Text(*got), R"({"far":true})");
  // The cluster's own timeouts, every one at max.
  auto plain = coll->Get("far");
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  auto rm = coll->Remove("far");
  ASSERT_TRUE(rm.ok()) << rm.error().Message();

  for (auto timeout : {kFar, std::chrono::nanoseconds(0)}) {
    QueryOptions q;
    q.Timeout = timeout;
    auto res = (*far)->Query("SELECT 1", &q);
    ASSERT_TRUE(res.ok()) << res.error().Message();
    while ((*res)->Next()) {
    }
    EXPECT_FALSE((*res)->Err()) << (*res)->Err().Message();
  }
  EXPECT_FALSE((*far)->Close());
}

// Close waits for the calls admitted before it began, not for those that
// keep arriving: 32 threads calling all through it cannot hold it.
TEST_F(CollectionClusterTest, CloseReturnsWhileOtherThreadsKeepCalling) {
  ASSERT_TRUE(coll_->Upsert("busy", json{{"c", 1}}).ok());
  ExpectCloseReturnsBesideReaders(*cluster_, *coll_, "busy");
  coll_.reset();
  bucket_.reset();
  cluster_.reset();
}

// A cluster belongs to the process that connected it: a forked child gets
// an error at once instead of waiting on threads it does not have, and its
// Close and destructors return.
TEST_F(CollectionClusterTest, AForkedChildIsRefusedAtOnce) {
  ASSERT_TRUE(coll_->Upsert("forked", json{{"c", 3}}).ok());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    GetOptions g;
    g.Timeout = 3s;
    const auto start = std::chrono::steady_clock::now();
    auto got = coll_->Get("forked", &g);
    auto again = cluster_->Bucket("default")->DefaultCollection()->Get("forked", &g);
    base::Error ready = cluster_->WaitUntilReady(3s, nullptr);
    base::Error closed = cluster_->Close();
    coll_.reset();
    bucket_.reset();
    cluster_.reset();
    const bool quick = std::chrono::steady_clock::now() - start < 1s;
    const bool refused = !got.ok() && !again.ok() && ready && closed &&
                         got.error().Message().find("forked child") != std::string::npos &&
                         again.error().Message().find("forked child") != std::string::npos;
    // The handles' destructors ran above, as a return from main runs them;
    // _exit skips the leak checker, which in a forked child counts the
    // parent's threads as running.
    _exit(!refused ? 3 : !quick ? 4 : 0);
  }
  int status = 0;
  pid_t done = 0;
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while ((done = waitpid(child, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
  }
  if (done == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the forked child hung";
  }
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: not refused, 4: not at once";
  // The parent's cluster is untouched.
  auto got = coll_->Get("forked");
  ASSERT_TRUE(got.ok()) << got.error().Message();
}

// A compressible document goes out snappy-compressed; the fake keeps what
// the client meant, so it reads back whole.
TEST_F(CollectionClusterTest, CompressibleDocumentsRoundTrip) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "entry " + std::to_string(i % 7) + "; ";
  const json doc = {{"text", text}, {"n", 1}};
  auto up = coll_->Upsert("compressible", doc);
  ASSERT_TRUE(up.ok()) << up.error().Message();
  auto got = coll_->Get("compressible");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(Text(*got), doc.dump());

  auto binary = coll_->Binary();
  ASSERT_TRUE(binary.Append("compressible", std::string(300, ' ')).ok());
  auto appended = coll_->Get("compressible");
  ASSERT_TRUE(appended.ok()) << appended.error().Message();
  EXPECT_EQ(Text(*appended), doc.dump()) << "JSON with trailing blanks";

  auto sets = Sent(0x01);
  ASSERT_FALSE(sets.empty());
  EXPECT_EQ(sets.back()["key"], "compressible");
  EXPECT_EQ(sets.back()["datatype"].get<int>() & 0x02, 0x02) << "sent compressed";
  EXPECT_EQ(sets.back()["value"], doc.dump());
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The context of a timeout, whether the SDK's record or, where the core's
// is handed back unchanged, the core's; null for any other error.
const std::map<std::string, std::string>* TimeoutContext(const base::Error& err) {
  if (const auto* t = base::As<TimeoutError>(err)) return &t->Context;
  if (const auto* t = base::As<hdcore::TimeoutError>(err)) return &t->Context;
  return nullptr;
}

// Whatever keeps the KV connection from being made, an operation that waited
// for it ends in the timeout it always did, and the timeout carries the last
// failure to connect: the refusal, the TLS verification, the server's answer.
// Every path that waits for the connection does so, not only single
// operations.
TEST(KvConnectionFailureTest, TheTimeoutCarriesWhyNoConnectionWasMade) {
  hd_testing::TLSMaterial tls;
  ASSERT_TRUE(tls.ok()) << tls.error();
  const std::string config = json{{"kv", KvDescription()}}.dump();
  hd_testing::FakeCluster plain, verified, misnamed;
  ASSERT_TRUE(plain.Start({config})) << plain.error();
  ASSERT_TRUE(verified.Start({config, tls.Path("server.pem"), tls.Path("server.key"), true}))
      << verified.error();
  ASSERT_TRUE(misnamed.Start(
      {config, tls.Path("misnamed-server.pem"), tls.Path("misnamed-server.key"), true}))
      << misnamed.error();
  const auto at = [](const char* scheme, int port) {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port);
  };
  struct Case {
    const char* name;
    std::string conn_str;
    const char* ca;
    const char* password;
    std::vector<std::string> says;  // in the failure's text, in lower case, each
    bool every_path;                // every operation below, not only a get
  };
  const Case cases[] = {
      {"a refused port",
       at("halden", hd_testing::FreeLoopbackPort()),
       "ca.pem",
       "pa55word",
       {"connection refused"},
       true},
      {"a plaintext server",
       at("haldens", plain.kv_ports()[0]),
       "ca.pem",
       "pa55word",
       {"tls: handshake failed"},
       false},
      {"another authority",
       at("haldens", verified.kv_ports()[0]),
       "other-ca.pem",
       "pa55word",
       {"certificate verify failed"},
       true},
      {"another host name",
       at("haldens", misnamed.kv_ports()[0]),
       "ca.pem",
       "pa55word",
       {"certificate verify failed", "ip address mismatch"},
       false},
      {"no password",
       at("halden", plain.kv_ports()[0]),
       "ca.pem",
       "",
       {"authentication failure", "\"status_code\":36"},
       false},
  };
  // Each operation returns the error it ended in, whose text begins as
  // `text` does; short timeouts keep the rows fast.
  constexpr auto kShort = 300ms;
  constexpr const char* kUnambiguous = "unambiguous timeout | ";
  struct Op {
    const char* name;
    const char* text;
    std::function<base::Error(const Cluster&, const Bucket&, const Collection&)> run;
  };
  const auto first_error = [](const auto& result) {
    return result.ok() ? base::New("no error") : result.error();
  };
  const std::vector<LookupInSpec> specs = {GetSpec("a")};
  const Op ops[] = {
      {"get", kUnambiguous,
       [&](const Cluster&, const Bucket&, const Collection& coll) {
         GetOptions o;
         o.Timeout = 1s;
         return first_error(coll.Get("k", &o));
       }},
      {"bulk get", kUnambiguous,
       [&](const Cluster&, const Bucket&, const Collection& coll) {
         GetOp op;
         op.ID = "k";
         BulkOpOptions o;
         o.Timeout = kShort;
         if (base::Error err = coll.Do({&op}, &o)) return err;
         return op.Err ? op.Err : base::New("no error");
       }},
      {"upsert", kUnambiguous,
       [&](const Cluster&, const Bucket&, const Collection& coll) {
         UpsertOptions o;
         o.Timeout = kShort;
         return first_error(coll.Upsert("k", json{{"a", 1}}, &o));
       }},
      {"bulk upsert", kUnambiguous,
       [&](const Cluster&, const Bucket&, const Collection& coll) {
         UpsertOp op;
         op.ID = "k";
         op.Value = json{{"a", 1}};
         BulkOpOptions o;
         o.Timeout = kShort;
         if (base::Error err = coll.Do({&op}, &o)) return err;
         return op.Err ? op.Err : base::New("no error");
       }},
      {"range scan", kUnambiguous,
       [&](const Cluster&, const Bucket&, const Collection& coll) {
         RangeScan scan;
         ScanOptions o;
         o.Timeout = kShort;
         return first_error(coll.Scan(&scan, &o));
       }},
      {"get any replica", kUnambiguous,
       [&](const Cluster&, const Bucket&, const Collection& coll) {
         GetAnyReplicaOptions o;
         o.Timeout = kShort;
         return first_error(coll.GetAnyReplica("k", &o));
       }},
      {"get all replicas", kUnambiguous,
       [&](const Cluster&, const Bucket&, const Collection& coll) {
         GetAllReplicaOptions o;
         o.Timeout = kShort;
         return first_error(coll.GetAllReplicas("k", &o));
       }},
      {"lookup in any replica", kUnambiguous,
       [&](const Cluster&, const Bucket&, const Collection& coll) {
         LookupInAnyReplicaOptions o;
         o.Timeout = kShort;
         return first_error(coll.LookupInAnyReplica("k", specs, &o));
       }},
      {"lookup in all replicas", kUnambiguous,
       [&](const Cluster&, const Bucket&, const Collection& coll) {
         LookupInAllReplicaOptions o;
         o.Timeout = kShort;
         return first_error(coll.LookupInAllReplicas("k", specs, &o));
       }},
      {"bucket wait until ready", kUnambiguous,
       [&](const Cluster&, const Bucket& bucket, const Collection&) {
         return bucket.WaitUntilReady(kShort, nullptr);
       }},
      {"cluster wait until ready", kUnambiguous,
       [&](const Cluster& cluster, const Bucket&, const Collection&) {
         return cluster.WaitUntilReady(kShort, nullptr);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClusterOptions opts;
    opts.Username = "user";
    opts.Password = c.password;
    opts.SecurityConfig.AllowedSaslMechanisms = {"PLAIN"};
    auto roots = std::make_shared<hdcore::CertPool>();
    ASSERT_TRUE(roots->AppendCertsFromPEM(tls.Read(c.ca)));
    opts.SecurityConfig.TLSRootCAs = roots;
    opts.AppTelemetryConfig.Disabled = true;
    opts.OrphanReporterConfig.Disabled = true;
    auto cluster = Connect(c.conn_str, opts);
    ASSERT_TRUE(cluster.ok()) << cluster.error().Message();
    auto bucket = (*cluster)->Bucket("default");
    auto coll = bucket->DefaultCollection();
    for (const Op& op : ops) {
      if (!c.every_path && &op != &ops[0]) break;
      SCOPED_TRACE(op.name);
      // The first attempt to connect may still be under way when the first
      // operation times out: a few more are given the time to see it fail.
      base::Error err;
      const std::map<std::string, std::string>* context = nullptr;
      for (int i = 0; i < 10; ++i) {
        err = op.run(**cluster, *bucket, *coll);
        context = TimeoutContext(err);
        ASSERT_NE(context, nullptr) << err.Message();
        if (context->count(TimeoutError::kLastConnectionError) != 0) break;
      }
      EXPECT_TRUE(base::Is(err, ErrTimeout)) << err.Message();
      EXPECT_EQ(err.Message().rfind(op.text, 0), 0u) << err.Message();
      EXPECT_EQ(err.Message().find(TimeoutError::kLastConnectionError), std::string::npos);
      const bool carried = context->count(TimeoutError::kLastConnectionError) != 0;
      EXPECT_TRUE(carried) << err.Message();
      if (!carried) continue;
      const std::string why = Lower(context->at(TimeoutError::kLastConnectionError));
      for (const std::string& part : c.says) {
        EXPECT_NE(why.find(part), std::string::npos) << why;
      }
    }
    EXPECT_FALSE((*cluster)->Close());
  }
}

// Against a cluster that cannot be reached (its one KV port refuses every
// connection) nothing is ever sent: every change, of every service, times
// out unambiguously, the KV ones with no LastDispatchedTo.
TEST(KvConnectionFailureTest, ChangesNeverSentTimeOutUnambiguously) {
  auto cluster = Connect("halden://127.0.0.1:" + std::to_string(hd_testing::FreeLoopbackPort()),
                         FakeClientOptions());
  ASSERT_TRUE(cluster.ok()) << cluster.error().Message();
  auto bucket = (*cluster)->Bucket("default");
  auto coll = bucket->DefaultCollection();
  constexpr auto kShort = 300ms;
  const json value = {{"a", 1}};
  const auto first_error = [](const auto& result) {
    return result.ok() ? base::New("no error") : result.error();
  };
  const auto bulk = [&](auto* op) {
    BulkOpOptions o;
    o.Timeout = kShort;
    if (base::Error err = coll->Do({op}, &o)) return err;
    return op->Err ? op->Err : base::New("no error");
  };
  const std::vector<std::pair<const char*, std::function<base::Error()>>> ops = {
      {"insert",
       [&] {
         InsertOptions o;
         o.Timeout = kShort;
         return first_error(coll->Insert("k", value, &o));
       }},
      {"replace",
       [&] {
         ReplaceOptions o;
         o.Timeout = kShort;
         return first_error(coll->Replace("k", value, &o));
       }},
      {"remove",
       [&] {
         RemoveOptions o;
         o.Timeout = kShort;
         return first_error(coll->Remove("k", &o));
       }},
      {"mutate in",
       [&] {
         MutateInOptions o;
         o.Timeout = kShort;
         return first_error(coll->MutateIn("k", {UpsertSpec("a", &value)}, &o));
       }},
      {"increment",
       [&] {
         IncrementOptions o;
         o.Timeout = kShort;
         return first_error(coll->Binary().Increment("k", &o));
       }},
      {"bulk insert",
       [&] {
         InsertOp op;
         op.ID = "k";
         op.Value = value;
         return bulk(&op);
       }},
      {"bulk remove",
       [&] {
         RemoveOp op;
         op.ID = "k";
         return bulk(&op);
       }},
      {"query",
       [&] {
         QueryOptions o;
         o.Timeout = kShort;
         return first_error((*cluster)->Query("UPSERT INTO default VALUES ('k', {})", &o));
       }},
      {"analytics",
       [&] {
         AnalyticsOptions o;
         o.Timeout = kShort;
         return first_error((*cluster)->AnalyticsQuery("SELECT 1", &o));
       }},
      {"search",
       [&] {
         SearchOptions o;
         o.Timeout = kShort;
         return first_error(
             (*cluster)->SearchQuery("idx", std::make_shared<search::MatchQuery>("x"), &o));
       }},
      {"view query",
       [&] {
         ViewOptions o;
         o.Timeout = kShort;
         return first_error(bucket->ViewQuery("d", "v", &o));
       }},
      {"drop bucket",
       [&] {
         DropBucketOptions o;
         o.Timeout = kShort;
         return (*cluster)->Buckets().DropBucket("b", &o);
       }},
      {"upsert user",
       [&] {
         UpsertUserOptions o;
         o.Timeout = kShort;
         return (*cluster)->Users().UpsertUser(User{"u", "", {{"admin", "", "", ""}}, {}, "pw"},
                                               &o);
       }},
      {"create index",
       [&] {
         CreateQueryIndexOptions o;
         o.Timeout = kShort;
         return (*cluster)->QueryIndexes().CreateIndex("default", "i", {"a"}, &o);
       }},
  };
  for (const auto& [name, run] : ops) {
    SCOPED_TRACE(name);
    const base::Error err = run();
    EXPECT_TRUE(base::Is(err, ErrUnambiguousTimeout)) << err.Message();
    EXPECT_FALSE(base::Is(err, ErrAmbiguousTimeout)) << err.Message();
    if (const auto* kv = base::As<TimeoutError>(err)) {
      EXPECT_EQ(kv->LastDispatchedTo, "") << err.Message();
    }
  }
  EXPECT_FALSE((*cluster)->Close());
}

}  // namespace
}  // namespace hdsdk
