#include "lsm/sstable/block.h"

#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "lsm/sstable/block_builder.h"
#include "lsm/sstable/block_format.h"
#include "lsm/sstable/table_format.h"
#include "platform/crc32c.h"

namespace larch {
namespace {

int Compare(const Slice& a, const Slice& b) { return a.compare(b); }

std::string Flatten(const IOBuf& chain) {
  std::string out;
  for (const IOBuf* b = &chain; b != nullptr; b = b->next()) {
    out.append(reinterpret_cast<const char*>(b->data()), b->length());
  }
  return out;
}

TEST(BlockFormatTest, TypeNames) {
  EXPECT_EQ(to_string(BlockType::Index), "Index");
  EXPECT_EQ(to_string(BlockType::SSTableHeader), "SSTableHeader");
  EXPECT_EQ(to_string(7u), "Unknown");
  EXPECT_EQ(to_string(0x106u), "SSTableHeader");
  EXPECT_TRUE(IsDataBlockType(BlockType::Value));
  EXPECT_FALSE(IsDataBlockType(BlockType::Meta));
}

TEST(BlockFormatTest, EmptyPayloadChecksumCoversHeaderTailOnly) {
  BlockHeader h;
  h.length = 0;
  h.flags = BlockHeader::MakeFlags(BlockType::Padding, false);
  char raw[kBlockHeaderSize];
  h.Encode(raw);
  EXPECT_EQ(BlockChecksum(h, Slice()), hd::crc32c(raw + 5, 5, 0));
}

TEST(BlockFormatTest, ChecksumOverChainEqualsFlat) {
  BlockHeader h;
  h.length = 6;
  h.flags = BlockHeader::MakeFlags(BlockType::Data, true);
  IOBuf chain = IOBuf::WrapBufferAsValue("abc", 3);
  chain.appendToChain(std::make_unique<IOBuf>(IOBuf::WrapBufferAsValue("def", 3)));
  EXPECT_EQ(BlockChecksum(h, chain), BlockChecksum(h, Slice("abcdef")));
  EXPECT_EQ(ValueBlockChecksum(chain), hd::crc32c("abcdef", 6, 0));
}

TEST(BlockFormatTest, PointerPacking) {
  BlockPointer p{(uint64_t{1} << 60) + 12345, BlockType::Value, 777};
  const std::string packed = p.Encode();
  ASSERT_EQ(packed.size(), 12u);
  EXPECT_EQ(BlockPointer::DecodeFrom(packed.data()), p);
  EXPECT_EQ(GetFixed64(packed.data()) >> 61, 5u);
}

TEST(BlockFormatTest, PointerJSON) {
  BlockPointer p{8192, BlockType::Data, 100};
  nlohmann::json j = p;
  EXPECT_EQ(j, nlohmann::json::parse(R"({"offset":8192,"size":100,"type":1})"));
  EXPECT_EQ(j.get<BlockPointer>(), p);
  auto q = nlohmann::json::parse(R"({"offset":4096.0,"size":-1,"type":9})").get<BlockPointer>();
  EXPECT_EQ(q.offset, 4096u);
  EXPECT_EQ(q.type, BlockType::Data);
  try {
    (void)nlohmann::json::parse(R"({"offset":1,"type":1})").get<BlockPointer>();
    FAIL();
  } catch (const nlohmann::json::exception& e) {
    EXPECT_NE(std::string(e.what()).find("key 'size' not found"), std::string::npos);
  }
  EXPECT_THROW(
      (void)nlohmann::json::parse(R"({"offset":"x","size":1,"type":1})").get<BlockPointer>(),
      nlohmann::json::type_error);
  EXPECT_THROW((void)nlohmann::json::parse("[1]").get<BlockPointer>(), nlohmann::json::exception);
}

TEST(GenericBlockBuilderTest, SizesOfOneEntry) {
  Buffer out;
  GenericBlockBuilder b(0, BlockType::Data, &out);
  b.Add(Slice("abc"), Slice("12345"));
  EXPECT_EQ(b.EstimatedSize(), 19u);
  auto body = b.Finish();
  EXPECT_EQ(body->length(), 21u);
}

TEST(GenericBlockBuilderTest, PrefixStoredOnceFromFiveEntries) {
  Buffer out;
  GenericBlockBuilder b(0, BlockType::Data, &out);
  for (int i = 1; i <= 5; ++i) b.Add(Slice("key0" + std::to_string(i)), Slice("v"));
  EXPECT_EQ(b.EstimatedSizeWithPrefix(), 45u);
  const std::string body = Flatten(*b.Finish());
  ASSERT_EQ(body.size(), 51u);
  EXPECT_EQ(body.substr(body.size() - 7, 4), "key0");
  EXPECT_EQ(GetFixed16(body.data() + body.size() - 3), 4);
  Block block{Slice(body)};
  ASSERT_EQ(block.NumEntries(), 5u);
  EXPECT_EQ(block.Key(2).ToString(), "key03");
  EXPECT_EQ(block.Value(4).ToString(), "v");
}

TEST(GenericBlockBuilderTest, FourEntriesStoreFullKeys) {
  Buffer out;
  GenericBlockBuilder b(0, BlockType::Index, &out);
  const std::string prefix(100, 'p');
  for (int i = 0; i < 4; ++i) b.Add(Slice(prefix + char('a' + i)), Slice("x"));
  const std::string body = Flatten(*b.Finish());
  EXPECT_EQ(GetFixed16(body.data() + body.size() - 3), 0);
  EXPECT_EQ(body.back(), static_cast<char>(BlockType::Index));
  Block block{Slice(body)};
  EXPECT_EQ(block.Key(3).ToString(), prefix + 'd');
}

TEST(GenericBlockBuilderTest, KeyEqualToPrefixHasEmptySuffix) {
  Buffer out;
  GenericBlockBuilder b(0, BlockType::Data, &out);
  for (const char* k : {"ab", "ab1", "ab2", "ab3", "ab4"}) b.Add(Slice(k), Slice("v"));
  const std::string body = Flatten(*b.Finish());
  EXPECT_EQ(GetFixed16(body.data()), 0);  // suffix length of "ab"
  Block block{Slice(body)};
  EXPECT_EQ(block.Key(0).ToString(), "ab");
  EXPECT_EQ(block.Key(4).ToString(), "ab4");
}

TEST(GenericBlockBuilderTest, EmptyBuilder) {
  Buffer out;
  GenericBlockBuilder b(0, BlockType::Data, &out);
  EXPECT_EQ(b.EstimatedSize(), 0u);
  try {
    (void)b.FirstKey();
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "invalid index 0 >= 0");
  }
  b.RemoveLast();
  EXPECT_EQ(b.NumEntries(), 0);
  EXPECT_TRUE(b.HasRoom(Slice(std::string(10000, 'k')), Slice("v"), 10));
  EXPECT_EQ(Flatten(*b.Finish()).size(), 7u);
}

TEST(GenericBlockBuilderTest, GetEntryPastEndThrows) {
  Buffer out;
  GenericBlockBuilder b(&out);
  for (const char* k : {"a", "b", "c"}) b.Add(Slice(k), Slice("v"));
  try {
    (void)b.GetEntry(3);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "invalid index 3 >= 3");
  }
}

