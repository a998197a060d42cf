// The KV connection layer against the fake cluster's KV service and
// against an in-memory connection.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include "base/stream.h"
#include "base/url.h"
#include "hdcore/capture_logger_testutil.h"
#include "hdcore/errors.h"
#include "hdcore/memd/conn.h"
#include "hdcore/memd/wire.h"
#include "hdcore/memd_dialer.h"
#include "hdcore/memd_pipe_conn_testutil.h"
#include "hdcore/memd_reply_spin.h"
#include "hdcore/tls_testutil.h"
#include "hdcore/vbucket_map.h"
#include "hdcore/zombie_logger.h"
#include "testing/fake_cluster.h"

namespace hdcore {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A listening loopback socket (-1 on failure) and its "127.0.0.1:port";
// accepted sockets get `rcvbuf` bytes of receive buffer when it is set.
int ListenLoopback(std::string* address, int rcvbuf = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return -1;
  }
  *address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  return fd;
}

class StaticAuth : public AuthProvider {
 public:
  StaticAuth(std::string user, std::string pass) : up_{std::move(user), std::move(pass)} {}
  base::Result<std::vector<UserPassPair>> Credentials(const AuthCredsRequest&) override {
    return std::vector<UserPassPair>{up_};
  }
  bool SupportsNonTLS() override { return true; }
  bool SupportsTLS() override { return true; }

 private:
  UserPassPair up_;
};

std::string KvConfig(const std::string& extra = "") {
  return R"({"kv": {"bucket": "default", "nodes": [{"host": "127.0.0.1"}, {"host": "127.0.0.2"}],
      "numVBuckets": 16, "users": {"user": "pa55word"})" +
         extra + "}}";
}

std::vector<int> Opcodes(hd_testing::FakeCluster& fc, size_t from = 0) {
  auto log = nlohmann::json::parse(fc.Get("/_fake/kv/log"));
  std::vector<int> ops;
  for (size_t i = from; i < log.size(); ++i) ops.push_back(log[i]["opcode"].get<int>());
  return ops;
}

size_t LogSize(hd_testing::FakeCluster& fc) {
  return nlohmann::json::parse(fc.Get("/_fake/kv/log")).size();
}

std::string Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

class KvHandlers : public MemdBootstrapFailHandler, public MemdBootstrapKVCPUnsupportedHandler {
 public:
  void onBootstrapFail(const base::Error& err) override { fails.push_back(err); }
  void onKVCPUnsupported(const base::Error& err) override { kvcp.push_back(err); }
  std::vector<base::Error> fails, kvcp;
};

struct Dialing {
  explicit Dialing(MemdClientDialerComponent::Props props = {}) {
    ConfigManagementComponent::Options o;
    o.NetworkType = "default";
    mgr = std::make_unique<ConfigManagementComponent>(o);
    props.ClientID = "test-client";
    if (props.KvConnectTimeout.count() == 0) props.KvConnectTimeout = 5s;
    props.ServerWaitTimeout = 1ms;
    if (props.Bootstrap.Bucket.empty()) props.Bootstrap.Bucket = "default";
    props.Bootstrap.ErrMapManager = std::make_shared<ErrMapComponent>("default");
    props.CfgManager = mgr.get();
    dialer = std::make_unique<MemdClientDialerComponent>(props);
    dialer->AddBootstrapFailHandler(&handlers);
    dialer->AddKVCPUnsupportedHandler(&handlers);
  }

  base::Result<std::shared_ptr<MemdClient>> Dial(uint16_t port, std::vector<AuthMechanism> mechs,
                                                 std::shared_ptr<AuthProvider> auth,
                                                 const base::Context& cancel = {},
                                                 const KvTlsConfig* tls = nullptr,
                                                 const std::string& host = "127.0.0.1") {
    AuthGetter getter = [auth]() -> base::Result<std::shared_ptr<AuthProvider>> { return auth; };
    return dialer->SlowDialMemdClient(cancel, tls, getter, mechs, nullptr, nullptr,
                                      host + ":" + std::to_string(port), false, "", "", "");
  }

  KvHandlers handlers;
  std::unique_ptr<ConfigManagementComponent> mgr;
  std::unique_ptr<MemdClientDialerComponent> dialer;
};

void Shutdown(const std::shared_ptr<MemdClient>& client) {
  client->Close();
  client->CloseNotify().Recv();
}

class KvServiceTest : public ::testing::Test {
 protected:
  void StartCluster(const std::string& extra = "") {
    hd_testing::FakeCluster::Options o;
    o.config_json = KvConfig(extra);
    ASSERT_TRUE(fc_.Start(o)) << fc_.error();
  }
  hd_testing::FakeCluster fc_;
};

TEST_F(KvServiceTest, BootstrapWireOrderForEveryScramMechanism) {
  StartCluster();
  auto auth = std::make_shared<StaticAuth>("user", "pa55word");
  for (const char* mech : {"SCRAM-SHA1", "SCRAM-SHA256", "SCRAM-SHA512"}) {
    Dialing d;
    const size_t before = LogSize(fc_);
    auto client = d.Dial(fc_.kv_ports()[0], {mech}, auth);
    ASSERT_TRUE(client.ok()) << mech << ": " << client.error().Message();
    EXPECT_EQ(Opcodes(fc_, before), (std::vector<int>{0x1f, 0xfe, 0x20, 0x21, 0x22, 0x89, 0xb5}))
        << mech;
    // The first configuration reached the manager; the next dial skips it.
    EXPECT_EQ(d.mgr->CurrentRev().first, 1);
    EXPECT_TRUE(d.dialer->ConfigApplied());
    EXPECT_TRUE((*client)->SupportsFeature(memd::FeatureSelectBucket));
    Shutdown(*client);

    const size_t second = LogSize(fc_);
    auto again = d.Dial(fc_.kv_ports()[1], {mech}, auth, {}, nullptr, "127.0.0.2");
    ASSERT_TRUE(again.ok()) << again.error().Message();
    EXPECT_EQ(Opcodes(fc_, second), (std::vector<int>{0x1f, 0xfe, 0x20, 0x21, 0x22, 0x89}));
    Shutdown(*again);
  }
}

