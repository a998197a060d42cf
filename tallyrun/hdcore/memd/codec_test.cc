#include "hdcore/memd/codec.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hdcore/memd/wire.h"

namespace hdcore::memd {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

std::string Hex(const std::vector<uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::vector<uint8_t> Unhex(std::string_view s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

uint64_t Features(std::initializer_list<HelloFeature> fs) {
  uint64_t m = 0;
  for (auto f : fs) m |= FeatureBit(f);
  return m;
}

std::string Encode(const Packet& p, uint64_t features) {
  std::vector<uint8_t> out;
  auto err = EncodePacket(p, features, &out);
  EXPECT_FALSE(err) << err.Message();
  return Hex(out);
}

std::string EncodeError(const Packet& p, uint64_t features) {
  std::vector<uint8_t> out;
  return EncodePacket(p, features, &out).Message();
}

Packet Request(CmdCode cmd, std::string key = "") {
  Packet p;
  p.Magic = CmdMagicReq;
  p.Command = cmd;
  p.Key = key;
  return p;
}

// Decodes a whole wire packet given in hex.
base::Error Decode(std::string_view hex, uint64_t features, Packet* p) {
  auto bytes = Unhex(hex);
  EXPECT_GE(bytes.size(), kHeaderSize);
  Bytes body = Bytes::Copy(bytes.data() + kHeaderSize, bytes.size() - kHeaderSize);
  return DecodePacket(bytes.data(), body, features, p);
}

// A header in hex: magic, opcode, bytes 2 and 3, extras length, body length.
std::string Hdr(uint8_t magic, uint8_t b2, uint8_t b3, uint8_t ext, uint32_t body) {
  return fmt::format("{:02x}00{:02x}{:02x}{:02x}000000{:08x}{:024x}", magic, b2, b3, ext, body, 0);
}

TEST(CodecTest, PlainGetRequest) {
  Packet p = Request(CmdGet, "key");
  p.Vbucket = 0x0203;
  p.Opaque = 0x11223344;
  p.Cas = 0x0102030405060708;
  EXPECT_EQ(Encode(p, 0),
            "80000003000002030000000311223344010203040506070"
            "86b6579");
}

TEST(CodecTest, CollectionPrefixes) {
  const uint64_t f = Features({FeatureCollections});
  struct Case {
    uint32_t cid;
    std::string prefix;
  } cases[] = {{8, "08"}, {0, "00"}, {300, "ac02"}, {0xffffffff, "ffffffff0f"}};
  for (const auto& c : cases) {
    Packet p = Request(CmdGet, "k");
    p.CollectionID = c.cid;
    const std::string wire = Encode(p, f);
    const size_t key_len = c.prefix.size() / 2 + 1;
    EXPECT_EQ(wire.substr(4, 4), fmt::format("{:04x}", key_len)) << c.cid;
    EXPECT_EQ(wire.substr(48), c.prefix + "6b") << c.cid;

    Packet back;
    ASSERT_FALSE(Decode(wire, f, &back));
    EXPECT_EQ(back.CollectionID, c.cid);
    EXPECT_EQ(back.Key.view(), "k");
  }
}

TEST(CodecTest, GetRandomCarriesCollectionInExtras) {
  Packet p = Request(CmdGetRandom, "x");
  p.CollectionID = 9;
  const std::string wire = Encode(p, Features({FeatureCollections}));
  EXPECT_EQ(wire.substr(8, 2), "04");  // extras length
  EXPECT_EQ(wire.substr(48),
            "00000009"
            "78");  // extras, then the key as given
  EXPECT_EQ(Encode(Request(CmdNoop), Features({FeatureCollections})).substr(0, 8), "800a0000");
}

TEST(CodecTest, CollectionErrors) {
  Packet p = Request(CmdNoop);
  p.CollectionID = 3;
  EXPECT_EQ(EncodeError(p, Features({FeatureCollections})),
            "cannot encode collection id with a non-collection command");
  EXPECT_EQ(EncodeError(p, 0), "cannot encode collection id without the feature enabled");
  EXPECT_EQ(EncodeError(Request(CmdObserve), Features({FeatureCollections})),
            "the observe operation is not supported with collections enabled");
  // Feature off and collection 0: no prefix.
  EXPECT_EQ(Encode(Request(CmdGet, "k"), 0).substr(48), "6b");
}

TEST(CodecTest, DurabilityFrames) {
  const uint64_t f = Features({FeatureAltRequests, FeatureSyncReplication});
  Packet p = Request(CmdSet, "k");
  p.DurabilityLevel.emplace().DurabilityLevel = 1;
  p.DurabilityTimeout.emplace().DurabilityTimeout = milliseconds(1500);
  std::string wire = Encode(p, f);
  EXPECT_EQ(wire.substr(0, 8), "08010401");
  EXPECT_EQ(wire.substr(16, 8), "00000005");
  EXPECT_EQ(wire.substr(48),
            "130105dc"
            "6b");

  p.DurabilityTimeout->DurabilityTimeout = std::chrono::seconds(70);
  EXPECT_EQ(Encode(p, f).substr(48, 8), "1301ffff");

  Packet back;
  ASSERT_FALSE(Decode(wire, f, &back));
  EXPECT_EQ(back.Magic, CmdMagicReq);
  ASSERT_TRUE(back.DurabilityLevel && back.DurabilityTimeout);
  EXPECT_EQ(back.DurabilityLevel->DurabilityLevel, 1);
  EXPECT_EQ(back.DurabilityTimeout->DurabilityTimeout, milliseconds(1500));
  EXPECT_EQ(back.Key.view(), "k");

  Packet level_only = Request(CmdSet, "k");
  level_only.DurabilityLevel.emplace().DurabilityLevel = 2;
  wire = Encode(level_only, f);
  EXPECT_EQ(wire.substr(48),
            "1102"
            "6b");
  Packet back2;
  ASSERT_FALSE(Decode(wire, f, &back2));
  EXPECT_FALSE(back2.DurabilityTimeout);
}

TEST(CodecTest, EscapedFrameLength) {
  Packet p = Request(CmdGet, "k");
  p.UserImpersonation.emplace().User = std::string(20, 'u');
  const std::string wire = Encode(p, Features({FeatureAltRequests}));
  EXPECT_EQ(wire.substr(4, 2), "16");  // 22-byte frame section
  EXPECT_EQ(wire.substr(48, 4), "4f05");
  Packet back;
  ASSERT_FALSE(Decode(wire, Features({FeatureAltRequests}), &back));
  ASSERT_TRUE(back.UserImpersonation);
  EXPECT_EQ(back.UserImpersonation->User.view(), std::string(20, 'u'));
}

TEST(CodecTest, FrameErrors) {
  Packet p = Request(CmdGet, "k");
  p.Barrier.emplace();
  EXPECT_EQ(EncodeError(p, 0), "cannot use frames in req packets without enabling the feature");

  Packet res;
  res.Magic = CmdMagicRes;
  res.ServerDuration.emplace().ServerDuration = milliseconds(1);
  // The response magic needs no feature; the server-duration frame does.
  EXPECT_EQ(EncodeError(res, 0), "cannot use server duration frames without enabling the feature");
  EXPECT_EQ(Encode(res, Features({FeatureDurations})).substr(0, 2), "18");

  Packet barrier_res;
  barrier_res.Magic = CmdMagicRes;
  barrier_res.Barrier.emplace();
  EXPECT_EQ(EncodeError(barrier_res, 0), "cannot use barrier frame in non-request packets");

  Packet tmo = Request(CmdSet, "k");
  tmo.DurabilityTimeout.emplace();
  EXPECT_EQ(EncodeError(tmo, Features({FeatureAltRequests, FeatureSyncReplication})),
            "cannot encode durability timeout frame without durability level frame");
  Packet dl = Request(CmdSet, "k");
  dl.DurabilityLevel.emplace();
  EXPECT_EQ(EncodeError(dl, Features({FeatureAltRequests})),
            "cannot use sync replication frames without enabling the feature");

  Packet ot = Request(CmdGet);
  ot.OpenTracing.emplace().TraceContext = "t";
  EXPECT_EQ(EncodeError(ot, Features({FeatureAltRequests})),
            "cannot use open tracing frames without enabling the feature");
  Packet pe = Request(CmdSet);
  pe.PreserveExpiry.emplace();
  EXPECT_EQ(EncodeError(pe, Features({FeatureAltRequests})),
            "cannot use preserve expiry frames without enabling the feature");
  EXPECT_EQ(Encode(pe, Features({FeatureAltRequests, FeaturePreserveExpiry})).substr(48), "50");

  Packet odd;
  odd.Magic = 0x82;
  odd.Barrier.emplace();
  EXPECT_EQ(EncodeError(odd, ~uint64_t{0}), "cannot use frames with an unsupported magic");
  odd.Barrier.reset();
  EXPECT_EQ(EncodeError(odd, 0), "cannot encode status/vbucket for unknown packet magic");

  Packet st = Request(CmdGet);
  st.Status = 1;
  EXPECT_EQ(EncodeError(st, 0), "cannot specify status in a request packet");
  Packet vb;
  vb.Magic = CmdMagicRes;
  vb.Vbucket = 1;
  EXPECT_EQ(EncodeError(vb, 0), "cannot specify vbucket in a response packet");
}

TEST(CodecTest, OversizedFieldsAreRefused) {
  const uint64_t all = ~uint64_t{0};
  Packet big_frame = Request(CmdGet);
  big_frame.UserImpersonation.emplace().User = std::string(256, 'u');
  EXPECT_FALSE(EncodeError(big_frame, all).empty());

  Packet long_key = Request(CmdGet, std::string(300, 'k'));
  long_key.Barrier.emplace();
  EXPECT_FALSE(EncodeError(long_key, all).empty());

  Packet extras = Request(CmdSet);
  extras.Extras = std::string(256, 'e');
  EXPECT_FALSE(EncodeError(extras, 0).empty());

  Packet bad_type = Request(CmdGet);
  bad_type.UnsupportedFrames.push_back({15, "x"});
  EXPECT_FALSE(EncodeError(bad_type, all).empty());

  Packet many = Request(CmdGet);
  for (int i = 0; i < 20; ++i) many.UnsupportedFrames.push_back({9, std::string(14, 'f')});
  EXPECT_FALSE(EncodeError(many, all).empty());
}

TEST(CodecTest, DecodeResponseFrames) {
  Packet p;
  // magic 0x18, frames 3 bytes: server duration 0x004e; extras 0, key 0.
  ASSERT_FALSE(Decode(Hdr(0x18, 3, 0, 0, 3) + "02004e", 0, &p));
  EXPECT_EQ(p.Magic, CmdMagicRes);
  ASSERT_TRUE(p.ServerDuration);
  EXPECT_EQ(p.ServerDuration->ServerDuration, microseconds(980));

  Packet units;
  ASSERT_FALSE(Decode(Hdr(0x18, 6, 0, 0, 6) + "120007"
                                              "220009",
                      0, &units));
  ASSERT_TRUE(units.ReadUnits && units.WriteUnits);
  EXPECT_EQ(units.ReadUnits->ReadUnits, 7);
  EXPECT_EQ(units.WriteUnits->WriteUnits, 9);
}

TEST(CodecTest, DecodeRequestFramesUnsupportedAndEscapes) {
  Packet p;
  // type 1 length 2: unsupported; type 5 with a payload: preserve expiry;
  // 0xf1 0x03: type 18 length 1.
  ASSERT_FALSE(Decode(Hdr(0x08, 8, 0, 0, 8) + "120102"
                                              "51ff"
                                              "f103aa",
                      0, &p));
  ASSERT_EQ(p.UnsupportedFrames.size(), 2u);
  EXPECT_EQ(p.UnsupportedFrames[0].Type, 1);
  EXPECT_EQ(p.UnsupportedFrames[0].Data.view(), std::string("\x01\x02", 2));
  EXPECT_EQ(p.UnsupportedFrames[1].Type, 18);
  EXPECT_EQ(p.UnsupportedFrames[1].Data.view(), "\xaa");
  EXPECT_TRUE(p.PreserveExpiry);

  // Unsupported frames are written back verbatim.
  Packet out = Request(CmdGet);
  out.UnsupportedFrames.push_back(p.UnsupportedFrames[0]);
  EXPECT_EQ(Encode(out, Features({FeatureAltRequests})).substr(48), "120102");
}

TEST(CodecTest, DecodeRejectsMalformedBodies) {
  struct Case {
    const char* name;
    std::string hex;
  } cases[] = {
      {"key past body", Hdr(0x80, 0, 8, 0, 2) + "6b6b"},
      {"extras past body", Hdr(0x80, 0, 0, 4, 2) + "6b6b"},
      {"frame past section", Hdr(0x08, 2, 0, 0, 2) + "3f01"},
      {"escape past section", Hdr(0x08, 1, 0, 0, 1) + "f0"},
      {"payload past section", Hdr(0x08, 2, 0, 0, 2) + "35aa"},
  };
  for (const auto& c : cases) {
    Packet p;
    EXPECT_TRUE(Decode(c.hex, 0, &p)) << c.name;
  }
  Packet p;
  EXPECT_EQ(Decode(Hdr(0x83, 0, 0, 0, 0), 0, &p).Message(),
            "cannot decode status/vbucket for unknown packet magic");
}

TEST(CodecTest, RoundTripEveryRequestFrame) {
  const uint64_t all = ~uint64_t{0};
  Packet p = Request(CmdSet, "doc");
  p.Vbucket = 77;
  p.Extras = std::string("\0\0\0\1\0\0\0\0", 8);
  p.Value = "{\"a\":1}";
  p.Datatype = 1;
  p.CollectionID = 12;
  p.Barrier.emplace();
  p.DurabilityLevel.emplace().DurabilityLevel = 3;
  p.StreamID.emplace().StreamID = 0x1234;
  p.OpenTracing.emplace().TraceContext = std::string(16, 't');
  p.UserImpersonation.emplace().User = "alice";
  p.PreserveExpiry.emplace();
  p.UnsupportedFrames.push_back({9, "zz"});
  std::vector<uint8_t> wire;
  ASSERT_FALSE(EncodePacket(p, all, &wire));
  Packet back;
  Bytes body = Bytes::Copy(wire.data() + kHeaderSize, wire.size() - kHeaderSize);
  ASSERT_FALSE(DecodePacket(wire.data(), body, all, &back));
  EXPECT_EQ(back.Vbucket, 77);
  EXPECT_EQ(back.CollectionID, 12u);
  EXPECT_EQ(back.Key.view(), "doc");
  EXPECT_EQ(back.Extras, p.Extras);
  EXPECT_EQ(back.Value, p.Value);
  EXPECT_TRUE(back.Barrier);
  EXPECT_EQ(back.StreamID->StreamID, 0x1234);
  EXPECT_EQ(back.OpenTracing->TraceContext.view(), std::string(16, 't'));
  EXPECT_EQ(back.UserImpersonation->User.view(), "alice");
  EXPECT_TRUE(back.PreserveExpiry);
  ASSERT_EQ(back.UnsupportedFrames.size(), 1u);
  EXPECT_EQ(back.UnsupportedFrames[0].Type, 9);
}

TEST(WireTest, ULEB128Errors) {
  EXPECT_EQ(DecodeULEB128_32("").error().Message(), "no data provided");
  EXPECT_EQ(DecodeULEB128_32("\x80").error().Message(),
            "encoded number is longer than provided data");
  EXPECT_EQ(DecodeULEB128_32(std::string_view("\x80\x80\x80\x80\x10", 5)).error().Message(),
            "encoded data is longer than 32 bits");
  EXPECT_EQ(DecodeULEB128_32(std::string_view("\x80\x80\x80\x80\x80\x01", 6)).error().Message(),
            "encoded data is longer than 32 bits");
  auto v = DecodeULEB128_32(std::string_view("\xac\x02rest", 6));
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->value, 300u);
  EXPECT_EQ(v->bytes, 2u);
}

TEST(WireTest, ServerDurations) {
  EXPECT_EQ(EncodeSrvDura16(milliseconds(1)), 78);
  EXPECT_EQ(DecodeSrvDura16(78), microseconds(980));
  EXPECT_EQ(EncodeSrvDura16(milliseconds(1500)), 5278);
  EXPECT_EQ(EncodeSrvDura16(std::chrono::nanoseconds(0)), 0);
  EXPECT_EQ(EncodeSrvDura16(std::chrono::nanoseconds(1000000000000)), 65535);
  const auto max = DecodeSrvDura16(65535);
  EXPECT_GT(max, std::chrono::milliseconds(120100));
  EXPECT_LT(max, std::chrono::milliseconds(120150));
}

}  // namespace
}  // namespace hdcore::memd
