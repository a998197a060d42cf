// The gateway client against an in-process gateway over real sockets.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "base/crypto/base64.h"
#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "hdcorerpc/call.h"
#include "hdcorerpc/grpc_routing_client.h"
#include "testing/fake_gateway.h"
#include "testing/tls_material.h"

namespace hdcorerpc {
namespace {

namespace kv = halden::kv::v1;
using hd_testing::FakeGateway;
using hd_testing::GatewayReply;

const hd_testing::TLSMaterial& Material() { return hd_testing::TLSMaterial::Shared(); }

std::shared_ptr<const hdcore::CertPool> Roots(const std::string& file) {
  auto pool = std::make_shared<hdcore::CertPool>();
  EXPECT_TRUE(pool->AppendCertsFromPEM(Material().Read(file)));
  return pool;
}

std::string B(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out += static_cast<char>(b);
  return out;
}

// The gRPC runtime's log lines may arrive after a test: the sink shares
// the record rather than pointing into the fixture.
class LogLines {
 public:
  TransportLogSink Sink() const {
    return [state = state_](int level, const std::string& message,
                            const std::vector<TransportLogField>&) {
      std::lock_guard<std::mutex> lock(state->mu);
      state->lines.emplace_back(level, message);
    };
  }
  bool Has(int level, const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(state_->mu);
    for (const auto& [l, line] : state_->lines) {
      if (l == level && line.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::pair<int, std::string>> lines;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class RoutingClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Material().ok()) << Material().error();
    gateway_ = std::make_unique<FakeGateway>(&Material());
    ASSERT_TRUE(gateway_->ok());
  }

  DialOptions Options() {
    DialOptions opts;
    opts.ClientCertificate = Roots("ca.pem");
    opts.Username = "user";
    opts.Password = "pass";
    opts.Logger = log_.Sink();
    return opts;
  }

  std::shared_ptr<GrpcRoutingClient> Dial(const DialOptions& opts) {
    auto client = DialContext(base::Context::Background(), gateway_->address(), opts);
    EXPECT_TRUE(client.ok()) << client.error().Message();
    return client.ok() ? *client : nullptr;
  }

  std::shared_ptr<GrpcRoutingClient> DialPool(uint32_t size) {
    DialOptions opts = Options();
    opts.PoolSize = size;
    return Dial(opts);
  }

  std::unique_ptr<FakeGateway> gateway_;
  LogLines log_;
};

constexpr char kGet[] = "/halden.kv.v1.KvService/Get";

grpc::StatusCode Get(GrpcRoutingClient& client, const kv::GetRequest& req = kv::GetRequest(),
                     kv::GetResponse* resp = nullptr) {
  grpc::ClientContext ctx;
  kv::GetResponse local;
  return client.KvV1()->Get(&ctx, req, resp != nullptr ? resp : &local).error_code();
}

// An asynchronous Get through `kvc` on `cq`, waited for: its status.
grpc::Status AsyncGetStatus(kv::KvService::StubInterface& kvc, grpc::CompletionQueue& cq) {
  grpc::ClientContext ctx;
  kv::GetResponse resp;
  grpc::Status status;
  auto call = kvc.AsyncGet(&ctx, kv::GetRequest(), &cq);
  call->Finish(&resp, &status, reinterpret_cast<void*>(1));
  void* tag = nullptr;
  bool ok = false;
  if (!cq.Next(&tag, &ok)) return grpc::Status(grpc::StatusCode::INTERNAL, "queue shut down");
  return status;
}

// Shuts `cq` down and takes what is left on it.
void Drain(grpc::CompletionQueue& cq) {
  cq.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (cq.Next(&tag, &ok)) {
  }
}

void* TagOf(int n) { return reinterpret_cast<void*>(static_cast<intptr_t>(n)); }

// Waits for the next event of `cq`, bounded: a call Close misses would wait
// for ever.
bool NextEvent(grpc::CompletionQueue& cq, void** tag, bool* ok) {
  return cq.AsyncNext(tag, ok, std::chrono::system_clock::now() + std::chrono::seconds(10)) ==
         grpc::CompletionQueue::GOT_EVENT;
}

template <typename Stub, typename Req, typename Resp>
grpc::StatusCode Unary(const std::unique_ptr<Stub>& stub,
                       grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*),
                       const Req& req = Req()) {
  grpc::ClientContext ctx;
  Resp resp;
  return ((*stub).*method)(&ctx, req, &resp).error_code();
}

template <typename Stub, typename Req, typename Resp>
grpc::StatusCode Stream(const std::unique_ptr<Stub>& stub,
                        std::unique_ptr<grpc::ClientReaderInterface<Resp>> (Stub::*method)(
                            grpc::ClientContext*, const Req&),
                        const Req& req = Req()) {
  grpc::ClientContext ctx;
  auto reader = ((*stub).*method)(&ctx, req);
  Resp resp;
  while (reader->Read(&resp)) {
  }
  return reader->Finish().error_code();
}

TEST_F(RoutingClientTest, EveryCallArrivesUnderItsFullMethodName) {
  auto client = Dial(Options());
  ASSERT_TRUE(client);
  namespace bucket = halden::admin::bucket::v1;
  namespace coll = halden::admin::collection::v1;
  namespace qa = halden::admin::query::v1;
  namespace sa = halden::admin::search::v1;
  using KvS = kv::KvService::StubInterface;
  using BucketS = bucket::BucketAdminService::StubInterface;
  using CollS = coll::CollectionAdminService::StubInterface;
  using QaS = qa::QueryAdminService::StubInterface;
  using SaS = sa::SearchAdminService::StubInterface;
  auto kvc = client->KvV1();
  auto bc = client->BucketV1();
  auto cc = client->CollectionV1();
  auto qac = client->QueryAdminV1();
  auto sac = client->SearchAdminV1();
  const std::vector<std::pair<std::string, std::function<grpc::StatusCode()>>> calls = {
      {"/halden.kv.v1.KvService/Get", [&] { return Unary(kvc, &KvS::Get); }},
      {"/halden.kv.v1.KvService/GetAndTouch", [&] { return Unary(kvc, &KvS::GetAndTouch); }},
      {"/halden.kv.v1.KvService/GetAndLock", [&] { return Unary(kvc, &KvS::GetAndLock); }},
      {"/halden.kv.v1.KvService/Unlock", [&] { return Unary(kvc, &KvS::Unlock); }},
      {"/halden.kv.v1.KvService/Touch", [&] { return Unary(kvc, &KvS::Touch); }},
      {"/halden.kv.v1.KvService/Exists", [&] { return Unary(kvc, &KvS::Exists); }},
      {"/halden.kv.v1.KvService/Insert", [&] { return Unary(kvc, &KvS::Insert); }},
      {"/halden.kv.v1.KvService/Upsert", [&] { return Unary(kvc, &KvS::Upsert); }},
      {"/halden.kv.v1.KvService/Replace", [&] { return Unary(kvc, &KvS::Replace); }},
      {"/halden.kv.v1.KvService/Remove", [&] { return Unary(kvc, &KvS::Remove); }},
      {"/halden.kv.v1.KvService/Increment", [&] { return Unary(kvc, &KvS::Increment); }},
      {"/halden.kv.v1.KvService/Decrement", [&] { return Unary(kvc, &KvS::Decrement); }},
      {"/halden.kv.v1.KvService/Append", [&] { return Unary(kvc, &KvS::Append); }},
      {"/halden.kv.v1.KvService/Prepend", [&] { return Unary(kvc, &KvS::Prepend); }},
      {"/halden.kv.v1.KvService/LookupIn", [&] { return Unary(kvc, &KvS::LookupIn); }},
      {"/halden.kv.v1.KvService/MutateIn", [&] { return Unary(kvc, &KvS::MutateIn); }},
      {"/halden.kv.v1.KvService/GetAllReplicas", [&] { return Stream(kvc, &KvS::GetAllReplicas); }},
      {"/halden.query.v1.QueryService/Query",
       [&] {
         return Stream(client->QueryV1(), &halden::query::v1::QueryService::StubInterface::Query);
       }},
      {"/halden.analytics.v1.AnalyticsService/AnalyticsQuery",
       [&] {
         return Stream(client->AnalyticsV1(),
                       &halden::analytics::v1::AnalyticsService::StubInterface::AnalyticsQuery);
       }},
      {"/halden.search.v1.SearchService/SearchQuery",
       [&] {
         return Stream(client->SearchV1(),
                       &halden::search::v1::SearchService::StubInterface::SearchQuery);
       }},
      {"/halden.view.v1.ViewService/ViewQuery",
       [&] {
         return Stream(client->ViewV1(), &halden::view::v1::ViewService::StubInterface::ViewQuery);
       }},
      {"/halden.routing.v1.RoutingService/WatchRouting",
       [&] {
         return Stream(client->RoutingV1(),
                       &halden::routing::v1::RoutingService::StubInterface::WatchRouting);
       }},
      {"/halden.admin.bucket.v1.BucketAdminService/ListBuckets",
       [&] { return Unary(bc, &BucketS::ListBuckets); }},
      {"/halden.admin.bucket.v1.BucketAdminService/CreateBucket",
       [&] { return Unary(bc, &BucketS::CreateBucket); }},
      {"/halden.admin.bucket.v1.BucketAdminService/UpdateBucket",
       [&] { return Unary(bc, &BucketS::UpdateBucket); }},
      {"/halden.admin.bucket.v1.BucketAdminService/DeleteBucket",
       [&] { return Unary(bc, &BucketS::DeleteBucket); }},
      {"/halden.admin.bucket.v1.BucketAdminService/FlushBucket",
       [&] { return Unary(bc, &BucketS::FlushBucket); }},
      {"/halden.admin.collection.v1.CollectionAdminService/ListCollections",
       [&] { return Unary(cc, &CollS::ListCollections); }},
      {"/halden.admin.collection.v1.CollectionAdminService/CreateScope",
       [&] { return Unary(cc, &CollS::CreateScope); }},
      {"/halden.admin.collection.v1.CollectionAdminService/DeleteScope",
       [&] { return Unary(cc, &CollS::DeleteScope); }},
      {"/halden.admin.collection.v1.CollectionAdminService/CreateCollection",
       [&] { return Unary(cc, &CollS::CreateCollection); }},
      {"/halden.admin.collection.v1.CollectionAdminService/DeleteCollection",
       [&] { return Unary(cc, &CollS::DeleteCollection); }},
      {"/halden.admin.collection.v1.CollectionAdminService/UpdateCollection",
       [&] { return Unary(cc, &CollS::UpdateCollection); }},
      {"/halden.admin.query.v1.QueryAdminService/GetAllIndexes",
       [&] { return Unary(qac, &QaS::GetAllIndexes); }},
      {"/halden.admin.query.v1.QueryAdminService/CreatePrimaryIndex",
       [&] { return Unary(qac, &QaS::CreatePrimaryIndex); }},
      {"/halden.admin.query.v1.QueryAdminService/CreateIndex",
       [&] { return Unary(qac, &QaS::CreateIndex); }},
      {"/halden.admin.query.v1.QueryAdminService/DropPrimaryIndex",
       [&] { return Unary(qac, &QaS::DropPrimaryIndex); }},
      {"/halden.admin.query.v1.QueryAdminService/DropIndex",
       [&] { return Unary(qac, &QaS::DropIndex); }},
      {"/halden.admin.query.v1.QueryAdminService/BuildDeferredIndexes",
       [&] { return Unary(qac, &QaS::BuildDeferredIndexes); }},
      {"/halden.admin.query.v1.QueryAdminService/WaitForIndexOnline",
       [&] { return Unary(qac, &QaS::WaitForIndexOnline); }},
      {"/halden.admin.search.v1.SearchAdminService/GetIndex",
       [&] { return Unary(sac, &SaS::GetIndex); }},
      {"/halden.admin.search.v1.SearchAdminService/ListIndexes",
       [&] { return Unary(sac, &SaS::ListIndexes); }},
      {"/halden.admin.search.v1.SearchAdminService/CreateIndex",
       [&] { return Unary(sac, &SaS::CreateIndex); }},
      {"/halden.admin.search.v1.SearchAdminService/UpdateIndex",
       [&] { return Unary(sac, &SaS::UpdateIndex); }},
      {"/halden.admin.search.v1.SearchAdminService/DeleteIndex",
       [&] { return Unary(sac, &SaS::DeleteIndex); }},
      {"/halden.admin.search.v1.SearchAdminService/AnalyzeDocument",
       [&] { return Unary(sac, &SaS::AnalyzeDocument); }},
      {"/halden.admin.search.v1.SearchAdminService/GetIndexedDocumentsCount",
       [&] { return Unary(sac, &SaS::GetIndexedDocumentsCount); }},
      {"/halden.admin.search.v1.SearchAdminService/PauseIndexIngest",
       [&] { return Unary(sac, &SaS::PauseIndexIngest); }},
      {"/halden.admin.search.v1.SearchAdminService/ResumeIndexIngest",
       [&] { return Unary(sac, &SaS::ResumeIndexIngest); }},
      {"/halden.admin.search.v1.SearchAdminService/AllowIndexQuerying",
       [&] { return Unary(sac, &SaS::AllowIndexQuerying); }},
      {"/halden.admin.search.v1.SearchAdminService/DisallowIndexQuerying",
       [&] { return Unary(sac, &SaS::DisallowIndexQuerying); }},
      {"/halden.admin.search.v1.SearchAdminService/FreezeIndexPlan",
       [&] { return Unary(sac, &SaS::FreezeIndexPlan); }},
      {"/halden.admin.search.v1.SearchAdminService/UnfreezeIndexPlan",
       [&] { return Unary(sac, &SaS::UnfreezeIndexPlan); }},
  };
  for (const auto& [method, call] : calls) EXPECT_EQ(call(), grpc::StatusCode::OK) << method;
  const auto arrived = gateway_->Calls();
  ASSERT_EQ(arrived.size(), calls.size());
  for (size_t i = 0; i < calls.size(); i++) EXPECT_EQ(arrived[i].method, calls[i].first);
}

TEST_F(RoutingClientTest, RequestBytesReachTheGatewayUnchanged) {
  auto client = Dial(Options());
  ASSERT_TRUE(client);
  auto kvc = client->KvV1();
  grpc::ClientContext c1, c2, c3, c4;
  kv::GetRequest get;
  get.set_key("k");
  get.set_compression(kv::COMPRESSION_ENABLED_OPTIONAL);
  kv::GetResponse get_resp;
  ASSERT_TRUE(kvc->Get(&c1, get, &get_resp).ok());
  kv::InsertRequest insert;
  insert.set_durability_level(kv::DURABILITY_LEVEL_MAJORITY);
  kv::InsertResponse insert_resp;
  ASSERT_TRUE(kvc->Insert(&c2, insert, &insert_resp).ok());
  kv::MutateInRequest mutate;
  mutate.set_store_semantic(kv::MutateInRequest::STORE_SEMANTIC_REPLACE);
  mutate.set_expiry_secs(0);
  kv::MutateInResponse mutate_resp;
  ASSERT_TRUE(kvc->MutateIn(&c3, mutate, &mutate_resp).ok());
  halden::search::v1::SearchQueryRequest search;
  search.mutable_query()->mutable_match_all_query();
  auto reader = client->SearchV1()->SearchQuery(&c4, search);
  halden::search::v1::SearchQueryResponse search_resp;
  while (reader->Read(&search_resp)) {
  }
  ASSERT_TRUE(reader->Finish().ok());

  const auto calls = gateway_->Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].request, B({0x22, 0x01, 'k', 0x30, 0x00}));
  EXPECT_EQ(calls[1].request, B({0x48, 0x00}));
  EXPECT_EQ(calls[2].request, B({0x30, 0x00, 0x60, 0x00}));
  EXPECT_EQ(calls[3].request, B({0x12, 0x02, 0x52, 0x00}));
}