TEST_F(KvServiceTest, PlainFallbackAndAuthFailures) {
  StartCluster(R"(, "mechs": ["PLAIN"])");
  CaptureLogger log;
  auto auth = std::make_shared<StaticAuth>("user", "pa55word");
  {
    Dialing d;
    const size_t before = LogSize(fc_);
    auto client = d.Dial(fc_.kv_ports()[0], {"SCRAM-SHA512", "SCRAM-SHA256", "PLAIN"}, auth);
    ASSERT_TRUE(client.ok()) << client.error().Message();
    EXPECT_EQ(Opcodes(fc_, before), (std::vector<int>{0x1f, 0xfe, 0x20, 0x21, 0x21, 0x89, 0xb5}));
    EXPECT_TRUE(log.Has(LogInfo,
                        "Unsupported authentication mechanism, will attempt to find next "
                        "supported mechanism"));
    EXPECT_TRUE(log.Has(LogDebug, "Retrying authentication with found supported mechanism: PLAIN"));
    EXPECT_TRUE(log.Has(LogDebug, "Authenticated successfully"));
    Shutdown(*client);
  }
  {
    // Refused by a mechanism the server lists: no fallback.
    Dialing d;
    auto wrong = std::make_shared<StaticAuth>("user", "not-the-password");
    auto client = d.Dial(fc_.kv_ports()[0], {"PLAIN", "SCRAM-SHA512"}, wrong);
    ASSERT_FALSE(client.ok());
    EXPECT_TRUE(base::Is(client.error(), ErrAuthenticationFailure)) << client.error().Message();
    ASSERT_EQ(d.handlers.fails.size(), 1u);
    EXPECT_TRUE(base::Is(d.handlers.fails[0], ErrAuthenticationFailure));
  }
  // No password: no SASL at all, selection follows the error map at once.
  {
    Dialing d;
    fc_.Control("/_fake/kv/config", R"({"bucket": "default", "nodes": [{"host": "127.0.0.1"},
        {"host": "127.0.0.2"}], "numVBuckets": 16})");
    const size_t before = LogSize(fc_);
    auto client = d.Dial(fc_.kv_ports()[0], {"PLAIN"}, std::make_shared<StaticAuth>("user", ""));
    ASSERT_TRUE(client.ok()) << client.error().Message();
    EXPECT_EQ(Opcodes(fc_, before), (std::vector<int>{0x1f, 0xfe, 0x89, 0xb5}));
    Shutdown(*client);
  }
}

TEST_F(KvServiceTest, WrongScramPasswordIsAnAuthenticationFailure) {
  StartCluster();
  Dialing d;
  auto client =
      d.Dial(fc_.kv_ports()[0], {"SCRAM-SHA256"}, std::make_shared<StaticAuth>("user", "wrong"));
  ASSERT_FALSE(client.ok());
  EXPECT_TRUE(base::Is(client.error(), ErrAuthenticationFailure)) << client.error().Message();
}

// A peer that answers HELLO with what is no KV reply: the dial fails at once
// with the connection's plain "EOF", and the connection's log says what the
// peer sent, whether or not the bootstrap's later sends were refused first.
// No credentials: an authentication's start whose send is refused is
// answered as it is (see below), before the reader has read the reply.
TEST_F(KvServiceTest, ProtocolFaultsOfThePeerAreLoggedAndTheDialEndsWithEOF) {
  StartCluster();
  const std::string not_kv = "broke the protocol: not a KV protocol reply (bad magic ";
  struct Case {
    const char* name;
    std::string hex;
    std::string seen;
  } cases[] = {
      {"garbage", std::string(64, 'd') + "0badf00d", not_kv + "0xdd)"},
      {"wrong magic", "83" + std::string(46, '0'), not_kv + "0x83)"},
      {"http answer", Hex("HTTP/1.1 400 Bad Request\r\n\r\n"),
       not_kv + "0x48, the port answered HTTP)"},
      {"text answer", Hex("-ERR unknown command 'HELLO'\r\n"), not_kv + "0x2d, the reply is text)"},
  };
  const std::shared_ptr<AuthProvider> no_auth;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const nlohmann::json fault = {{"opcode", 0x1f}, {"action", "raw"}, {"hex", c.hex}};
    ASSERT_EQ(fc_.Control("/_fake/kv/faults", nlohmann::json{{"faults", {fault}}}.dump()), 200);
    CaptureLogger log;
    Dialing d;
    auto client = d.Dial(fc_.kv_ports()[0], {"SCRAM-SHA512"}, no_auth);
    ASSERT_FALSE(client.ok());
    const base::Error& err = client.error();
    EXPECT_EQ(err, base::ErrEOF()) << err.Message();
    EXPECT_EQ(err.Message(), "EOF");
    EXPECT_TRUE(log.Has(LogWarn, "cannot decode status/vbucket for unknown packet magic"));
    EXPECT_TRUE(log.Has(LogWarn, c.seen));
    ASSERT_EQ(d.handlers.fails.size(), 1u);
    EXPECT_EQ(d.handlers.fails[0], err);
  }
  // The REST port itself: its HTTP server answers HELLO with an error page
  // once HELLO holds a line end (feature 0x0a does).
  MemdClientDialerComponent::Props props;
  props.Bootstrap.HelloProps.CompressionEnabled = true;
  CaptureLogger log;
  Dialing d(props);
  auto client = d.Dial(fc_.rest_port(), {"SCRAM-SHA512"}, no_auth);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error(), base::ErrEOF()) << client.error().Message();
  EXPECT_TRUE(log.Has(LogWarn, not_kv + "0x3c, the port answered HTML)"));
}

// The reply over the reader's limit names the request it answers: that
// request fails with the limit, the others in flight with EOF.
TEST_F(KvServiceTest, AReplyOverTheLimitFailsItsRequestWithTheLimit) {
  StartCluster();
  // HELLO is the connection's first request: opaque 1.
  const std::string hex =
      "811f000000000000"
      "7fffffff"
      "00000001" +
      std::string(16, '0');
  const nlohmann::json fault = {{"opcode", 0x1f}, {"action", "raw"}, {"hex", hex}};
  ASSERT_EQ(fc_.Control("/_fake/kv/faults", nlohmann::json{{"faults", {fault}}}.dump()), 200);
  Dialing d;
  // No credentials, so that HELLO's failure answers (see above).
  auto client = d.Dial(fc_.kv_ports()[0], {"SCRAM-SHA512"}, nullptr);
  ASSERT_FALSE(client.ok());
  EXPECT_TRUE(base::Is(client.error(), memd::ErrPacketTooLarge())) << client.error().Message();
  EXPECT_EQ(client.error().Message(),
            "body length 2147483647 exceeds the limit of 22020096 bytes: packet body too large");
}