TEST(GenericBlockBuilderTest, HasRoomLeavesBuilderUnchanged) {
  Buffer out;
  GenericBlockBuilder b(0, BlockType::Data, &out);
  b.Add(Slice("a"), Slice(std::string(50, 'x')));
  const uint64_t before = b.EstimatedSize();
  EXPECT_FALSE(b.HasRoom(Slice("b"), Slice(std::string(50, 'y')), 100));
  EXPECT_TRUE(b.HasRoom(Slice("b"), Slice("y"), 100));
  EXPECT_EQ(b.EstimatedSize(), before);
  EXPECT_EQ(b.NumEntries(), 1);
}

TEST(ValueBlockBuilderTest, BodyAndBlockView) {
  const std::string big(100000, 'z');
  IOBuf value = IOBuf::WrapBufferAsValue(big.data(), 60000);
  value.appendToChain(std::make_unique<IOBuf>(IOBuf::WrapBufferAsValue(big.data() + 60000, 40000)));
  ValueBlockBuilder b(Slice("thekey"), value);
  EXPECT_EQ(b.NumEntries(), 1);
  EXPECT_EQ(b.FirstKey(), "thekey");
  const std::string body = Flatten(*b.Finish());
  ASSERT_EQ(body.size(), 2 + 6 + 4 + 100000 + 1u);
  EXPECT_EQ(body.back(), 5);
  Block block{Slice(body)};
  ASSERT_EQ(block.NumEntries(), 1u);
  EXPECT_EQ(block.GetType(), BlockType::Value);
  EXPECT_EQ(block.Key(0).ToString(), "thekey");
  EXPECT_EQ(block.Value(0).ToString(), big);
}

