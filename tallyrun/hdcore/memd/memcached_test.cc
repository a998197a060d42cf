// Runs the codec and the older response reader against a real memcached.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "hdcore/memd/conn.h"
#include "hdcore/memd/wire.h"
#include "mcproto/mc_response.h"
#include "testing/memcached_server.h"

namespace hdcore::memd {
namespace {

int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{5, 0};  // a stuck peer fails the test instead of hanging it
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

// One memcached on a free loopback port for the whole suite, stopped by pid.
class MemcachedTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_.Start(); }
  static void TearDownTestSuite() { server_.Stop(); }

  void SetUp() override {
    if (hd_testing::MemcachedServer::Find() == nullptr) {
      GTEST_SKIP() << "memcached is not installed; skipping";
    }
    ASSERT_GT(server_.pid(), 0) << "memcached did not start";
    fd_ = Connect(server_.port());
    ASSERT_GE(fd_, 0);
    stream_ = std::make_unique<base::FdStream>(fd_);
    conn_ = std::make_unique<Conn>(stream_.get());
  }
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
  }

  Packet Req(CmdCode cmd, std::string key, std::string extras = "", std::string value = "") {
    Packet p;
    p.Magic = CmdMagicReq;
    p.Command = cmd;
    p.Key = key;
    p.Extras = extras;
    p.Value = value;
    p.Opaque = ++opaque_;
    return p;
  }

  PacketPtr RoundTrip(const Packet& req) {
    EXPECT_FALSE(conn_->WritePacket(req));
    auto res = conn_->ReadPacket();
    EXPECT_TRUE(res.ok()) << res.error().Message();
    if (!res.ok()) return AcquirePacket();
    EXPECT_EQ(res->packet->Opaque, req.Opaque);
    EXPECT_EQ(res->packet->Command, req.Command);
    return std::move(res->packet);
  }

  static std::string Flags(uint32_t flags, uint32_t expiry) {
    uint8_t b[8];
    StoreBE32(b, flags);
    StoreBE32(b + 4, expiry);
    return std::string(reinterpret_cast<char*>(b), 8);
  }
  static std::string Counter(uint64_t delta, uint64_t initial) {
    uint8_t b[20];
    StoreBE64(b, delta);
    StoreBE64(b + 8, initial);
    StoreBE32(b + 16, 0);
    return std::string(reinterpret_cast<char*>(b), 20);
  }
  std::string Unique(const char* base) {
    return std::string(base) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  static inline hd_testing::MemcachedServer server_;
  int fd_ = -1;
  uint32_t opaque_ = 0;
  std::unique_ptr<base::FdStream> stream_;
  std::unique_ptr<Conn> conn_;
};

TEST_F(MemcachedTest, SetGetAddReplaceDelete) {
  const std::string key = Unique("doc");
  auto set = RoundTrip(Req(CmdSet, key, Flags(0xdeadbeef, 0), "hello"));
  EXPECT_EQ(set->Status, StatusSuccess);
  EXPECT_NE(set->Cas, 0u);

  auto get = RoundTrip(Req(CmdGet, key));
  EXPECT_EQ(get->Status, StatusSuccess);
  EXPECT_EQ(get->Value.view(), "hello");
  ASSERT_EQ(get->Extras.size(), 4u);
  EXPECT_EQ(LoadBE32(get->Extras.data()), 0xdeadbeefu);
  EXPECT_EQ(get->Cas, set->Cas);

  EXPECT_EQ(RoundTrip(Req(CmdAdd, key, Flags(0, 0), "x"))->Status, StatusKeyExists);
  EXPECT_EQ(RoundTrip(Req(CmdReplace, key, Flags(0, 0), "world"))->Status, StatusSuccess);
  EXPECT_EQ(RoundTrip(Req(CmdGet, key))->Value.view(), "world");

  Packet stale = Req(CmdSet, key, Flags(0, 0), "stale");
  stale.Cas = set->Cas;  // replaced since
  EXPECT_EQ(RoundTrip(stale)->Status, StatusKeyExists);

  EXPECT_EQ(RoundTrip(Req(CmdDelete, key))->Status, StatusSuccess);
  EXPECT_EQ(RoundTrip(Req(CmdGet, key))->Status, StatusKeyNotFound);
  EXPECT_EQ(RoundTrip(Req(CmdReplace, key, Flags(0, 0), "x"))->Status, StatusKeyNotFound);
  EXPECT_EQ(RoundTrip(Req(CmdAdd, key, Flags(0, 0), "new"))->Status, StatusSuccess);
}

