#include "kvmeta/doc_meta.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <iomanip>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kvmeta/test_bytes.h"
#include "kvmeta/unsigned_leb128.h"
#include "platform/precondition.h"

namespace larch::kvmeta {
namespace {

std::span<const uint8_t> Span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The expression, source path and line of a precondition failure.
std::string PreconditionText(const char* expr, int line) {
  return std::string("GSL: Precondition failure: '") + expr +
         "' at kv_core/engines/ep/src/kvstore/larch-kvstore/kv_larch_common/"
         "larch-kvstore_metadata:" +
         std::to_string(line);
}

template <typename Fn>
std::string PreconditionOf(Fn fn) {
  try {
    fn();
  } catch (const hd::PreconditionError& e) {
    return e.what();
  }
  return "no failure";
}

const std::string kV0Example =
    Bytes({0x00, 0x05, 0,    0, 0, 0, 0,    0x00, 0xCA, 0x9A, 0x3B, 0,   0,
           0,    0,    0x03, 0, 0, 0, 0x01, 0x00, 0x01, 0x00, 0xAC, 0x02});
const std::string kV1Prepare = Bytes(
    {0x01, 0x09, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00, 0x05});

TEST(UnsignedLeb128Test, EncodesAndDecodesAtTheLimits) {
  EXPECT_EQ(unsigned_leb128<uint64_t>::encode(0), Bytes({0x00}));
  EXPECT_EQ(unsigned_leb128<uint64_t>::encode(127), Bytes({0x7f}));
  EXPECT_EQ(unsigned_leb128<uint64_t>::encode(128), Bytes({0x80, 0x01}));
  EXPECT_EQ(unsigned_leb128<uint32_t>::encode(300), Bytes({0xAC, 0x02}));
  EXPECT_EQ(unsigned_leb128<uint64_t>::encode(UINT64_MAX).size(), 10u);
  EXPECT_EQ(unsigned_leb128<uint32_t>::encode(UINT32_MAX).size(), 5u);

  const std::string two63 = Bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01});
  auto d = unsigned_leb128<uint64_t>::decode(Span(two63));
  EXPECT_EQ(d.value, uint64_t{1} << 63);
  EXPECT_EQ(d.bytesRead, 10u);
  EXPECT_TRUE(d.rest.empty());

  struct Bad {
    std::string in;
    bool wide;
  };
  const Bad bad[] = {
      {Bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}), true},
      {Bytes({0x80}), true},
      {"", true},
      {Bytes({0x80, 0x80, 0x80, 0x80, 0x80}), false},
      {Bytes({0xff, 0xff}), false},
  };
  for (const Bad& b : bad) {
    const std::string text = InvalidArgumentOf([&] {
      if (b.wide) {
        unsigned_leb128<uint64_t>::decode(Span(b.in));
      } else {
        unsigned_leb128<uint32_t>::decode(Span(b.in));
      }
    });
    EXPECT_EQ(text,
              "`unsigned_leb128::decode invalid leb128 of size:" + std::to_string(b.in.size()));
  }
  // The fifth byte of a 32-bit number keeps its low four bits only.
  auto five = unsigned_leb128<uint32_t>::decode(Span(Bytes({0xff, 0xff, 0xff, 0xff, 0x7f})));
  EXPECT_EQ(five.value, UINT32_MAX);
}

TEST(DocMetaTest, ExamplesDecodeAndEncodeBack) {
  DocMeta v0 = DocMeta::Decode(kV0Example);
  EXPECT_EQ(v0.getVersion(), DocMeta::Version::V0);
  EXPECT_EQ(v0.bySeqno, 5u);
  EXPECT_EQ(v0.cas, 1000000000u);
  EXPECT_EQ(v0.valueSize, 3u);
  EXPECT_EQ(v0.datatype, 1);
  EXPECT_FALSE(v0.isDeleted());
  EXPECT_EQ(v0.revSeqno, 1u);
  EXPECT_EQ(v0.exptime, 0u);
  EXPECT_EQ(v0.flags, 300u);
  EXPECT_EQ(v0.Encode(), kV0Example);

  DocMeta v1 = DocMeta::Decode(kV1Prepare);
  EXPECT_EQ(v1.bySeqno, 9u);
  EXPECT_TRUE(v1.isDurabilityDefined());
  EXPECT_FALSE(v1.durabilityDefined);
  EXPECT_TRUE(v1.isSyncDelete());
  EXPECT_EQ(v1.getDurabilityLevel(), 2);
  EXPECT_EQ(v1.Encode(), kV1Prepare);

  DocMeta built;
  built.version = 1;
  built.bySeqno = 9;
  built.revSeqno = 1;
  built.setPrepareDetails(true, 2);
  EXPECT_EQ(built.Encode(), kV1Prepare);
  EXPECT_EQ(built, v1);
}