TEST_F(RoutingClientTest, RepliesAndStatusesComeBackUnchanged) {
  auto client = Dial(Options());
  ASSERT_TRUE(client);
  GatewayReply reply;
  reply.messages = {B({0x18, 0x07})};  // cas 7
  gateway_->Script("/halden.kv.v1.KvService/Get", reply);
  GatewayReply refused;
  refused.code = 5;
  refused.message = "document not found";
  gateway_->Script("/halden.kv.v1.KvService/Get", refused);
  kv::GetResponse resp;
  EXPECT_EQ(Get(*client, kv::GetRequest(), &resp), grpc::StatusCode::OK);
  EXPECT_EQ(resp.cas(), 7u);
  grpc::ClientContext ctx;
  const grpc::Status status = client->KvV1()->Get(&ctx, kv::GetRequest(), &resp);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "document not found");
}

TEST_F(RoutingClientTest, StatusDetailsComeBackWithTheStatus) {
  auto client = Dial(Options());
  ASSERT_TRUE(client);
  google::rpc::ErrorInfo info;
  info.set_reason("CAS_MISMATCH");
  google::rpc::Status rich;
  rich.set_code(10);
  rich.set_message("cas mismatch");
  rich.add_details()->PackFrom(info);
  GatewayReply aborted;
  aborted.code = 10;
  aborted.message = "cas mismatch";
  aborted.details = rich.SerializeAsString();
  gateway_->Script("/halden.kv.v1.KvService/Replace", aborted);
  grpc::ClientContext ctx;
  kv::ReplaceResponse resp;
  const grpc::Status status = client->KvV1()->Replace(&ctx, kv::ReplaceRequest(), &resp);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::ABORTED);
  google::rpc::Status back;
  ASSERT_TRUE(back.ParseFromString(status.error_details()));
  ASSERT_EQ(back.details_size(), 1);
  google::rpc::ErrorInfo back_info;
  ASSERT_TRUE(back.details(0).UnpackTo(&back_info));
  EXPECT_EQ(back_info.reason(), "CAS_MISMATCH");
}