TEST_F(MemcachedTest, CountersAppendPrependTouch) {
  const std::string counter = Unique("ctr");
  auto inc = RoundTrip(Req(CmdIncrement, counter, Counter(5, 10)));
  ASSERT_EQ(inc->Status, StatusSuccess);
  EXPECT_EQ(LoadBE64(inc->Value.data()), 10u) << "created with the initial value";
  inc = RoundTrip(Req(CmdIncrement, counter, Counter(5, 10)));
  EXPECT_EQ(LoadBE64(inc->Value.data()), 15u);
  auto dec = RoundTrip(Req(CmdDecrement, counter, Counter(20, 0)));
  EXPECT_EQ(LoadBE64(dec->Value.data()), 0u) << "decrement stops at zero";

  const std::string text = Unique("txt");
  RoundTrip(Req(CmdSet, text, Flags(0, 0), "mid"));
  EXPECT_EQ(RoundTrip(Req(CmdAppend, text, "", "-end"))->Status, StatusSuccess);
  EXPECT_EQ(RoundTrip(Req(CmdPrepend, text, "", "start-"))->Status, StatusSuccess);
  EXPECT_EQ(RoundTrip(Req(CmdGet, text))->Value.view(), "start-mid-end");

  uint8_t expiry[4];
  StoreBE32(expiry, 3600);
  EXPECT_EQ(RoundTrip(Req(CmdTouch, text, std::string(reinterpret_cast<char*>(expiry), 4)))->Status,
            StatusSuccess);
  EXPECT_EQ(
      RoundTrip(Req(CmdTouch, Unique("absent"), std::string(reinterpret_cast<char*>(expiry), 4)))
          ->Status,
      StatusKeyNotFound);
}

TEST_F(MemcachedTest, NoopVersionAndStatAsOnePersistentRequest) {
  EXPECT_EQ(RoundTrip(Req(CmdNoop, ""))->Status, StatusSuccess);
  auto version = RoundTrip(Req(CmdVersion, ""));
  EXPECT_EQ(version->Status, StatusSuccess);
  EXPECT_FALSE(version->Value.empty());

  // One STAT request, many replies under its opaque, ended by an empty key.
  const Packet stat = Req(CmdStat, "");
  ASSERT_FALSE(conn_->WritePacket(stat));
  int replies = 0;
  bool saw_pid = false;
  for (int i = 0; i < 1000; ++i) {
    auto r = conn_->ReadPacket();
    ASSERT_TRUE(r.ok()) << r.error().Message();
    ASSERT_EQ(r->packet->Opaque, stat.Opaque);
    if (r->packet->Key.empty()) break;
    ++replies;
    if (r->packet->Key.view() == "pid")
      saw_pid = std::stoi(r->packet->Value.str()) == server_.pid();
  }
  EXPECT_GT(replies, 10);
  EXPECT_TRUE(saw_pid);
  EXPECT_EQ(RoundTrip(Req(CmdNoop, ""))->Status, StatusSuccess) << "the stream is in step";
}

TEST_F(MemcachedTest, OlderResponseReaderAgainstTheServer) {
  const std::string key = Unique("old");
  ASSERT_FALSE(conn_->WritePacket(Req(CmdSet, key, Flags(7, 0), "legacy")));
  ASSERT_FALSE(conn_->WritePacket(Req(CmdGet, key)));
  ASSERT_FALSE(conn_->WritePacket(Req(CmdGet, Unique("missing"))));
  ASSERT_FALSE(conn_->WritePacket(Req(CmdIncrement, Unique("n"), Counter(1, 41))));
  std::vector<uint8_t> header(24);
  mcproto::MCResponse set, get, missing, incr;
  ASSERT_FALSE(set.Receive(*stream_, &header).err);
  EXPECT_EQ(set.Status, mcproto::SUCCESS);
  auto got = get.Receive(*stream_, &header);
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.bytes, 24u + 4 + 6);
  EXPECT_EQ(get.Opcode, mcproto::GET);
  EXPECT_EQ(get.Body, "legacy");
  EXPECT_EQ(get.Extras, std::string("\0\0\0\x07", 4));
  ASSERT_FALSE(missing.Receive(*stream_, &header).err);
  EXPECT_EQ(mcproto::StatusName(missing.Status), "KEY_ENOENT");
  EXPECT_TRUE(missing.Error().starts_with("MCResponse status=KEY_ENOENT, opcode=GET"));
  ASSERT_FALSE(incr.Receive(*stream_, &header).err);
  EXPECT_EQ(incr.Body, std::string("\0\0\0\0\0\0\0\x29", 8));

  // STAT replies read with the older reader, until the empty key.
  ASSERT_FALSE(conn_->WritePacket(Req(CmdStat, "")));
  int stats = 0;
  for (int i = 0; i < 1000; ++i) {
    mcproto::MCResponse r;
    ASSERT_FALSE(r.Receive(*stream_, &header).err);
    if (r.Key.empty()) break;
    ++stats;
  }
  EXPECT_GT(stats, 10);
}

}  // namespace
}  // namespace hdcore::memd