// A mechanism that cannot start is the bootstrap's answer, whatever became
// of HELLO meanwhile.
TEST_F(KvServiceTest, AnAuthenticationThatCannotStartIsReturnedAtOnce) {
  StartCluster();
  const nlohmann::json fault = {{"opcode", 0x1f}, {"action", "raw"}, {"hex", std::string(48, 'd')}};
  ASSERT_EQ(fc_.Control("/_fake/kv/faults", nlohmann::json{{"faults", {fault}}}.dump()), 200);
  Dialing d;
  auto client =
      d.Dial(fc_.kv_ports()[0], {"NO-SUCH-MECH"}, std::make_shared<StaticAuth>("user", "pa55word"));
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().Message(), "no supported authentication mechanisms");
}

// Hands out its credentials only once the connection's reader has failed,
// so that the authentication's first send is refused.
class CredentialsAfterReadFailure : public AuthProvider {
 public:
  explicit CredentialsAfterReadFailure(CaptureLogger* log) : log_(log) {}
  base::Result<std::vector<UserPassPair>> Credentials(const AuthCredsRequest&) override {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!log_->Contains("memdClient read failure") && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    return std::vector<UserPassPair>{{"user", "pa55word"}};
  }
  bool SupportsNonTLS() override { return true; }
  bool SupportsTLS() override { return true; }

 private:
  CaptureLogger* log_;
};

// An authentication whose start fails is the bootstrap's answer, whatever
// the send that failed: here the connection closed on HELLO, and the start's
// refused send answers, not HELLO's failure.
TEST_F(KvServiceTest, AnAuthenticationWhoseFirstSendIsRefusedReturnsThatRefusal) {
  StartCluster();
  const nlohmann::json fault = {{"opcode", 0x1f}, {"action", "close"}};
  ASSERT_EQ(fc_.Control("/_fake/kv/faults", nlohmann::json{{"faults", {fault}}}.dump()), 200);
  CaptureLogger log;
  Dialing d;
  auto client = d.Dial(fc_.kv_ports()[0], {"SCRAM-SHA512"},
                       std::make_shared<CredentialsAfterReadFailure>(&log));
  ASSERT_FALSE(client.ok());
  ASSERT_TRUE(log.Contains("memdClient read failure"));
  EXPECT_TRUE(base::Is(client.error(), ErrMemdClientClosed)) << client.error().Message();
  EXPECT_TRUE(log.Contains("Failed to execute auth"));
}

TEST_F(KvServiceTest, BucketAndConfigOutcomes) {
  StartCluster(R"(, "kvcp": false)");
  auto auth = std::make_shared<StaticAuth>("user", "pa55word");
  {
    MemdClientDialerComponent::Props p;
    p.Bootstrap.Bucket = "nosuch";
    Dialing d(p);
    auto client = d.Dial(fc_.kv_ports()[0], {"PLAIN"}, auth);
    ASSERT_FALSE(client.ok());
    EXPECT_TRUE(base::Is(client.error(), ErrBucketNotFound)) << client.error().Message();
  }
  {
    Dialing d;
    auto client = d.Dial(fc_.kv_ports()[0], {"PLAIN"}, auth);
    ASSERT_TRUE(client.ok()) << client.error().Message();
    ASSERT_EQ(d.handlers.kvcp.size(), 1u);
    EXPECT_TRUE(base::Is(d.handlers.kvcp[0], ErrUnsupportedOperation));
    EXPECT_EQ(d.mgr->CurrentRev().first, -1);
    Shutdown(*client);
  }
}

TEST_F(KvServiceTest, SnappyCompressedConfig) {
  StartCluster(R"(, "compressConfig": true)");
  MemdClientDialerComponent::Props p;
  p.Bootstrap.HelloProps.CompressionEnabled = true;
  Dialing d(p);
  auto client =
      d.Dial(fc_.kv_ports()[0], {"PLAIN"}, std::make_shared<StaticAuth>("user", "pa55word"));
  ASSERT_TRUE(client.ok()) << client.error().Message();
  auto cfg = d.mgr->CurrentConfig();
  EXPECT_EQ(cfg->revID, 1);
  EXPECT_EQ(cfg->kvServerList.NonSSLEndpoints.size(), 2u);
  EXPECT_TRUE((*client)->SupportsFeature(memd::FeatureSnappy));
  Shutdown(*client);
}

TEST_F(KvServiceTest, TimeoutAndCancelDuringBootstrap) {
  StartCluster();
  auto auth = std::make_shared<StaticAuth>("user", "pa55word");
  {
    CaptureLogger log;
    MemdClientDialerComponent::Props p;
    p.KvConnectTimeout = 400ms;
    Dialing d(p);
    ASSERT_EQ(
        fc_.Control("/_fake/kv/faults", R"({"faults": [{"opcode": 254, "action": "noreply"}]})"),
        200);
    auto client = d.Dial(fc_.kv_ports()[0], {"PLAIN"}, auth);
    // The error map is optional: its timeout is logged and the rest goes on.
    ASSERT_TRUE(client.ok()) << client.error().Message();
    EXPECT_TRUE(log.Has(LogDebug, "Failed to fetch kv error map"));
    EXPECT_TRUE(log.Contains("CMD_GETERRORMAP"));
    Shutdown(*client);
  }
  {
    Dialing d;
    ASSERT_EQ(fc_.Control("/_fake/kv/faults",
                          R"({"faults": [{"opcode": 31, "action": "delay", "seconds": 2}]})"),
              200);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    base::Timer t = base::Timer::AfterFunc(100ms, cancel);
    auto client = d.Dial(fc_.kv_ports()[0], {"PLAIN"}, auth, ctx);
    ASSERT_FALSE(client.ok());
    EXPECT_TRUE(base::Is(client.error(), ErrRequestCanceled)) << client.error().Message();
  }
}

// A bootstrapped connection for KV requests.
class KvOpsTest : public KvServiceTest {
 protected:
  void SetUp() override {
    StartCluster();
    dialing_ = std::make_unique<Dialing>();
    auto client = dialing_->Dial(fc_.kv_ports()[0], {"PLAIN"},
                                 std::make_shared<StaticAuth>("user", "pa55word"));
    ASSERT_TRUE(client.ok()) << client.error().Message();
    client_ = *client;
  }
  void TearDown() override {
    if (client_) Shutdown(client_);
  }

  // A key owned by node 0 of the fake's 16-vbucket map.
  static std::string OwnedKey(int n) {
    VbucketMap map(std::vector<std::vector<int>>(16, {0}), 0);
    for (int i = 0;; ++i) {
      std::string k = "k" + std::to_string(n) + "-" + std::to_string(i);
      if (map.VbucketByKey(k) % 2 == 0) return k;
    }
  }
  static uint16_t Vb(const std::string& key) {
    return VbucketMap(std::vector<std::vector<int>>(16, {0}), 0).VbucketByKey(key);
  }

