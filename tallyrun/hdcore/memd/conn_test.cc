#include "hdcore/memd/conn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "hdcore/memd/wire.h"

namespace hdcore::memd {
namespace {

// A byte buffer: writes append, reads consume. Write may be told to take
// fewer bytes than offered.
class MemoryStream : public base::Stream {
 public:
  base::Result<size_t> Read(void* buf, size_t n) override {
    const size_t take = std::min({n, data_.size() - pos_, max_read_});
    std::copy_n(data_.data() + pos_, take, static_cast<uint8_t*>(buf));
    pos_ += take;
    return take;
  }
  base::Result<size_t> Write(const void* buf, size_t n) override {
    if (write_error_) return write_error_;
    const size_t take = std::min(n, max_write_);
    const auto* p = static_cast<const uint8_t*>(buf);
    data_.insert(data_.end(), p, p + take);
    ++writes_;
    return take;
  }

  std::vector<uint8_t> data_;
  size_t pos_ = 0;
  size_t max_read_ = SIZE_MAX;
  size_t max_write_ = SIZE_MAX;
  base::Error write_error_;
  int writes_ = 0;
};

Packet GetRequest() {
  Packet p;
  p.Magic = CmdMagicReq;
  p.Command = CmdGet;
  p.Key = "hello";
  p.Opaque = 42;
  return p;
}

TEST(ConnTest, WriteThenReadOnePacketPerWrite) {
  MemoryStream s;
  s.max_read_ = 7;  // reads arrive in small pieces
  Conn c(&s);
  ASSERT_FALSE(c.WritePacket(GetRequest()));
  Packet res;
  res.Magic = CmdMagicRes;
  res.Command = CmdGet;
  res.Status = StatusKeyNotFound;
  res.Value = "Not found";
  ASSERT_FALSE(c.WritePacket(res));
  EXPECT_EQ(s.writes_, 2);

  auto first = c.ReadPacket();
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->bytes, kHeaderSize + 5);
  EXPECT_EQ(first->packet->Key.view(), "hello");
  EXPECT_EQ(first->packet->Opaque, 42u);
  auto second = c.ReadPacket();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->packet->Status, StatusKeyNotFound);
  EXPECT_EQ(c.ReadPacket().error(), base::ErrEOF());
}

// A batch puts on the wire exactly what one write per packet would, with
// the batch's opaques, in one stream write.
TEST(ConnTest, BatchWritesWhatSingleWritesWouldInOneWrite) {
  Packet set;
  set.Magic = CmdMagicReq;
  set.Command = CmdSet;
  set.Key = "k";
  set.Extras = std::string(8, '\x01');
  set.Value = std::string(300, 'v');
  Packet noop;
  noop.Magic = CmdMagicReq;
  noop.Command = CmdNoop;
  Packet framed = GetRequest();
  framed.Barrier = BarrierFrame{};
  const uint64_t features = FeatureBit(FeatureAltRequests);
  const std::vector<Packet> packets = {GetRequest(), set, noop, framed, set};

  std::vector<uint8_t> expected;
  WriteBatch batch;
  for (size_t i = 0; i < packets.size(); ++i) {
    Packet with_opaque = packets[i];
    with_opaque.Opaque = static_cast<uint32_t>(100 + i);
    ASSERT_FALSE(EncodePacket(with_opaque, features, &expected));
    ASSERT_FALSE(batch.Add(packets[i], static_cast<uint32_t>(100 + i), features));
  }
  EXPECT_EQ(batch.packets(), packets.size());
  EXPECT_EQ(batch.bytes(), expected.size());
  EXPECT_EQ(batch.Flatten(), std::string(expected.begin(), expected.end()));

  MemoryStream s;
  Conn c(&s);
  ASSERT_FALSE(c.WriteBatch(batch));
  EXPECT_EQ(s.writes_, 1);
  EXPECT_EQ(s.data_, expected);

  // A packet that cannot be encoded leaves the batch as it was.
  Packet bad = GetRequest();
  bad.CollectionID = 8;
  EXPECT_EQ(batch.Add(bad, 1, 0).Message(),
            "cannot encode collection id without the feature enabled");
  EXPECT_EQ(batch.packets(), packets.size());
  EXPECT_EQ(batch.Flatten(), std::string(expected.begin(), expected.end()));

  s.max_write_ = 10;
  EXPECT_EQ(c.WriteBatch(batch), base::ErrShortWrite());
  batch.Clear();
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(batch.bytes(), 0u);
}

