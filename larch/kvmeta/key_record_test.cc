#include "kvmeta/key_record.h"

#include <gtest/gtest.h>

#include <iomanip>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>

#include "kvmeta/doc_meta.h"
#include "kvmeta/larch_db_stats.h"
#include "kvmeta/meta_fields.h"
#include "kvmeta/test_bytes.h"

namespace larch::kvmeta {
namespace {

std::string KeyBytes(const KeyRecord& r) { return r.key().ToString(); }

TEST(KeyRecordTest, ReadsStoredKeysOfEachNamespace) {
  struct Case {
    std::string stored;
    uint32_t ns, cid;
    std::string name;
  };
  const Case cases[] = {
      {Bytes({0x08, 'd', 'o', 'c'}), 0, 8, "doc"},
      {Bytes({0x02, 0x08, 'd', 'o', 'c'}), 2, 8, "doc"},
      {Bytes({0x01, 0x00, 0x08}) + "_collection", 1, 8, "_collection"},
      // What the builder makes of another name in namespace 1 reads as is.
      {Bytes({0x01, 0x08, 0x78}), 1, 0x78, ""},
      {Bytes({0xAC, 0x02}), 0, 300, ""},
  };
  for (const Case& c : cases) {
    KeyRecord r(c.stored);
    EXPECT_EQ(r.ns(), c.ns);
    EXPECT_EQ(r.cid(), c.cid);
    EXPECT_EQ(r.name(), c.name);
    EXPECT_EQ(KeyBytes(r), c.stored);
  }
  // The error names the length of the bytes left for the value that broke.
  const std::pair<std::string, size_t> bad[] = {
      {"", 0},
      {Bytes({0x01, 0x00}), 0},
      {Bytes({0x02, 0x80}), 1},
      {Bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), 6},
  };
  for (const auto& [bytes, size] : bad) {
    EXPECT_EQ(InvalidArgumentOf([&] { KeyRecord{std::string_view(bytes)}; }),
              "`unsigned_leb128::decode invalid leb128 of size:" + std::to_string(size));
  }
}

TEST(KeyRecordTest, BuildsKeysThatReadBackAsThemselves) {
  const KeyRecord records[] = {{"doc", 8, 0}, {"_scope", 9, 1}, {"_collection", 8, 1},
                               {"k", 300, 2}, {"", 0, 0},       {std::string("\0\xff", 2), 8, 2}};
  for (const KeyRecord& r : records) {
    const KeyRecord back(std::string_view(KeyBytes(r)));
    EXPECT_TRUE(back == r) << r;
    EXPECT_EQ(KeyBytes(back), KeyBytes(r));
  }
  EXPECT_EQ(KeyBytes(KeyRecord("doc", 8, 0)), Bytes({0x08, 'd', 'o', 'c'}));

  // A namespace-1 name other than the two system names would read back as
  // another record, so it is refused and a record being set is left alone.
  const std::string refused = "KeyRecord: namespace 1 takes only _scope or _collection, not x";
  EXPECT_EQ(InvalidArgumentOf([] { KeyRecord("x", 8, 1); }), refused);
  KeyRecord r("doc", 8, 0);
  EXPECT_EQ(InvalidArgumentOf([&] { r.set("x", 1, 8); }), refused);
  EXPECT_EQ(InvalidArgumentOf([&] { r.set("y", 0, 5); }), "CollectionID: invalid value:5");
  EXPECT_TRUE(r == KeyRecord("doc", 8, 0));
  EXPECT_EQ(KeyBytes(r), Bytes({0x08, 'd', 'o', 'c'}));
  r.set("_scope", 1, 9);
  EXPECT_TRUE(r == KeyRecord("_scope", 9, 1));
  EXPECT_EQ(KeyBytes(r), Bytes({0x01, 0x01, 0x09}) + "_scope");
}

TEST(KeyRecordTest, EqualityIgnoresTheStoredBytes) {
  // 88 00 is a long form of collection 8.
  const KeyRecord longForm(std::string_view(Bytes({0x88, 0x00, 'd'})));
  EXPECT_TRUE(longForm == KeyRecord("d", 8, 0));
  EXPECT_NE(KeyBytes(longForm), KeyBytes(KeyRecord("d", 8, 0)));
  EXPECT_TRUE(KeyRecord("d", 8, 0) != KeyRecord("d", 8, 2));
  EXPECT_TRUE(KeyRecord("d", 8, 0) != KeyRecord("d", 9, 0));
  EXPECT_TRUE(KeyRecord("d", 8, 0) != KeyRecord("e", 8, 0));
}

TEST(KeyRecordTest, JsonAndTextForms) {
  const KeyRecord doc(std::string_view(Bytes({0x08, 'd', 'o', 'c'})));
  EXPECT_EQ(doc.to_string(), R"({"ascii":"doc","cid":8,"ns":0})");
  EXPECT_EQ(doc.ToJSON()["cid"], 8u);

  const KeyRecord binary(std::string("a\0\xff", 3), 8, 2);
  EXPECT_EQ(binary.to_string(), R"({"base64":"YQD/","cid":8,"ns":2})");
  KeyRecord back("", 0, 0);
  back.FromJSON(binary.ToJSON());
  EXPECT_TRUE(back == binary);
  EXPECT_EQ(KeyBytes(back), KeyBytes(binary));

  back.FromJSON(nlohmann::json::parse(R"({"base64":"ZG9j","cid":8.9,"ns":2.5})"));
  EXPECT_EQ(back.name(), "doc");
  EXPECT_EQ(back.cid(), 8u);
  EXPECT_EQ(back.ns(), 2u);
  back.FromJSON(nlohmann::json::parse(R"({"ascii":"_scope","cid":8,"ns":true})"));
  EXPECT_EQ(back.ns(), 1u);
  EXPECT_EQ(KeyBytes(back), Bytes({0x01, 0x01, 0x08}) + "_scope");
  back.FromJSON(nlohmann::json::parse(R"({"ascii":"a","base64":"ZG9j","cid":9,"ns":0})"));
  EXPECT_EQ(back.name(), "a");
  EXPECT_EQ(back.cid(), 9u);

  std::ostringstream os;
  os << std::setw(1) << doc;
  EXPECT_EQ(os.str(), "{\n \"ascii\": \"doc\",\n \"cid\": 8,\n \"ns\": 0\n}");
  EXPECT_EQ(os.width(), 0);
}

TEST(KeyRecordTest, BadJsonLeavesTheRecordUnchanged) {
  const char* bad[] = {
      R"({"ascii":"a","cid":8})",
      R"({"ascii":"a","cid":"8","ns":0})",
      R"({"ascii":1,"cid":8,"ns":0})",
      R"({"cid":8,"ns":0})",
      R"({"base64":"%%%","cid":8,"ns":0})",
      R"({"ascii":"a","cid":1e300,"ns":0})",
      R"({"ascii":"x","cid":8,"ns":1})",
      R"({"ascii":"a","cid":4,"ns":0})",
      R"([1,2])",
  };
  KeyRecord r("doc", 8, 0);
  for (const char* text : bad) {
    EXPECT_ANY_THROW(r.FromJSON(nlohmann::json::parse(text))) << text;
    EXPECT_TRUE(r == KeyRecord("doc", 8, 0)) << text;
    EXPECT_EQ(KeyBytes(r), Bytes({0x08, 'd', 'o', 'c'}));
  }
}

TEST(KeyRecordTest, RandomAndTruncatedBytesGiveErrorsNotCrashes) {
  std::mt19937 rng(5);
  int read = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string s(rng() % 10, '\0');
    for (char& c : s) c = static_cast<char>(rng() % 2 ? rng() % 3 : rng());
    for (size_t n = 0; n <= s.size(); ++n) {
      try {
        const KeyRecord r(std::string_view(s).substr(0, n));
        EXPECT_FALSE(r.to_string().empty());
        ++read;
      } catch (const std::invalid_argument&) {
      }
    }
  }
  EXPECT_GT(read, 0);
}