  struct Outcome {
    base::Error err;
    uint16_t status = 0;
    std::string value;
  };
  // Sends and waits for the callback.
  Outcome Do(memd::CmdCode cmd, const std::string& key, const std::string& value = "") {
    auto done = std::make_shared<base::Channel<Outcome>>(1);
    auto req = std::make_shared<MemdQRequest>();
    req->Packet.Magic = memd::CmdMagicReq;
    req->Packet.Command = cmd;
    req->Packet.Key = memd::Bytes(key);
    req->Packet.Vbucket = Vb(key);
    req->Packet.Value = memd::Bytes(value);
    if (cmd == memd::CmdSet) req->Packet.Extras = memd::Bytes(std::string(8, '\0'));
    req->Callback = [done](const MemdQResponse* resp, MemdQRequest*, const base::Error& err) {
      // What the routing layer would hand on: the core's error value.
      Outcome o{TranslateMemdError(err, nullptr)};
      if (resp && resp->Packet) {
        o.status = resp->Packet->Status;
        o.value = resp->Packet->Value.str();
      }
      done->TrySend(o);
    };
    base::Error send = client_->SendRequest(req);
    if (send) return Outcome{send};
    return *done->Recv();
  }

  std::unique_ptr<Dialing> dialing_;
  std::shared_ptr<MemdClient> client_;
};

TEST_F(KvOpsTest, SetGetAndFaults) {
  const std::string key = OwnedKey(1);
  EXPECT_FALSE(Do(memd::CmdSet, key, "v1").err);
  Outcome got = Do(memd::CmdGet, key);
  EXPECT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(got.value, "v1");
  Outcome missing = Do(memd::CmdGet, OwnedKey(2));
  EXPECT_TRUE(base::Is(missing.err, ErrDocumentNotFound)) << missing.err.Message();

  // A status without an error value of its own.
  fc_.Control("/_fake/kv/faults",
              R"({"faults": [{"opcode": 0, "action": "status", "status": 153}]})");
  Outcome unknown = Do(memd::CmdGet, key);
  ASSERT_NE(base::As<UnknownKvStatusCodeError>(unknown.err), nullptr) << unknown.err.Message();
  EXPECT_EQ(base::As<UnknownKvStatusCodeError>(unknown.err)->code, 153);

  // A compressed value that does not decompress ends the request at once,
  // though it has no deadline.
  fc_.Control("/_fake/kv/faults", R"({"faults": [{"opcode": 0, "action": "status", "status": 0,
      "value": "\u00ff\u00ffnot snappy", "datatype": 2}]})");
  Outcome broken = Do(memd::CmdGet, key);
  EXPECT_TRUE(base::Is(broken.err, ErrDecodingFailure)) << broken.err.Message();

  // The connection is still usable; then it is closed under a request.
  EXPECT_EQ(Do(memd::CmdGet, key).value, "v1");
  fc_.Control("/_fake/kv/faults", R"({"faults": [{"opcode": 0, "action": "close"}]})");
  Outcome lost = Do(memd::CmdGet, key);
  EXPECT_TRUE(base::Is(lost.err, base::ErrEOF())) << lost.err.Message();
  EXPECT_FALSE(client_->CloseNotify().Recv());  // shuts down by itself
  Outcome after = Do(memd::CmdGet, key);
  EXPECT_TRUE(base::Is(after.err, ErrMemdClientClosed)) << after.err.Message();
}

TEST_F(KvOpsTest, CloseWithRequestsInFlightFailsThemAndEndsItsTasks) {
  auto done = std::make_shared<base::Channel<base::Error>>(8);
  fc_.Control("/_fake/kv/faults", R"({"faults": [{"opcode": 0, "action": "noreply"},
      {"opcode": 0, "action": "noreply"}, {"opcode": 0, "action": "noreply"}]})");
  for (int i = 0; i < 3; ++i) {
    auto req = std::make_shared<MemdQRequest>();
    req->Packet.Magic = memd::CmdMagicReq;
    req->Packet.Command = memd::CmdGet;
    req->Packet.Key = memd::Bytes(OwnedKey(i));
    req->Packet.Vbucket = Vb(OwnedKey(i));
    req->Callback = [done](const MemdQResponse*, MemdQRequest*, const base::Error& err) {
      done->TrySend(err);
    };
    ASSERT_FALSE(client_->SendRequest(req));
  }
  std::weak_ptr<MemdClient> weak = client_;
  EXPECT_FALSE(client_->Close());
  for (int i = 0; i < 3; ++i) {
    auto err = done->TryRecv();
    ASSERT_TRUE(err.has_value()) << "failed before Close returned: " << i;
    EXPECT_TRUE(*err);
  }
  EXPECT_FALSE(done->TryRecv().has_value());
  EXPECT_FALSE(client_->Close());  // a second close has nothing left to do
  client_.reset();
  EXPECT_TRUE(weak.expired()) << "a task still holds the connection";
}

TEST_F(KvOpsTest, OrphanedResponseReachesTheLogger) {
  // A fresh connection with an orphan logger.
  Shutdown(client_);
  client_.reset();
  auto zombies = std::make_shared<ZombieLogger>(1h, 5);
  MemdClientDialerComponent::Props p;
  p.ZombieLogger = zombies;
  Dialing d(p);
  auto client =
      d.Dial(fc_.kv_ports()[0], {"PLAIN"}, std::make_shared<StaticAuth>("user", "pa55word"));
  ASSERT_TRUE(client.ok());
  client_ = *client;
  fc_.Control("/_fake/kv/faults",
              R"({"faults": [{"opcode": 0, "action": "delay", "seconds": 0.3}]})");
  auto req = std::make_shared<MemdQRequest>();
  req->Packet.Magic = memd::CmdMagicReq;
  req->Packet.Command = memd::CmdGet;
  req->Packet.Key = memd::Bytes(OwnedKey(3));
  req->Packet.Vbucket = Vb(OwnedKey(3));
  req->dispatchTime = std::chrono::system_clock::now();
  std::atomic<int> calls{0};
  base::Error seen;
  req->Callback = [&](const MemdQResponse*, MemdQRequest*, const base::Error& err) {
    seen = err;
    calls++;
  };
  ASSERT_FALSE(client_->SendRequest(req));
  req->Cancel();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(base::Is(seen, ErrRequestCanceled));
  // The late reply arrives after the delay; a NOOP behind it proves it was read.
  Outcome noop = Do(memd::CmdNoop, "");
  EXPECT_FALSE(noop.err);
  const std::string report = zombies->TakeReport();
  EXPECT_NE(report.find(R"("operation_name":"CMD_GET")"), std::string::npos) << report;
  EXPECT_NE(report.find(R"("total_count":1)"), std::string::npos) << report;
  EXPECT_EQ(calls.load(), 1);
}

