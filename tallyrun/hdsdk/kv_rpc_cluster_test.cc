#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "halden/kv/v1/kv.pb.h"
#include "hdcore/capture_logger_testutil.h"
#include "hdcorerpc/grpc_routing_client.h"
#include "hdsdk/authenticator.h"
#include "hdsdk/bucket.h"
#include "hdsdk/bulk_ops.h"
#include "hdsdk/error_records.h"
#include "hdsdk/errors.h"
#include "hdsdk/logging.h"
#include "hdsdk/ps_connection_manager.h"
#include "hdsdk/subdoc_specs.h"
#include "hdsdk/transactions_provider.h"
#include "testing/fake_kv_service.h"
#include "testing/reset_proxy.h"
#include "testing/silent_listener.h"
#include "testing/tls_material.h"

// The collection's key-value operations over "halden2", through the gRPC
// routing client over TLS, against the fake gateway's key-value service.
namespace hdsdk {
namespace {

using namespace std::chrono_literals;
namespace kv = halden::kv::v1;
using nlohmann::json;

const std::string kKv = "/halden.kv.v1.KvService/";

// Keeps every span's name and attributes once it ends.
class RecordingTracer : public RequestTracer {
 public:
  struct Ended {
    std::string name;
    std::map<std::string, SpanAttributeValue> attributes;
  };
  std::shared_ptr<hdsdk::RequestSpan> RequestSpan(const RequestSpanContext&,
                                                  const std::string& name) override {
    return std::make_shared<Span>(this, name);
  }
  std::vector<Ended> Spans(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Ended> out;
    for (const Ended& e : ended_) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }

 private:
  class Span : public hdsdk::RequestSpan {
   public:
    Span(RecordingTracer* t, std::string name) : tracer_(t) { ended_.name = std::move(name); }
    void AddEvent(const std::string&, std::chrono::system_clock::time_point) override {}
    RequestSpanContext Context() const override { return RequestSpanContext(); }
    void End() override {
      std::lock_guard<std::mutex> lock(tracer_->mu_);
      tracer_->ended_.push_back(ended_);
    }
    void SetAttribute(const std::string& key, const SpanAttributeValue& value) override {
      ended_.attributes[key] = value;
    }

   private:
    RecordingTracer* tracer_;
    Ended ended_;
  };
  std::mutex mu_;  // guards ended_
  std::vector<Ended> ended_;
};

class KvRpcTest : public ::testing::Test {
 protected:
  // Made once: generating certificates is the slow part of a test.
  static void SetUpTestSuite() { tls_ = new hd_testing::TLSMaterial(); }
  static void TearDownTestSuite() {
    delete tls_;
    tls_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(tls_->ok()) << tls_->error();
    ASSERT_TRUE(gateway_.ok());
    Open(TimeoutsConfig{}, false);
  }

  // A new connection, with these KV timeouts (unset: 2.5 s and 10 s), to
  // `address` (empty: the fake gateway).
  void Open(TimeoutsConfig t, bool compression, const std::string& address = "") {
    coll_.reset();
    bucket_.reset();
    if (mgr_) (void)mgr_->close();
    if (t.KVTimeout.count() == 0) t.KVTimeout = 2500ms;
    if (t.KVDurableTimeout.count() == 0) t.KVDurableTimeout = 10s;
    t.QueryTimeout = 75s;
    tracer_ = std::make_shared<RecordingTracer>();
    mgr_ = std::make_shared<PsConnectionMgr>(hdcorerpc::GrpcDialer(), t,
                                             std::make_shared<TracerWrapper>(tracer_), nullptr,
                                             NewBestEffortRetryStrategy());
    auto spec = hdconnstr::Parse("halden2://" + (address.empty() ? gateway_.address() : address));
    ASSERT_TRUE(spec.ok());
    PasswordAuthenticator auth("user", "pa55word");
    SecurityConfig sec;
    auto roots = std::make_shared<hdcore::CertPool>();
    ASSERT_TRUE(roots->AppendCertsFromPEM(tls_->Read("ca.pem")));
    sec.TLSRootCAs = roots;
    ASSERT_FALSE(mgr_->configure(*spec, auth, sec));
    ASSERT_FALSE(mgr_->connect());
    CollectionSettings settings;
    settings.timeouts = std::make_shared<const TimeoutsConfig>(t);
    settings.transcoder = std::make_shared<const JSONTranscoder>();
    settings.retryStrategyWrapper =
        std::make_shared<CoreRetryStrategyWrapper>(NewBestEffortRetryStrategy());
    CompressionConfig cc;
    cc.Disabled = !compression;
    cc.MinSize = 32;
    cc.MinRatio = 0.83;
    settings.compressor = Compressor::FromConfig(cc);
    bucket_ = std::make_unique<Bucket>("default", mgr_, base::Error(), settings);
    coll_ = bucket_->DefaultCollection();
  }

  void TearDown() override {
    coll_.reset();
    bucket_.reset();
    if (mgr_) {
      EXPECT_FALSE(mgr_->close());
    }
  }

  static std::string Path(const std::string& key) {
    return hd_testing::FakeKvService::Path("default", "_default", "_default", key);
  }
  void Put(const std::string& key, const std::string& content, uint32_t flags = kJSONFormatFlags) {
    hd_testing::FakeDocument d;
    d.content = content;
    d.flags = flags;
    kv_.Put(Path(key), d);
  }

  // The last request of `method`, decoded.
  template <typename Req>
  Req Last(const std::string& method) {
    auto calls = gateway_.Calls(kKv + method);
    Req req;
    EXPECT_FALSE(calls.empty()) << method;
    if (!calls.empty()) {
      EXPECT_TRUE(req.ParseFromString(calls.back().request));
    }
    return req;
  }

  static json Content(const GetResult& r) {
    json j;
    EXPECT_FALSE(r.Content(&j));
    return j;
  }

