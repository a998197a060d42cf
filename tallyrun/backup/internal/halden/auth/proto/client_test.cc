#include "backup/internal/halden/auth/proto/client.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <thread>

#include "backup/internal/halden/auth/proto/fake_credential_service.h"
#include "backup/internal/halden/auth/proto/ferryman.grpc.pb.h"
#include "testing/silent_listener.h"

namespace backup::auth::proto {
namespace {

using namespace std::chrono_literals;

TEST(FerrymanMessages, PasswordIsFieldOneAndEmptyFieldsAreNotWritten) {
  CredentialResponse resp;
  resp.set_password("pw");
  std::string wire;
  ASSERT_TRUE(resp.SerializeToString(&wire));
  EXPECT_EQ(wire, std::string("\x0a\x02pw", 4));

  CredentialResponse back;
  ASSERT_TRUE(back.ParseFromString(wire));
  EXPECT_EQ(back.password(), "pw");
  EXPECT_EQ(back.username(), "");

  CredentialResponse both;
  both.set_username("u");
  both.set_password("p");
  ASSERT_TRUE(both.SerializeToString(&wire));
  EXPECT_EQ(wire, std::string("\x0a\x01p\x12\x01u", 6));
}

TEST(FerrymanMessages, UnknownFieldsSurviveARoundTrip) {
  // host = "h", then field 7 (varint 5) that the schema does not name.
  const std::string wire("\x0a\x01h\x38\x05", 5);
  CredentialRequest req;
  ASSERT_TRUE(req.ParseFromString(wire));
  EXPECT_EQ(req.host(), "h");
  std::string again;
  ASSERT_TRUE(req.SerializeToString(&again));
  EXPECT_EQ(again, wire);
  req.Clear();
  EXPECT_EQ(req.ByteSizeLong(), 0u);
}

TEST(FerrymanMessages, SchemaShape) {
  const auto* file = CredentialRequest::descriptor()->file();
  EXPECT_EQ(file->name(), "backup/internal/halden/auth/proto/ferryman.proto");
  EXPECT_EQ(file->package(), "proto");
  ASSERT_EQ(file->message_type_count(), 6);
  ASSERT_EQ(file->enum_type_count(), 0);
  ASSERT_EQ(file->service_count(), 1);
  EXPECT_EQ(CredentialRequest::descriptor()->index(), 0);
  EXPECT_EQ(CredentialResponse::descriptor()->index(), 1);
  EXPECT_EQ(ClientCertRequest::descriptor()->index(), 2);
  EXPECT_EQ(ClientCertResponse::descriptor()->index(), 3);
  EXPECT_EQ(ClientKeyRequest::descriptor()->index(), 4);
  EXPECT_EQ(ClientKeyResponse::descriptor()->index(), 5);
  EXPECT_EQ(ClientCertResponse::descriptor()->FindFieldByName("client_cert_password")->json_name(),
            "clientCertPassword");
  EXPECT_EQ(ClientKeyResponse::descriptor()->FindFieldByName("client_key")->json_name(),
            "clientKey");
  const auto* svc = file->service(0);
  EXPECT_EQ(svc->full_name(), "proto.HdmCredentialService");
  ASSERT_EQ(svc->method_count(), 3);
  EXPECT_EQ(svc->method(0)->name(), "GetCredentials");
  EXPECT_EQ(svc->method(1)->name(), "GetClientCert");
  EXPECT_EQ(svc->method(2)->name(), "GetClientKey");

  CredentialResponse resp;
  resp.set_username("u");
  EXPECT_EQ(resp.ShortDebugString(), "username: \"u\"");
}

class CredentialClientTest : public ::testing::Test {
 protected:
  std::unique_ptr<HdmCredentialServiceClient> Connect(const std::string& endpoint) {
    return NewHdmCredentialServiceClient(
        grpc::CreateChannel(endpoint, grpc::InsecureChannelCredentials()));
  }
};

TEST_F(CredentialClientTest, CallsEachMethodByItsName) {
  FakeCredentialService svc({});
  ASSERT_TRUE(svc.Start());
  svc.SetCreds("h:8091", {"user", "pass"});
  auto client = Connect(svc.endpoint());
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 10s);

