#include <gtest/gtest.h>

#include <algorithm>

#include "mcproto/client.h"
#include "mcproto/mc_response.h"
#include "mcproto/mcproto.h"

namespace mcproto {
namespace {

class MemoryStream : public base::Stream {
 public:
  base::Result<size_t> Read(void* buf, size_t n) override {
    const size_t take = std::min(n, data.size() - pos);
    std::copy_n(data.data() + pos, take, static_cast<char*>(buf));
    pos += take;
    return take;
  }
  base::Result<size_t> Write(const void* buf, size_t n) override {
    data.append(static_cast<const char*>(buf), n);
    ++writes;
    return n;
  }
  std::string data;
  size_t pos = 0;
  int writes = 0;
};

TEST(McProtoTest, Names) {
  EXPECT_EQ(CommandName(0x07), "QUIT");
  EXPECT_EQ(CommandName(0x89), "0x89");
  EXPECT_EQ(CommandName(0x1c), "0x1c") << "touch is not in the older table";
  EXPECT_EQ(StatusName(0x01), "KEY_ENOENT");
  EXPECT_EQ(StatusName(0x0a), "0x0a");
  EXPECT_EQ(LimitMessage(0x33), "Request rate limit exceeded");
  EXPECT_TRUE(IsQuiet(0x09));
  EXPECT_TRUE(IsQuiet(0x3c));
  EXPECT_FALSE(IsQuiet(0x00));
  EXPECT_FALSE(IsQuiet(0x3b));
  EXPECT_EQ(client::TapOpcodeName(6), "EndStream");
  EXPECT_EQ(client::TapOpcodeName(9), "0x09");
}

TEST(McResponseTest, ReceiveRejectsFrameRequestMagic) {
  MemoryStream s;
  s.data = std::string("\x08", 1) + std::string(23, '\0');
  MCResponse r;
  auto res = r.Receive(s, nullptr);
  EXPECT_EQ(res.err.Message(), "bad magic: 0x08");
  EXPECT_EQ(res.bytes, 24u) << "the header was read";
}

TEST(McResponseTest, FramedReplyLayoutAndReencoding) {
  // magic 0x18, 3 frame bytes, key length 4, 2 extras, body "val".
  std::string wire = std::string("\x18\x00\x03\x04\x02\x00\x00\x00", 8) +
                     std::string("\x00\x00\x00\x0c", 4) + std::string("\x00\x00\x00\x07", 4) +
                     std::string(8, '\0') + std::string("\x12\x00\x05", 3) + "ex" + "keyy" + "val";
  MemoryStream s;
  s.data = wire;
  MCResponse r;
  std::vector<uint8_t> hdr(24);
  auto res = r.Receive(s, &hdr);
  ASSERT_FALSE(res.err) << res.err.Message();
  EXPECT_EQ(res.bytes, wire.size());
  EXPECT_EQ(r.FlexibleExtras, std::string("\x12\x00\x05", 3));
  EXPECT_EQ(r.Extras, "ex");
  EXPECT_EQ(r.Key, "keyy");
  EXPECT_EQ(r.Body, "val");
  EXPECT_EQ(r.Opaque, 7u);
  EXPECT_EQ(r.ComputeUnits(), (std::pair<uint16_t, uint16_t>{5, 0}));
  const std::string out = r.Bytes();
  EXPECT_EQ(static_cast<uint8_t>(out[0]), 0x81);
  EXPECT_EQ(out.size(), 24u + 2 + 4 + 3) << "no frame section";
  EXPECT_EQ(r.Size(), 33u);
}

TEST(McResponseTest, ShortBodyForDeclaredLengthsIsAnError) {
  std::string wire = std::string("\x81\x00\x00\x09\x00\x00\x00\x00", 8) +
                     std::string("\x00\x00\x00\x02", 4) + std::string(12, '\0') + "ab";
  MemoryStream s;
  s.data = wire;
  MCResponse r;
  auto res = r.Receive(s, nullptr);
  ASSERT_TRUE(res.err);
  EXPECT_TRUE(res.err.Message().starts_with("Panic in Receive. Response {MCResponse"));
  EXPECT_NE(res.err.Message().find("\\n\n                        key len 9 extra len 0 bodylen 2"),
            std::string::npos);
}

TEST(McResponseTest, TransmitSplitsLargeBodies) {
  MCResponse r;
  r.Opcode = GET;
  r.Extras = "four";
  r.Key = "k";
  r.Body = std::string(200, 'b');
  MemoryStream s;
  auto res = r.Transmit(s);
  ASSERT_FALSE(res.err);
  EXPECT_EQ(res.bytes, 24u + 4 + 1 + 200);
  EXPECT_EQ(s.writes, 2);
  r.Body = "small";
  MemoryStream one;
  r.Transmit(one);
  EXPECT_EQ(one.writes, 1);
}

TEST(McResponseTest, ComputeUnitsWalksEveryFrameShape) {
  MCResponse r;
  // zero-length frame, escaped-length frame of 15 bytes, write units, read units.
  r.FlexibleExtras = std::string("\x00", 1) + std::string("\x3f\x00", 2) + std::string(15, 'x') +
                     std::string("\x22\x00\x09", 3) + std::string("\x12\x00\x04", 3);
  EXPECT_EQ(r.ComputeUnits(), (std::pair<uint16_t, uint16_t>{4, 9}));
  r.FlexibleExtras = std::string("\x00\x00\x00", 3);
  EXPECT_EQ(r.ComputeUnits(), (std::pair<uint16_t, uint16_t>{0, 0})) << "terminates";
  r.FlexibleExtras = std::string("\x1f", 1);
  EXPECT_EQ(r.ComputeUnits(), (std::pair<uint16_t, uint16_t>{0, 0})) << "truncated escape";
  r.FlexibleExtras.clear();
  EXPECT_EQ(r.ComputeUnits(), (std::pair<uint16_t, uint16_t>{0, 0}));
}

TEST(McResponseTest, DatapoolRecyclesOnce) {
  std::string wire = std::string("\x81\x00\x00\x00\x00\x00\x00\x00", 8) +
                     std::string("\x00\x00\x00\x03", 4) + std::string(12, '\0') + "abc";
  MemoryStream s;
  s.data = wire;
  int got = 0, released = 0;
  MCResponse r;
  auto res = r.ReceiveWithDatapool(
      s, nullptr,
      [&](size_t n) -> base::Result<std::vector<uint8_t>> {
        ++got;
        return std::vector<uint8_t>(n);
      },
      [&](std::vector<uint8_t>) { ++released; });
  ASSERT_FALSE(res.err);
  EXPECT_EQ(r.Body, "abc");
  r.Recycle();
  r.Recycle();
  EXPECT_EQ(got, 1);
  EXPECT_EQ(released, 1);
}

TEST(McResponseTest, TextForms) {
  MCResponse r;
  r.Status = KEY_ENOENT;
  r.Opcode = GET;
  r.Opaque = 5;
  r.Body = "Not found";
  EXPECT_EQ(r.Error(), "MCResponse status=KEY_ENOENT, opcode=GET, opaque=5, msg: Not found");
  EXPECT_EQ(r.String(),
            "{MCResponse status=KEY_ENOENT keylen=0, extralen=0, bodylen=9, flexible=[]}");
}

TEST(TapTest, Parsers) {
  MemoryStream s;
  s.data = std::string("\x00\x00\x00\x00\x00\x00\x01\x02", 8) +
           std::string("\x00\x02\x00\x07\x01\x00", 6);
  EXPECT_EQ(*TapParseUint64(s), 0x102u);
  EXPECT_EQ(*TapParseVBList(s), (std::vector<uint16_t>{7, 256}));
  EXPECT_FALSE(TapParseUint64(s).ok());
}

}  // namespace
}  // namespace mcproto