  static hd_testing::TLSMaterial* tls_;
  hd_testing::FakeGateway gateway_{tls_};
  hd_testing::FakeKvService kv_{gateway_};
  std::shared_ptr<RecordingTracer> tracer_;
  std::shared_ptr<PsConnectionMgr> mgr_;
  std::unique_ptr<Bucket> bucket_;
  std::unique_ptr<Collection> coll_;
};

hd_testing::TLSMaterial* KvRpcTest::tls_ = nullptr;

TEST_F(KvRpcTest, DocumentsRoundTrip) {
  const json doc = {{"name", "ada"}, {"n", 1}};
  auto ins = coll_->Insert("k1", doc);
  ASSERT_TRUE(ins.ok()) << ins.error().Message();
  EXPECT_NE(ins->Cas(), 0u);
  ASSERT_TRUE(ins->MutationToken().has_value());
  EXPECT_EQ(ins->MutationToken()->BucketName(), "default");

  auto dup = coll_->Insert("k1", doc);
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(base::Is(dup.error(), ErrDocumentExists)) << dup.error().Message();

  auto got = coll_->Get("k1");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(Content(*got), doc);
  EXPECT_EQ(got->Cas(), ins->Cas());

  ReplaceOptions stale;
  stale.Cas = got->Cas() + 1;
  auto bad = coll_->Replace("k1", json{{"n", 2}}, &stale);
  EXPECT_TRUE(base::Is(bad.error(), ErrCasMismatch)) << bad.error().Message();
  ReplaceOptions fresh;
  fresh.Cas = got->Cas();
  ASSERT_TRUE(coll_->Replace("k1", json{{"n", 2}}, &fresh).ok());
  EXPECT_EQ(Content(*coll_->Get("k1")), (json{{"n", 2}}));

  EXPECT_TRUE(coll_->Exists("k1")->Exists());
  ASSERT_TRUE(coll_->Remove("k1").ok());
  EXPECT_FALSE(coll_->Exists("k1")->Exists());
  auto missing = coll_->Get("k1");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(base::Is(missing.error(), ErrDocumentNotFound));
  EXPECT_EQ(missing.error().Message(),
            "document not found | {\"context\":{\"details\":1,\"resource_name\":\"k1\","
            "\"resource_type\":\"document\",\"server\":\"document not found\"}}");
  EXPECT_TRUE(base::Is(coll_->Remove("k1").error(), ErrDocumentNotFound));
  EXPECT_TRUE(base::Is(coll_->Replace("k1", doc).error(), ErrDocumentNotFound));
}

TEST_F(KvRpcTest, ExpiryLocksAndBinaryOperations) {
  ASSERT_TRUE(coll_->Upsert("e", json{{"a", 1}}).ok());
  ASSERT_TRUE(coll_->Touch("e", 100s).ok());
  auto touched = coll_->GetAndTouch("e", 200s);
  ASSERT_TRUE(touched.ok());
  EXPECT_GT(touched->ExpiryTime(), std::chrono::system_clock::now() + 150s);

  auto locked = coll_->GetAndLock("e", 10s);
  ASSERT_TRUE(locked.ok());
  UnlockOptions quick;
  quick.Timeout = 300ms;
  EXPECT_TRUE(base::Is(coll_->Unlock("e", locked->Cas() + 1, &quick), ErrCasMismatch));
  EXPECT_FALSE(coll_->Unlock("e", locked->Cas(), &quick));

  Put("bin", "mid", kBinaryFormatFlags);
  ASSERT_TRUE(coll_->Binary().Append("bin", ">").ok());
  ASSERT_TRUE(coll_->Binary().Prepend("bin", "<").ok());
  EXPECT_EQ(kv_.Find(Path("bin"))->content, "<mid>");

  IncrementOptions inc;
  inc.Delta = 5;
  inc.Initial = 10;
  auto first = coll_->Binary().Increment("ctr", &inc);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->Content(), 10u);
  EXPECT_EQ(coll_->Binary().Increment("ctr", &inc)->Content(), 15u);
  DecrementOptions dec;
  dec.Delta = 20;
  EXPECT_EQ(coll_->Binary().Decrement("ctr", &dec)->Content(), 0u);