class BlockIteratorTest : public ::testing::Test {
 protected:
  void Build(const std::vector<std::string>& keys) {
    GenericBlockBuilder b(0, BlockType::Data, &out);
    for (const auto& k : keys) b.Add(Slice(k), Slice("v" + k));
    body = Flatten(*b.Finish());
    ASSERT_TRUE(block.Init(Slice(body), nullptr).ok());
  }
  Buffer out;
  std::string body;
  Block block;
};

TEST_F(BlockIteratorTest, FloorSeek) {
  Build({"b10", "b20", "b30", "b40", "b50", "b60"});
  BlockIterator it(&block, Compare);
  struct Case {
    const char* target;
    const char* landed;
  } cases[] = {{"a", "b10"},   {"b10", "b10"}, {"b35", "b30"},
               {"b60", "b60"}, {"z", "b60"},   {"", "b10"}};
  for (const auto& c : cases) {
    it.Seek(Slice(c.target));
    ASSERT_TRUE(it.Valid()) << c.target;
    EXPECT_EQ(it.Key().ToString(), c.landed) << c.target;
    EXPECT_EQ(it.Value().ToString(), std::string("v") + c.landed);
  }
  it.Seek(Slice("b60"));
  it.Next();
  EXPECT_FALSE(it.Valid());
}

TEST_F(BlockIteratorTest, EmptyBlock) {
  Build({});
  BlockIterator it(&block, Compare);
  it.Seek(Slice("x"));
  EXPECT_FALSE(it.Valid());
  EXPECT_EQ(block.NumEntries(), 0u);
}

TEST_F(BlockIteratorTest, KeyViewStableForSameIndex) {
  Build({"pre1", "pre2", "pre3", "pre4", "pre5"});
  Slice a = block.Key(1);
  Slice b = block.Key(1);
  EXPECT_EQ(a.data(), b.data());
  EXPECT_EQ(block.Key(2).ToString(), "pre3");
  EXPECT_NE(block.Key(3).data(), nullptr);
}

// Rebuilt keys live inline up to a size and in a string beyond it; a block
// mixes both, and a copy of a block reads the same keys as the original.
TEST(BlockKeyTest, ShortAndLongPrefixedKeysReadBackInAnyOrder) {
  struct Case {
    size_t prefix;
    std::vector<size_t> suffixes;
  } cases[] = {
      {10, {1, 2, 3, 50, 54, 55, 120, 4}},  // around the inline size and past it
      {64, {0, 1, 1, 2, 3}},                // a prefix that fills it alone
      {100, {1, 2, 3, 4, 5}},               // a prefix longer than it
  };
  for (const Case& c : cases) {
    std::vector<std::string> keys;
    for (size_t i = 0; i < c.suffixes.size(); ++i) {
      // Distinct, ascending suffixes of the wanted lengths.
      std::string suffix(c.suffixes[i], 'a');
      if (!suffix.empty()) suffix[0] = static_cast<char>('a' + i);
      keys.push_back(std::string(c.prefix, 'p') + suffix);
    }
    Buffer out;
    GenericBlockBuilder b(0, BlockType::Data, &out);
    for (const auto& k : keys) b.Add(Slice(k), Slice("v" + k));
    const std::string body = Flatten(*b.Finish());
    ASSERT_EQ(GetFixed16(body.data() + body.size() - 3), c.prefix) << c.prefix;
    Block block{Slice(body)};
    ASSERT_EQ(block.NumEntries(), keys.size());
    const size_t order[] = {4, 0, 3, 3, 1, 2, 0, 4};
    for (size_t i : order) {
      EXPECT_EQ(block.Key(i).ToString(), keys[i]) << c.prefix << " " << i;
      EXPECT_EQ(block.Value(i).ToString(), "v" + keys[i]);
    }
    Block copy = block;
    for (size_t i = keys.size(); i-- > 0;) EXPECT_EQ(copy.Key(i).ToString(), keys[i]);
    BlockIterator it(&copy, Compare);
    for (const auto& k : keys) {
      it.Seek(Slice(k));
      ASSERT_TRUE(it.Valid());
      EXPECT_EQ(it.Key().ToString(), k);
    }
  }
}