TEST(ConnTest, ValuesOutliveTheReleasedRecord) {
  MemoryStream s;
  Conn c(&s);
  Packet p = GetRequest();
  p.Value = "payload";
  ASSERT_FALSE(c.WritePacket(p));
  auto r = c.ReadPacket();
  ASSERT_TRUE(r.ok());
  Bytes value = r->packet->Value;
  ReleasePacket(std::move(r->packet));
  PacketPtr reused = AcquirePacket();
  EXPECT_TRUE(reused->Value.empty());
  EXPECT_EQ(value.view(), "payload");
}

TEST(ConnTest, OversizedBodyFailsWithoutAllocating) {
  MemoryStream s;
  Conn c(&s);
  uint8_t header[kHeaderSize] = {0x81};
  StoreBE32(header + 8, 0xfffffff0);
  s.data_.assign(header, header + kHeaderSize);
  auto r = c.ReadPacket();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), ErrPacketTooLarge()));
  EXPECT_EQ(r.error().Message(),
            "body length 4294967280 exceeds the limit of 22020096 bytes: packet body too large");
}

// The header of an over-long reply still names the request it answers.
TEST(ConnTest, OversizedBodyKeepsItsOpaque) {
  MemoryStream s;
  Conn c(&s);
  uint8_t header[kHeaderSize] = {0x81};
  StoreBE32(header + 8, kMaxBodyLength + 1);
  StoreBE32(header + 12, 0x01020304);
  s.data_.assign(header, header + kHeaderSize);
  const base::Error err = c.ReadPacket().error();
  EXPECT_EQ(OversizedReplyOpaque(err), 0x01020304u);
  EXPECT_EQ(err.Message(),
            "body length 22020097 exceeds the limit of 22020096 bytes: packet body too large");
  EXPECT_EQ(OversizedReplyOpaque(base::ErrEOF()), std::nullopt);
}

// Another protocol's header gives no body length worth reading: it fails at
// once with the codec's text, nothing of the "length" is allocated or
// awaited, and what the peer sent is kept for the log.
TEST(ConnTest, ForeignHeaderIsNamedByItsMagic) {
  struct Case {
    std::string bytes;
    std::string seen;
  } cases[] = {
      {"HTTP/1.1 400 Bad Request\r\n", "bad magic 0x48, the port answered HTTP"},
      {"<!DOCTYPE HTML>\n<html lang=\"en\">", "bad magic 0x3c, the port answered HTML"},
      {"-ERR unknown command 'HELLO'\r\n", "bad magic 0x2d, the reply is text"},
      {std::string(24, '\xdd'), "bad magic 0xdd"},
  };
  for (const auto& c : cases) {
    MemoryStream s;
    s.data_.assign(c.bytes.begin(), c.bytes.end());
    Conn conn(&s);
    const base::Error err = conn.ReadPacket().error();
    EXPECT_EQ(err.Message(), "cannot decode status/vbucket for unknown packet magic");
    EXPECT_EQ(ReadFaultDiagnosis(err), "not a KV protocol reply (" + c.seen + ")");
    EXPECT_TRUE(base::Is(err, ErrNotKvReply()));
    EXPECT_EQ(s.pos_, kHeaderSize) << c.seen;
  }
}