  // A counter refuses a CAS before anything is sent, and so does an invalid
  // durability level.
  const size_t sent = gateway_.Calls(kKv + "Increment").size();
  IncrementOptions cas;
  cas.Cas = 1;
  EXPECT_TRUE(base::Is(coll_->Binary().Increment("ctr", &cas).error(), ErrInvalidArgument));
  IncrementOptions durability;
  durability.DurabilityLevel = 7;
  EXPECT_EQ(coll_->Binary().Increment("ctr", &durability).error().Message(),
            "invalid arguments: unexpected durability level");
  DecrementOptions bad_dec;
  bad_dec.DurabilityLevel = 9;
  EXPECT_TRUE(base::Is(coll_->Binary().Decrement("ctr", &bad_dec).error(), ErrInvalidArgument));
  EXPECT_EQ(gateway_.Calls(kKv + "Increment").size(), sent);
  EXPECT_TRUE(gateway_.Calls(kKv + "Decrement").size() == 1);
}

TEST_F(KvRpcTest, ALockedDocumentIsRetriedUntilItIsFree) {
  ASSERT_TRUE(coll_->Upsert("busy", json{{"v", 1}}).ok());
  ASSERT_TRUE(coll_->GetAndLock("busy", 1s).ok());
  const auto start = std::chrono::steady_clock::now();
  UpsertOptions o;
  o.Timeout = 5s;
  auto res = coll_->Upsert("busy", json{{"v", 2}}, &o);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
  auto spans = tracer_->Spans("upsert");
  ASSERT_FALSE(spans.empty());
  EXPECT_GT(std::get<uint32_t>(spans.back().attributes.at("db.halden.retries")), 0u);
  EXPECT_EQ(Content(*coll_->Get("busy")), (json{{"v", 2}}));
}

// A change whose attempts reached the gateway times out ambiguous, also when
// its deadline passes in a wait between them.
TEST_F(KvRpcTest, AChangeThatKeepsMeetingALockTimesOutAmbiguous) {
  ASSERT_TRUE(coll_->Upsert("held", json{{"v", 1}}).ok());
  ASSERT_TRUE(coll_->GetAndLock("held", 30s).ok());
  UpsertOptions o;
  o.Timeout = 300ms;
  auto res = coll_->Upsert("held", json{{"v", 2}}, &o);
  ASSERT_FALSE(res.ok());
  const auto* t = base::As<TimeoutError>(res.error());
  ASSERT_NE(t, nullptr) << res.error().Message();
  EXPECT_GT(t->RetryAttempts, 0u);
  EXPECT_TRUE(base::Is(res.error(), ErrAmbiguousTimeout)) << res.error().Message();
}

TEST_F(KvRpcTest, OptionalFieldsAreSentOnlyWhenSet) {
  Put("f", "{}");
  auto upsert = [&](Duration expiry, bool preserve) {
    UpsertOptions o;
    o.Expiry = expiry;
    o.PreserveExpiry = preserve;
    EXPECT_TRUE(coll_->Upsert("f", json::object(), &o).ok());
    return Last<kv::UpsertRequest>("Upsert");
  };
  {
    auto r = upsert(500ms, false);
    EXPECT_EQ(r.expiry_case(), kv::UpsertRequest::kExpirySecs);
    EXPECT_EQ(r.expiry_secs(), 1u) << "under a second still expires";
    EXPECT_FALSE(r.has_preserve_expiry_on_existing());
    EXPECT_FALSE(r.has_durability_level());
  }
  {
    auto r = upsert(90900ms, false);
    EXPECT_EQ(r.expiry_secs(), 90u);
  }
  {
    auto r = upsert(0ns, false);
    EXPECT_EQ(r.expiry_case(), kv::UpsertRequest::kExpirySecs);
    EXPECT_EQ(r.expiry_secs(), 0u);
  }
  {
    auto r = upsert(0ns, true);
    EXPECT_EQ(r.expiry_case(), kv::UpsertRequest::EXPIRY_NOT_SET);
    EXPECT_TRUE(r.preserve_expiry_on_existing());
  }
  {
    auto r = upsert(-1s, false);
    EXPECT_EQ(r.expiry_secs(), 1u) << "a negative expiry expires at once, as over the KV port";
  }
  {
    InsertOptions o;
    o.Expiry = 500ms;
    o.DurabilityLevel = DurabilityLevelPersistToMajority;
    ASSERT_TRUE(coll_->Insert("f2", json::object(), &o).ok());
    auto r = Last<kv::InsertRequest>("Insert");
    EXPECT_EQ(r.expiry_secs(), 1u);
    EXPECT_EQ(r.expiry_case(), kv::InsertRequest::kExpirySecs);
    ASSERT_TRUE(r.has_durability_level());
    EXPECT_EQ(r.durability_level(), kv::DURABILITY_LEVEL_PERSIST_TO_MAJORITY);
    ASSERT_TRUE(coll_->Insert("f3", json::object()).ok());
    EXPECT_EQ(Last<kv::InsertRequest>("Insert").expiry_case(), kv::InsertRequest::EXPIRY_NOT_SET);
  }
  {
    ReplaceOptions o;
    o.Expiry = 10s;
    o.PreserveExpiry = true;
    ASSERT_TRUE(coll_->Replace("f", json::object(), nullptr).ok());
    auto plain = Last<kv::ReplaceRequest>("Replace");
    EXPECT_FALSE(plain.has_cas());
    EXPECT_EQ(plain.expiry_case(), kv::ReplaceRequest::kExpirySecs);
    EXPECT_EQ(plain.expiry_secs(), 0u);
  }
  {
    ASSERT_TRUE(coll_->Remove("f3").ok());
    EXPECT_FALSE(Last<kv::RemoveRequest>("Remove").has_cas());
    auto locked = coll_->GetAndLock("f", 5s);
    ASSERT_TRUE(locked.ok());
    ASSERT_FALSE(coll_->Unlock("f", locked->Cas()));
    EXPECT_EQ(Last<kv::UnlockRequest>("Unlock").cas(), locked->Cas());
    EXPECT_EQ(Last<kv::GetAndLockRequest>("GetAndLock").lock_time(), 5u);
    UnlockOptions quick;
    quick.Timeout = 300ms;
    EXPECT_TRUE(coll_->Unlock("f", 0, &quick));
    EXPECT_EQ(Last<kv::UnlockRequest>("Unlock").cas(), 0u) << "sent although 0";
  }
  {
    ASSERT_TRUE(coll_->Touch("f", 0ns).ok());
    auto r = Last<kv::TouchRequest>("Touch");
    EXPECT_EQ(r.expiry_case(), kv::TouchRequest::kExpirySecs);
    ASSERT_TRUE(coll_->GetAndTouch("f", 0ns).ok());
    EXPECT_EQ(Last<kv::GetAndTouchRequest>("GetAndTouch").expiry_case(),
              kv::GetAndTouchRequest::kExpirySecs);
  }
  {
    ASSERT_TRUE(coll_->Get("f").ok());
    EXPECT_FALSE(Last<kv::GetRequest>("Get").has_compression());
    IncrementOptions o;
    o.Delta = 1;
    ASSERT_TRUE(coll_->Binary().Increment("cnt", &o).ok());
    auto r = Last<kv::IncrementRequest>("Increment");
    EXPECT_TRUE(r.has_initial()) << "initial is always sent";
    EXPECT_EQ(r.initial(), 0);
    EXPECT_EQ(r.expiry_case(), kv::IncrementRequest::EXPIRY_NOT_SET);
  }
  {
    Put("raw", "x", kBinaryFormatFlags);
    ASSERT_TRUE(coll_->Binary().Append("raw", "abc").ok());
    auto r = Last<kv::AppendRequest>("Append");
    EXPECT_EQ(r.content(), "abc");
    EXPECT_FALSE(r.has_cas());
  }
}

// Every expiry and lock time goes out as the seconds it stands for: under a
// second (negative included) as 1 s, so that it still expires; one the
// 32-bit field cannot carry is refused as an invalid argument before
// anything is sent, never wrapped into a short life or none.
TEST_F(KvRpcTest, AnExpiryIsSentWholeOrRefusedUnsent) {
  constexpr uint64_t kWhole = std::numeric_limits<uint32_t>::max();
  struct Case {
    const char* name;
    Duration expiry;
    std::optional<uint64_t> sent;  // none: refused
  };
  const Case cases[] = {
      {"500 ms", 500ms, 1},
      {"-1 s", -1s, 1},
      {"1 s", 1s, 1},
      {"2^32 - 1 s", std::chrono::seconds(kWhole), kWhole},
      {"2^32 s", std::chrono::seconds(kWhole + 1), std::nullopt},
      {"200 years", std::chrono::hours(24 * 365 * 200), std::nullopt},
      {"Duration::max()", Duration::max(), std::nullopt},
  };
  // What each request carried, read back from the bytes the gateway got.
  const auto secs_of = [](auto req) {
    return [](const std::string& bytes) -> std::optional<uint64_t> {
      decltype(req) r;
      if (!r.ParseFromString(bytes) || r.expiry_case() != decltype(req)::kExpirySecs) {
        return std::nullopt;
      }
      return r.expiry_secs();
    };
  };
  const auto bulk = [](Collection& c, auto op) {
    BulkOpOptions o;
    if (base::Error err = c.Do({&op}, &o)) return err;
    return op.Err;
  };
  struct Op {
    const char* name;
    const char* method;
    std::function<base::Error(Collection&, const std::string&, Duration)> run;
    std::function<std::optional<uint64_t>(const std::string&)> sent;
  };
  const json value = {{"v", 1}};
  const Op ops[] = {
      {"Upsert", "Upsert",
       [&](Collection& c, const std::string& k, Duration d) {
         UpsertOptions o;
         o.Expiry = d;
         return c.Upsert(k, value, &o).error();
       },
       secs_of(kv::UpsertRequest())},
      {"Insert", "Insert",
       [&](Collection& c, const std::string& k, Duration d) {
         InsertOptions o;
         o.Expiry = d;
         return c.Insert(k + "-new", value, &o).error();
       },
       secs_of(kv::InsertRequest())},
      {"Replace", "Replace",
       [&](Collection& c, const std::string& k, Duration d) {
         ReplaceOptions o;
         o.Expiry = d;
         return c.Replace(k, value, &o).error();
       },
       secs_of(kv::ReplaceRequest())},
      {"Touch", "Touch",
       [](Collection& c, const std::string& k, Duration d) { return c.Touch(k, d).error(); },
       secs_of(kv::TouchRequest())},
      {"GetAndTouch", "GetAndTouch",
       [](Collection& c, const std::string& k, Duration d) { return c.GetAndTouch(k, d).error(); },
       secs_of(kv::GetAndTouchRequest())},
      {"GetAndLock", "GetAndLock",
       [](Collection& c, const std::string& k, Duration d) { return c.GetAndLock(k, d).error(); },
       [](const std::string& bytes) -> std::optional<uint64_t> {
         kv::GetAndLockRequest r;
         if (!r.ParseFromString(bytes)) return std::nullopt;
         return r.lock_time();
       }},
      {"Increment", "Increment",
       [](Collection& c, const std::string& k, Duration d) {
         IncrementOptions o;
         o.Expiry = d;
         return c.Binary().Increment(k + "-ctr", &o).error();
       },
       secs_of(kv::IncrementRequest())},
      {"Decrement", "Decrement",
       [](Collection& c, const std::string& k, Duration d) {
         DecrementOptions o;
         o.Expiry = d;
         return c.Binary().Decrement(k + "-ctr", &o).error();
       },
       secs_of(kv::DecrementRequest())},
      {"MutateIn", "MutateIn",
       [&](Collection& c, const std::string& k, Duration d) {
         MutateInOptions o;
         o.Expiry = d;
         return c.MutateIn(k, {UpsertSpec("v", &value)}, &o).error();
       },
       secs_of(kv::MutateInRequest())},
      {"bulk Upsert", "Upsert",
       [&](Collection& c, const std::string& k, Duration d) {
         UpsertOp op;
         op.ID = k;
         op.Value = value;
         op.Expiry = d;
         return bulk(c, op);
       },
       secs_of(kv::UpsertRequest())},
      {"bulk Insert", "Insert",
       [&](Collection& c, const std::string& k, Duration d) {
         InsertOp op;
         op.ID = k + "-bulk";
         op.Value = value;
         op.Expiry = d;
         return bulk(c, op);
       },
       secs_of(kv::InsertRequest())},
      {"bulk Replace", "Replace",
       [&](Collection& c, const std::string& k, Duration d) {
         ReplaceOp op;
         op.ID = k;
         op.Value = value;
         op.Expiry = d;
         return bulk(c, op);
       },
       secs_of(kv::ReplaceRequest())},
      {"bulk Touch", "Touch",
       [&](Collection& c, const std::string& k, Duration d) {
         TouchOp op;
         op.ID = k;
         op.Expiry = d;
         return bulk(c, op);
       },
       secs_of(kv::TouchRequest())},
      {"bulk GetAndTouch", "GetAndTouch",
       [&](Collection& c, const std::string& k, Duration d) {
         GetAndTouchOp op;
         op.ID = k;
         op.Expiry = d;
         return bulk(c, op);
       },
       secs_of(kv::GetAndTouchRequest())},
      {"bulk Increment", "Increment",
       [&](Collection& c, const std::string& k, Duration d) {
         IncrementOp op;
         op.ID = k + "-bulk-ctr";
         op.Delta = 1;
         op.Expiry = d;
         return bulk(c, op);
       },
       secs_of(kv::IncrementRequest())},
      {"bulk Decrement", "Decrement",
       [&](Collection& c, const std::string& k, Duration d) {
         DecrementOp op;
         op.ID = k + "-bulk-ctr";
         op.Delta = 1;
         op.Expiry = d;
         return bulk(c, op);
       },
       secs_of(kv::DecrementRequest())},
  };
  int n = 0;
  for (const Op& op : ops) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(op.name) + ", " + c.name);
      // A document of its own: a lock or a short expiry touches no other case.
      const std::string key = "exp" + std::to_string(n++);
      Put(key, "{}");
      const size_t before = gateway_.Calls(kKv + op.method).size();
      const base::Error err = op.run(*coll_, key, c.expiry);
      const auto calls = gateway_.Calls(kKv + op.method);
      if (!c.sent) {
        EXPECT_TRUE(base::Is(err, ErrInvalidArgument)) << err.Message();
        EXPECT_EQ(calls.size(), before) << "nothing is sent";
        continue;
      }
      EXPECT_FALSE(err) << err.Message();
      ASSERT_EQ(calls.size(), before + 1);
      EXPECT_EQ(op.sent(calls.back().request), c.sent);
    }
  }
}