TEST_F(RoutingClientTest, TheCallersDeadlineTravelsWithTheCall) {
  auto client = Dial(Options());
  ASSERT_TRUE(client);
  auto kvc = client->KvV1();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
  auto resp = InvokeUnary<kv::ExistsResponse>(
      ctx, {}, [&](grpc::ClientContext* call, kv::ExistsResponse* out) {
        return kvc->Exists(call, kv::ExistsRequest(), out);
      });
  cancel();
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  const auto calls = gateway_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_GT(calls[0].deadline_left, std::chrono::seconds(15));
  // The wire timeout is rounded up to 100 ms steps from gRPC's cached clock,
  // so the server may see a little more than the caller's 20 s.
  EXPECT_LE(calls[0].deadline_left, std::chrono::seconds(20) + std::chrono::milliseconds(200));
}

TEST_F(RoutingClientTest, PoolOfThreeTakesConnectionsInTurn) {
  DialOptions opts = Options();
  opts.PoolSize = 3;
  auto client = Dial(opts);
  ASSERT_TRUE(client);
  for (int i = 0; i < 6; i++) ASSERT_EQ(Get(*client), grpc::StatusCode::OK);
  const auto calls = gateway_->Calls();
  ASSERT_EQ(calls.size(), 6u);
  std::set<int> ports;
  for (const auto& call : calls) ports.insert(call.peer_port);
  EXPECT_EQ(ports.size(), 3u);
  for (int i = 0; i < 3; i++) EXPECT_EQ(calls[i].peer_port, calls[i + 3].peer_port);
  EXPECT_EQ(client->Pool()->Size(), 3u);
}