  CredentialRequest req;
  req.set_host("h:8091");
  auto creds = client->GetCredentials(ctx, req);
  ASSERT_TRUE(creds.ok()) << creds.error().Message();
  EXPECT_EQ(creds->username(), "user");
  EXPECT_EQ(creds->password(), "pass");

  auto cert = client->GetClientCert(ctx, ClientCertRequest());
  ASSERT_TRUE(cert.ok()) << cert.error().Message();
  EXPECT_EQ(cert->client_cert(), "cert-bytes");
  EXPECT_EQ(cert->client_cert_password(), "cert-pass");
  auto key = client->GetClientKey(ctx, ClientKeyRequest());
  ASSERT_TRUE(key.ok()) << key.error().Message();
  EXPECT_EQ(key->client_key(), "key-bytes");
  EXPECT_EQ(key->client_key_password(), "key-pass");
  cancel();
}

TEST_F(CredentialClientTest, CallOptionsReachTheCall) {
  FakeCredentialService svc({.token = "tok"});
  ASSERT_TRUE(svc.Start());
  svc.SetCreds("h:1", {"u", "p"});
  auto client = Connect(svc.endpoint());
  CredentialRequest req;
  req.set_host("h:1");
  auto denied = client->GetCredentials(base::Context(), req);
  ASSERT_FALSE(denied.ok());
  const auto* st = base::As<StatusError>(denied.error());
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->Code, static_cast<int>(grpc::StatusCode::UNAUTHENTICATED));
  EXPECT_EQ(denied.error().Message(), "rpc error: code = Unauthenticated desc = bad token");

  auto ok = client->GetCredentials(base::Context(), req, {[](grpc::ClientContext& c) {
                                     c.AddMetadata("authorization", "Bearer tok");
                                   }});
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->username(), "u");
}

TEST_F(CredentialClientTest, FailedCallsReturnTheGRPCError) {
  FakeCredentialService svc({});
  ASSERT_TRUE(svc.Start());
  CredentialRequest req;
  req.set_host("nowhere:1");

  // The service answers an error.
  auto missing = Connect(svc.endpoint())->GetCredentials(base::Context(), req);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(base::As<StatusError>(missing.error())->Code,
            static_cast<int>(grpc::StatusCode::NOT_FOUND));

  // A deadline that has already passed.
  auto [expired, cancel] = base::WithTimeout(base::Context(), -1s);
  auto late = Connect(svc.endpoint())->GetCredentials(expired, req);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(base::As<StatusError>(late.error())->Code,
            static_cast<int>(grpc::StatusCode::DEADLINE_EXCEEDED));
  EXPECT_EQ(late.error().Message(),
            "rpc error: code = DeadlineExceeded desc = context deadline exceeded");
  EXPECT_EQ(svc.hosts().size(), 1u);  // only the first call was sent
  cancel();
}

TEST_F(CredentialClientTest, UnreachableServiceAndCancelledContext) {
  std::string endpoint;
  {
    FakeCredentialService svc({});
    ASSERT_TRUE(svc.Start());
    endpoint = svc.endpoint();
  }
  CredentialRequest req;
  req.set_host("h:1");
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 5s);
  auto res = Connect(endpoint)->GetCredentials(ctx, req);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(base::As<StatusError>(res.error())->Code,
            static_cast<int>(grpc::StatusCode::UNAVAILABLE));
  cancel();

  auto [cancelled, stop] = base::WithCancel(base::Context());
  stop();
  auto res2 = Connect(endpoint)->GetCredentials(cancelled, req);
  ASSERT_FALSE(res2.ok());
  EXPECT_EQ(base::As<StatusError>(res2.error())->Code,
            static_cast<int>(grpc::StatusCode::CANCELLED));
}

TEST_F(CredentialClientTest, CancellingTheContextEndsACallInFlight) {
  // A listener that never accepts: the call waits for the server's greeting.
  hd_testing::SilentListener listener;
  const std::string endpoint = "127.0.0.1:" + std::to_string(listener.port());

  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread canceller([&, cancel = cancel] {
    listener.WaitContacted(10000);  // the call's connection is pending
    cancel();
  });
  CredentialRequest req;
  req.set_host("h:1");
  auto res = Connect(endpoint)->GetCredentials(ctx, req);
  canceller.join();
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(base::As<StatusError>(res.error())->Code,
            static_cast<int>(grpc::StatusCode::CANCELLED));
}

}  // namespace
}  // namespace backup::auth::proto