TEST_F(KvRpcTest, CompressionOnlyWhenEnabled) {
  TimeoutsConfig t;
  Open(t, true);
  const std::string big(2000, 'a');
  ASSERT_TRUE(coll_->Upsert("z", json{{"s", big}}).ok());
  auto up = Last<kv::UpsertRequest>("Upsert");
  EXPECT_EQ(up.content_case(), kv::UpsertRequest::kContentCompressed);
  kv_.SetSendCompressed(true);
  auto got = coll_->Get("z");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(Content(*got), (json{{"s", big}}));
  auto req = Last<kv::GetRequest>("Get");
  ASSERT_TRUE(req.has_compression());
  EXPECT_EQ(req.compression(), kv::COMPRESSION_ENABLED_OPTIONAL);
}

TEST_F(KvRpcTest, DurableTimeoutFloor) {
  hdcore::CaptureLogger log(SetLogger);
  Put("d", "{}");
  UpsertOptions o;
  o.Timeout = 1s;
  o.DurabilityLevel = DurabilityLevelMajority;
  ASSERT_TRUE(coll_->Upsert("d", json::object(), &o).ok());
  int in_use = 0;
  for (const auto& [level, line] : log.Lines()) {
    in_use += line == "Durable operation in use so timeout value coerced up to 1.5s";
  }
  EXPECT_EQ(in_use, 1);
  EXPECT_GE(gateway_.Calls(kKv + "Upsert").back().deadline_left, 1200ms);

  TimeoutsConfig t;
  t.KVTimeout = 1s;
  Open(t, false);
  log.Clear();
  UpsertOptions d;
  d.DurabilityLevel = DurabilityLevelMajority;
  ASSERT_TRUE(coll_->Upsert("d", json::object(), &d).ok());
  int in_user = 0;
  for (const auto& [level, line] : log.Lines()) {
    in_user +=
        level == LogWarn && line == "Durable operation in user so timeout value coerced up to 1.5s";
  }
  EXPECT_GE(in_user, 2) << "logged each time the timeout is read";
}