TEST(ConnTest, TruncatedBodyIsUnexpectedEOF) {
  MemoryStream s;
  Conn c(&s);
  ASSERT_FALSE(c.WritePacket(GetRequest()));
  s.data_.pop_back();
  EXPECT_EQ(c.ReadPacket().error(), base::ErrUnexpectedEOF());
  MemoryStream half;
  half.data_ = {0x80, 0x00};
  Conn c2(&half);
  EXPECT_EQ(c2.ReadPacket().error(), base::ErrUnexpectedEOF());
}

TEST(ConnTest, DecodeErrorLeavesStreamAtNextPacket) {
  MemoryStream s;
  Conn c(&s);
  uint8_t bad[kHeaderSize + 2] = {0x83};
  StoreBE32(bad + 8, 2);
  s.data_.assign(bad, bad + sizeof(bad));
  ASSERT_FALSE(c.WritePacket(GetRequest()));
  const base::Error err = c.ReadPacket().error();
  EXPECT_EQ(err.Message(), "cannot decode status/vbucket for unknown packet magic");
  EXPECT_EQ(ReadFaultDiagnosis(err), "not a KV protocol reply (bad magic 0x83)");
  EXPECT_TRUE(base::Is(err, ErrNotKvReply()));
  auto next = c.ReadPacket();
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->packet->Key.view(), "hello");
}

TEST(ConnTest, ShortAndFailedWrites) {
  MemoryStream s;
  s.max_write_ = 10;
  Conn c(&s);
  EXPECT_EQ(c.WritePacket(GetRequest()), base::ErrShortWrite());
  MemoryStream broken;
  broken.write_error_ = base::New("broken pipe");
  Conn c2(&broken);
  EXPECT_EQ(c2.WritePacket(GetRequest()).Message(), "broken pipe");
  // An encoding failure writes nothing.
  MemoryStream quiet;
  Conn c3(&quiet);
  Packet p = GetRequest();
  p.Barrier.emplace();
  EXPECT_TRUE(c3.WritePacket(p));
  EXPECT_EQ(quiet.writes_, 0);
}

TEST(ConnTest, FeatureMask) {
  MemoryStream s;
  Conn c(&s);
  EXPECT_FALSE(c.IsFeatureEnabled(FeatureCollections));
  c.EnableFeature(FeatureCollections);
  c.EnableFeature(FeatureCollections);
  c.EnableFeature(64);
  EXPECT_TRUE(c.IsFeatureEnabled(FeatureCollections));
  EXPECT_FALSE(c.IsFeatureEnabled(64));
  EXPECT_EQ(c.features(), FeatureBit(FeatureCollections));
}

TEST(ConnTest, ConcurrentFeatureGrants) {
  MemoryStream s;
  Conn c(&s);
  std::vector<std::thread> threads;
  for (HelloFeature f = 0; f < 32; ++f) threads.emplace_back([&c, f] { c.EnableFeature(f); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.features(), 0xffffffffu);
}

TEST(PacketTest, StringDump) {
  Packet p = GetRequest();
  p.Vbucket = 5;
  p.StreamID.emplace().StreamID = 3;
  p.UnsupportedFrames.push_back({9, "ab"});
  EXPECT_EQ(p.String(),
            "memd.Packet{Magic:0x80(CmdMagicReq), Command:0x00(CMD_GET), Datatype:0x00, "
            "Status:0x0000(success), Vbucket:5(0x0005), Opaque:0x0000002a, Cas: 0x00000000, "
            "CollectionID:0(0x00000000), Barrier:false\n"
            "Key:\n   0  68 65 6C 6C 6F                                    hello           \n"
            "Value:\nExtras:\n"
            "\nStreamID: 0x03"
            "\nUnsupported frames:\nFrame type: 09, data:    0  61 62 "
            "                                            ab              \n}");
}

TEST(PacketTest, HexDumpRows) {
  EXPECT_EQ(HexDump(""), "");
  EXPECT_EQ(HexDump("0123456789abcdefX"),
            "   0  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  0123456789abcdef\n"
            "  16  58                                                X               \n");
}

}  // namespace
}  // namespace hdcore::memd