// Callbacks run exactly once when replies, deadlines and cancels race.
TEST_F(KvOpsTest, CompletionRacesRunTheCallbackOnce) {
  const std::string key = OwnedKey(4);
  ASSERT_FALSE(Do(memd::CmdSet, key, "x").err);
  constexpr int kRequests = 400;
  std::vector<std::shared_ptr<MemdQRequest>> reqs;
  std::vector<std::atomic<int>> calls(kRequests);
  std::atomic<int> finished{0};
  std::mt19937 rng(7);
  for (int i = 0; i < kRequests; ++i) {
    auto req = std::make_shared<MemdQRequest>();
    req->Packet.Magic = memd::CmdMagicReq;
    req->Packet.Command = memd::CmdGet;
    req->Packet.Key = memd::Bytes(key);
    req->Packet.Vbucket = Vb(key);
    req->Callback = [&calls, &finished, i](const MemdQResponse*, MemdQRequest*,
                                           const base::Error&) {
      calls[i]++;
      finished++;
    };
    reqs.push_back(req);
  }
  std::thread canceller([&] {
    for (int i = kRequests - 1; i >= 0; i -= 3) reqs[i]->Cancel();
  });
  for (int i = 0; i < kRequests; ++i) {
    std::weak_ptr<MemdQRequest> weak = reqs[i];
    reqs[i]->SetTimer(base::Timer::AfterFunc(std::chrono::microseconds(rng() % 300), [weak] {
      if (auto r = weak.lock()) r->cancelWithCallback(Twin(ErrUnambiguousTimeout));
    }));
    if (client_->SendRequest(reqs[i])) {
      // Refused (already completed): the callback ran or will run elsewhere.
    }
  }
  canceller.join();
  for (int spins = 0; finished.load() < kRequests && spins < 5000; ++spins) {
    std::this_thread::sleep_for(1ms);
  }
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(calls[i].load(), 1) << i;
  EXPECT_FALSE(Do(memd::CmdNoop, "").err);  // the connection survived
}