TEST_F(KvRpcTest, SetUpFailuresEndTheSpanBeforeAnythingIsSent) {
  hdcore::CaptureLogger log(SetLogger);
  UpsertOptions bad;
  bad.DurabilityLevel = 7;
  auto res = coll_->Upsert("x", json::object(), &bad);
  EXPECT_EQ(res.error().Message(), "invalid arguments: unexpected durability level");
  EXPECT_TRUE(log.Has(LogDebug, "Could not convert durability level to string"));
  // The transcoder's refusal stays, also under a valid level set after it.
  UpsertOptions binary;
  binary.DurabilityLevel = DurabilityLevelMajority;
  const std::vector<uint8_t> bytes = {1, 2, 3};
  EXPECT_EQ(coll_->Upsert("x", bytes, &binary).error().Message(),
            "binary data is not supported by JSONTranscoder");
  EXPECT_TRUE(gateway_.Calls(kKv + "Upsert").empty());
  auto spans = tracer_->Spans("upsert");
  ASSERT_EQ(spans.size(), 2u);
  for (const auto& span : spans) {
    EXPECT_EQ(std::get<uint32_t>(span.attributes.at("db.halden.retries")), 0u);
  }
  EXPECT_EQ(spans[0].attributes.count("db.halden.durability"), 0u);
  EXPECT_EQ(std::get<std::string>(spans[1].attributes.at("db.halden.durability")), "majority");

  // Level 0 is none: no durability sent, no attribute.
  ASSERT_TRUE(coll_->Upsert("x", json::object()).ok());
  EXPECT_FALSE(Last<kv::UpsertRequest>("Upsert").has_durability_level());
  EXPECT_EQ(tracer_->Spans("upsert").back().attributes.count("db.halden.durability"), 0u);
}

TEST_F(KvRpcTest, UnavailableThenOkIsRetriedOnce) {
  Put("u", "{\"a\":1}");
  hd_testing::GatewayReply unavailable;
  unavailable.code = 14;
  unavailable.message = "try again";
  gateway_.Script(kKv + "Get", unavailable);
  auto got = coll_->Get("u");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(gateway_.Calls(kKv + "Get").size(), 2u);
  auto spans = tracer_->Spans("get");
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(std::get<uint32_t>(spans[0].attributes.at("db.halden.retries")), 1u);
}

TEST_F(KvRpcTest, ADeadlineIsATimeoutAmbiguousOnlyForWrites) {
  Put("slow", "{}");
  hd_testing::GatewayReply late;
  late.delay = 3s;
  gateway_.Script(kKv + "Get", late);
  gateway_.Script(kKv + "Upsert", late);
  GetOptions g;
  g.Timeout = 200ms;
  auto got = coll_->Get("slow", &g);
  ASSERT_FALSE(got.ok());
  const auto* t = base::As<TimeoutError>(got.error());
  ASSERT_NE(t, nullptr) << got.error().Message();
  EXPECT_TRUE(base::Is(got.error(), ErrUnambiguousTimeout)) << got.error().Message();
  UpsertOptions u;
  u.Timeout = 200ms;
  auto up = coll_->Upsert("slow", json::object(), &u);
  ASSERT_NE(base::As<TimeoutError>(up.error()), nullptr) << up.error().Message();
  EXPECT_TRUE(base::Is(up.error(), ErrAmbiguousTimeout)) << up.error().Message();
}

// A mutation whose call never had a connection to be written on changed
// nothing: its timeout is unambiguous. One the gateway received and left
// unanswered may have happened: ambiguous.
TEST_F(KvRpcTest, AMutationTimesOutAmbiguousOnlyWhenItWasSent) {
  hd_testing::SilentListener silent;  // takes TCP, never answers the handshake
  const std::string refused = "127.0.0.1:" + std::to_string(hd_testing::FreeLoopbackPort());
  hd_testing::GatewayReply never;
  never.pending = [](hd_testing::GatewayReply*) { return false; };
  struct Target {
    const char* name;
    std::string address;  // empty: the gateway, which receives and stalls
    const base::Error& inner;
    // A bulk record is not retried: on a refused port it fails at once.
    const base::Error& bulk_inner;
  };
  const Target targets[] = {
      {"a refused port", refused, ErrUnambiguousTimeout, ErrServiceNotAvailable},
      {"a silent listener", "127.0.0.1:" + std::to_string(silent.port()), ErrUnambiguousTimeout,
       ErrUnambiguousTimeout},
      {"a stalling gateway", "", ErrAmbiguousTimeout, ErrAmbiguousTimeout},
  };
  struct Op {
    const char* method;
    bool bulk;
    std::function<base::Error(Collection&)> run;
  };
  const Op ops[] = {
      {"Upsert", false,
       [](Collection& c) {
         UpsertOptions o;
         o.Timeout = 300ms;
         return c.Upsert("k", json::object(), &o).error();
       }},
      {"Replace", false,
       [](Collection& c) {
         ReplaceOptions o;
         o.Timeout = 300ms;
         return c.Replace("k", json::object(), &o).error();
       }},
      {"Remove", false,
       [](Collection& c) {
         RemoveOptions o;
         o.Timeout = 300ms;
         return c.Remove("k", &o).error();
       }},
      {"MutateIn", false,
       [](Collection& c) {
         MutateInOptions o;
         o.Timeout = 300ms;
         const json value = 1;
         return c.MutateIn("k", {UpsertSpec("a", &value)}, &o).error();
       }},
      {"Increment", false,
       [](Collection& c) {
         IncrementOptions o;
         o.Timeout = 300ms;
         return c.Binary().Increment("k", &o).error();
       }},
      {"Upsert", true,
       [](Collection& c) {
         UpsertOp op;
         op.ID = "k";
         op.Value = json::object();
         BulkOpOptions o;
         o.Timeout = 300ms;
         if (base::Error err = c.Do({&op}, &o)) return err;
         return op.Err;
       }},
  };
  for (const Target& target : targets) {
    SCOPED_TRACE(target.name);
    Open(TimeoutsConfig{}, false, target.address);
    for (size_t i = 0; i < std::size(ops); ++i) {
      SCOPED_TRACE(i);
      const size_t received = gateway_.Calls(kKv + ops[i].method).size();
      if (target.address.empty()) gateway_.Script(kKv + ops[i].method, never);
      const base::Error err = ops[i].run(*coll_);
      const base::Error& inner = ops[i].bulk ? target.bulk_inner : target.inner;
      EXPECT_TRUE(base::Is(err, inner)) << err.Message();
      EXPECT_EQ(err.Message().rfind(inner.Message() + " | ", 0), 0u) << err.Message();
      if (target.address.empty()) {
        EXPECT_EQ(gateway_.Calls(kKv + ops[i].method).size(), received + 1) << "it was sent";
      }
    }
  }
}