TEST(DocMetaTest, VersionsAndTheirEdges) {
  // A version-2 record of 24 bytes: no durability.
  std::string v2 = kV0Example.substr(0, 24);
  v2[0] = 2;
  v2[20] = 0x04 | 0x01;  // history and deleted in the V2 flag byte
  v2[23] = 0x00;
  DocMeta m = DocMeta::Decode(v2);
  EXPECT_FALSE(m.isDurabilityDefined());
  EXPECT_TRUE(m.isHistory());
  EXPECT_TRUE(m.isDeleted());
  EXPECT_EQ(m.v0Flags, 0);
  EXPECT_EQ(PreconditionOf([&] { m.getDurabilityLevel(); }),
            PreconditionText("isDurabilityDefined()", 60));
  EXPECT_EQ(PreconditionOf([&] { m.getPrepareSeqno(); }),
            PreconditionText("isDurabilityDefined()", 65));
  EXPECT_EQ(PreconditionOf([&] { m.isSyncDelete(); }),
            PreconditionText("isDurabilityDefined()", 110));
  m.setPrepareSeqno(77);
  EXPECT_EQ(DocMeta::Decode(m.Encode()).getPrepareSeqno(), 77u);

  // A version-1 record without its durability part.
  std::string v1 = kV0Example.substr(0, 24);
  v1[0] = 1;
  v1[23] = 0x00;
  EXPECT_EQ(InvalidArgumentOf([&] { DocMeta::Decode(v1); }),
            "`unsigned_leb128::decode invalid leb128 of size:0");

  // A record cut inside its fixed part is refused before any byte is read
  // past its end; one cut among its three numbers fails in the number
  // decoder, with the length that decoder was given.
  const std::pair<size_t, std::string> shortRecords[] = {
      {1, "DocMeta::Decode record of 1 bytes is shorter than its 21-byte fixed part"},
      {20, "DocMeta::Decode record of 20 bytes is shorter than its 21-byte fixed part"},
      {21, "`unsigned_leb128::decode invalid leb128 of size:0"},
      {22, "`unsigned_leb128::decode invalid leb128 of size:0"},
      {23, "`unsigned_leb128::decode invalid leb128 of size:0"},
  };
  for (const auto& [size, text] : shortRecords) {
    for (const char version : {0, 1, 2}) {
      std::string shortRecord = kV0Example.substr(0, size);
      shortRecord[0] = version;
      EXPECT_EQ(InvalidArgumentOf([&] { DocMeta::Decode(shortRecord); }), text)
          << size << " bytes of version " << int{version};
    }
  }

  // Versions above 2 carry nothing but their byte.
  DocMeta v3 = DocMeta::Decode(Bytes({0x03}));
  EXPECT_EQ(v3.version, 3);
  EXPECT_EQ(v3.bySeqno, 0u);
  EXPECT_EQ(v3.Encode(), Bytes({0x03}));
  EXPECT_EQ(PreconditionOf([] {
              DocMeta::Decode(Bytes({0x03, 0x00}));
            }),
            PreconditionText("buf.empty()", 45));
  EXPECT_EQ(PreconditionOf([] { DocMeta::Decode(std::string()); }),
            PreconditionText("buf.size() >= sizeof(VersionStorage)", 50));
  DocMeta v5;
  v5.version = 5;
  v5.setDeleteState(true, DocMeta::DeleteSource::TTL);
  EXPECT_EQ(v5.v0Flags, 0);
  EXPECT_EQ(v5.v2Flags, 0);

  // Each version reads its own flag byte.
  DocMeta v0 = DocMeta::Decode(kV0Example);
  v0.v2Flags = 1;
  EXPECT_FALSE(v0.isDeleted());
  EXPECT_EQ(PreconditionOf([&] { v0.setPrepareDetails(true, 1); }),
            PreconditionText("getVersion() == Version::V1 || getVersion() == Version::V2", 115));
  EXPECT_EQ(PreconditionOf([&] { v0.setPrepareSeqno(1); }),
            PreconditionText("getVersion() == Version::V1 || getVersion() == Version::V2", 124));
  DocMeta one = DocMeta::Decode(kV1Prepare);
  EXPECT_EQ(PreconditionOf([&] { one.setHistory(true); }),
            PreconditionText("isHistoryDefined()", 141));

  // A long zero varint comes back short; a revSeqno above 48 bits keeps its low bits.
  std::string longZero = kV0Example.substr(0, 21) + Bytes({0x80, 0x00, 0x00, 0x00});
  EXPECT_EQ(DocMeta::Decode(longZero).Encode(), kV0Example.substr(0, 21) + Bytes({0, 0, 0}));
  std::string wide = kV0Example.substr(0, 21) +
                     Bytes({0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0, 0});
  EXPECT_EQ(DocMeta::Decode(wide).revSeqno, 1u);
}

TEST(DocMetaTest, ShortRecordsAreRefused) {
  for (size_t n = 1; n < 21; ++n) {
    std::string rec = kV0Example.substr(0, n);
    EXPECT_THROW(DocMeta::Decode(rec), std::invalid_argument) << n;
  }
}