TEST(BlockParseTest, MalformedBodiesAreRejected) {
  Buffer out;
  GenericBlockBuilder b(0, BlockType::Data, &out);
  for (const char* k : {"a1", "a2", "a3", "a4", "a5"}) b.Add(Slice(k), Slice("value"));
  const std::string good = Flatten(*b.Finish());
  // Every single-byte change of the trailer or offsets either parses into a
  // block whose entries all lie inside it, or is refused.
  for (size_t i = 0; i < good.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string bad = good;
      bad[i] ^= static_cast<char>(1 << bit);
      Block block;
      Status s = block.Init(Slice(bad), nullptr);
      for (uint64_t e = 0; e < block.NumEntries(); ++e) {
        const Slice k = block.Key(e);
        const Slice v = block.Value(e);
        if (block.GetType() != BlockType::Value) {
          EXPECT_GE(v.data(), bad.data());
          EXPECT_LE(v.data() + v.size(), bad.data() + bad.size());
        }
        (void)k;
      }
      if (!s.ok()) {
        EXPECT_EQ(s.code(), Status::Corruption);
      }
    }
  }
  for (const std::string& tiny : {std::string("\x01", 1), std::string(5, '\0')}) {
    Block block;
    EXPECT_EQ(block.Init(Slice(tiny), nullptr).code(), Status::Corruption);
    EXPECT_EQ(block.NumEntries(), 0u);
  }
}

// A held block's entries are checked once per body start: another body in
// the same bytes is checked again.
TEST(BlockParseTest, HeldBodyIsCheckedOncePerStart) {
  Buffer out;
  GenericBlockBuilder b(0, BlockType::Data, &out);
  for (const char* k : {"a1", "a2", "a3"}) b.Add(Slice(k), Slice("value"));
  const std::string good = Flatten(*b.Finish());
  // The first entry offset must be 0; it lies before the count and the prefix.
  const size_t size = good.size();
  const size_t prefix = static_cast<uint8_t>(good[size - 3]) |
                        (static_cast<size_t>(static_cast<uint8_t>(good[size - 2])) << 8);
  std::string bad = good;
  bad[size - 3 - prefix - 4 - 3 * 4] = 1;
  FixedBuffer bytes(2 * size);
  std::memcpy(bytes.Data(), good.data(), size);
  std::memcpy(bytes.Data() + size, bad.data(), size);
  auto holder = std::make_shared<BlockData>(std::move(bytes));
  const char* base = holder->buffer.Data();

  Block first;
  ASSERT_TRUE(first.Init(Slice(base, size), holder).ok());
  EXPECT_EQ(holder->checkedBody.load(), base);
  Block second;
  EXPECT_EQ(second.Init(Slice(base + size, size), holder).code(), Status::Corruption);
  EXPECT_EQ(second.NumEntries(), 0u);
  Block third;
  ASSERT_TRUE(third.Init(Slice(base, size), holder).ok());
  ASSERT_EQ(third.NumEntries(), 3u);
  EXPECT_EQ(third.Key(2).ToString(), "a3");
}

}  // namespace
}  // namespace larch