// A connection lost after the gateway has a request with effects: the
// request may have been applied, so it is not sent again and the call ends
// ambiguous, carrying why; the change is made once. A read is sent again
// and answers.
TEST_F(KvRpcTest, AChangeWhoseConnectionResetsIsSentOnce) {
  hd_testing::ResetProxy proxy(gateway_.port());
  ASSERT_TRUE(proxy.ok());
  Open(TimeoutsConfig{}, false, proxy.address());
  Put("ctr", "5", kBinaryFormatFlags);
  Put("bin", "mid", kBinaryFormatFlags);
  Put("doc", "{\"v\":1}");
  Put("lock", "{}");
  Put("read", "{\"r\":1}");
  auto doc = coll_->Get("doc");
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  struct Op {
    const char* method;
    std::function<base::Error()> run;
    std::function<void()> applied_once;
  };
  const Op ops[] = {
      {"Increment",
       [&] {
         IncrementOptions o;
         o.Delta = 1;
         o.Timeout = 10s;
         return coll_->Binary().Increment("ctr", &o).error();
       },
       [&] { EXPECT_EQ(kv_.Find(Path("ctr"))->content, "6"); }},
      {"Append",
       [&] {
         AppendOptions o;
         o.Timeout = 10s;
         return coll_->Binary().Append("bin", ">", &o).error();
       },
       [&] { EXPECT_EQ(kv_.Find(Path("bin"))->content, "mid>"); }},
      {"Insert",
       [&] {
         InsertOptions o;
         o.Timeout = 10s;
         return coll_->Insert("fresh", json{{"n", 1}}, &o).error();
       },
       [&] {
         EXPECT_EQ(json::parse(kv_.Find(Path("fresh"))->content), (json{{"n", 1}}));
       }},
      {"Replace",
       [&] {
         ReplaceOptions o;
         o.Cas = doc->Cas();
         o.Timeout = 10s;
         return coll_->Replace("doc", json{{"v", 2}}, &o).error();
       },
       [&] {
         EXPECT_EQ(json::parse(kv_.Find(Path("doc"))->content), (json{{"v", 2}}));
       }},
      {"GetAndLock",
       [&] {
         GetAndLockOptions o;
         o.Timeout = 10s;
         return coll_->GetAndLock("lock", 30s, &o).error();
       },
       [&] { EXPECT_GT(kv_.Find(Path("lock"))->locked_until, std::chrono::steady_clock::now()); }},
  };
  // A read, retried until it answers, so that each change starts on a live
  // connection, not on one the last reset left behind.
  const auto reconnected = [&] {
    GetOptions o;
    o.Timeout = 10s;
    auto got = coll_->Get("read", &o);
    EXPECT_TRUE(got.ok()) << got.error().Message();
  };
  for (const Op& op : ops) {
    SCOPED_TRACE(op.method);
    reconnected();
    const size_t before = gateway_.Calls(kKv + op.method).size();
    gateway_.WithholdNext(kKv + op.method, [&proxy] { proxy.ResetAll(); });
    const base::Error err = op.run();
    EXPECT_EQ(gateway_.Calls(kKv + op.method).size(), before + 1) << "received once";
    EXPECT_TRUE(base::Is(err, ErrAmbiguous)) << err.Message();
    EXPECT_FALSE(base::Is(err, ErrTimeout)) << err.Message();
    const auto* g = base::As<GenericError>(err);
    ASSERT_NE(g, nullptr) << err.Message();
    EXPECT_NE(err.Message().find("service not available"), std::string::npos) << err.Message();
    EXPECT_EQ(g->Context.count("server"), 1u) << "the transport's own words";
    op.applied_once();
  }
  // The control: a read is sent again on a new connection and answers.
  reconnected();
  const size_t before = gateway_.Calls(kKv + "Get").size();
  const int connections = proxy.Accepted();
  gateway_.WithholdNext(kKv + "Get", [&proxy] { proxy.ResetAll(); });
  GetOptions o;
  o.Timeout = 10s;
  auto got = coll_->Get("read", &o);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(Content(*got), (json{{"r", 1}}));
  EXPECT_EQ(gateway_.Calls(kKv + "Get").size(), before + 2);
  EXPECT_GT(proxy.Accepted(), connections) << "the retry went over a new connection";
}

TEST_F(KvRpcTest, SubDocumentOperations) {
  Put("s", R"({"a":{"b":1},"list":[1]})");
  auto look =
      coll_->LookupIn("s", {GetSpec("a.b"), ExistsSpec("zz"), GetSpec("nope"), GetSpec("")});
  ASSERT_TRUE(look.ok()) << look.error().Message();
  json v;
  EXPECT_FALSE(look->ContentAt(0, &v));
  EXPECT_EQ(v, 1);
  EXPECT_FALSE(look->Exists(1));
  EXPECT_TRUE(base::Is(look->ContentAt(2, &v), ErrPathNotFound));
  EXPECT_FALSE(look->ContentAt(3, &v));
  EXPECT_EQ(v["list"], json::array({1}));
  auto req = Last<kv::LookupInRequest>("LookupIn");
  ASSERT_EQ(req.specs_size(), 4);
  EXPECT_FALSE(req.specs(3).has_flags()) << "a whole-document read has no flags";
  EXPECT_TRUE(req.specs(0).has_flags());
  EXPECT_TRUE(req.has_flags());
  EXPECT_FALSE(req.flags().access_deleted());

  LookupInSpecOptions xattr;
  xattr.IsXattr = true;
  EXPECT_EQ(coll_->LookupIn("s", {GetSpec("", &xattr)}).error().Message(),
            "invalid arguments: invalid xattr fetch with no path");

  const json two = 2;
  const json three = 3;
  ASSERT_TRUE(
      coll_->MutateIn("s", {UpsertSpec("a.b", &two), ArrayAppendSpec("list", &three)}).ok());
  EXPECT_EQ(json::parse(kv_.Find(Path("s"))->content),
            json::parse(R"({"a":{"b":2},"list":[1,3]})"));
  auto mreq = Last<kv::MutateInRequest>("MutateIn");
  EXPECT_TRUE(mreq.has_store_semantic());
  EXPECT_EQ(mreq.expiry_case(), kv::MutateInRequest::kExpirySecs);
  EXPECT_FALSE(mreq.has_flags());

  MutateInOptions stale;
  stale.Cas = 1;
  auto conflict = coll_->MutateIn("s", {UpsertSpec("a.b", &three)}, &stale);
  ASSERT_FALSE(conflict.ok());
  const auto* g = base::As<GenericError>(conflict.error());
  ASSERT_NE(g, nullptr) << conflict.error().Message();
  EXPECT_TRUE(g->InnerError == ErrDocumentExists);
  EXPECT_EQ(g->Context.at("reason"), "\"CAS_MISMATCH\"");

  const size_t sent = gateway_.Calls(kKv + "MutateIn").size();
  EXPECT_EQ(coll_->MutateIn("s", {UpsertSpec("", &two)}).error().Message(),
            "invalid arguments: cannot specify a blank path with UpsertSpec");
  MutateInOptions bad;
  bad.StoreSemantic = 3;
  EXPECT_EQ(coll_->MutateIn("s", {UpsertSpec("a", &two)}, &bad).error().Message(),
            "invalid arguments: invalid StoreSemantics value provided");
  auto macro = coll_->MutateIn("s", {WithMacro(UpsertSpec("m", nullptr), {"${Mutation.CAS}"})});
  EXPECT_EQ(
      macro.error().Message(),
      "unsupported flag for  the halden2 protocol: macro expansion: feature is not available");
  EXPECT_EQ(gateway_.Calls(kKv + "MutateIn").size(), sent);
}