TEST_F(RoutingClientTest, PoolSizeZeroOpensOneConnection) {
  auto client = Dial(Options());
  ASSERT_TRUE(client);
  for (int i = 0; i < 3; i++) ASSERT_EQ(Get(*client), grpc::StatusCode::OK);
  std::set<int> ports;
  for (const auto& call : gateway_->Calls()) ports.insert(call.peer_port);
  EXPECT_EQ(ports.size(), 1u);
}

TEST_F(RoutingClientTest, BasicCredentialsOnEveryCallOnlyWithBothParts) {
  const struct {
    const char* user;
    const char* password;
    bool sent;
  } cases[] = {{"user", "pass", true}, {"", "pass", false}, {"user", "", false}};
  for (const auto& c : cases) {
    SetUp();
    DialOptions opts = Options();
    opts.Username = c.user;
    opts.Password = c.password;
    auto client = Dial(opts);
    ASSERT_TRUE(client);
    ASSERT_EQ(Get(*client), grpc::StatusCode::OK);
    ASSERT_EQ(Get(*client), grpc::StatusCode::OK);
    for (const auto& call : gateway_->Calls()) {
      const auto it = call.metadata.find("authorization");
      if (c.sent) {
        ASSERT_NE(it, call.metadata.end());
        EXPECT_EQ(it->second, "Basic " + base::Base64Encode("user:pass"));
        EXPECT_EQ(call.metadata.count("authorization"), 1u);
      } else {
        EXPECT_EQ(it, call.metadata.end()) << c.user << "/" << c.password;
      }
    }
  }
}

TEST_F(RoutingClientTest, TransportSecurityChoices) {
  // A CA that did not sign the gateway's certificate fails, also when
  // skip-verify is set beside it; skip-verify alone connects.
  DialOptions wrong = Options();
  wrong.ClientCertificate = Roots("other-ca.pem");
  auto client = Dial(wrong);
  ASSERT_TRUE(client);
  EXPECT_EQ(Get(*client), grpc::StatusCode::UNAVAILABLE);
  wrong.InsecureSkipVerify = true;
  client = Dial(wrong);
  EXPECT_EQ(Get(*client), grpc::StatusCode::UNAVAILABLE);

  DialOptions skip = Options();
  skip.ClientCertificate = nullptr;
  skip.InsecureSkipVerify = true;
  client = Dial(skip);
  EXPECT_EQ(Get(*client), grpc::StatusCode::OK);

  // Neither given: TLS against the system's roots, which do not know the
  // test CA; never a plain connection that would carry the password.
  DialOptions system = Options();
  system.ClientCertificate = nullptr;
  client = Dial(system);
  EXPECT_EQ(Get(*client), grpc::StatusCode::UNAVAILABLE);
  EXPECT_FALSE(log_.Has(1, "credentials for"));

  // An empty pool does not fall back to the system's roots.
  DialOptions empty = Options();
  empty.ClientCertificate = std::make_shared<hdcore::CertPool>();
  EXPECT_FALSE(DialContext(base::Context::Background(), gateway_->address(), empty).ok());
}

TEST_F(RoutingClientTest, PlainConnectionsOnlyWhenAskedForAndWithAWarning) {
  FakeGateway plain_gateway(nullptr);
  ASSERT_TRUE(plain_gateway.ok());
  DialOptions opts = Options();
  opts.ClientCertificate = nullptr;
  opts.PlainText = true;
  auto client = DialContext(base::Context::Background(), plain_gateway.address(), opts);
  ASSERT_TRUE(client.ok());
  EXPECT_EQ(Get(**client), grpc::StatusCode::OK);
  ASSERT_EQ(plain_gateway.Calls().size(), 1u);
  EXPECT_EQ(plain_gateway.Calls()[0].metadata.count("authorization"), 1u);
  EXPECT_TRUE(log_.Has(1, "credentials for 127.0.0.1:"));

  // The TLS gateway does not speak plain.
  client = DialContext(base::Context::Background(), gateway_->address(), opts);
  ASSERT_TRUE(client.ok());
  EXPECT_EQ(Get(**client), grpc::StatusCode::UNAVAILABLE);
}