const std::string kMeta = Bytes({0x00, 0x05, 0,    0, 0, 0, 0,    0x00, 0xCA, 0x9A, 0x3B, 0,   0,
                                 0,    0,    0x03, 0, 0, 0, 0x01, 0x03, 0x01, 0x07, 0xAC, 0x02});

TEST(MetaFieldsTest, ReadOneFieldEach) {
  const Slice meta(kMeta);
  EXPECT_EQ(DataRecovery::SeqnoFromMeta(meta), 5u);
  EXPECT_EQ(DataRecovery::ValueSizeFromMeta(meta), 3u);
  EXPECT_TRUE(DataRecovery::IsDeletedFromMeta(meta));
  EXPECT_EQ(DataRecovery::ExptimeFromMeta(meta), 7u);
  EXPECT_EQ(DataRecovery::CasFromMeta(meta), 1000000000u);
  const Slice shortMeta(kMeta.data(), 20);
  EXPECT_THROW(DataRecovery::SeqnoFromMeta(shortMeta), std::invalid_argument);
  EXPECT_THROW(DataRecovery::CasFromMeta(shortMeta), std::invalid_argument);
}

TEST(LarchDbStatsJsonTest, CountAndPurgeSeqnoAsText) {
  LarchDbStats stats;
  stats.docCount = -3;
  stats.purgeSeqno = 7;
  stats.highSeqno = 99;
  stats.droppedCollectionStats[8] = 2;
  EXPECT_EQ(ToJSON(stats).dump(), R"({"docCount":"-3","purgeSeqno":"7"})");
}

}  // namespace
}  // namespace larch::kvmeta