TEST(KvTls, HandshakeWithCaSniAndBounds) {
  TlsMaterial tls;
  ASSERT_TRUE(tls.ok());
  hd_testing::FakeCluster fc;
  hd_testing::FakeCluster::Options o;
  o.config_json = KvConfig();
  o.tls_cert = tls.Path("server.pem");
  o.tls_key = tls.Path("server.key");
  o.kv_tls = true;
  ASSERT_TRUE(fc.Start(o)) << fc.error();
  auto auth = std::make_shared<StaticAuth>("user", "pa55word");

  auto read = [](const std::string& path) {
    std::string out;
    FILE* f = std::fopen(path.c_str(), "rb");
    char buf[4096];
    size_t n;
    while (f && (n = std::fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    if (f) std::fclose(f);
    return out;
  };
  auto roots = std::make_shared<CertPool>();
  ASSERT_TRUE(roots->AppendCertsFromPEM(read(tls.Path("ca.pem"))));
  const std::string client_cert = read(tls.Path("client.pem"));
  const std::string client_key = read(tls.Path("client.key"));
  KvTlsConfig good = [&](const std::string& addr) -> base::Result<KvTlsSettings> {
    auto hp = base::SplitHostPort(addr);
    if (!hp.ok()) return hp.error();
    return KvTlsSettings{roots, hp->host, client_cert, client_key};
  };
  Dialing d;
  auto client = d.Dial(fc.kv_ports()[0], {"PLAIN"}, auth, {}, &good);
  ASSERT_TRUE(client.ok()) << client.error().Message();
  Shutdown(*client);

  // A server the roots do not vouch for is refused.
  auto other = std::make_shared<CertPool>();
  ASSERT_TRUE(other->AppendCertsFromPEM(client_cert));
  KvTlsConfig untrusted = [&](const std::string&) -> base::Result<KvTlsSettings> {
    return KvTlsSettings{other, "127.0.0.1", "", ""};
  };
  Dialing d2;
  auto refused = d2.Dial(fc.kv_ports()[0], {"PLAIN"}, auth, {}, &untrusted);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Message().find("check server ports and cluster encryption setting"),
            std::string::npos);

  // A peer that accepts TCP but never speaks TLS: the deadline ends it, and
  // so does a cancel.
  std::string silent;
  const int lfd = ListenLoopback(&silent);
  ASSERT_GE(lfd, 0);
  KvTlsSettings settings{roots, "127.0.0.1", "", ""};
  auto timed_out = DialMemdConn({}, &settings, Clock::now() + 200ms, 4096, silent);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_NE(timed_out.error().Message().find("tls handshake: i/o timeout"), std::string::npos)
      << timed_out.error().Message();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Timer t = base::Timer::AfterFunc(50ms, cancel);
  auto cancelled = DialMemdConn(ctx, &settings, Clock::now() + 30s, 4096, silent);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(base::Is(cancelled.error(), base::kCanceled)) << cancelled.error().Message();
  close(lfd);
}

// A dialled KV socket and the listener's end of it, closed at the end.
struct SocketPair {
  int lfd = -1;
  int peer = -1;
  std::unique_ptr<MemdConn> conn;
  // `rcvbuf`: the peer's receive buffer, 0 for the default.
  void Connect(int rcvbuf = 0) {
    std::string address;
    lfd = ListenLoopback(&address, rcvbuf);
    ASSERT_GE(lfd, 0);
    auto dialed = DialMemdConn({}, nullptr, Clock::now() + 5s, 4096, address);
    ASSERT_TRUE(dialed.ok()) << dialed.error().Message();
    conn = std::move(*dialed);
    peer = accept(lfd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
  }
  ~SocketPair() {
    if (peer >= 0) close(peer);
    if (lfd >= 0) close(lfd);
  }
};

// Appends SETs of keys "key-<first>"... with `value_size`-byte values.
void AddKvSocketSets(int first, int n, size_t value_size, memd::WriteBatch* batch) {
  for (int i = first; i < first + n; ++i) {
    memd::Packet p;
    p.Magic = memd::CmdMagicReq;
    p.Command = memd::CmdSet;
    p.Key = memd::Bytes("key-" + std::to_string(i));
    p.Extras = memd::Bytes(std::string(8, '\0'));
    p.Value = memd::Bytes(std::string(value_size, static_cast<char>('a' + i % 26)));
    ASSERT_FALSE(batch->Add(p, static_cast<uint32_t>(i + 1), 0));
  }
}

// A batch larger than the socket takes at once goes out whole and in order
// while the peer reads slowly: each partial send resumes where it stopped.
TEST(KvSocket, LargeBatchSurvivesPartialSends) {
  SocketPair pair;
  ASSERT_NO_FATAL_FAILURE(pair.Connect(16 * 1024));
  const int peer = pair.peer;
  auto* conn = &pair.conn;

  memd::WriteBatch batch;
  std::mt19937 rng(7);
  for (int i = 0; i < 24; ++i) {
    memd::Packet p;
    p.Magic = memd::CmdMagicReq;
    p.Command = memd::CmdSet;
    p.Key = memd::Bytes("key-" + std::to_string(i));
    p.Extras = memd::Bytes(std::string(8, '\0'));
    // Odd sizes, some empty, so that sends stop inside heads and values.
    std::string value(i % 5 == 0 ? 0 : 100000 + rng() % 50000, '\0');
    for (char& c : value) c = static_cast<char>(rng());
    p.Value = memd::Bytes(value);
    ASSERT_FALSE(batch.Add(p, static_cast<uint32_t>(i + 1), 0));
  }
  const std::string expected = batch.Flatten();
  std::string received;
  std::thread reader([&] {
    char buf[7000];
    while (received.size() < expected.size()) {
      const ssize_t n = recv(peer, buf, sizeof(buf), 0);
      if (n <= 0) break;
      received.append(buf, static_cast<size_t>(n));
      if (received.size() % 5 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  EXPECT_FALSE((*conn)->WriteBatch(batch));
  reader.join();
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
}

// A write that must not wait leaves what the socket does not take in the
// backlog; the next write sends the backlog first, so the peer reads both
// batches whole and in order.
TEST(KvSocket, TryWriteKeepsABacklogThatGoesOutFirst) {
  SocketPair pair;
  ASSERT_NO_FATAL_FAILURE(pair.Connect(16 * 1024));
  const int peer = pair.peer;
  auto* conn = &pair.conn;
  ASSERT_TRUE((*conn)->WritesWithoutWaiting());

  // Far more than the socket buffers hold while nobody reads.
  memd::WriteBatch big, small, later;
  ASSERT_NO_FATAL_FAILURE(AddKvSocketSets(0, 40, 200000, &big));
  ASSERT_NO_FATAL_FAILURE(AddKvSocketSets(40, 2, 10, &small));
  ASSERT_NO_FATAL_FAILURE(AddKvSocketSets(42, 3, 1000, &later));
  const std::string expected = big.Flatten() + small.Flatten() + later.Flatten();

  const auto started = Clock::now();
  EXPECT_FALSE((*conn)->TryWriteBatch(big));
  EXPECT_TRUE((*conn)->HasWriteBacklog());
  // Behind a backlog a try-write only adds to it.
  EXPECT_FALSE((*conn)->TryWriteBatch(small));
  EXPECT_LT(Clock::now() - started, 2s);  // neither waited for the peer

  std::string received;
  std::thread reader([&] {
    char buf[65536];
    while (received.size() < expected.size()) {
      const ssize_t n = recv(peer, buf, sizeof(buf), 0);
      if (n <= 0) break;
      received.append(buf, static_cast<size_t>(n));
    }
  });
  EXPECT_FALSE((*conn)->WriteBatch(later));  // sends the backlog, then its own
  EXPECT_FALSE((*conn)->HasWriteBacklog());
  EXPECT_FALSE((*conn)->FlushWriteBacklog());  // nothing left: returns at once
  reader.join();
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);

  // A closed connection refuses try-writes with an error.
  ASSERT_FALSE((*conn)->Close());
  EXPECT_TRUE((*conn)->TryWriteBatch(small));
}

// The read side tells whether a whole packet waits in its buffer, which is
// when the read task may go on without flushing what its callbacks sent.
TEST(KvSocket, BufferedPacketIsAWholePacket) {
  SocketPair pair;
  ASSERT_NO_FATAL_FAILURE(pair.Connect());
  const int peer = pair.peer;
  auto* conn = &pair.conn;
  std::vector<uint8_t> wire;
  for (uint32_t opaque : {1u, 2u, 3u}) {
    memd::Packet p = Reply(opaque, memd::CmdGet);
    p.Value = memd::Bytes(std::string(50, 'v'));
    ASSERT_FALSE(memd::EncodePacket(p, 0, &wire));
  }
  const size_t whole_two = wire.size() * 2 / 3;
  // Two whole packets and the head of the third.
  ASSERT_EQ(send(peer, wire.data(), whole_two + 30, 0), static_cast<ssize_t>(whole_two + 30));
  EXPECT_FALSE((*conn)->HasBufferedPacket());  // nothing read yet
  auto first = (*conn)->ReadPacket();
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->packet->Opaque, 1u);
  // The first read filled the buffer with all that had arrived.
  EXPECT_TRUE((*conn)->HasBufferedPacket());
  auto second = (*conn)->ReadPacket();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->packet->Opaque, 2u);
  EXPECT_FALSE((*conn)->HasBufferedPacket());  // only part of the third
  ASSERT_EQ(send(peer, wire.data() + whole_two + 30, wire.size() - whole_two - 30, 0),
            static_cast<ssize_t>(wire.size() - whole_two - 30));
  auto third = (*conn)->ReadPacket();
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->packet->Opaque, 3u);
  ASSERT_FALSE((*conn)->Close());
}

// A read that waits for a reply sleeps in the socket until the reply comes,
// and a Close from another thread ends it, as it ends a write that waits for
// a peer that does not read.
TEST(KvSocket, WaitingReadsAndWritesEndOnClose) {
  SocketPair pair;
  ASSERT_NO_FATAL_FAILURE(pair.Connect(16 * 1024));
  const int peer = pair.peer;
  auto* conn = &pair.conn;

  // A reply sent while the read waits is read whole.
  std::thread replier([&] {
    std::this_thread::sleep_for(50ms);
    std::vector<uint8_t> wire;
    memd::Packet p = Reply(9, memd::CmdGet);
    p.Value = memd::Bytes(std::string(128, 'v'));
    ASSERT_FALSE(memd::EncodePacket(p, 0, &wire));
    ASSERT_EQ(send(peer, wire.data(), wire.size(), 0), static_cast<ssize_t>(wire.size()));
  });
  auto got = (*conn)->ReadPacket();
  replier.join();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->packet->Opaque, 9u);
  EXPECT_EQ(got->packet->Value.size(), 128u);

  // Nothing comes: the read and a write too large for the socket wait
  // until the connection is closed.
  memd::WriteBatch big;
  ASSERT_NO_FATAL_FAILURE(AddKvSocketSets(0, 40, 200000, &big));
  std::atomic<bool> read_done{false}, write_done{false};
  base::Error read_err, write_err;
  std::thread reader([&] {
    auto r = (*conn)->ReadPacket();
    read_err = r.ok() ? base::Error() : r.error();
    read_done.store(true);
  });
  std::thread writer([&] {
    write_err = (*conn)->WriteBatch(big);
    write_done.store(true);
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(read_done.load());
  EXPECT_FALSE(write_done.load());
  const auto closed_at = Clock::now();
  ASSERT_FALSE((*conn)->Close());
  reader.join();
  writer.join();
  EXPECT_LT(Clock::now() - closed_at, 2s);
  EXPECT_TRUE(read_err);
  EXPECT_TRUE(write_err);
  // After the close nothing waits: reads and writes fail at once.
  EXPECT_FALSE((*conn)->ReadPacket().ok());
  EXPECT_TRUE((*conn)->WritePacket(Reply(1, memd::CmdGet)));
}

// Replies that come at once, within the reader's spin, just after it and
// much later are each read whole and in order, while misses make later
// waits sleep at once and catches make them spin again.
TEST(KvSocket, RepliesComeWhetherTheReaderSpinsOrSleeps) {
  SocketPair pair;
  ASSERT_NO_FATAL_FAILURE(pair.Connect());
  const int peer = pair.peer;
  auto* conn = &pair.conn;
  const std::chrono::microseconds delays[] = {0us, 5us, 20us, 80us, 300us, 3ms, 0us, 10us, 30ms};
  constexpr int kRounds = 4;
  std::thread replier([&] {
    uint32_t opaque = 0;
    for (int round = 0; round < kRounds; ++round) {
      for (const auto delay : delays) {
        if (delay > 0us) std::this_thread::sleep_for(delay);
        std::vector<uint8_t> wire;
        memd::Packet p = Reply(++opaque, memd::CmdGet);
        p.Value = memd::Bytes(std::string(100 + opaque, 'v'));
        ASSERT_FALSE(memd::EncodePacket(p, 0, &wire));
        ASSERT_EQ(send(peer, wire.data(), wire.size(), 0), static_cast<ssize_t>(wire.size()));
      }
    }
  });
  for (uint32_t want = 1; want <= kRounds * std::size(delays); ++want) {
    auto got = (*conn)->ReadPacket();
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->packet->Opaque, want);
    EXPECT_EQ(got->packet->Value.size(), 100 + want);
  }
  replier.join();
  ASSERT_FALSE((*conn)->Close());
}

// A Close that comes while the reader may still be spinning ends the read
// as promptly as one that comes while it sleeps.
TEST(KvSocket, CloseEndsAReadThatSpins) {
  for (const auto close_after : {0us, 10us, 30us, 200us}) {
    SCOPED_TRACE(close_after.count());
    SocketPair pair;
    ASSERT_NO_FATAL_FAILURE(pair.Connect());
    auto* conn = &pair.conn;
    base::Error read_err;
    std::thread reader([&] {
      auto r = (*conn)->ReadPacket();
      read_err = r.ok() ? base::Error() : r.error();
    });
    std::this_thread::sleep_for(close_after);
    const auto closed_at = Clock::now();
    ASSERT_FALSE((*conn)->Close());
    reader.join();
    EXPECT_LT(Clock::now() - closed_at, 2s);
    EXPECT_TRUE(read_err);
  }
}

// The first few misses in a row skip no wait; after them each miss skips
// twice as many waits as the last, up to a bound; a catch makes the next
// wait spin again and starts the count of misses again.
TEST(MemdReplySpin, MissesSkipWaitsAndACatchEndsTheSkips) {
  MemdReplySpin spin;
  // Far from any wait a socket of another test began: only this reader's.
  auto at = Clock::now() + 1h;
  auto skipped = [&] {
    int n = 0;
    while (!spin.Allowed(at += 1us)) ++n;
    return n;
  };
  EXPECT_EQ(skipped(), 0);
  std::vector<int> skips;
  for (uint32_t i = 0; i < MemdReplySpin::kFreeMisses + MemdReplySpin::kMaxMissShift + 3; ++i) {
    spin.Missed();
    skips.push_back(skipped());
  }
  const int most = 1 << MemdReplySpin::kMaxMissShift;
  std::vector<int> want(MemdReplySpin::kFreeMisses, 0);
  for (int n : {1, 2, 4, 8, 16, 32, most, most, most}) want.push_back(n);
  EXPECT_EQ(skips, want);
  spin.Caught();
  EXPECT_EQ(skipped(), 0);
  for (uint32_t i = 0; i < MemdReplySpin::kFreeMisses; ++i) {
    spin.Missed();
    EXPECT_EQ(skipped(), 0);
  }
  spin.Missed();
  EXPECT_EQ(skipped(), 1);  // the count of misses started again
}

// A reader does not spin while another connection's reader has just begun
// a wait, and such waits do not use up the waits a miss skips.
TEST(MemdReplySpin, NoSpinWhileOtherConnectionsAreBusy) {
  MemdReplySpin a, b;
  const auto t = Clock::now() + 2h;
  const auto busy = MemdReplySpin::kOthersBusy;
  EXPECT_TRUE(a.Allowed(t));
  EXPECT_TRUE(a.Allowed(t + 10us));  // only its own waits so far
  EXPECT_FALSE(b.Allowed(t + 20us));
  EXPECT_FALSE(a.Allowed(t + 30us));
  EXPECT_TRUE(a.Allowed(t + 40us));         // b began none since a's last
  EXPECT_TRUE(b.Allowed(t + 40us + busy));  // a's is old enough

  for (uint32_t i = 0; i <= MemdReplySpin::kFreeMisses; ++i) a.Missed();  // skips one wait
  EXPECT_FALSE(a.Allowed(t + 50us + busy));                               // b's was just now
  EXPECT_FALSE(a.Allowed(t + 60us + 2 * busy));                           // the skipped one
  EXPECT_TRUE(a.Allowed(t + 70us + 2 * busy));
}

// Only so many readers of the process spin at once; a turn given back is
// there for the next reader.
TEST(MemdReplySpin, TurnsAreLimited) {
  std::vector<std::unique_ptr<MemdReplySpin::Turn>> held;
  for (int i = 0; i < MemdReplySpin::kMaxSpinners; ++i) {
    held.push_back(std::make_unique<MemdReplySpin::Turn>());
    EXPECT_TRUE(held.back()->taken());
  }
  EXPECT_FALSE(MemdReplySpin::Turn().taken());
  held.pop_back();
  EXPECT_TRUE(MemdReplySpin::Turn().taken());
}

TEST(MemdClientPipe, OpaquesCompressionAndPersistentRequests) {
  auto s = std::make_shared<PipeConn::Shared>();
  auto client = PipeClient(s);
  client->Features({memd::FeatureSnappy});
  std::atomic<int> calls{0};
  auto make = [&](memd::CmdCode cmd, std::string value) {
    auto r = std::make_shared<MemdQRequest>();
    r->Packet.Magic = memd::CmdMagicReq;
    r->Packet.Command = cmd;
    r->Packet.Value = memd::Bytes(value);
    r->Callback = [&](const MemdQResponse*, MemdQRequest*, const base::Error&) { calls++; };
    return r;
  };
  auto exact = make(memd::CmdSet, std::string(32, 'a'));  // not above the minimum
  auto above = make(memd::CmdSet, std::string(33, 'a'));  // compresses well
  auto get = make(memd::CmdGet, std::string(100, 'a'));   // not a storage command
  ASSERT_FALSE(client->SendRequest(exact));
  ASSERT_FALSE(client->SendRequest(above));
  ASSERT_FALSE(client->SendRequest(get));
  EXPECT_EQ(exact->Opaque(), 1u);
  EXPECT_EQ(above->Opaque(), 2u);
  {
    std::lock_guard<std::mutex> lock(s->mu);
    ASSERT_EQ(s->written.size(), 3u);
    EXPECT_EQ(s->written[0].Datatype & 0x02, 0);
    EXPECT_EQ(s->written[1].Datatype & 0x02, 0x02);
    EXPECT_LT(s->written[1].Value.size(), 33u);
    EXPECT_EQ(above->Packet.Value.size(), 33u);  // the caller's packet is unchanged
    EXPECT_EQ(s->written[2].Datatype & 0x02, 0);
    EXPECT_EQ(s->written[1].Opaque, 2u);
  }

  // A persistent request gets every successful reply and ends on an error.
  auto stream = make(memd::CmdRangeScanContinue, "");
  stream->Persistent = true;
  std::vector<uint16_t> statuses;
  stream->Callback = [&](const MemdQResponse* resp, MemdQRequest*, const base::Error&) {
    statuses.push_back(resp ? resp->Packet->Status : 0xffff);
  };
  ASSERT_FALSE(client->SendRequest(stream));
  const uint32_t op = stream->Opaque();
  s->to_client.Send(Reply(op, memd::CmdRangeScanContinue, memd::StatusRangeScanMore));
  s->to_client.Send(Reply(op, memd::CmdRangeScanContinue, memd::StatusRangeScanMore));
  s->to_client.Send(Reply(op, memd::CmdRangeScanContinue, memd::StatusKeyNotFound));
  s->to_client.Send(Reply(op, memd::CmdRangeScanContinue, memd::StatusRangeScanMore));
  for (auto* r : {exact.get(), above.get(), get.get()}) {
    s->to_client.Send(Reply(r->Opaque(), r->Packet.Command));
  }
  for (int i = 0; calls.load() < 3 && i < 2000; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(statuses, (std::vector<uint16_t>{0xa6, 0xa6, 0x01}));
  EXPECT_EQ(calls.load(), 3);
  Shutdown(client);
}

TEST(MemdClientPipe, GracefulCloseWaitsForTheLastReply) {
  auto s = std::make_shared<PipeConn::Shared>();
  auto client = PipeClient(s);
  auto done = std::make_shared<base::Channel<base::Error>>(2);
  auto req = std::make_shared<MemdQRequest>();
  req->Packet.Magic = memd::CmdMagicReq;
  req->Packet.Command = memd::CmdGet;
  req->Callback = [done](const MemdQResponse*, MemdQRequest*, const base::Error& e) {
    done->TrySend(e);
  };
  ASSERT_FALSE(client->SendRequest(req));
  client->GracefulClose(base::Error());
  client->GracefulClose(base::Error());  // a second call does nothing
  EXPECT_FALSE(s->closed.load());
  auto refused = std::make_shared<MemdQRequest>();
  EXPECT_TRUE(base::Is(client->SendRequest(refused), ErrMemdClientClosed));
  s->to_client.Send(Reply(req->Opaque(), memd::CmdGet));
  EXPECT_FALSE(*done->Recv());
  client->CloseNotify().Recv();  // closed once the last reply came
  EXPECT_TRUE(s->closed.load());
}

TEST(MemdClientPipe, ZeroSizedChangeStreamQueueHandsOver) {
  auto s = std::make_shared<PipeConn::Shared>();
  auto client = PipeClient(s, 0);
  auto stream = std::make_shared<MemdQRequest>();
  stream->Packet.Magic = memd::CmdMagicReq;
  stream->Packet.Command = memd::CmdDcpStreamReq;
  stream->Persistent = true;
  std::atomic<int> mutations{0};
  stream->Callback = [&](const MemdQResponse*, MemdQRequest*, const base::Error& e) {
    if (!e) mutations++;
  };
  ASSERT_FALSE(client->SendRequest(stream));
  for (int i = 0; i < 20; ++i) {
    memd::Packet m;
    m.Magic = memd::CmdMagicReq;
    m.Command = memd::CmdDcpMutation;
    m.Opaque = stream->Opaque();
    s->to_client.Send(m);
  }
  // A reply behind the change-stream packets is still read and resolved.
  auto noop = std::make_shared<MemdQRequest>();
  noop->Packet.Magic = memd::CmdMagicReq;
  noop->Packet.Command = memd::CmdNoop;
  auto got = std::make_shared<base::Channel<bool>>(1);
  noop->Callback = [got](const MemdQResponse*, MemdQRequest*, const base::Error&) {
    got->TrySend(true);
  };
  ASSERT_FALSE(client->SendRequest(noop));
  s->to_client.Send(Reply(noop->Opaque(), memd::CmdNoop));
  EXPECT_TRUE(got->RecvFor(5s).has_value());
  // The change-stream task may still be resolving the last packet it took.
  for (int i = 0; i < 500 && mutations.load() < 20; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(mutations.load(), 20);
  Shutdown(client);
  EXPECT_EQ(mutations.load(), 20);
}

}  // namespace
}  // namespace hdcore