TEST_F(KvRpcTest, LookupInEntriesFollowTheRequestedSpecs) {
  LookupInSpec mutation;
  mutation.op = kSubdocOpDictAdd;
  mutation.path = "a";
  EXPECT_EQ(coll_->LookupIn("s", {mutation}).error().Message(),
            "invalid arguments: unknown lookupin op");
  // Two answers for three specs: the third entry stays empty.
  kv::LookupInResponse two;
  two.add_specs()->set_content("1");
  two.add_specs()->set_content("2");
  hd_testing::GatewayReply short_reply;
  short_reply.messages = {two.SerializeAsString()};
  gateway_.Script(kKv + "LookupIn", short_reply);
  LookupInOptions deleted;
  deleted.Internal.DocFlags = 4;
  auto res = coll_->LookupIn("s", {GetSpec("a"), GetSpec("b"), CountSpec("c")}, &deleted);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  ASSERT_EQ(res->contents().size(), 3u);
  EXPECT_EQ(res->contents()[1].data, "2");
  EXPECT_EQ(res->contents()[1].op, kSubdocOpGet);
  EXPECT_EQ(res->contents()[2].op, 0);
  EXPECT_TRUE(res->contents()[2].data.empty());
  EXPECT_FALSE(res->contents()[2].err);
  EXPECT_TRUE(Last<kv::LookupInRequest>("LookupIn").flags().access_deleted());
}

TEST_F(KvRpcTest, ReplicaReads) {
  Put("r", "{\"c\":1}");
  kv_.SetReplicaCount(2);
  auto all = coll_->GetAllReplicas("r");
  ASSERT_TRUE(all.ok()) << all.error().Message();
  int active = 0, replicas = 0;
  while (auto item = all->Next()) {
    (item->IsReplica() ? replicas : active)++;
    EXPECT_EQ(Content(*item), (json{{"c", 1}}));
  }
  EXPECT_FALSE(all->Next());
  EXPECT_FALSE(all->Close());
  EXPECT_EQ(active, 1);
  EXPECT_EQ(replicas, 2);

  auto any = coll_->GetAnyReplica("r");
  ASSERT_TRUE(any.ok()) << any.error().Message();
  EXPECT_FALSE(any->IsReplica());

  auto none = coll_->GetAnyReplica("absent");
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(base::Is(none.error(), ErrDocumentUnretrievable)) << none.error().Message();

  // A stream that fails after one copy: the copy, then Close reports it.
  kv::GetAllReplicasResponse one;
  one.set_content("{}");
  hd_testing::GatewayReply broken;
  broken.messages = {one.SerializeAsString()};
  broken.code = 13;
  broken.message = "lost";
  gateway_.Script(kKv + "GetAllReplicas", broken);
  auto partial = coll_->GetAllReplicas("r");
  ASSERT_TRUE(partial.ok());
  EXPECT_TRUE(partial->Next().has_value());
  EXPECT_FALSE(partial->Next().has_value());
  EXPECT_TRUE(partial->Close());

  // GetAnyReplica does not keep a stream open after its first copy.
  hd_testing::GatewayReply held;
  held.messages = {one.SerializeAsString()};
  held.hold = true;
  gateway_.Script(kKv + "GetAllReplicas", held);
  GetAnyReplicaOptions patient;
  patient.Timeout = 30s;
  const size_t cancelled = gateway_.Cancelled(kKv + "GetAllReplicas");
  ASSERT_TRUE(coll_->GetAnyReplica("r", &patient).ok());
  const auto start = std::chrono::steady_clock::now();
  while (gateway_.Cancelled(kKv + "GetAllReplicas") == cancelled &&
         std::chrono::steady_clock::now() - start < 5s) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GT(gateway_.Cancelled(kKv + "GetAllReplicas"), cancelled)
      << "the stream was left open for its deadline";

  EXPECT_TRUE(
      base::Is(coll_->LookupInAnyReplica("r", {GetSpec("c")}).error(), ErrFeatureNotAvailable));
}

// A copy that is not a replica response ends the stream at once with a
// decoding error naming it, first, in the middle or last; the copies before
// it are read, the held stream is cancelled, and nothing waits for the
// timeout. GetAnyReplica reports an undecodable first copy as such.
TEST_F(KvRpcTest, AnUndecodableReplicaIsADecodingError) {
  const std::string method = kKv + "GetAllReplicas";
  const std::string garbage = std::string("\x0a\x7f", 2) + "abc";
  kv::GetAllReplicasResponse copy;
  copy.set_content("{}");
  const std::string good = copy.SerializeAsString();
  struct Case {
    const char* which;
    std::vector<std::string> messages;
    bool hold;
    int read;  // copies before the bad one
  };
  const Case cases[] = {
      {"message 1", {garbage}, true, 0},
      {"message 2", {good, garbage}, true, 1},
      {"message 3", {good, good, garbage}, false, 2},
  };
  size_t cancelled = 0;
  const auto named = [](const base::Error& err, const char* which) {
    return err.Message().find(std::string("failed to decode halden.kv.v1.GetAllReplicasResponse ") +
                              which) != std::string::npos;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.which);
    hd_testing::GatewayReply reply;
    reply.messages = c.messages;
    reply.hold = c.hold;
    gateway_.Script(method, reply);
    GetAllReplicaOptions o;
    o.Timeout = 60s;
    const auto start = std::chrono::steady_clock::now();
    auto all = coll_->GetAllReplicas("r", &o);
    ASSERT_TRUE(all.ok()) << all.error().Message();
    int read = 0;
    while (all->Next()) ++read;
    EXPECT_EQ(read, c.read);
    const base::Error err = all->Close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "well before the 60 s timeout";
    EXPECT_TRUE(base::Is(err, ErrDecodingFailure)) << err.Message();
    EXPECT_TRUE(named(err, c.which)) << err.Message();
    if (!c.hold) continue;
    EXPECT_TRUE(gateway_.WaitForCancelled(method, ++cancelled, 5s))
        << "the held stream is cancelled";
  }
  hd_testing::GatewayReply bad_first;
  bad_first.messages = {garbage};
  bad_first.hold = true;
  gateway_.Script(method, bad_first);
  GetAnyReplicaOptions any;
  any.Timeout = 60s;
  const auto start = std::chrono::steady_clock::now();
  auto first = coll_->GetAnyReplica("r", &any);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(base::Is(first.error(), ErrDecodingFailure)) << first.error().Message();
  EXPECT_TRUE(named(first.error(), "message 1")) << first.error().Message();
}

TEST_F(KvRpcTest, BulkRecordsCompleteWithoutAThreadEach) {
  constexpr int kRecords = 10000;
  std::vector<UpsertOp> ups(kRecords);
  std::vector<BulkOp*> ops;
  for (int i = 0; i < kRecords; i++) {
    ups[i].ID = "b" + std::to_string(i);
    ups[i].Value = json{{"i", i}};
    ops.push_back(&ups[i]);
  }
  BulkOpOptions o;
  o.Timeout = 60s;
  ASSERT_FALSE(coll_->Do(ops, &o));
  int ok = 0;
  for (const UpsertOp& u : ups) ok += u.Result.has_value();
  EXPECT_EQ(ok, kRecords) << (ups[0].Err ? ups[0].Err.Message() : "");
  EXPECT_EQ(json::parse(kv_.Find(Path("b9999"))->content), (json{{"i", 9999}}));
}