TEST_F(RoutingClientTest, ReceivedMessagesAreLimitedTo25MiB) {
  auto client = Dial(Options());
  ASSERT_TRUE(client);
  // content_uncompressed (field 1) with a 4-byte length: 1 + 4 + n bytes.
  // Each reply is built in place and scripted only once the one before has
  // been received and dropped: the thread sanitizer's cost is in touching
  // fresh memory, and this lets every 25 MiB buffer reuse the last one's.
  auto reply_of = [](size_t total) {
    const size_t n = total - 5;
    GatewayReply reply;
    std::string& bytes = reply.messages.emplace_back(
        B({0x0A, static_cast<int>(0x80 | (n & 0x7F)), static_cast<int>(0x80 | ((n >> 7) & 0x7F)),
           static_cast<int>(0x80 | ((n >> 14) & 0x7F)), static_cast<int>((n >> 21) & 0x7F)}));
    bytes.append(n, 'x');
    return reply;
  };
  {
    gateway_->Script("/halden.kv.v1.KvService/Get", reply_of(26214400));
    kv::GetResponse resp;
    EXPECT_EQ(Get(*client, kv::GetRequest(), &resp), grpc::StatusCode::OK);
    EXPECT_EQ(resp.content_uncompressed().size(), 26214395u);
  }
  gateway_->Script("/halden.kv.v1.KvService/Get", reply_of(26214401));
  EXPECT_EQ(Get(*client), grpc::StatusCode::RESOURCE_EXHAUSTED);
}