TEST(DocMetaTest, RandomAndTruncatedBytesGiveErrorsNotCrashes) {
  std::mt19937 rng(7);
  std::vector<std::string> inputs;
  for (int i = 0; i < 2000; ++i) {
    std::string s(rng() % 48, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    if (!s.empty()) s[0] = static_cast<char>(rng() % 4);
    inputs.push_back(s);
  }
  for (size_t n = 0; n <= kV1Prepare.size(); ++n) inputs.push_back(kV1Prepare.substr(0, n));
  int decoded = 0;
  for (const std::string& in : inputs) {
    try {
      DocMeta m = DocMeta::Decode(in);
      EXPECT_EQ(DocMeta::Decode(m.Encode()), m);
      ++decoded;
    } catch (const std::invalid_argument&) {
    } catch (const hd::PreconditionError&) {
    }
  }
  EXPECT_GT(decoded, 0);
}

TEST(DocMetaJsonTest, MembersFollowVersionDeletionAndDurability) {
  nlohmann::json j = "replaced";
  DocMeta::ToJSON(j, DocMeta::Decode(kV0Example));
  EXPECT_EQ(j.dump(),
            R"({"bySeqno":"5","cas":"1000000000","datatype":"1","deleteSource":"Explicit",)"
            R"("deleted":"0","exptime":"0","flags":"300","history_seconds":"1","revSeqno":"1",)"
            R"("valueSize":"3","version":"0"})");
  EXPECT_EQ(DocMeta::Decode(kV0Example).to_string(), j.dump());

  DocMeta::ToJSON(j, DocMeta::Decode(kV1Prepare));
  EXPECT_EQ(j.size(), 14u);
  EXPECT_EQ(j["durabilityOperation"], "prepare");
  EXPECT_EQ(j["level"], 2);
  EXPECT_EQ(j["syncDelete"], true);
  EXPECT_FALSE(j.contains("history"));

  DocMeta abort = DocMeta::Decode(kV1Prepare);
  abort.exptime = 42;
  abort.setPrepareSeqno(0x010203040506);
  abort.setDeleteState(true, DocMeta::DeleteSource::TTL);
  DocMeta::ToJSON(j, abort);
  EXPECT_EQ(j["delete_time"], "42");
  EXPECT_EQ(j["deleted"], "1");
  EXPECT_EQ(j["deleteSource"], "TTL");
  EXPECT_EQ(j["durabilityOperation"], "abort");
  EXPECT_EQ(j["prepareSeqno"], std::to_string(0x010203040506));
  for (const char* absent : {"exptime", "level", "syncDelete"}) EXPECT_FALSE(j.contains(absent));

  DocMeta v2 = DocMeta::Decode(kV0Example);
  v2.version = 2;
  v2.setHistory(true);
  DocMeta::ToJSON(j, v2);
  EXPECT_EQ(j.size(), 12u);
  EXPECT_EQ(j["history"], true);
  EXPECT_FALSE(j.contains("durabilityOperation"));

  DocMeta::ToJSON(j, DocMeta::Decode(Bytes({0x03})));
  EXPECT_EQ(j.dump(),
            R"({"bySeqno":"0","cas":"0","datatype":"0","deleteSource":"Explicit","deleted":"0",)"
            R"("exptime":"0","flags":"0","history_seconds":"0","revSeqno":"0","valueSize":"0",)"
            R"("version":"3"})");
}

TEST(DocMetaJsonTest, HistorySecondsReadTheCasAsSigned) {
  DocMeta m = DocMeta::Decode(kV0Example);
  nlohmann::json j;
  m.cas = UINT64_MAX;
  DocMeta::ToJSON(j, m);
  EXPECT_EQ(j["history_seconds"], "0");
  EXPECT_EQ(j["cas"], "18446744073709551615");
  m.cas = uint64_t{1} << 63;
  DocMeta::ToJSON(j, m);
  EXPECT_EQ(j["history_seconds"], "-9223372036");
}

TEST(DocMetaJsonTest, StreamOutputIndentsByTheFieldWidth) {
  const DocMeta m = DocMeta::Decode(Bytes({0x03}));
  std::ostringstream compact;
  compact << m;
  EXPECT_EQ(compact.str(), m.to_string());
  std::ostringstream indented;
  indented << std::setw(2) << std::setfill('.') << m << m;
  const std::string text = indented.str();
  EXPECT_EQ(text.substr(0, 15), "{\n..\"bySeqno\": ");
  // The width is spent on the first record only.
  EXPECT_TRUE(text.ends_with(m.to_string())) << text;
}

TEST(DocMetaTest, EqualityComparesTheVersionsOwnFields) {
  DocMeta a = DocMeta::Decode(kV0Example);
  DocMeta b = a;
  EXPECT_EQ(a.getDatatype(), 1);
  b.v2Flags = 4;  // not part of a version-0 record
  EXPECT_TRUE(a == b);
  b.datatype = 2;
  EXPECT_TRUE(a != b);
}

}  // namespace
}  // namespace larch::kvmeta