// Closing the connection ends the batch's calls in flight at once, as
// cancelled, long before their deadline.
TEST_F(KvRpcTest, BulkRecordsInFlightEndWhenTheConnectionCloses) {
  hd_testing::GatewayReply never;
  never.pending = [](hd_testing::GatewayReply*) { return false; };
  gateway_.Script(kKv + "Get", never);
  gateway_.Script(kKv + "Get", never);
  std::vector<GetOp> gets(2);
  gets[0].ID = "a";
  gets[1].ID = "b";
  std::vector<BulkOp*> ops = {&gets[0], &gets[1]};
  BulkOpOptions o;
  o.Timeout = 60s;
  base::Error err;
  std::thread batch([&] { err = coll_->Do(ops, &o); });
  const auto start = std::chrono::steady_clock::now();
  while (gateway_.Calls(kKv + "Get").size() < 2 && std::chrono::steady_clock::now() - start < 10s) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(gateway_.Calls(kKv + "Get").size(), 2u);
  EXPECT_FALSE(mgr_->close());
  batch.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_FALSE(err);
  for (const GetOp& g : gets) {
    EXPECT_FALSE(g.Result.has_value());
    EXPECT_TRUE(base::Is(g.Err, ErrRequestCanceled)) << g.Err.Message();
  }
  mgr_.reset();
}

// A decrement by a negative delta would zero the counter: refused unsent.
TEST_F(KvRpcTest, ANegativeBulkDecrementIsRefusedUnsent) {
  Put("n", "10");
  DecrementOp negative;
  negative.ID = "n";
  negative.Delta = -1;
  std::vector<BulkOp*> ops = {&negative};
  ASSERT_FALSE(coll_->Do(ops));
  EXPECT_TRUE(base::Is(negative.Err, ErrInvalidArgument)) << negative.Err.Message();
  EXPECT_FALSE(negative.Result.has_value());
  EXPECT_EQ(gateway_.Calls(kKv + "Decrement").size(), 0u);
  EXPECT_EQ(kv_.Find(Path("n"))->content, "10");
  EXPECT_EQ(tracer_->Spans("decrement").size(), 1u) << "the refused record's span still ends";
}

TEST_F(KvRpcTest, BulkRecordsEachCarryTheirOutcome) {
  Put("g", "{\"x\":1}");
  kv_.SetSendCompressed(true);
  GetOp get, absent;
  get.ID = "g";
  absent.ID = "missing";
  UpsertOp bad;
  bad.ID = "u";
  bad.Value = std::vector<uint8_t>{1, 2};
  IncrementOp inc;
  inc.ID = "n";
  inc.Delta = -1;
  inc.Initial = 0;
  RemoveOp rm;
  rm.ID = "g2";
  std::vector<BulkOp*> ops = {&get, nullptr, &absent, &bad, &inc, &rm};
  // An absent entry neither starts a call nor keeps Do waiting.
  ASSERT_FALSE(coll_->Do(ops));
  ASSERT_TRUE(get.Result.has_value()) << get.Err.Message();
  json j;
  EXPECT_FALSE(get.Result->Content(&j)) << "compressed contents come decoded";
  EXPECT_EQ(j, (json{{"x", 1}}));
  EXPECT_TRUE(base::Is(absent.Err, ErrDocumentNotFound));
  EXPECT_EQ(bad.Err.Message(), "binary data is not supported by JSONTranscoder");
  EXPECT_EQ(gateway_.Calls(kKv + "Upsert").size(), 0u);
  ASSERT_TRUE(inc.Result.has_value()) << inc.Err.Message();
  auto ireq = Last<kv::IncrementRequest>("Increment");
  EXPECT_EQ(ireq.delta(), 18446744073709551615ull);
  EXPECT_TRUE(ireq.has_initial());
  EXPECT_TRUE(base::Is(rm.Err, ErrDocumentNotFound));
  EXPECT_FALSE(Last<kv::RemoveRequest>("Remove").has_cas());
  EXPECT_EQ(tracer_->Spans("bulk").size(), 1u);
  EXPECT_EQ(tracer_->Spans("upsert").size(), 1u) << "the failed record's span still ends";
}

TEST_F(KvRpcTest, TransactionsAreRefusedOverHalden2) {
  auto provider = mgr_->getTransactionsProvider();
  ASSERT_TRUE(provider.ok());
  bool ran = false;
  auto res = (*provider)->Run(
      [&ran](TransactionAttemptContext&) {
        ran = true;
        return base::Error();
      },
      nullptr, false);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Message(),
            "transactions are not currently supported against the halden2 protocol: feature is "
            "not available");
  EXPECT_FALSE(ran);
}

TEST_F(KvRpcTest, TransportEntriesReachTheSdkLogger) {
  hdcore::CaptureLogger log(SetLogger);
  mgr_->config().Logger(LogWarn, "credentials sent in clear", {});
  mgr_->config().Logger(LogError, "failed to watch routing", {{"error", "refused"}});
  EXPECT_TRUE(log.Has(LogWarn, "credentials sent in clear"));
  EXPECT_TRUE(log.Has(LogError, "failed to watch routing {\"error\": \"refused\"}"));
}

// A document id that is not valid UTF-8 cannot travel in the gateway's
// messages: single, bulk and replica operations refuse it as an invalid
// argument and send nothing.
TEST_F(KvRpcTest, AnIdThatIsNotValidUtf8IsRefusedUnsent) {
  const std::string bad = "\xFF\xFE\xC3";
  UpsertOp bulk;
  bulk.ID = bad;
  bulk.Value = json::object();
  const std::vector<std::pair<const char*, std::function<base::Error()>>> calls = {
      {"Upsert", [&] { return coll_->Upsert(bad, json::object()).error(); }},
      {"Get", [&] { return coll_->Get(bad).error(); }},
      {"GetAllReplicas", [&] { return coll_->GetAllReplicas(bad).error(); }},
      {"bulk Upsert",
       [&] {
         if (base::Error err = coll_->Do({&bulk})) return err;
         return bulk.Err;
       }},
  };
  for (const auto& [op, call] : calls) {
    SCOPED_TRACE(op);
    base::Error err;
    EXPECT_NO_THROW(err = call());
    EXPECT_TRUE(base::Is(err, ErrInvalidArgument)) << err.Message();
    EXPECT_NE(err.Message().find("key is not valid UTF-8"), std::string::npos) << err.Message();
  }
  EXPECT_TRUE(gateway_.Calls(kKv + "Upsert").empty());
  EXPECT_TRUE(gateway_.Calls(kKv + "Get").empty());
  EXPECT_TRUE(gateway_.Calls(kKv + "GetAllReplicas").empty());
}

}  // namespace
}  // namespace hdsdk
