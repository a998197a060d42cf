#include "lsm/sstable/table_format.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "lsm/sstable/block_builder.h"

namespace larch {
namespace {

TableFormat SampleFormat() {
  TableFormat f;
  f.compressionAlgo = 1;
  f.dataCompressionAlgo = 2;
  f.indexBlock = {8192, BlockType::Index, 300};
  f.metaBlock = {8502, BlockType::Meta, 200};
  f.bloomBlock = {8712, BlockType::Meta, 64};
  return f;
}

std::string FixedFooter(uint32_t version, uint8_t algoByte, const TableFormat& f) {
  std::string p(kFixedFooterSize, '\0');
  PutFixed32(p.data(), version);
  p[4] = static_cast<char>(algoByte);
  f.indexBlock.EncodeTo(p.data() + 5);
  f.metaBlock.EncodeTo(p.data() + 17);
  f.bloomBlock.EncodeTo(p.data() + 29);
  return p;
}

TEST(TableFormatTest, FooterVersionsDecodeAlike) {
  const TableFormat f = SampleFormat();
  TableFormat v3, v2, v1;
  ASSERT_TRUE(DecodeFooterPayload(Slice(EncodeFooterPayload(f)), v3).ok());
  ASSERT_TRUE(DecodeFooterPayload(Slice(FixedFooter(2, 0x21, f)), v2).ok());
  for (const TableFormat* d : {&v3, &v2}) {
    EXPECT_EQ(d->compressionAlgo, 1);
    EXPECT_EQ(d->dataCompressionAlgo, 2);
    EXPECT_EQ(d->indexBlock, f.indexBlock);
    EXPECT_EQ(d->metaBlock, f.metaBlock);
    EXPECT_EQ(d->bloomBlock, f.bloomBlock);
  }
  ASSERT_TRUE(DecodeFooterPayload(Slice(FixedFooter(1, 2, f)), v1).ok());
  EXPECT_EQ(v1.compressionAlgo, 2);
  EXPECT_EQ(v1.dataCompressionAlgo, 2);
}

TEST(TableFormatTest, BadAlgorithmsAndRecords) {
  const TableFormat f = SampleFormat();
  TableFormat out;
  Status s = DecodeFooterPayload(Slice(FixedFooter(2, 0x29, f)), out);
  EXPECT_EQ(s.code(), Status::Invalid);
  EXPECT_EQ(s.Message().rfind("Footer::Compression Algo invalid: Compression algo unidentified", 0),
            0u)
      << s.Message();
  s = DecodeFooterPayload(Slice(FixedFooter(2, 0x91, f)), out);
  EXPECT_EQ(s.Message().rfind("Footer::Data Compression Algo invalid: ", 0), 0u);
  std::string header(8, '\0');
  header[4] = 7;
  s = DecodeHeaderPayload(Slice(header), out);
  EXPECT_EQ(s.Message().rfind("Header::Compression Algo invalid: ", 0), 0u);
  // Truncated or garbled FlatBuffers records are corruption, not a crash.
  std::string v3 = EncodeFooterPayload(f);
  for (size_t n = 0; n < v3.size(); ++n) {
    TableFormat t;
    Status r = DecodeFooterPayload(Slice(v3.data(), n), t);
    if (!r.ok()) {
      EXPECT_TRUE(r.code() == Status::Corruption || r.code() == Status::Invalid);
    }
  }
  std::string junk = v3;
  for (size_t i = 4; i < junk.size(); ++i) junk[i] = static_cast<char>(0xff);
  EXPECT_EQ(DecodeFooterPayload(Slice(junk), out).code(), Status::Corruption);
}

TEST(TableFormatTest, HeaderRoundTripAndLegacy) {
  TableFormat f = SampleFormat();
  f.keyId = "key-1";
  f.keyContext = "ctx";
  TableFormat out;
  ASSERT_TRUE(DecodeHeaderPayload(Slice(EncodeHeaderPayload(f)), out).ok());
  EXPECT_EQ(out.keyId, "key-1");
  EXPECT_EQ(out.keyContext, "ctx");
  EXPECT_EQ(out.dataCompressionAlgo, 2);
  std::string legacy(8, '\0');
  PutFixed32(legacy.data(), 1);
  legacy[4] = 0x20;
  ASSERT_TRUE(DecodeHeaderPayload(Slice(legacy), out).ok());
  EXPECT_EQ(out.compressionAlgo, 0);
  EXPECT_EQ(out.dataCompressionAlgo, 2);
}

TEST(TableFormatTest, KVAggregatedStatsVersions) {
  KVAggregatedStats s{1, 2, 3, 400, 300};
  auto back = KVAggregatedStats::Decode(Slice(s.Encode()));
  EXPECT_EQ(back.ItemCount(), 6u);
  EXPECT_EQ(back.FilteredSize, 300u);
  auto old = KVAggregatedStats::Decode(Slice(s.Encode().substr(0, 32)));
  EXPECT_EQ(old.FilteredSize, 400u);
  try {
    (void)KVAggregatedStats::Decode(Slice(std::string(33, '\0')));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "KVAggregatedStats::getVersion unknown");
  }
}

TEST(TableFormatTest, DescriptorRoundTrip) {
  TableMeta m;
  m.TableID = 12;
  m.FooterOffset = 16384;
  m.HasMeta = true;
  m.MinKey = "a";
  m.MaxKey = "z";
  m.IndexBlock = {100, BlockType::Index, 50};
  m.BloomBlock = {200, BlockType::Meta, 0};
  m.ItemCount = 9;
  m.IndexDepth = 2;
  m.HistoryLowTimestamp = (int64_t{1} << 33) + 5;
  m.FooterSize = 120;
  m.KeyId = "k";
  m.KeyContext = "c";
  TableMeta out;
  ASSERT_TRUE(DecodeTableDescriptor(Slice(EncodeTableDescriptor(m, true)), out).ok());
  EXPECT_TRUE(out.HasMeta);
  EXPECT_EQ(out.MinKey, "a");
  EXPECT_EQ(out.IndexBlock, m.IndexBlock);
  EXPECT_EQ(out.IndexDepth, 2u);
  EXPECT_EQ(out.HistoryLowTimestamp, 5);  // 32 bits in a descriptor
  EXPECT_EQ(out.FooterSize, 120u);
  EXPECT_EQ(out.KeyContext, "c");
  EXPECT_EQ(out.FileSize(), 20480u);

  ASSERT_TRUE(DecodeTableDescriptor(Slice(EncodeTableDescriptor(m, false)), out).ok());
  EXPECT_FALSE(out.HasMeta);
  EXPECT_EQ(out.TableID, 12u);
  EXPECT_EQ(out.FooterOffset, 16384u);
  EXPECT_TRUE(out.MinKey.empty());

  EXPECT_EQ(DecodeTableDescriptor(Slice("garbage!"), out).code(), Status::Corruption);
}

TEST(TableFormatTest, JSONEntries) {
  TableMeta m = DecodeTableJSON(nlohmann::json::parse(R"({"tabid": 7, "attr": "0x2000"})"));
  EXPECT_EQ(m.TableID, 7u);
  EXPECT_EQ(m.FooterOffset, 8192u);
  EXPECT_FALSE(m.HasMeta);
  EXPECT_EQ(DecodeTableJSON(nlohmann::json::parse(R"({"tabid": 7.0, "attr": ""})")).FooterOffset,
            0u);
  EXPECT_EQ(DecodeTableJSON(nlohmann::json::parse(R"({"tabid": 1, "attr": "010"})")).FooterOffset,
            8u);
  EXPECT_THROW(DecodeTableJSON(nlohmann::json::parse(R"({"attr": ""})")),
               nlohmann::json::out_of_range);
  EXPECT_THROW(DecodeTableJSON(nlohmann::json::parse(R"({"tabid": 1, "attr": 5})")),
               nlohmann::json::type_error);
  EXPECT_THROW(DecodeTableJSON(nlohmann::json::parse("[]")), nlohmann::json::type_error);
}

TEST(TableFormatTest, MetaBlockOfEightEntries) {
  Buffer out;
  GenericBlockBuilder b(0, BlockType::Meta, &out);
  KVAggregatedStats kv{1, 0, 0, 50, 0};
  b.Add(Slice("min"), Slice("max"));
  b.Add(Slice("kvs"), Slice(kv.Encode().substr(0, 32)));
  b.Add(Slice("stats"), Slice(""));
  for (const char* k :
       {"totalIndexLen", "indexDepth", "numDataBlocks", "dataBlocksLen", "dataBlocksCompressLen"}) {
    b.Add(Slice(k), Slice("3"));
  }
  auto body = b.Finish();
  std::string flat(reinterpret_cast<const char*>(body->data()), body->length());
  Block block{Slice(flat)};
  TableMeta meta;
  std::string stats = "stale";
  ASSERT_TRUE(DecodeMetaBlock(block, meta, stats).ok());
  EXPECT_EQ(meta.MinKey, "min");
  EXPECT_EQ(meta.MaxKey, "max");
  EXPECT_EQ(meta.FilteredSize, 50u);
  EXPECT_EQ(meta.HistoryLowTimestamp, 0);
  EXPECT_EQ(meta.TotalIndexUncompressedLen, 0u);
  EXPECT_EQ(meta.IndexDepth, 3u);
  EXPECT_TRUE(stats.empty());
  EXPECT_FALSE(meta.HasUserStats);
}

}  // namespace
}  // namespace larch