TEST_F(RoutingClientTest, ConnectionStateFollowsTheGatewayWithoutCalls) {
  const int port = hd_testing::FreeLoopbackPort();
  ASSERT_NE(port, 0);
  DialOptions opts = Options();
  opts.PoolSize = 2;
  auto client = DialContext(base::Context::Background(), "127.0.0.1:" + std::to_string(port), opts);
  ASSERT_TRUE(client.ok());
  EXPECT_EQ((*client)->ConnectionState(), ConnState::kNoneUp);
  FakeGateway late(&Material(), port);
  ASSERT_TRUE(late.ok());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((*client)->ConnectionState() != ConnState::kAllUp &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ((*client)->ConnectionState(), ConnState::kAllUp);
  EXPECT_TRUE(late.Calls().empty());
}

TEST_F(RoutingClientTest, APoolWithSomeConnectionsUpIsDegraded) {
  // The middle connection goes where nothing listens.
  const int nobody = hd_testing::FreeLoopbackPort();
  ASSERT_NE(nobody, 0);
  ConnDialSettings settings;
  settings.ClientCertificate = Roots("ca.pem");
  std::vector<std::unique_ptr<RoutingConn>> conns;
  for (const std::string& address :
       {gateway_->address(), "127.0.0.1:" + std::to_string(nobody), gateway_->address()}) {
    auto conn = RoutingConn::Dial(address, settings);
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    conns.push_back(std::move(*conn));
  }
  RoutingConn* first = conns[0].get();
  RoutingConn* down = conns[1].get();
  RoutingConn* last = conns[2].get();
  RoutingConnPool pool(std::move(conns));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((first->State() != ConnState::kAllUp || last->State() != ConnState::kAllUp) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(first->State(), ConnState::kAllUp);
  ASSERT_EQ(last->State(), ConnState::kAllUp);
  EXPECT_EQ(down->State(), ConnState::kNoneUp);
  EXPECT_EQ(pool.State(), ConnState::kSomeUp);
  EXPECT_TRUE(gateway_->Calls().empty());
}

TEST_F(RoutingClientTest, CloseTwiceAndCallsAfterCloseFailCleanly) {
  auto client = Dial(Options());
  ASSERT_TRUE(client);
  auto kvc = client->KvV1();  // kept from before the close
  ASSERT_EQ(Get(*client), grpc::StatusCode::OK);
  EXPECT_FALSE(client->Close());
  EXPECT_FALSE(client->Close());
  EXPECT_EQ(client->ConnectionState(), ConnState::kNoneUp);
  grpc::ClientContext ctx;
  kv::GetResponse resp;
  EXPECT_EQ(kvc->Get(&ctx, kv::GetRequest(), &resp).error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(Stream(client->QueryV1(), &halden::query::v1::QueryService::StubInterface::Query),
            grpc::StatusCode::UNAVAILABLE);
  // An asynchronous call after the close fails as well, without a gateway.
  grpc::CompletionQueue cq;
  EXPECT_EQ(AsyncGetStatus(*kvc, cq).error_code(), grpc::StatusCode::UNAVAILABLE);
  Drain(cq);
  EXPECT_EQ(gateway_->Calls().size(), 1u);
}

// Asynchronous calls started while the client closes: each either reaches
// the gateway or fails cleanly, and none uses a connection Close has freed
// (a sanitizer build sees that).
TEST_F(RoutingClientTest, AsynchronousCallsRacingCloseEndCleanly) {
  for (int round = 0; round < 20; ++round) {
    DialOptions opts = Options();
    opts.PoolSize = 3;
    auto client = Dial(opts);
    ASSERT_TRUE(client);
    auto kvc = client->KvV1();
    std::atomic<bool> closed{false};
    std::vector<std::thread> callers;
    for (int t = 0; t < 3; ++t) {
      callers.emplace_back([&] {
        grpc::CompletionQueue cq;
        for (int n = 0; n < 200 && !closed.load(); ++n) {
          const grpc::Status status = AsyncGetStatus(*kvc, cq);
          EXPECT_TRUE(status.ok() || status.error_code() == grpc::StatusCode::UNAVAILABLE ||
                      status.error_code() == grpc::StatusCode::CANCELLED)
              << status.error_message();
        }
        Drain(cq);
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2 + round % 5));
    EXPECT_FALSE(client->Close());
    closed = true;
    client.reset();  // the forwarding client now holds the last reference
    for (std::thread& t : callers) t.join();
  }
}

TEST_F(RoutingClientTest, CloseEndsTheStreamsInFlightOnEveryConnection) {
  DialOptions opts = Options();
  opts.PoolSize = 2;
  auto client = Dial(opts);
  ASSERT_TRUE(client);
  GatewayReply reply;
  reply.messages = {B({0x0A, 0x01, 'r'})};
  reply.hold = true;  // and never ends on its own
  gateway_->SetDefault("/halden.query.v1.QueryService/Query", reply);
  grpc::ClientContext ctx1, ctx2;
  auto reader1 = client->QueryV1()->Query(&ctx1, halden::query::v1::QueryRequest());
  auto reader2 = client->QueryV1()->Query(&ctx2, halden::query::v1::QueryRequest());
  halden::query::v1::QueryResponse resp;
  ASSERT_TRUE(reader1->Read(&resp));
  ASSERT_TRUE(reader2->Read(&resp));
  EXPECT_EQ(resp.rows(0), "r");
  const auto peers = gateway_->Calls();
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_NE(peers[0].peer_port, peers[1].peer_port) << "one stream on each connection";
  // No close of a gRPC connection fails: there is no error to report.
  EXPECT_FALSE(client->Close());
  client.reset();
  for (auto* reader : {reader1.get(), reader2.get()}) {
    EXPECT_FALSE(reader->Read(&resp));
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  }
}

// Close cancels the asynchronous streams in flight through a forwarding
// client too, one prepared before the close and started after it as well;
// each holds what it runs on until the caller drops it.
TEST_F(RoutingClientTest, CloseCancelsTheAsynchronousStreamsInFlight) {
  DialOptions opts = Options();
  opts.PoolSize = 2;
  auto client = Dial(opts);
  ASSERT_TRUE(client);
  GatewayReply held;
  held.hold = true;
  gateway_->SetDefault("/halden.query.v1.QueryService/Query", held);
  auto qc = client->QueryV1();

  grpc::CompletionQueue cq;
  grpc::ClientContext query_ctx, prepared_ctx;
  halden::query::v1::QueryResponse query_resp, prepared_resp;
  grpc::Status query_status, prepared_status;
  auto tag_of = [](int n) { return reinterpret_cast<void*>(static_cast<intptr_t>(n)); };
  auto query = qc->AsyncQuery(&query_ctx, halden::query::v1::QueryRequest(), &cq, tag_of(1));
  auto prepared = qc->PrepareAsyncQuery(&prepared_ctx, halden::query::v1::QueryRequest(), &cq);
  void* tag = nullptr;
  bool ok = false;
  // Bounded: a call Close misses would wait for ever.
  auto next = [&] {
    return cq.AsyncNext(&tag, &ok, std::chrono::system_clock::now() + std::chrono::seconds(10)) ==
           grpc::CompletionQueue::GOT_EVENT;
  };
  ASSERT_TRUE(next());
  ASSERT_EQ(tag, tag_of(1)) << "the stream started";
  ASSERT_TRUE(ok);
  query->Read(&query_resp, tag_of(2));
  for (int i = 0; i < 250 && gateway_->Calls().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(gateway_->Calls().size(), 1u);

  EXPECT_FALSE(client->Close());
  // Nothing but the streams keeps the pool now.
  client.reset();
  qc.reset();
  prepared->StartCall(tag_of(3));

  const std::set<void*> all = {tag_of(2), tag_of(3), tag_of(4), tag_of(5)};
  std::set<void*> seen;
  while (seen != all) {
    ASSERT_TRUE(next()) << seen.size() << " events";
    seen.insert(tag);
    if (tag == tag_of(2)) {
      EXPECT_FALSE(ok) << "the read ends with the stream";
      query->Finish(&query_status, tag_of(4));
    } else if (tag == tag_of(3)) {
      prepared->Finish(&prepared_status, tag_of(5));
    }
  }
  EXPECT_EQ(query_status.error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(prepared_status.error_code(), grpc::StatusCode::CANCELLED);
  query.reset();
  prepared.reset();
  Drain(cq);
}

// Close cancels the unary calls in flight through a forwarding client,
// blocking and asynchronous, and one prepared before the close and started
// after it, which is never sent; none waits for its deadline.
TEST_F(RoutingClientTest, CloseCancelsTheUnaryCallsInFlight) {
  auto client = DialPool(2);
  ASSERT_TRUE(client);
  const std::string get = kGet;
  GatewayReply never;
  never.pending = [](GatewayReply*) { return false; };
  gateway_->SetDefault(get, never);
  auto pool = client->Pool();
  const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(60);

  grpc::ClientContext blocking_ctx;
  blocking_ctx.set_deadline(deadline);
  grpc::StatusCode blocking_code = grpc::StatusCode::OK;
  std::thread blocking([&, kvc = client->KvV1()] {
    kv::GetResponse resp;
    blocking_code = kvc->Get(&blocking_ctx, kv::GetRequest(), &resp).error_code();
  });

  auto kvc = client->KvV1();
  grpc::CompletionQueue cq;
  grpc::ClientContext async_ctx, prepared_ctx, late_ctx;
  kv::GetResponse async_resp, prepared_resp, late_resp;
  grpc::Status async_status, prepared_status, late_status;
  for (auto* ctx : {&async_ctx, &prepared_ctx, &late_ctx}) ctx->set_deadline(deadline);
  auto async = kvc->AsyncGet(&async_ctx, kv::GetRequest(), &cq);
  async->Finish(&async_resp, &async_status, TagOf(1));
  auto prepared = kvc->PrepareAsyncGet(&prepared_ctx, kv::GetRequest(), &cq);
  prepared->StartCall();
  prepared->Finish(&prepared_resp, &prepared_status, TagOf(2));
  auto late = kvc->PrepareAsyncGet(&late_ctx, kv::GetRequest(), &cq);
  ASSERT_TRUE(gateway_->WaitForCalls(get, 3, std::chrono::seconds(10)));
  EXPECT_EQ(pool->CallsInFlight(), 4u) << "three sent, one prepared";

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client->Close());
  client.reset();
  kvc.reset();
  late->StartCall();
  late->Finish(&late_resp, &late_status, TagOf(3));
  std::set<void*> seen;
  void* tag = nullptr;
  bool ok = false;
  while (seen.size() < 3) {
    if (!NextEvent(cq, &tag, &ok)) {
      ADD_FAILURE() << "a call Close missed; " << seen.size() << " events";
      break;
    }
    EXPECT_TRUE(ok);
    seen.insert(tag);
  }
  blocking.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(blocking_code, grpc::StatusCode::CANCELLED);
  EXPECT_EQ(async_status.error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(prepared_status.error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(late_status.error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(gateway_->Calls(get).size(), 3u);
  Drain(cq);
}

// Calls of every kind racing Close on a pool of three, some of them held by
// the gateway: each ends (answered, cancelled, or refused by the closed
// client), and no call is left tracked once its context has gone.
TEST_F(RoutingClientTest, CallsRacingCloseAllEndAndNoneStaysTracked) {
  auto client = DialPool(3);
  ASSERT_TRUE(client);
  const std::string get = kGet;
  auto answered = std::make_shared<std::atomic<int>>(0);
  // Every third call is never answered, so some are in flight at the close.
  gateway_->SetHandler(get, [answered](const hd_testing::GatewayCall&) {
    GatewayReply reply;
    reply.messages = {""};
    if ((*answered)++ % 3 == 0) reply.pending = [](GatewayReply*) { return false; };
    return reply;
  });
  auto pool = client->Pool();
  std::atomic<int> unexpected{0};
  std::atomic<int> ended{0};
  auto call = [&](int kind, halden::kv::v1::KvService::StubInterface& kvc) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    kv::GetResponse resp;
    if (kind == 0) return kvc.Get(&ctx, kv::GetRequest(), &resp).error_code();
    if (kind == 1) {
      auto reader = kvc.GetAllReplicas(&ctx, kv::GetAllReplicasRequest());
      kv::GetAllReplicasResponse msg;
      while (reader->Read(&msg)) {
      }
      return reader->Finish().error_code();
    }
    grpc::CompletionQueue cq;
    grpc::Status status;
    auto reader = kvc.AsyncGet(&ctx, kv::GetRequest(), &cq);
    reader->Finish(&resp, &status, TagOf(1));
    void* tag = nullptr;
    bool ok = false;
    const bool done = cq.Next(&tag, &ok);
    Drain(cq);
    return done ? status.error_code() : grpc::StatusCode::UNKNOWN;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; t++) {
    threads.emplace_back([&, t, kvc = std::shared_ptr(client->KvV1())] {
      for (;;) {
        const grpc::StatusCode code = call(t % 3, *kvc);
        ended++;
        if (code == grpc::StatusCode::UNAVAILABLE) return;  // the client is closed
        if (code != grpc::StatusCode::OK && code != grpc::StatusCode::CANCELLED) unexpected++;
      }
    });
  }
  for (int i = 0; i < 500 && ended < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(client->Close());
  client.reset();
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(unexpected, 0);
  // The gateway learns of a cancel a little later.
  for (int i = 0; i < 500 && gateway_->Cancelled(get) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(gateway_->Cancelled(get), 1u) << "a held call was cancelled";
  EXPECT_EQ(pool->CallsInFlight(), 0u);
}

// The gateway stops while a call is held pending: its server cancels the
// call at the stop's deadline and returns while the gateway's polling thread
// is still busy with the call; the call ends, and nothing is started on the
// gateway's completion queue once that is shut down (gRPC would abort).
TEST_F(RoutingClientTest, TheGatewayStopsCleanlyWithACallHeldPending) {
  const std::string get = kGet;
  enum : int { kAsking, kStallNext, kStalled };
  auto ask = std::make_shared<std::atomic<int>>(kAsking);
  GatewayReply never;
  never.pending = [ask](GatewayReply*) {
    int stall = kStallNext;
    // Across the stop's deadline, two seconds after it starts.
    if (ask->compare_exchange_strong(stall, kStalled)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    return false;
  };
  gateway_->SetDefault(get, never);
  auto client = Dial(Options());
  ASSERT_TRUE(client);
  grpc::CompletionQueue cq;
  grpc::ClientContext ctx;
  kv::GetResponse resp;
  grpc::Status status;
  auto call = client->KvV1()->AsyncGet(&ctx, kv::GetRequest(), &cq);
  call->Finish(&resp, &status, TagOf(1));
  ASSERT_TRUE(gateway_->WaitForCalls(get, 1, std::chrono::seconds(10)));
  std::thread stop([&] { gateway_->Shutdown(); });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  *ask = kStallNext;
  stop.join();
  void* tag = nullptr;
  bool ok = false;
  ASSERT_TRUE(NextEvent(cq, &tag, &ok));
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(gateway_->Calls(get).size(), 1u);
  call.reset();
  Drain(cq);
  EXPECT_FALSE(client->Close());
}

class FakeSpan : public CallSpan {
 public:
  explicit FakeSpan(std::vector<int>* ended,
                    std::string trace_id = "0af7651916cd43dd8448eb211c80319c",
                    std::string span_id = "b7ad6b7169203331", bool sampled = true)
      : ended_(ended),
        trace_id_(std::move(trace_id)),
        span_id_(std::move(span_id)),
        sampled_(sampled) {}
  std::string TraceId() const override { return trace_id_; }
  std::string SpanId() const override { return span_id_; }
  bool Sampled() const override { return sampled_; }
  void End(int code) override { ended_->push_back(code); }

 private:
  std::vector<int>* ended_;
  std::string trace_id_, span_id_;
  bool sampled_;
};

class FakeTelemetry : public TracerProvider, public MeterProvider {
 public:
  std::unique_ptr<CallSpan> StartClientSpan(const std::string& method) override {
    std::lock_guard<std::mutex> lock(mu);
    started.push_back(method);
    parents.push_back(CurrentCallSpan() ? CurrentCallSpan()->SpanId() : "");
    return std::make_unique<FakeSpan>(&ended);
  }
  void RecordCallDuration(const std::string& method, int code,
                          std::chrono::nanoseconds duration) override {
    std::lock_guard<std::mutex> lock(mu);
    recorded.push_back(method + " " + std::to_string(code));
    EXPECT_GE(duration.count(), 0);
  }
  std::mutex mu;
  std::vector<std::string> started, recorded, parents;
  std::vector<int> ended;
};

TEST_F(RoutingClientTest, CallsCarryTraceContextSpansAndDurations) {
  auto telemetry = std::make_shared<FakeTelemetry>();
  DialOptions opts = Options();
  opts.Tracer = telemetry;
  opts.Meter = telemetry;
  auto client = Dial(opts);
  ASSERT_TRUE(client);
  GatewayReply refused;
  refused.code = 14;
  gateway_->Script("/halden.kv.v1.KvService/Get", refused);
  EXPECT_EQ(Get(*client), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(Get(*client), grpc::StatusCode::OK);
  const auto calls = gateway_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  const auto it = calls[1].metadata.find("traceparent");
  ASSERT_NE(it, calls[1].metadata.end());
  EXPECT_EQ(it->second, "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  std::lock_guard<std::mutex> lock(telemetry->mu);
  EXPECT_EQ(telemetry->started, (std::vector<std::string>{"/halden.kv.v1.KvService/Get",
                                                          "/halden.kv.v1.KvService/Get"}));
  EXPECT_EQ(telemetry->ended, (std::vector<int>{14, 0}));
  EXPECT_EQ(telemetry->recorded, (std::vector<std::string>{"/halden.kv.v1.KvService/Get 14",
                                                           "/halden.kv.v1.KvService/Get 0"}));

  // Without a tracer no trace context is sent.
  auto plain = Dial(Options());
  ASSERT_EQ(Get(*plain), grpc::StatusCode::OK);
  EXPECT_EQ(gateway_->Calls().back().metadata.count("traceparent"), 0u);
}

TEST_F(RoutingClientTest, CallsUnderACurrentSpanCarryItsTraceContextWithOrWithoutATracer) {
  std::vector<int> unused;
  auto parent = std::make_shared<FakeSpan>(&unused, "4bf92f3577b34da6a3ce929d0e0e4736",
                                           "00f067aa0ba902b7", false);
  auto traceparent = [&]() -> std::string {
    const auto calls = gateway_->Calls();
    const auto it = calls.back().metadata.find("traceparent");
    return it == calls.back().metadata.end() ? "<none>" : it->second;
  };
  auto plain = Dial(Options());
  ASSERT_TRUE(plain);
  {
    CurrentCallSpanScope scope(parent);
    ASSERT_EQ(Get(*plain), grpc::StatusCode::OK);
    EXPECT_EQ(traceparent(), "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00");
    // A stream as well.
    grpc::ClientContext ctx;
    auto reader = plain->QueryV1()->Query(&ctx, halden::query::v1::QueryRequest());
    halden::query::v1::QueryResponse resp;
    while (reader->Read(&resp)) {
    }
    (void)reader->Finish();
    EXPECT_EQ(traceparent(), "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00");
    {
      // Scopes nest; an invalid context is not sent.
      CurrentCallSpanScope inner(std::make_shared<FakeSpan>(
          &unused, "00000000000000000000000000000000", "00f067aa0ba902b7", true));
      ASSERT_EQ(Get(*plain), grpc::StatusCode::OK);
      EXPECT_EQ(traceparent(), "<none>");
    }
    ASSERT_EQ(Get(*plain), grpc::StatusCode::OK);
    EXPECT_EQ(traceparent(), "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00");
  }
  EXPECT_EQ(CurrentCallSpan(), nullptr);
  ASSERT_EQ(Get(*plain), grpc::StatusCode::OK);
  EXPECT_EQ(traceparent(), "<none>");

  // With a tracer the call's own span is sent, opened below the current one.
  auto telemetry = std::make_shared<FakeTelemetry>();
  DialOptions opts = Options();
  opts.Tracer = telemetry;
  auto traced = Dial(opts);
  ASSERT_TRUE(traced);
  {
    CurrentCallSpanScope scope(parent);
    ASSERT_EQ(Get(*traced), grpc::StatusCode::OK);
  }
  ASSERT_EQ(Get(*traced), grpc::StatusCode::OK);
  EXPECT_EQ(traceparent(), "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  std::lock_guard<std::mutex> lock(telemetry->mu);
  EXPECT_EQ(telemetry->parents, (std::vector<std::string>{"00f067aa0ba902b7", ""}));
}

TEST(GatewayTarget, DefaultPortWhenTheAddressHasNone) {
  EXPECT_EQ(GatewayTarget("gateway.example"), "gateway.example:18098");
  EXPECT_EQ(GatewayTarget("gateway.example:9000"), "gateway.example:9000");
  EXPECT_EQ(GatewayTarget("::1"), "::1:18098");
  EXPECT_EQ(GatewayTarget("[::1]:9000"), "[::1]:9000");
}

}  // namespace
}  // namespace hdcorerpc
